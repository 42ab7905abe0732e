/*
 * Turns config.toml into a Config and refuses values outside their limits. A table pairs each TOML
 * key with a function that reads the value and stores it in one member; parse_config_toml runs a
 * document through that table, and load_validated_config adds finding the file before it and
 * check_config after it. The first problem ends the load, so a caller gets either a complete
 * Config or one error.
 */
#include "store/config.h"

#include <fmt/format.h>

#include "core/file_bounds.h"
#include "platform/file_status.h"
#include "platform/path_text.h"
#include "store/host_key_policy.h"
#include "store/toml_record.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

// The member and its reader are template arguments, so each pairing becomes a plain function with
// the same signature whatever the member's type. That lets settings of different types share one
// table.
template <auto Member, auto Read>
std::optional<TomlReadError> read_field(Config& config, const toml::node& value) {
  return toml_set(config.*Member, Read(value));
}

// The same adapter for the members of a responder rule.
template <auto Member, auto Read>
std::optional<TomlReadError> read_rule_field(ResponderRule& rule, const toml::node& value) {
  return toml_set(rule.*Member, Read(value));
}

const TomlField<ResponderRule> kRuleFields[] = {
    {"pattern", read_rule_field<&ResponderRule::pattern, toml_read_string>},
    {"reply", read_rule_field<&ResponderRule::reply, toml_read_string>},
    {"enter", read_rule_field<&ResponderRule::enter, toml_read_bool>},
};
// `enter` is not in `required`, so a rule may leave it out. The "3 elements" in the text matches
// the three rows above and has to change with them.
const TomlRecordShape kRuleShape{.name = "struct ResponderRule",
                                 .required = {"pattern", "reply"},
                                 .positional = true,
                                 .length_expectation = "struct ResponderRule with 3 elements"};

