// Parses a command line the way main does, with a made-up environment.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/cli.h"

namespace pelk::cli::test {

using Env = std::map<std::string, std::string, std::less<>>;

// The lookup owns its map, so it outlives the caller's. A missing name gives nullopt and a name
// mapped to "" gives an empty string, which keeps unset and empty apart.
inline EnvLookup env_of(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Without an env, every variable reads as unset, whatever the test process has.
inline std::expected<Cli, ParseFailure> parse(const std::vector<std::string_view>& args, Env env = {}) {
  return parse_cli(args, env_of(std::move(env)));
}

inline std::string joined(const std::vector<std::string_view>& args) {
  std::string out;
  for (auto a : args) out += (out.empty() ? "" : " ") + std::string(a);
  return out;
}

}  // namespace pelk::cli::test
