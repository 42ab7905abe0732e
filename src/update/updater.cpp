/*
 * Builds the state that one self-update run shares and publishes its progress to status.json.
 * Endpoint and keys start from built-in defaults that environment variables can replace;
 * create_updater turns them into a checked channel address and an HTTP client for it. Each status
 * change takes the status lock, edits the fields, stamps them and writes the whole status: at once
 * for a phase, throttled for the rest.
 */
#include "update/updater.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/json/value.h"
#include "core/log/event_log.h"
#include "platform/process_id.h"
#include "platform/process_liveness.h"
#include "update/durable_file.h"
#include "update/release_codec.h"
#include "update/update_folder.h"
#include "update/url.h"

namespace pelk::update {
namespace {

// The publisher's release-signing key. Its private half is held by whoever publishes releases,
// never by this repository.
constexpr std::string_view kDefaultKeyId = "k2026a";
constexpr std::string_view kDefaultPublicKey = "HSUg-ZYUUyDe00YVYNBxIVVzchDhSmUI-y6zgxR_cK8";
constexpr std::string_view kDefaultEndpoint = "https://updates.pelk.dev";

// The caller holds the status lock. When no start mark is available, pid_started keeps its former
// value while pid is still refreshed.
void stamp(Updater& u) {
  u.status.by = u.caller_kind;
  u.status.pid = static_cast<std::uint32_t>(current_process_id());
  if (auto started = current_process_start_mark()) u.status.pid_started = started;
  u.status.updated_at = std::chrono::system_clock::now();
}

// Both callers hold the status and throttle locks, so writes from one updater cannot overlap. A
// failed write is dropped and does not stop the update.
void write_status_file(Updater& u) {
  (void)durable_replace_file(status_file_path(u.install_dir), update_status_json(u.status));
}

// Status lock held.
void write_status_if_due(Updater& u) {
  std::lock_guard throttle(u.written_mu);
  auto now = std::chrono::steady_clock::now();
  // After a write at 0 ms, a call at 300 ms returns here and one at 500 ms writes. A skipped
  // change stays in u.status and goes out with the next write.
  if (u.written_at && now >= *u.written_at && now - *u.written_at < std::chrono::milliseconds(500)) return;
  if (u.written_at && now < *u.written_at) return;
  u.written_at = now;
  write_status_file(u);
}

}  // namespace

std::optional<std::vector<TrustedKey>> parse_trusted_keys(std::string_view text) {
  std::vector<TrustedKey> keys;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    auto colon = item.find(':');
    // One item without a colon or with an empty kid rejects the whole list instead of shortening
    // it. A trailing comma passes, because the loop ends on the empty rest; empty text gives an
    // empty list, not an error.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto key = decode_base64url_canonical(item.substr(colon + 1));
    if (!key || key->size() != 32) return std::nullopt;
    keys.push_back(TrustedKey{std::string(item.substr(0, colon)), std::move(*key)});
  }
  return keys;
}

ChannelSettings default_channel_settings() {
  ChannelSettings s;
  s.endpoint = std::string(kDefaultEndpoint);
  s.keys.push_back(TrustedKey{std::string(kDefaultKeyId), *decode_base64url_canonical(kDefaultPublicKey)});
  return s;
}

std::pair<std::optional<ChannelSettings>, std::string> channel_settings_from_env() {
  auto s = default_channel_settings();
  // An empty variable counts as unset. Trailing slashes are cut because channel_base_url puts its
  // own after the endpoint.
  if (const char* url = std::getenv("PELK_UPDATE_URL"); url && *url) {
    s.endpoint = url;
    while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
  }
  if (const char* keys = std::getenv("PELK_UPDATE_KEYS"); keys && *keys) {
    auto parsed = parse_trusted_keys(keys);
    if (!parsed) return {std::nullopt, "PELK_UPDATE_KEYS must hold kid:key entries (32-byte keys in unpadded base64url)"};
    s.keys = std::move(*parsed);
  }
  if (const char* allow = std::getenv("PELK_UPDATE_ALLOW_LOOPBACK_HTTP"); allow && std::string_view(allow) == "1") {
    s.allow_loopback_http = true;
  }
  return {std::move(s), {}};
}

RunningRelease this_build() {
  RunningRelease r;
  r.display = std::string(kProgramVersion);
  auto stamp_text = build_stamp_datetime();
  // Otherwise version stays empty, which update_eligibility reports as DevelopmentBuild.
  if (is_build_stamp(stamp_text)) r.version = std::string(stamp_text);
  return r;
}

