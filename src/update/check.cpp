/*
 * Runs one update check from the signed manifest to the installed release. run_background_update
 * tests eligibility and takes the update lock, then run_update_check fetches and verifies the
 * manifest, asks decide_release for a verdict and acts on it; fetch_and_install_release does the
 * downloading and installing. The persistent State carries the replay mark, blocked bundles and
 * failure counts between checks, and decide_release changes it, so it is saved after the decision.
 * The Updater holds what threads may share, with separate mutexes for the manifest cache, the
 * status and the bundle digest cache.
 */
#include "update/check.h"

#include <algorithm>
#include <charconv>
#include <sodium.h>

#include <fmt/format.h>

#include "core/json/value.h"
#include "platform/file_status.h"
#include "update/download.h"
#include "update/install.h"
#include "update/update_folder.h"
#include "update/url.h"

namespace pelk::update {
namespace {

using K = Outcome::Kind;
using Clock = std::chrono::steady_clock;

Outcome outcome(K kind, std::string text = {}, std::string display = {}, std::string version = {}) {
  return Outcome{kind, std::move(text), std::move(display), std::move(version)};
}

// A failure: phase `error` with its message and hint in status.json.
Outcome failed(Updater& u, const std::string& message, const std::string& error, const std::string& hint) {
  // The longer message goes to the status, while the returned outcome carries the bare error.
  set_update_phase(u, UpdatePhase::Error, message, hint);
  return outcome(K::Failed, error);
}

// The manifest body, or the fetch error. Conditional on the last answer's etag.
std::pair<std::optional<std::string>, std::string> fetch_manifest(Updater& u, const std::string& url) {
  std::vector<std::string> headers{"cache-control: no-cache"};
  std::optional<std::pair<std::string, std::string>> cached;
  {
    std::lock_guard lock(u.manifest_cache_mu);
    cached = u.manifest_cache;
  }
  // The etag came from a server and is copied into a request header, so one with a line break or
  // other unprintable byte is not sent. The request is then simply unconditional.
  if (cached && std::all_of(cached->first.begin(), cached->first.end(),
                            [](char c) { return c == '\t' || (c >= 32 && c <= 126); })) {
    headers.push_back(fmt::format("if-none-match: {}", cached->first));
  }
  std::string body;
  bool too_large = false;
  auto sink = [&](const HttpResponse& head, std::string_view chunk) {
    // The body of an error answer is dropped without ending the transfer, so the status code can
    // still be reported below.
    if (head.status < 200 || head.status > 299) return true;
    if (auto len = head.header("content-length")) {
      std::uint64_t announced = 0;
      auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), announced);
      // An announced length over the limit stops the fetch before any of the body is kept. A
      // number too big for 64 bits counts as too large as well; a header that is not a number is
      // ignored, and the running count below still holds the limit.
      if ((ec == std::errc() && announced > kManifestMaxBytes) || ec == std::errc::result_out_of_range) {
        too_large = true;
        return false;
      }
    }
    if (body.size() + chunk.size() > kManifestMaxBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  // The whole fetch, body included, within the manifest time-out; the head within the same.
  const auto timeout = u.tuning.manifest_timeout;
  RequestLimits limits{.head = timeout,
                       .deadline = Clock::now() + timeout,
                       .deadline_text = fmt::format("manifest not received within {}s",
                                                    std::chrono::duration_cast<std::chrono::seconds>(timeout).count())};
  auto [resp, error] = u.http.get(url, headers, sink, limits);
  // Tested before the response, so the size is named as the cause whatever the client reports for
  // a transfer the sink refused.
  if (too_large) return {std::nullopt, "manifest larger than 64 KB"};
  if (!resp) return {std::nullopt, error};
  // Uses the copy taken before the request, so another thread replacing the cache meanwhile does
  // no harm. A 304 with nothing cached falls through to the HTTP error.
  if (resp->status == 304 && cached) return {cached->second, {}};
  if (resp->status < 200 || resp->status > 299) return {std::nullopt, fmt::format("manifest: HTTP {}", resp->status)};
  std::lock_guard lock(u.manifest_cache_mu);
  // The etag and body are replaced together, since a later 304 answers for exactly that body.
  // Without an etag the cache is emptied, and the next request is unconditional.
  if (auto etag = resp->header("etag")) u.manifest_cache = std::make_pair(*etag, body);
  else u.manifest_cache.reset();
  return {body, {}};
}

std::string release_label(const VerifiedManifest& m) { return fmt::format("{} (build {})", m.payload.display, m.payload.version); }

}  // namespace

// The verdict's number is the index into this table, so the names must stay in the order of the
// enumerators, and a new verdict needs its name at the same place.
std::string_view verdict_name(Verdict v) {
  static constexpr std::string_view kNames[] = {"Replayed", "Paused", "NotInRollout", "Blocked", "UpToDate",
                                                "BreakerOpen", "NotNewer", "DiskAlreadyNew", "NotWritable", "Download"};
  return kNames[static_cast<std::size_t>(v)];
}

// Gives a bucket from 0 to 99 that stays the same for one machine and version but differs between
// versions. The first two hash bytes form a big-endian number: 0x12 and 0x34 give 4660, so bucket
// 60. decide_release admits buckets below the rollout figure, so that machine needs a rollout of
// at least 61.
int rollout_bucket(std::string_view machine_id, std::string_view version) {
  std::string joined(machine_id);
  joined += version;
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(joined.data()), joined.size());
  return ((out[0] << 8) | out[1]) % 100;
}

