/*
 * Filters sessions and prints them, or one session's screen, as text or JSON. The text list gets
 * its state column from state_word, which folds state, prompt and persistence into one word or
 * phrase.
 */
#include "cli/render/session_list_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/render/output.h"
#include "cli/render/screen_text.h"
#include "cli/render/value_printers.h"
#include "core/json/value.h"
#include "core/protocol/result_codec.h"
#include "core/text/terminal_text.h"

namespace pelk::cli {
namespace {

// A session waiting at a shell prompt reads "idle", at another known prompt "waiting prompt=KIND",
// and with no prompt known "waiting_input". A lost connection reads "detached" only for a
// persistent session.
std::string state_word(const SessionInfo& s) {
  if (s.state == SessionState::WaitingInput) {
    if (s.prompt == PromptKind::Shell) return "idle";
    if (s.prompt) return "waiting prompt=" + prompt_kind_name(*s.prompt);
    return "waiting_input";
  }
  if (s.state == SessionState::Disconnected && s.persistent) return "detached";
  // The enum's value is the index into its name table, so the two must keep the same order.
  return std::string(json_enum_names(std::type_identity<SessionState>{})[static_cast<std::size_t>(s.state)]);
}

}  // namespace

void retain_sessions_on_host(std::vector<SessionInfo>& sessions, const std::string& host) {
  std::erase_if(sessions, [&](const SessionInfo& s) { return s.host != host; });
}

std::string session_list_text(const std::vector<SessionInfo>& sessions) {
  if (sessions.empty()) return "no open sessions\n";
  std::string out;
  // Optional parts bring their own leading blanks, so an absent one leaves no gap. The last line
  // is left out when it equals the command.
  for (const auto& s : sessions) {
    // The commands are what the session's terminal showed: one row each, whatever they hold.
    out += fmt::format("{}{}  host={}{}{}  state={}  idle={}{}{}{}\n", s.id, s.name ? " name=" + *s.name : "", s.host,
                       s.owner.empty() ? "" : "  owner=" + s.owner, s.persistent ? "  persistent" : "", state_word(s),
                       format_uptime(s.idle_secs), s.pending_run ? "  run=unfinished" : "",
                       s.cmd.empty() ? "" : "  cmd: " + escape_controls(s.cmd),
                       !s.last.empty() && s.last != s.cmd ? "  last: " + escape_controls(s.last) : "");
  }
  return out;
}

void print_session_list(bool json, const std::vector<SessionInfo>& sessions) {
  if (json) print_json_value(result_list_to_value(sessions));
  else print_text(session_list_text(sessions));
}

void print_screen_snapshot(bool json, const ScreenSnapshot& snapshot) {
  if (json) {
    print_json_value(result_to_value(snapshot));
    return;
  }
  std::string text = render_screen_snapshot(snapshot);
  // print_text would add a missing line feed in a second write; adding it here keeps the screen in
  // one.
  if (!text.ends_with('\n')) text += '\n';
  print_text(text);
}

}  // namespace pelk::cli
