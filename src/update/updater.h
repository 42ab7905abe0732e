// The self-update engine of one process: the program folder, the channel and its client, the
// tuning values, the running build, the caller kind, the stop flag and the shared status with its
// write throttle. Built once per run of `pelk update` (or per daemon) and shared by every step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/value_fwd.h"
#include "update/http_client.h"
#include "update/manifest.h"
#include "update/status_file.h"

namespace pelk::update {

// The channel folder of this build's platform; a release names it as its target.
#ifdef _WIN32
inline constexpr std::string_view kPlatformWord = "windows-x86_64";
#else
inline constexpr std::string_view kPlatformWord = "linux-x86_64";
#endif
inline constexpr std::string_view kHomePage = "https://pelk.dev";

// Where the channel lives and whom it trusts. The defaults are the publisher's; each may be
// replaced (PELK_UPDATE_URL, PELK_UPDATE_KEYS), and plain http to 127.0.0.1 is allowed only
// under PELK_UPDATE_ALLOW_LOOPBACK_HTTP=1, for tests against a local server.
struct ChannelSettings {
  std::string endpoint;  // "https://host[:port]", no trailing slash
  std::vector<TrustedKey> keys;
  bool allow_loopback_http = false;
};
ChannelSettings default_channel_settings();
// The defaults with the environment's replacements; an error text for a malformed key list.
std::pair<std::optional<ChannelSettings>, std::string> channel_settings_from_env();
// "kid:base64url-public-key" entries separated by commas.
std::optional<std::vector<TrustedKey>> parse_trusted_keys(std::string_view text);

struct Tuning {
  std::chrono::milliseconds manifest_timeout{30000};
  // Each response head and each piece of a body of a package download.
  std::chrono::milliseconds request_timeout{20000};
  std::chrono::milliseconds checkpoint_interval{300};
  std::chrono::milliseconds block_stall_time{3000};
  std::uint64_t block_size = 2097152;
  std::uint32_t download_workers = 6;
  std::uint64_t parallel_min_size = 4194304;
  std::uint32_t block_max_failures = 3;
  std::chrono::milliseconds lock_wait{2000};
  std::chrono::milliseconds self_test_timeout{30000};
  std::chrono::seconds download_budget{900};
  // The daemon's periodic task: its first turn, its rhythm and spread, and the pause after the
  // update folder could not be written.
  std::chrono::milliseconds first_check_delay{20000};
  std::chrono::milliseconds check_interval{3600000};
  std::chrono::milliseconds check_jitter{300000};
  std::chrono::milliseconds not_writable_retry{21600000};
};

struct RunningRelease {
  std::string display;
  std::optional<std::string> version;  // the build stamp; none in a development build
  std::uint32_t epoch = 0;
};
RunningRelease this_build();

struct Outcome {
  enum class Kind : std::uint8_t { Busy, Refused, NotWritable, NoUpdate, Failed, Stopped, Available, AlreadyInstalled, NewlyInstalled };
  Kind kind = Kind::NoUpdate;
  std::string text;     // message, reason code or error text
  std::string display;  // Available / AlreadyInstalled / NewlyInstalled
  std::string version;
};

enum class UpdateEligibility : std::uint8_t { DevelopmentBuild, NoSigningKeys, OptedOut, Eligible };

// The digest of the program files on disk, kept with what it was computed from: each present
// program file's name, size and last-write time.
struct BundleDigestCache {
  struct Entry {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Entry&) const = default;
  };
  std::mutex mu;
  std::optional<std::pair<std::vector<Entry>, std::string>> last;
};

struct Updater {
  Updater(std::filesystem::path dir, std::string channel_word, std::string base, UpdateHttpClient client,
          std::vector<TrustedKey> trusted, std::string caller)
      : install_dir(std::move(dir)), channel(std::move(channel_word)), base_url(std::move(base)), http(std::move(client)),
        keys(std::move(trusted)), running(this_build()), caller_kind(std::move(caller)) {}

  std::filesystem::path install_dir;
  std::string channel;
  std::string base_url;
  UpdateHttpClient http;
  std::vector<TrustedKey> keys;
  Tuning tuning;
  RunningRelease running;
  std::string caller_kind;
  bool install_allowed = true;
  std::atomic<bool> stop{false};
  // Whether an accepted install starts the new program's `update post-install` (tests that install
  // into a folder of their own keep it from touching the agents' skill files of the real home).
  bool post_install = true;

  // The shared status; the status lock is always taken before the throttle lock.
  std::mutex status_mu;
  UpdateStatus status;
  std::mutex written_mu;
  std::optional<std::chrono::steady_clock::time_point> written_at;

  BundleDigestCache bundle_digest_cache;

  std::mutex manifest_cache_mu;
  std::optional<std::pair<std::string, std::string>> manifest_cache;  // etag, body
};

// "{endpoint}/updates/{channel}/{platform word}/", or "unknown update channel '{}' (use stable or preview)".
std::pair<std::optional<std::string>, std::string> channel_base_url(std::string_view endpoint, std::string_view channel);
std::string user_agent(std::string_view channel, std::string_view caller_kind);
// The updater, or the error text of the channel or the client.
std::pair<std::shared_ptr<Updater>, std::string> create_updater(const std::filesystem::path& install_dir,
                                                                std::string_view channel, std::string_view caller_kind,
                                                                const ChannelSettings& settings);
UpdateEligibility updater_eligibility(const Updater& u);
// The same judgement before an updater exists: a build stamp, signing keys, a folder not opted out.
UpdateEligibility update_eligibility(const RunningRelease& running, const std::vector<TrustedKey>& keys,
                                     const std::filesystem::path& install_dir);

// Status changes: stamp by/pid/updated_at; a phase change always writes status.json, the others
// at most every 500 ms.
void set_update_phase(Updater& u, UpdatePhase phase, std::optional<std::string> message = {},
                      std::optional<std::string> hint = {});
void record_check(Updater& u);
void report_download_progress(Updater& u, std::uint64_t bytes_done);
void set_update_target(Updater& u, const std::string& version, const std::string& display);
void set_download_totals(Updater& u, const std::string& version, const std::string& display, std::uint64_t total);

// One "update" event: the given fields in their order, then tool, by and step.
void log_update_event(const Updater& u, std::string_view step, JsonValue fields);

}  // namespace pelk::update