// Failures count against one bundle, so a different bundle starts with a closed breaker. Up to two
// failures of either kind are tolerated; from the third on, the release is held back for 86400
// seconds after the trip.
bool breaker_open(State& state, const std::string& bundle, SystemTime now) {
  if (!state.failures || state.failures->bundle != bundle) return false;
  auto& f = *state.failures;
  if (f.download <= 2 && f.install <= 2) return false;
  if (!f.tripped_at) f.tripped_at = now;
  if (now < *f.tripped_at + std::chrono::seconds(86400)) return true;
  // When the day is over, one attempt is let through and the next day starts at once. The counts
  // stay as they are, so the caller must save the state or the new wait is lost.
  f.tripped_at = now;
  return false;
}

void note_seen(State& state, const VerifiedManifest& m, SystemTime now) {
  // A manifest dated more than a day ahead leaves no mark; otherwise later manifests with correct
  // dates would count as replayed.
  if (m.issued_at > now + std::chrono::seconds(86400)) return;
  // A later issue time alone also moves the mark, whatever the epoch. decide_release therefore
  // calls this after its replay test, which has already turned away lower epochs.
  if (!state.seen || m.payload.epoch > state.seen->epoch || m.issued_at > state.seen->issued) {
    state.seen = Seen{m.payload.epoch, m.issued_at};
  }
}

// Hashing the program files is the costly part, so the digest is reused while the names, sizes and
// modification times are unchanged. Missing files are left out of both the fingerprint and the
// digest. With a null cache the files are hashed on every call.
std::string installed_bundle_digest(const std::filesystem::path& install_dir, BundleDigestCache* cache) {
  std::vector<BundleDigestCache::Entry> fingerprint;
  for (auto name : kProgramFiles) {
    auto st = file_status(install_dir / std::string(name));
    if (!st || st->kind == FileKind::Missing) continue;
    fingerprint.push_back({std::string(name), st->size, st->modified_ns});
  }
  std::unique_lock<std::mutex> lock;
  if (cache) {
    // The lock is held through the hashing, so a second caller waits and then finds the result
    // instead of reading the same files again.
    lock = std::unique_lock(cache->mu);
    if (cache->last && cache->last->first == fingerprint) return cache->last->second;
  }
  std::vector<NamedDigest> pairs;
  for (const auto& entry : fingerprint) {
    if (auto d = sha256_file_hex(install_dir / entry.name)) pairs.push_back({entry.name, *d});
  }
  auto digest = release_bundle_digest(std::move(pairs));
  if (cache) cache->last = std::make_pair(std::move(fingerprint), digest);
  return digest;
}

