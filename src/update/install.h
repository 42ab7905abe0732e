// The install run: staged files are checked against the signed digests, recorded as a pending
// install, swapped in beside backups of the old files, and each new program is run once with
// `--version`; a failed self-test puts the old files back and blocks the release here.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_handle.h"
#include "update/manifest.h"
#include "update/state.h"

namespace pelk::update {

// How the error of a release that failed its self-test and was rolled back begins: that release is
// blocked here from then on.
inline constexpr std::string_view kRolledBackPrefix = "the new version failed its self-test and was rolled back: ";
// What then really happens: no retry of that release.
inline constexpr std::string_view kRolledBackHint =
    "the next check skips this release; a later release will be installed as usual";

struct Updater;

// This system's 64-bit program format, for this machine's architecture; an error text when the
// header cannot be read.
std::pair<bool, std::string> is_64bit_program(FileHandle& file);

// Runs `program --version` without PELK_RELAY_GEN in its environment; an error text unless it
// exits 0 within `timeout` and prints `expected` somewhere in its output.
std::optional<std::string> run_self_test(const std::filesystem::path& program, const std::string& expected,
                                         std::chrono::milliseconds timeout);

// Drops the pending install and deletes the backups it names.
void discard_pending_install(const std::filesystem::path& install_dir, State& state);

// Run before each check: an accepted install older than seven days drops its backups, and files
// that serve nothing any more go (temporaries, parked failures, backups without a pending install,
// a staged package without its resume record or the reverse).
void housekeep_update_folder(const std::filesystem::path& install_dir);

// The counted failure of the release's bundle (a fresh record when it names another bundle).
Failures& failures_for(State& state, const std::string& bundle);

// Success, or the run's error text. `state` is saved along the way.
std::optional<std::string> install_staged_release(Updater& u, const VerifiedManifest& release, State& state);

}  // namespace pelk::update
