// One update run: the update lock, then the check (fetch and verify the signed manifest, decide,
// record), then for a newer release the download of every file and the install run. Nothing here
// fails its caller: every failure is a phase in status.json, an event and an Outcome.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/manifest.h"
#include "update/release_codec.h"
#include "update/state.h"
#include "update/updater.h"

namespace pelk::update {

enum class Verdict : std::uint8_t {
  Replayed, Paused, NotInRollout, Blocked, UpToDate, BreakerOpen, NotNewer, DiskAlreadyNew, NotWritable, Download,
};
std::string_view verdict_name(Verdict v);

// SHA-256 of machine id and version joined, first two bytes big-endian, modulo 100.
int rollout_bucket(std::string_view machine_id, std::string_view version);
bool breaker_open(State& state, const std::string& bundle, SystemTime now);
void note_seen(State& state, const VerifiedManifest& m, SystemTime now);
// `cache` (the updater's) spares hashing program files that did not change since the last check.
Verdict decide_release(const VerifiedManifest& m, State& state, const ReleaseId& running,
                       const std::filesystem::path& install_dir, SystemTime now, BundleDigestCache* cache = nullptr);

// The bundle digest of the program files present in the folder (files that cannot be read are left
// out), taken from `cache` while their sizes and last-write times stay the same.
std::string installed_bundle_digest(const std::filesystem::path& install_dir, BundleDigestCache* cache = nullptr);

Outcome run_update_check(Updater& u);
Outcome fetch_and_install_release(Updater& u, State state, const VerifiedManifest& release);
// Eligibility, the update lock (at most lock_wait), then the check.
Outcome run_background_update(Updater& u);

}  // namespace pelk::update
