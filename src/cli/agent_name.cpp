/*
 * Picks an agent name: a given one that isn't blank is returned untrimmed, otherwise "claude-"
 * plus up to eight leading characters of a valid session id, or nothing.
 */
#include "cli/agent_name.h"

#include "core/text/utf8.h"

namespace pelk::cli {

std::optional<std::string> default_agent_name(const std::optional<std::string>& given, const EnvLookup& env) {
  if (given && !utf8::trim_space(*given).empty()) return given;
  auto session = env("CLAUDE_CODE_SESSION_ID");
  if (!session || session->empty() || !utf8::is_valid(*session)) return std::nullopt;
  std::size_t end = 0;
  for (int i = 0; i < 8 && end < session->size(); ++i) utf8::next(*session, end);
  return "claude-" + session->substr(0, end);
}

}  // namespace pelk::cli