std::pair<std::optional<std::string>, std::string> channel_base_url(std::string_view endpoint, std::string_view channel) {
  if (channel != "stable" && channel != "preview") {
    return {std::nullopt, fmt::format("unknown update channel '{}' (use {})", channel, "stable or preview")};
  }
  // For stable on Linux the path is `/updates/stable/linux-x86_64/`. The closing slash matters: a
  // relative name replaces whatever follows the last slash, which would be the platform word. The
  // parse only checks the text; base is returned as built.
  auto base = fmt::format("{}/updates/{}/{}/", endpoint, channel, kPlatformWord);
  auto parsed = parse_absolute_url(base);
  if (!parsed.url) return {std::nullopt, parsed.error};
  return {std::move(base), {}};
}

std::string user_agent(std::string_view channel, std::string_view caller_kind) {
  return fmt::format("pelk/{} ({}; {}; {})", kProgramVersion, build_stamp_datetime(), channel, caller_kind);
}

std::pair<std::shared_ptr<Updater>, std::string> create_updater(const std::filesystem::path& install_dir,
                                                                std::string_view channel, std::string_view caller_kind,
                                                                const ChannelSettings& settings) {
  auto [base, base_error] = channel_base_url(settings.endpoint, channel);
  if (!base) return {nullptr, base_error};
  auto [client, client_error] = build_update_http_client(*base, user_agent(channel, caller_kind), settings.allow_loopback_http);
  if (!client) return {nullptr, client_error};
  auto u = std::make_shared<Updater>(install_dir, std::string(channel), *base, std::move(*client), settings.keys,
                                     std::string(caller_kind));
  return {u, {}};
}

UpdateEligibility update_eligibility(const RunningRelease& running, const std::vector<TrustedKey>& keys,
                                     const std::filesystem::path& install_dir) {
  // The first test that fails names the result, so a development build is reported as one even in
  // an opted-out folder.
  if (!running.version) return UpdateEligibility::DevelopmentBuild;
  if (keys.empty()) return UpdateEligibility::NoSigningKeys;
  if (is_update_folder_opted_out(install_dir)) return UpdateEligibility::OptedOut;
  return UpdateEligibility::Eligible;
}

UpdateEligibility updater_eligibility(const Updater& u) { return update_eligibility(u.running, u.keys, u.install_dir); }

void set_update_phase(Updater& u, UpdatePhase phase, std::optional<std::string> message, std::optional<std::string> hint) {
  std::lock_guard lock(u.status_mu);
  u.status.phase = phase;
  u.status.message = std::move(message);
  u.status.hint = std::move(hint);
  // Any other phase clears the counts, so progress of a finished download does not linger.
  if (phase != UpdatePhase::Downloading && phase != UpdatePhase::Installing) {
    u.status.bytes_done = 0;
    u.status.bytes_total = 0;
  }
  stamp(u);
  std::lock_guard throttle(u.written_mu);
  // Writes without asking the throttle, which could skip the phase change, and restarts the 500 ms
  // window for the smaller updates that follow.
  u.written_at = std::chrono::steady_clock::now();
  write_status_file(u);
}

void record_check(Updater& u) {
  std::lock_guard lock(u.status_mu);
  stamp(u);
  // Must follow stamp, which sets updated_at; both fields then hold the same instant.
  u.status.checked_at = u.status.updated_at;
  write_status_if_due(u);
}

void report_download_progress(Updater& u, std::uint64_t bytes_done) {
  std::lock_guard lock(u.status_mu);
  u.status.bytes_done = bytes_done;
  stamp(u);
  write_status_if_due(u);
}

void set_update_target(Updater& u, const std::string& version, const std::string& display) {
  std::lock_guard lock(u.status_mu);
  u.status.target = display;
  u.status.target_stamp = version;
  stamp(u);
  write_status_if_due(u);
}

void set_download_totals(Updater& u, const std::string& version, const std::string& display, std::uint64_t total) {
  std::lock_guard lock(u.status_mu);
  u.status.target = display;
  u.status.target_stamp = version;
  u.status.bytes_total = total;
  // Restarts the count, so bytes of an earlier download are not shown against the new total.
  u.status.bytes_done = 0;
  stamp(u);
  write_status_if_due(u);
}

void log_update_event(const Updater& u, std::string_view step, JsonValue fields) {
  // A key the caller already set keeps its place and takes the new value.
  if (fields.is_object()) {
    fields["tool"] = "pelk";
    fields["by"] = u.caller_kind;
    fields["step"] = std::string(step);
  }
  // Fields that are not an object are passed on without the three labels.
  log_event("update", std::move(fields));
}

}  // namespace pelk::update
