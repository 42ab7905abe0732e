// Copies through sudo for a login user who is not root: a private staging folder per host, root
// steps (reading sources into staging, the destination's kind, the install) and the install
// script that moves complete staged files into place as root.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/file_records.h"
#include "engine/files/file_op.h"
#include "engine/files/stdin_guard.h"
#include "engine/transfer/copy_engine.h"
#include "engine/transfer/copy_side.h"
#include "engine/transfer/sudo_install.h"
#include "engine/transfer/sudo_source_scripts.h"
#include "engine/transfer/sudo_sources.h"

namespace pelk::transfer {

// (host alias, folder) of every staging folder one request made.
using StagingDirs = std::vector<std::pair<std::string, std::string>>;

// The host's private staging folder for this request ("$HOME/.pelk/tmp/cp-XXXXXXXX", 0700), made
// once per host; folders of that kind older than a day are removed on the way, their folders made
// writable first, and as root (`sudo`) what the login user could not remove of them.
asio::awaitable<Result<std::string>> create_staging_dir(RemoteSide& side, const SudoArg& sudo, StagingDirs& dirs);

// The command that removes the staging leftovers older than a day in `base` (shell text), each
// with its folders made writable first (a copy gives folders its source's bits, and one of 0555
// keeps its entries even from its owner), and prints "LEFT {path}\0" for each it could not remove.
std::string sweep_staging_script(const std::string& base);

// Removes every staging folder (as the login user, its folders made writable first, then as root
// for anything root left behind); failures are ignored: the next staging on the host removes
// leftovers after a day. After a copy that succeeded (`aside`) root left nothing there, and the
// folder is renamed aside ("cp-*.gone") and removed by the host in the background: a tree of files
// is slow to delete on some file systems, and the copy's answer need not wait for it.
asio::awaitable<void> remove_staging_dirs(const std::vector<std::pair<RemoteSide*, SudoArg>>& hosts,
                                          const StagingDirs& dirs, bool aside = false);

// The command that renames `dir` aside and removes it in the background (its folders made
// writable first), detached from the channel; it fails (and removes nothing) when the rename does.
std::string remove_aside_script(const std::string& dir);

// Runs one command as root; a failure is "{label}: {stderr}", NOT_FOUND for "no such file", with
// the sudo-password hint when sudo refused the password.
asio::awaitable<Result<std::string>> run_sudo_step(std::chrono::seconds timeout, RemoteSide& side,
                                                   const SudoArg& sudo, std::string command, std::string stdin_bytes,
                                                   std::string label);
// The same with the standard output as its bytes: paths printed there keep every byte.
asio::awaitable<Result<std::string>> run_sudo_step_bytes(std::chrono::seconds timeout, RemoteSide& side,
                                                         const SudoArg& sudo, std::string command,
                                                         std::string stdin_bytes, std::string label);

// A destination written through sudo: the copy lands below `staged` in the staging folder and the
// install moves it to `real` as root.
struct SudoDestination {
  RemoteSide* side = nullptr;
  SudoArg sudo;
  std::string staged;
  std::string real;
  bool into = false;
  // A folder stood at `real` when the copy began.
  bool existed = false;
  // A file (or anything but a folder) stood at `real`, which the copy is to replace: the name the
  // user gave it, for the refusal a folder copied onto it meets, as it meets it without sudo.
  std::optional<std::string> file_named;
  // What the survey found (sudo_survey.h): partial names runs now over left in the destination's
  // folders, which the install removes; every folder of the plan, when it kept only those that
  // receive something in staging; the folders that stand at their real paths (not links), with
  // their times; when the copy listed its sources.
  std::vector<std::string> leftovers;
  std::optional<std::vector<PlannedDir>> dirs;
  std::map<std::string, PathMeta> standing;
  std::uint32_t listed_at = 0;
  // The files the install reads where their sources are staged on the same host (by staged path),
  // instead of a copy of each the login user made in staging first.
  std::map<std::string, std::string> read_from;
  // Root's listings of where the sources go, started beside the walk (sudo_survey.h).
  std::shared_ptr<struct SurveyListings> listings;
};

// The real path of a path below the staging root.
std::string real_of(const SudoDestination& dest, const std::string& staged);

// Keeps in the plan, and so in staging, only the folders that stood already or that something
// staged goes into (a file `staged` says goes through staging, or a link); `dest.dirs` keeps every
// folder for the install, which makes the others.
void keep_receiving_dirs(SudoDestination& dest, CopyPlan& plan, const std::function<bool(const PlannedFile&)>& staged);

// A source root copied into staging: the staged copy's path (as made, or as it resolves) and the
// source's own, which messages name instead.
struct StagedSource {
  std::string copy;
  std::string source;
};

// Has root copy each remote source on a sudo host into its slot of the staging folder (handed over
// to the login user, readable by them) and points the job at the staged copy. The side reports
// the staged entries with the source's bits (RemoteSide::loosened); `shown` gets each staged copy.
// Where the host has perl and `shadow` allows it for the source (by its index in the job's
// sources) the staged copy is a shadow (sudo_sources.h), noted in `shadows`; a shadow's source of
// folders and files alone is listed instead, and `standing` (by the same index) says what stands
// where it goes, for root to fill in at once what the copy is sure to read.
asio::awaitable<Result<void>> stage_sudo_sources(CopyJob& job, const std::map<std::string, SudoArg>& sudo_hosts,
                                                 StagingDirs& dirs, std::vector<StagedSource>& shown,
                                                 std::vector<ShadowSource>& shadows, const std::vector<bool>& shadow,
                                                 const std::vector<StandingThere>& standing = {});

// Reads the lists of entries root gave owner bits to (as hand_over_script prints them) into the
// side's loosened bits, under each path as printed and as it resolves (`roots`: each root as given
// and as it resolves).
void note_loosened(RemoteSide& side, std::string_view printed,
                   const std::vector<std::pair<std::string, std::string>>& roots);

// Names the sources instead of their staged copies in a message or a warning.
void name_real_sources(const std::vector<StagedSource>& staged, std::string& text);

// Finds the destination's kind as root, makes the staging root and points the job's destination
// into it.
asio::awaitable<Result<SudoDestination>> stage_sudo_destination(CopyJob& job, RemoteSide& side, SudoArg sudo,
                                                                StagingDirs& dirs);

// The result's targets and change lines name the real destination instead of the staging folder.
void name_real_destination(const SudoDestination& dest, CopyResult& result);

// Installs what the plan put into staging as root and rewrites the result to name the real
// destination; identical files count as unchanged, and the folders it made are the result's.
// `digests` (by staged path) are what the copy read of the files it sent: each file installed is
// remembered by its real path in the digest memo, for the next survey.
asio::awaitable<Result<void>> install_sudo_destination(const SudoDestination& dest, const CopyPlan& plan,
                                                       const DigestsByPath& digests,
                                                       std::optional<std::uint32_t> mode, std::string label,
                                                       CopyResult& result, InstallRoad road = InstallRoad::Bulk);

}  // namespace pelk::transfer
