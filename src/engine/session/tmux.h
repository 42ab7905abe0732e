// How the daemon talks to tmux for sessions that outlive it: the tmux session name, the commands
// that create, inspect and kill a tmux session, the repaint of a pane's screen, and the control-mode
// lines read from and written to a "tmux -C attach" client. Pure text functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk {

// "pelk-" + the label with every character but ASCII letters, digits and '-' as '_'.
std::string tmux_session_name(std::string_view label);
std::string tmux_new_session_command(const std::string& name, std::uint16_t cols, std::uint16_t rows,
                                     const std::optional<std::string>& start_command);
// Ends every control-mode client of the session; succeeds when there is none.
std::string tmux_detach_clients_step(const std::string& name);
std::string tmux_kill_session_command(const std::string& name);
std::string tmux_pane_state_command(const std::string& name);
// The bytes that redraw the pane as tmux shows it, from the pane-state output; none when its state
// line is not valid.
std::optional<std::string> pane_restore_sequence(std::string_view output);

struct ControlLine {
  enum class Kind { Output, Exit, SessionChanged, Other } kind = Kind::Other;
  std::string bytes;  // Output: the pane's bytes; SessionChanged: the name of the session now attached
};
ControlLine parse_control_line(std::string_view line);
std::string control_unescape(std::string_view data);
// One "send-keys -t TARGET -H xx xx ...\n" line per 200 bytes.
std::string send_keys_lines(const std::string& target, std::string_view bytes);

}  // namespace pelk
