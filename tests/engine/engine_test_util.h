// An engine on a fresh data folder, and readers of what it leaves behind, for the engine's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "engine/engine.h"
#include "store/data_dir.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace pelk::test {

// The JSON lines of a file, parsed (lines that do not parse are skipped).
inline std::vector<JsonValue> read_json_lines(const std::filesystem::path& path) {
  std::vector<JsonValue> out;
  std::string text = read_file(path);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (auto v = parse_json_value(std::string_view(text).substr(start, end - start))) out.push_back(*v);
    start = end + 1;
  }
  return out;
}

// The servers of the tests run on this machine: a connect, a login or a channel open that takes
// longer than the hang limit hangs, however busy the machine. A test about one of those limits
// sets it (connect_timeout_secs in its config, PELK_CHANNEL_OPEN_SECS in its environment).
struct EngineHome {
  ScopedEnv channel_open{"PELK_CHANNEL_OPEN_SECS", env_or("PELK_CHANNEL_OPEN_SECS", hang_limit_secs())};
  TempDir home{"pelk-engine"};
  DataDir dir;
  std::shared_ptr<Engine> engine;

  explicit EngineHome(bool in_daemon = true, const std::string& config_toml = "") {
    if (!config_toml.empty()) home.write("config.toml", config_toml);
    dir = *prepare_data_dir(home.path().string());
    auto ctx = load_request_context(dir);
    if (!ctx) throw std::runtime_error(ctx.error().message);
    if (config_toml.find("connect_timeout_secs") == std::string::npos) {
      ctx->config.connect_timeout_secs = static_cast<std::uint64_t>(kHangLimit.count());
    }
    engine = new_engine(std::move(*ctx), in_daemon);
  }

  std::vector<JsonValue> audit() const { return read_json_lines(dir.audit_log_path()); }
  // The events of one name (the process's event log is this folder's when the test runs alone).
  std::vector<JsonValue> events(const std::string& name) const {
    std::vector<JsonValue> out;
    for (auto& e : read_json_lines(dir.event_log_path())) {
      if (e.value("event", "") == name) out.push_back(e);
    }
    return out;
  }
};

inline std::vector<std::string> keys_of(const JsonValue& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace pelk::test