// Has the same form as the toml_read_ functions, so it can serve as the reader of the `responders`
// row. One bad rule fails the whole list; an empty array gives no rules.
TomlResult<std::vector<ResponderRule>> read_responders(const toml::node& value) {
  const toml::array* array = value.as_array();
  if (!array) return std::unexpected(toml_invalid_type(value, "a sequence"));
  std::vector<ResponderRule> rules;
  rules.reserve(array->size());
  for (const auto& element : *array) {
    auto rule = toml_read_record<ResponderRule>(element, kRuleFields, kRuleShape);
    if (!rule) return std::unexpected(std::move(rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// A new setting needs its row here as well as its member in Config; without the row its key would
// not be tied to the member.
const TomlField<Config> kConfigFields[] = {
    {"max_output_bytes", read_field<&Config::max_output_bytes, toml_read_usize>},
    {"output_file_max_bytes", read_field<&Config::output_file_max_bytes, toml_read_usize>},
    {"exec_concurrency", read_field<&Config::exec_concurrency, toml_read_usize>},
    {"exec_queue_limit", read_field<&Config::exec_queue_limit, toml_read_usize>},
    {"exec_per_host", read_field<&Config::exec_per_host, toml_read_usize>},
    {"exec_queue_timeout_secs", read_field<&Config::exec_queue_timeout_secs, toml_read_u64>},
    {"operation_limit", read_field<&Config::operation_limit, toml_read_usize>},
    {"exec_timeout_secs", read_field<&Config::exec_timeout_secs, toml_read_u64>},
    {"connect_timeout_secs", read_field<&Config::connect_timeout_secs, toml_read_u64>},
    {"keepalive_secs", read_field<&Config::keepalive_secs, toml_read_u64>},
    {"daemon_idle_exit_secs", read_field<&Config::daemon_idle_exit_secs, toml_read_u64>},
    {"session_idle_close_secs", read_field<&Config::session_idle_close_secs, toml_read_u64>},
    {"connection_idle_secs", read_field<&Config::connection_idle_secs, toml_read_u64>},
    {"session_cols", read_field<&Config::session_cols, toml_read_u16>},
    {"session_rows", read_field<&Config::session_rows, toml_read_u16>},
    {"host_key_policy", read_field<&Config::host_key_policy, toml_read_string>},
    {"use_system_known_hosts", read_field<&Config::use_system_known_hosts, toml_read_bool>},
    {"use_agent", read_field<&Config::use_agent, toml_read_bool>},
    {"use_default_keys", read_field<&Config::use_default_keys, toml_read_bool>},
    {"compression", read_field<&Config::compression, toml_read_bool>},
    {"responders", read_field<&Config::responders, read_responders>},
    {"outputs_retention_hours", read_field<&Config::outputs_retention_hours, toml_read_u64>},
    {"outputs_max_mb", read_field<&Config::outputs_max_mb, toml_read_u64>},
    {"busy_patterns", read_field<&Config::busy_patterns, toml_read_string_list>},
    {"backup_keep", read_field<&Config::backup_keep, toml_read_usize>},
    {"backup_retention_days", read_field<&Config::backup_retention_days, toml_read_u64>},
    {"job_retention_days", read_field<&Config::job_retention_days, toml_read_u64>},
    {"event_log", read_field<&Config::event_log, toml_read_bool>},
    {"event_log_max_mb", read_field<&Config::event_log_max_mb, toml_read_u64>},
    {"event_log_keep", read_field<&Config::event_log_keep, toml_read_usize>},
    {"kob_multipart_threshold_mb", read_field<&Config::kob_multipart_threshold_mb, toml_read_u64>},
    {"kob_part_size_mb", read_field<&Config::kob_part_size_mb, toml_read_u64>},
    {"kob_concurrency", read_field<&Config::kob_concurrency, toml_read_usize>},
    {"kob_request_timeout_secs", read_field<&Config::kob_request_timeout_secs, toml_read_u64>},
    {"auto_update", read_field<&Config::auto_update, toml_read_bool>},
    {"update_channel", read_field<&Config::update_channel, toml_read_string>},
};
// Counts the rows, so adding or removing one must be matched here. It does not compare them with
// the members of Config.
static_assert(std::size(kConfigFields) == 36);

// The range checks, in the order they are reported; the first group that fails is the error.
struct RangeCheck {
  // A plain function pointer is enough because the lambdas below capture nothing.
  bool (*ok)(const Config&);
  std::string_view message;
};

// Each message covers its whole group, so it has to be kept in step with the limits in the lambda
// above it.
const RangeCheck kRangeChecks[] = {
    {[](const Config& c) {
       // exec_queue_limit and exec_queue_timeout_secs are left out on purpose of this group: 0 is
       // accepted for both.
       return c.exec_concurrency > 0 && c.exec_per_host > 0 && c.operation_limit > 0 && c.output_file_max_bytes > 0;
     },
     "exec_concurrency, exec_per_host, operation_limit and output_file_max_bytes must be positive"},
    {[](const Config& c) {
       // Only upper limits are needed here, as the values are unsigned and the group before has
       // already refused the zeros that matter.
       return c.exec_concurrency <= 1024 && c.exec_per_host <= 1024 && c.exec_queue_limit <= 10000 &&
              c.operation_limit <= 1000 && c.exec_queue_timeout_secs <= 86400;
     },
     "exec concurrency/per-host must be <=1024; queue limit <=10000; operation limit <=1000; queue timeout <=86400s"},
    {[](const Config& c) { return c.event_log_max_mb >= 1 && c.event_log_max_mb <= 1024 && c.event_log_keep <= 1000; },
     "event_log_max_mb must be 1..1024 and event_log_keep <=1000"},
    {[](const Config& c) {
       // The part size is also bounded by the threshold: with the default threshold of 64, a part
       // size of 64 passes and 65 fails, though both are within 5..5120.
       return c.kob_part_size_mb >= 5 && c.kob_part_size_mb <= 5120 &&
              c.kob_multipart_threshold_mb >= c.kob_part_size_mb && c.kob_concurrency >= 1 && c.kob_concurrency <= 64 &&
              c.kob_request_timeout_secs > 0;
     },
     "kob_part_size_mb must be 5..5120 and <= kob_multipart_threshold_mb; kob_concurrency 1..64; "
     "kob_request_timeout_secs > 0"},
    // A cap of 0 would leave no output saved at all; the cap's bytes must fit in 64 bits.
    {[](const Config& c) { return c.outputs_max_mb >= 1 && c.outputs_max_mb <= (std::uint64_t{1} << 40); },
     "outputs_max_mb must be 1..1099511627776"},
};

// `path` only serves the messages; the file is not touched. Range groups come first, then the
// update channel, then the host-key policy.
Result<void> check_config(const Config& config, const std::filesystem::path& path) {
  for (const auto& check : kRangeChecks) {
    if (!check.ok(config)) return fail(ErrorCode::Usage, std::string(check.message));
  }
  // Compared exactly, so "Stable" is refused.
  if (config.update_channel != "stable" && config.update_channel != "preview") {
    return fail(ErrorCode::Usage, fmt::format("{}: update_channel must be one of {}", path_utf8(path), "stable, preview"));
  }
  if (auto policy = check_host_key_policy(config.host_key_policy); !policy) {
    // Copies the whole error and changes only its message, so the code and anything else it
    // carries are kept.
    Error e = policy.error();
    e.message = fmt::format("{}: {}", path_utf8(path), e.message);
    return fail(std::move(e));
  }
  return {};
}

}  // namespace

// Config's default member initializer calls this, so the list is a function-local static: it is
// built on first use, even if a Config is made during static initialization.
const std::vector<std::string>& default_busy_patterns() {
  static const std::vector<std::string> patterns{
      R"((?i)\besc to (interrupt|cancel)\b)",
      R"((?i)\bctrl\+c to (interrupt|cancel|stop)\b)",
  };
  return patterns;
}

// Both kinds of failure, bad syntax and a value of the wrong kind, are formatted against the same
// `text`, which is what the reported position refers to.
std::expected<Config, std::string> parse_config_toml(std::string_view text) {
  auto doc = toml_parse_document(text);
  if (!doc) return std::unexpected(toml_format_error(doc.error(), text));
  auto config = toml_read_record<Config>(*doc, kConfigFields, {.name = "struct Config"});
  if (!config) return std::unexpected(toml_format_error(config.error(), text));
  return std::move(*config);
}

Result<Config> load_validated_config(const DataDir& dir) {
  const auto path = dir.config_file_path();
  // A status query that fails is treated like a missing file: both give the defaults, not an
  // error.
  if (auto st = file_status(path); !st || st->kind == FileKind::Missing) return Config{};
  auto text = read_text_file_if_exists(path, kConfigFileBound);
  if (!text) return fail(naming_file(text.error(), path, "cannot read"));
  // The file can disappear between the status query and the read. An existing but empty file is
  // different: it goes on to the parser.
  if (!*text) return Config{};
  auto config = parse_config_toml(**text);
  // Text that does not parse is an Io error, while a value out of range below is a Usage error.
  if (!config) return fail(ErrorCode::Io, fmt::format("toml parse: {}: {}", path_utf8(path), config.error()));
  if (auto checked = check_config(*config, path); !checked) return fail(checked.error());
  return std::move(*config);
}

}  // namespace pelk