// The order of the tests decides which verdict wins. Replay comes before note_seen, so an old
// manifest cannot move the mark, and the costly hashing and the folder probe come last. State may
// change even when the verdict is not Download.
Verdict decide_release(const VerifiedManifest& m, State& state, const ReleaseId& running,
                       const std::filesystem::path& install_dir, SystemTime now, BundleDigestCache* cache) {
  const auto& p = m.payload;
  // Issue times are compared only within the same epoch: after epoch 3, a manifest of epoch 4
  // passes even with an earlier time. Equal values pass too, so fetching the same manifest again
  // is no replay.
  if (state.seen && (p.epoch < state.seen->epoch || (p.epoch == state.seen->epoch && m.issued_at < state.seen->issued))) {
    return Verdict::Replayed;
  }
  note_seen(state, m, now);
  if (p.paused) return Verdict::Paused;
  if (rollout_bucket(state.machine_id, p.version) >= p.rollout) return Verdict::NotInRollout;
  // Blocking goes by the bundle digest, so the same files published under another version stay
  // blocked.
  if (std::find(state.blocked.begin(), state.blocked.end(), m.bundle) != state.blocked.end()) return Verdict::Blocked;
  if (p.epoch == running.epoch && p.version == running.stamp) return Verdict::UpToDate;
  if (breaker_open(state, m.bundle, now)) return Verdict::BreakerOpen;
  if (!is_newer_release(ReleaseId{p.epoch, p.version}, running)) return Verdict::NotNewer;
  if (installed_bundle_digest(install_dir, cache) == m.bundle) return Verdict::DiskAlreadyNew;
  // The probe returns a text when the folder cannot be written and nothing when it can.
  return probe_program_folder(install_dir) ? Verdict::NotWritable : Verdict::Download;
}

