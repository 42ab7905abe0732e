// `session list` and `session screen` as an agent reads them: one line per session with its state,
// prompt and last command, or the screen under a one-line header; the received JSON under --json.
#pragma once

#include <string>
#include <vector>

#include "core/protocol/session_records.h"

namespace pelk::cli {

// Keeps the sessions whose host is exactly `host` (no alias or selector is resolved).
void retain_sessions_on_host(std::vector<SessionInfo>& sessions, const std::string& host);
std::string session_list_text(const std::vector<SessionInfo>& sessions);
void print_session_list(bool json, const std::vector<SessionInfo>& sessions);
void print_screen_snapshot(bool json, const ScreenSnapshot& snapshot);

}  // namespace pelk::cli
