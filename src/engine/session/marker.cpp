/*
 * Wraps commands in printed begin and end markers, and picks the shell's prompt marks out of
 * terminal output. marked_command_line builds the line to type, and the patterns find its markers
 * and exit status in the output. The hook script makes the shell print an escape sequence with the
 * last status at each prompt, which split_prompt_marks separates from the text around it. The
 * marker words, the id's form and the introducer must stay the same on the writing and the reading
 * side.
 */
#include "engine/session/marker.h"

#include <charconv>

#include <fmt/format.h>

#include "core/text/fixed_regex.h"
#include "core/text/shell_quote.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

constexpr std::string_view kIntroducer = "\x1b]6973;P";

// One optional sign, then digits only: "+-1" and "-+1" are no status.
std::optional<std::int64_t> parse_status(std::string_view payload) {
  if (payload.empty() || payload[0] != ';') return std::nullopt;
  auto text = utf8::trim_space(payload.substr(1));
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || negative)) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Parsed with its sign, so the most negative value is in range too.
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

void push_text(std::vector<PromptPiece>& out, std::string_view text) {
  if (!text.empty()) out.push_back(PromptPiece{false, std::string(text), std::nullopt});
}

// Escapes a command for printf's %b so the typed line stays one physical line.
std::string printf_b_escape(std::string_view command) {
  std::string out;
  std::size_t pos = 0;
  while (pos < command.size()) {
    std::size_t start = pos;
    char32_t c = utf8::next(command, pos);
    // Other control characters become \0 and three octal digits, ESC for instance \0033; the fixed
    // width keeps a digit that follows from joining the number.
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\0{:03o}", static_cast<unsigned>(c));
    else out.append(command.substr(start, pos - start));
  }
  return out;
}

// Tests decoded code points, not bytes: the UTF-8 form of U+00DF ends in byte 0x9F, which a byte
// test would take for a control character.
bool has_control(std::string_view command) {
  std::size_t pos = 0;
  while (pos < command.size()) {
    char32_t c = utf8::next(command, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

// Each shell's part is quoted and run through eval, so a shell does not parse syntax meant for
// another. The guards keep a second installation from adding the hook twice. In bash the hook runs
// first and returns the status it found, so the PROMPT_COMMAND entries behind it still see it.
const std::string& prompt_hook_script() {
  static const std::string line = [] {
    const std::string bash =
        R"(__pelk_p(){ local e=$?; printf '\033]6973;P;%s\007' "$e"; return $e; }; case "${PROMPT_COMMAND-}" in *__pelk_p*) ;; *) PROMPT_COMMAND="__pelk_p${PROMPT_COMMAND:+;$PROMPT_COMMAND}";; esac)";
    const std::string zsh =
        R"(__pelk_p(){ printf '\033]6973;P;%s\007' "$?"; }; (( ${precmd_functions[(I)__pelk_p]} )) || precmd_functions=(__pelk_p $precmd_functions))";
    const std::string other =
        R"(case "$PS1" in *6973*) ;; *) PS1="$(printf '\033]6973;P;')\$?$(printf '\007')$PS1";; esac)";
    return fmt::format(R"( if [ -n "${{BASH_VERSION-}}" ]; then eval {}; elif [ -n "${{ZSH_VERSION-}}" ]; then eval {}; else eval {}; fi)",
                       shell_quote(bash), shell_quote(zsh), shell_quote(other)) +
           "\n";
  }();
  return line;
}

std::string prompt_hook_prefix() { return std::string(utf8::trim_space(prompt_hook_script())) + ";"; }

// The marker word and the id are separate printf arguments, so the echo of the typed line does not
// contain a joined marker that the patterns could match. eval runs the command in the session's
// own shell, so a cd lasts. The line feed before the end marker puts it on its own row even when
// the output ends without one, and "$?" is the status eval left.
std::string marked_command_line(std::string_view command, std::string_view id, bool install_hook) {
  // Blanks and line ends after the command change nothing it does, and a final line feed would
  // take the printf %b form for nothing.
  command = utf8::trim_end_space(command);
  std::string argument;
  if (!has_control(command)) {
    argument = shell_quote(command);
  } else {
    // The double quotes keep the decoded text one argument, line feeds included.
    argument = "\"$(printf '%b' " + shell_quote(printf_b_escape(command)) + ")\"";
  }
  std::string line = " ";
  if (install_hook) line += prompt_hook_prefix() + " ";
  line += "printf '%s_%s\\n' __PELK_B ";
  line += id;
  line += "; eval ";
  line += argument;
  line += "; printf '\\n%s_%s_%s\\n' __PELK_E ";
  line += id;
  line += " \"$?\"\n";
  return line;
}

const Regex& marker_line_pattern() {
  static const Regex r = compile_fixed_regex(R"((?m)^__PELK_[BE]_[a-z0-9]{8}(_\d+)?[ \t]*\n?)");
  return r;
}

// The required line end keeps a status that is still arriving from being read short, such as 1 out
// of 127.
const Regex& end_marker_pattern() {
  static const Regex r = compile_fixed_regex(R"(__PELK_E_([a-z0-9]{8})_(\d+)\r?\n)");
  return r;
}

// The id goes in unescaped, so it must hold no regex characters.
Regex run_end_pattern(std::string_view id) { return compile_fixed_regex(fmt::format(R"(__PELK_E_{}_(\d+)\r?\n)", id)); }

// A mark cut by a chunk's end waits in carry: "ok" plus an introducer and ";0" gives the text
// "ok", and a next chunk of BEL and "$ " gives a mark with status 0, then the text "$ ". Use one
// carry per stream, with chunks in order; what it still holds has not been returned yet.
std::vector<PromptPiece> split_prompt_marks(std::string& carry, std::string_view chunk) {
  std::string text;
  if (!carry.empty()) {
    text = std::move(carry);
    carry.clear();
    text.append(chunk);
  } else {
    text.assign(chunk);
  }
  std::vector<PromptPiece> out;
  std::size_t p = 0;
  for (;;) {
    std::size_t s = text.find(kIntroducer, p);
    if (s == std::string::npos) break;
    std::size_t b = text.find('\x07', s + kIntroducer.size());
    if (b != std::string::npos) {
      push_text(out, std::string_view(text).substr(p, s - p));
      auto payload = std::string_view(text).substr(s + kIntroducer.size(), b - s - kIntroducer.size());
      out.push_back(PromptPiece{true, {}, parse_status(payload)});
      p = b + 1;
      continue;
    }
    // An unfinished mark is held only while it is under 64 bytes; from then on it passes as text,
    // so a stray introducer cannot hold output back for good.
    if (text.size() - s < 64) {
      push_text(out, std::string_view(text).substr(p, s - p));
      carry = text.substr(s);
      return out;
    }
    break;
  }
  std::string_view rest = std::string_view(text).substr(p);
  std::size_t keep = 0;
  // The text may end inside the introducer, so up to 7 of its 8 bytes are held back, longest match
  // first. Even a lone ESC at the end waits for the next chunk.
  for (std::size_t n = std::min<std::size_t>(7, rest.size()); n >= 1; --n) {
    if (rest.substr(rest.size() - n) == kIntroducer.substr(0, n)) {
      keep = n;
      break;
    }
  }
  push_text(out, rest.substr(0, rest.size() - keep));
  if (keep > 0) carry = std::string(rest.substr(rest.size() - keep));
  return out;
}

}  // namespace pelk