Outcome run_update_check(Updater& u) {
  housekeep_update_folder(u.install_dir);
  {
    // Each check is about the release it finds; a long-lived updater (the daemon's) must not show
    // an earlier turn's release.
    std::lock_guard lock(u.status_mu);
    u.status.target.reset();
    u.status.target_stamp.reset();
  }
  set_update_phase(u, UpdatePhase::Checking);
  auto manifest_url = resolve_url(u.base_url, "manifest.json");
  // Starts out holding the URL error, so a bad address and a failed fetch share the same error
  // path below.
  std::pair<std::optional<std::string>, std::string> fetched{std::nullopt, manifest_url.error};
  if (manifest_url.url) fetched = fetch_manifest(u, manifest_url.url->text);
  if (!fetched.first) {
    const auto& e = fetched.second;
    JsonValue fields = JsonValue::object();
    fields["error"] = e;
    log_update_event(u, "manifest-fetch-failed", std::move(fields));
    record_check(u);
    return failed(u, "cannot reach the update channel: " + e, e, "check the network or proxy; it retries within the hour");
  }
  (void)write_time_marker(polled_marker_path(u.install_dir));
  ManifestContext ctx{.keys = u.keys,
                      .channel = u.channel,
                      .platform = std::string(kPlatformWord),
                      .base_url = u.base_url,
                      .now = std::chrono::system_clock::now(),
                      .allow_loopback_http = u.http.allow_loopback_http()};
  auto verified = parse_manifest(*fetched.first, ctx);
  if (!verified) {
    const auto& m = verified.error();
    JsonValue fields = JsonValue::object();
    fields["code"] = std::string(m.code());
    fields["error"] = m.message();
    log_update_event(u, "manifest-rejected", std::move(fields));
    record_check(u);
    std::optional<std::string> hint;
    // An expired manifest is shown as an error with a hint. Other rejections leave the phase idle
    // with the message, and both return NoUpdate with the error's code.
    if (m.kind == ManifestErrorKind::Expired) hint = "the publisher must re-sign the channel; nothing to do here";
    set_update_phase(u, hint ? UpdatePhase::Error : UpdatePhase::Idle, "update manifest not accepted: " + m.message(),
                     hint);
    return outcome(K::NoUpdate, std::string(m.code()));
  }
  auto& release = *verified;
  const auto state_path = state_file_path(u.install_dir);
  State state = load_update_state(state_path);
  auto now = std::chrono::system_clock::now();
  ReleaseId running{u.running.epoch, u.running.version.value_or("")};
  // The state is saved right after this call, before any verdict is acted on, so the replay mark
  // and a renewed breaker wait outlast a stop during the download. A failed save does not end the
  // check.
  Verdict verdict = decide_release(release, state, running, u.install_dir, now, &u.bundle_digest_cache);
  (void)save_update_state(state, state_path);
  {
    JsonValue fields = JsonValue::object();
    fields["verdict"] = std::string(verdict_name(verdict));
    fields["version"] = release.payload.version;
    fields["display"] = release.payload.display;
    fields["epoch"] = release.payload.epoch;
    fields["bundle"] = release.bundle;
    fields["rollout"] = release.payload.rollout;
    log_update_event(u, "decision", std::move(fields));
  }
  record_check(u);
  const auto& p = release.payload;
  switch (verdict) {
    case Verdict::Download:
      if (u.install_allowed) return fetch_and_install_release(u, std::move(state), release);
      // The release stays the target in status.json, so the status view does not call a folder
      // up to date while a newer release waits for it.
      set_update_target(u, p.version, p.display);
      set_update_phase(u, UpdatePhase::Idle);
      return outcome(K::Available, {}, p.display, p.version);
    case Verdict::NotWritable: {
      // Probed again because the verdict carries no text. The folder may have become writable in
      // between, which leaves the text empty.
      auto text = probe_program_folder(u.install_dir).value_or("");
      set_update_phase(u, UpdatePhase::NotWritable, text, std::string(kNotWritableHint));
      return outcome(K::NotWritable, text);
    }
    // The files on disk already match the release while the running program is older, so nothing
    // is fetched.
    case Verdict::DiskAlreadyNew:
      set_update_target(u, p.version, p.display);
      set_update_phase(u, UpdatePhase::Installed);
      return outcome(K::AlreadyInstalled, {}, p.display, p.version);
    case Verdict::Blocked:
      set_update_phase(u, UpdatePhase::Idle,
                       fmt::format("{} failed its self-test here and was rolled back; it is skipped", release_label(release)),
                       "a later release will be installed as usual");
      return outcome(K::NoUpdate, "Blocked");
    case Verdict::BreakerOpen:
      set_update_phase(u, UpdatePhase::Idle,
                       fmt::format("{} failed here repeatedly; it is tried again after 24 hours", release_label(release)));
      return outcome(K::NoUpdate, "BreakerOpen");
    // Replayed, Paused, NotInRollout, UpToDate and NotNewer end here: idle, with no message, and
    // the verdict's name in the outcome.
    default:
      set_update_phase(u, UpdatePhase::Idle);
      return outcome(K::NoUpdate, std::string(verdict_name(verdict)));
  }
}

