// The settings in config.toml: limits, time-outs, session size, host-key and authentication
// defaults, responders, busy patterns, retention, the event log, kob's settings and updates.
// Every key has a default, so the file is optional; each load reads it anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/protocol/responder_rule.h"
#include "store/data_dir.h"

namespace pelk {

// The two patterns that mark a session screen busy unless config.toml names others.
const std::vector<std::string>& default_busy_patterns();

// Field order is the record's own: every writer emits the keys in this order.
struct Config {
  std::size_t max_output_bytes = 16000;
  std::size_t output_file_max_bytes = 1073741824;
  std::size_t exec_concurrency = 32;
  std::size_t exec_queue_limit = 128;
  std::size_t exec_per_host = 8;
  std::uint64_t exec_queue_timeout_secs = 30;
  std::size_t operation_limit = 128;
  std::uint64_t exec_timeout_secs = 100;
  std::uint64_t connect_timeout_secs = 15;
  std::uint64_t keepalive_secs = 30;
  std::uint64_t daemon_idle_exit_secs = 3600;
  std::uint64_t session_idle_close_secs = 3600;
  std::uint64_t connection_idle_secs = 900;
  std::uint16_t session_cols = 200;
  std::uint16_t session_rows = 50;
  std::string host_key_policy = "tofu";
  bool use_system_known_hosts = true;
  bool use_agent = true;
  bool use_default_keys = true;
  bool compression = false;
  std::vector<ResponderRule> responders;
  std::uint64_t outputs_retention_hours = 48;
  std::uint64_t outputs_max_mb = 4096;  // all saved outputs together; the oldest go first past it
  std::vector<std::string> busy_patterns = default_busy_patterns();
  std::size_t backup_keep = 20;
  std::uint64_t backup_retention_days = 30;
  std::uint64_t job_retention_days = 30;
  bool event_log = true;
  std::uint64_t event_log_max_mb = 32;
  std::size_t event_log_keep = 10;
  std::uint64_t kob_multipart_threshold_mb = 64;
  std::uint64_t kob_part_size_mb = 16;
  std::size_t kob_concurrency = 4;
  std::uint64_t kob_request_timeout_secs = 120;
  bool auto_update = true;
  std::string update_channel = "stable";

  bool operator==(const Config&) const = default;
};

// Reads one TOML document into a Config: absent keys keep their defaults, unknown keys are
// skipped, kinds and integer widths are checked, ranges are not. The error is the TOML reader's
// message with its position ("TOML parse error at line L, column C ...").
std::expected<Config, std::string> parse_config_toml(std::string_view text);

// The settings of the data folder: the defaults when config.toml cannot be found; IO with the
// system's text when it cannot be read as UTF-8; IO "toml parse: {path}: {the reader's error}" when
// it does not read as a Config; USAGE naming the first group of values out of range. Reads only.
Result<Config> load_validated_config(const DataDir& dir);

// Sets one top-level key of config.toml to `value` (TOML text, written as given), keeping every
// other line, comment and table. The result must read as a Config (else IO "toml parse: {path}: {the
// reader's error}", nothing written); it then replaces the file atomically.
Result<void> set_config_value(const DataDir& dir, std::string_view key, std::string_view value);

}  // namespace pelk
