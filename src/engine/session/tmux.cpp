/*
 * Builds the shell command lines and control-mode input meant for tmux and decodes what tmux
 * prints back; it runs nothing and keeps no state. The name made from a label goes unquoted into
 * the commands, which works because it holds only ASCII letters, digits, '-' and '_'. The
 * pane-state command prints one "PELK" line and then the captured screen, and the restore function
 * depends on that layout, so the two must change together.
 */
#include "engine/session/tmux.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/text/shell_quote.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

// Takes one leading '+' and then digits alone: "+80" gives 80, while "", "-1" and "65536" give
// none, so a bad cursor position is refused and not truncated.
std::optional<std::uint16_t> parse_u16(std::string_view word) {
  if (!word.empty() && word[0] == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string tmux_session_name(std::string_view label) {
  std::string out = "pelk-";
  std::size_t pos = 0;
  while (pos < label.size()) {
    // Decodes a whole character at a time, so a multi-byte letter becomes one '_' and not one per
    // byte: "web é" gives "pelk-web__".
    char32_t c = utf8::next(label, pos);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

std::string tmux_new_session_command(const std::string& name, std::uint16_t cols, std::uint16_t rows,
                                     const std::optional<std::string>& start_command) {
  std::string out = fmt::format("tmux new-session -d -s {} -x {} -y {}", name, cols, rows);
  if (start_command) out += " " + shell_quote(*start_command);
  return out;
}

// The '=' asks tmux for an exact name; without it "pelk-a" could match "pelk-ab" by prefix.
// Clients whose first field is not 1, ordinary terminals, stay attached. The client name is read
// last so that it keeps any blanks in it.
std::string tmux_detach_clients_step(const std::string& name) {
  return "tmux list-clients -t =" + name +
         " -F '#{client_control_mode} #{client_pid} #{client_name}' 2>/dev/null | while read -r c p n; do [ \"$c\" = 1 "
         "] && { tmux detach-client -t \"$n\"; kill -HUP \"$p\"; } 2>/dev/null; done; true";
}

std::string tmux_kill_session_command(const std::string& name) {
  // Joined with ';', so the kill runs whatever the detaching did and its status is the one
  // reported.
  return tmux_detach_clients_step(name) + "; tmux kill-session -t =" + name;
}

std::string tmux_pane_state_command(const std::string& name) {
  std::string target = "=" + name + ":";
  return "tmux display -p -t " + target +
         " 'PELK #{cursor_x} #{cursor_y} #{alternate_on} #{pane_dead}' && tmux capture-pane -p -e -t " + target;
}

std::optional<std::string> pane_restore_sequence(std::string_view output) {
  auto lf = output.find('\n');
  std::string_view state = output.substr(0, lf);
  std::string_view content = lf == std::string_view::npos ? std::string_view() : output.substr(lf + 1);
  if (state.size() < 5 || !state.starts_with("PELK ")) return std::nullopt;
  std::vector<std::string_view> words;
  std::string_view rest = state.substr(5);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t' && rest[i] != '\r') ++i;
    if (i > start) words.push_back(rest.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  auto col = parse_u16(words[0]);
  auto row = parse_u16(words[1]);
  if (!col || !row) return std::nullopt;
  bool alt = words.size() >= 3 && words[2] == "1";
  while (content.ends_with('\n')) content.remove_suffix(1);
  std::string out;
  // The switch comes before the clear, so the clear wipes the alternate screen and leaves the main
  // one alone.
  if (alt) out += "\x1b[?1049h";
  out += "\x1b[H\x1b[2J";
  std::size_t start = 0;
  bool first = true;
  while (start <= content.size() && !content.empty()) {
    auto end = content.find('\n', start);
    // Goes between rows and not after the last one, where a line feed on the bottom row would
    // scroll the picture up.
    if (!first) out += "\r\n";
    out.append(content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    first = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // tmux counts cursor cells from 0, the escape sequence from 1: "PELK 4 2 0 0" ends in row 3,
  // column 5.
  out += fmt::format("\x1b[0m\x1b[{};{}H", *row + 1, *col + 1);
  return out;
}

std::string control_unescape(std::string_view data) {
  auto octal = [&](std::size_t i) { return i < data.size() && data[i] >= '0' && data[i] <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // "\033" gives 0*64 + 3*8 + 3 = 27, the escape byte. A backslash with fewer than three octal
      // digits after it is kept as it stands.
      int v = (data[i + 1] - '0') * 64 + (data[i + 2] - '0') * 8 + (data[i + 3] - '0');
      out += static_cast<char>(v & 0xFF);
      i += 3;
    } else if (data[i] == '\\' && i + 1 < data.size() && data[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else {
      out += data[i];
    }
  }
  return out;
}

ControlLine parse_control_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > 7 && line.starts_with("%output ")) {
    auto rest = line.substr(8);
    // The first word is the pane's id: "%output %3 hi" yields "hi".
    auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return {ControlLine::Kind::Output, {}};
    return {ControlLine::Kind::Output, control_unescape(rest.substr(blank + 1))};
  }
  if (line == "%exit" || line.starts_with("%exit ")) return {ControlLine::Kind::Exit, {}};
  // "%session-changed $ID NAME": this client is attached to NAME now.
  if (line.starts_with("%session-changed ")) {
    auto rest = line.substr(17);
    auto blank = rest.find(' ');
    if (blank != std::string_view::npos) return {ControlLine::Kind::SessionChanged, std::string(rest.substr(blank + 1))};
  }
  return {};
}

std::string send_keys_lines(const std::string& target, std::string_view bytes) {
  std::string lines;
  // Hex needs no quoting for blanks, quotes or line feeds. 450 bytes make lines of 200, 200 and
  // 50; no bytes make no line.
  for (std::size_t at = 0; at < bytes.size(); at += 200) {
    lines += "send-keys -t " + target + " -H";
    for (std::size_t i = at; i < bytes.size() && i < at + 200; ++i) {
      lines += fmt::format(" {:02x}", static_cast<unsigned char>(bytes[i]));
    }
    lines += "\n";
  }
  return lines;
}

}  // namespace pelk