Outcome fetch_and_install_release(Updater& u, State state, const VerifiedManifest& release) {
  const auto& p = release.payload;
  std::uint64_t total = 0;
  for (const auto& f : release.files) total += f.size;
  set_download_totals(u, p.version, p.display, total);
  // Downloading keeps the byte counts that were just set.
  set_update_phase(u, UpdatePhase::Downloading);
  std::uint64_t completed = 0, new_total = 0;
  // One deadline covers all files together, so a slow first file leaves less time for the rest.
  const auto deadline = Clock::now() + u.tuning.download_budget;
  for (const auto& f : release.files) {
    std::uint64_t fetched = 0;
    // The first result is empty on failure; otherwise it tells whether the file was resumed. That
    // is why has_value below means complete.
    auto [resumed, error] = download_package(u, f, completed, deadline, fetched);
    // An abandoned download counts none of its bytes.
    const std::uint64_t new_bytes = !resumed && error == kDownloadBudgetText ? 0 : fetched;
    JsonValue fields = JsonValue::object();
    fields["file"] = f.name;
    fields["complete"] = resumed.has_value();
    fields["new_bytes"] = new_bytes;
    fields["resumed"] = resumed.value_or(false);
    fields["error"] = resumed ? JsonValue() : JsonValue(error);
    log_update_event(u, "download", std::move(fields));
    new_total += new_bytes;
    if (resumed) {
      completed += f.size;
      continue;
    }
    // A requested stop is not a failure: no count is raised and no error is shown.
    if (u.stop.load()) return outcome(K::Stopped);
    // A run that fetched a good part of the release did not fail for lack of a working channel.
    if (new_total < 1048576) {
      auto& fail_record = failures_for(state, release.bundle);
      // The third failure trips the breaker, matching the limit of two in breaker_open. After the
      // day's wait one more failure makes 4 and trips it anew.
      if (++fail_record.download >= 3) fail_record.tripped_at = std::chrono::system_clock::now();
    }
    (void)save_update_state(state, state_file_path(u.install_dir));
    return failed(u, "download failed: " + error, error, "it resumes on the next check");
  }
  // The folder is probed again because the downloads may have taken long since the verdict, and
  // installing needs to write there.
  if (auto text = probe_program_folder(u.install_dir)) {
    set_update_phase(u, UpdatePhase::NotWritable, *text);
    return outcome(K::NotWritable, *text);
  }
  set_update_phase(u, UpdatePhase::Installing);
  if (auto error = install_staged_release(u, release, state)) {
    JsonValue fields = JsonValue::object();
    fields["error"] = *error;
    log_update_event(u, "install-failed", std::move(fields));
    std::string hint = "it retries on the next check; a version that fails three times is skipped for a day";
    // The hint is chosen by words in the error text, so changing those words where the error is
    // made changes the hint too. The first match wins.
    if (error->find("full package") != std::string::npos) {
      hint = fmt::format("download the full package from {} and unzip it over the program folder", kHomePage);
    } else if (error->starts_with(kRolledBackPrefix)) {
      hint = kRolledBackHint;
    }
    return failed(u, *error, *error, hint);
  }
  JsonValue fields = JsonValue::object();
  fields["version"] = p.version;
  fields["display"] = p.display;
  fields["bundle"] = release.bundle;
  log_update_event(u, "installed", std::move(fields));
  set_update_phase(u, UpdatePhase::Installed);
  return outcome(K::NewlyInstalled, {}, p.display, p.version);
}

Outcome run_background_update(Updater& u) {
  switch (updater_eligibility(u)) {
    case UpdateEligibility::DevelopmentBuild: return outcome(K::Refused, "development build: automatic updates are off");
    case UpdateEligibility::NoSigningKeys: return outcome(K::Refused, "this build has no update signing keys");
    case UpdateEligibility::OptedOut: return outcome(K::Refused, opted_out_text(u.install_dir).message);
    case UpdateEligibility::Eligible: break;
  }
  // The lock variable lives until this function returns, so the check, download and install below
  // all run while it is held. Refused updaters have returned before this point and never wait for
  // it.
  auto lock = acquire_update_lock(u.install_dir, u.tuning.lock_wait);
  // Another holder is not an error: the status is left alone and nothing is logged.
  if (std::holds_alternative<LockBusy>(lock)) return outcome(K::Busy);
  if (auto* reason = std::get_if<std::string>(&lock)) {
    {
      std::lock_guard guard(u.status_mu);
      u.status.phase = UpdatePhase::NotWritable;
    }
    JsonValue fields = JsonValue::object();
    fields["reason"] = *reason;
    log_update_event(u, "not-writable", std::move(fields));
    return outcome(K::NotWritable, *reason);
  }
  return run_update_check(u);
}

}  // namespace pelk::update
