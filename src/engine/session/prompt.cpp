/*
 * Sorts a line of terminal text by the kind of prompt it looks like, trying the patterns in a
 * fixed order where the first match wins. The patterns are function-local statics, compiled on
 * first use and shared by later calls. The sudo test stands apart from that order and accepts far
 * fewer lines.
 */
#include "engine/session/prompt.h"

#include "core/text/fixed_regex.h"
#include "core/text/utf8.h"

namespace pelk {
namespace {

// The colon has to end the line, at most 60 characters after the word: "Password for ann:"
// matches, "password changed: ok" does not. The word boundaries keep "Shipping:" from passing as a
// PIN prompt.
const Regex& password_prompt() {
  static const Regex r =
      compile_fixed_regex(R"((?i)(\b(password|passphrase|passcode|pin|otp)\b|密码|口令)[^\n]{0,60}[:：]\s*$)");
  return r;
}
const Regex& confirm_prompt() {
  static const Regex r = compile_fixed_regex(
      R"((?i)(\[y/n\]|\(y/n\)|\[yes/no\]|\(yes/no\)|\(yes/no/\[fingerprint\]\)|\[y/n/q\]|\by/n\b|continue\?|proceed\?|are you sure[^\n]*\?)\s*:?\s*$)");
  return r;
}
const Regex& pager_prompt() {
  static const Regex r = compile_fixed_regex(R"((^:\s*$|\(END\)\s*$|--More--|^lines \d+-\d+))");
  return r;
}
const Regex& repl_prompt() {
  static const Regex r = compile_fixed_regex(
      R"((^(>>>|\.\.\.) ?$|^In \[\d+\]: ?$|^[\w-]*(sql|mysql|mariadb|sqlite|redis[^>]*|mongo[^>]*)> ?$|^\w+=[#>] ?$|^irb\([^)]*\)[^>]*> ?$|^> ?$))");
  return r;
}
const Regex& shell_prompt() {
  static const Regex r = compile_fixed_regex(
      R"(^(\([^)]*\)\s*)*([\w.-]+@[\w.-]+(:[^\s]*|\s+[^\s]+)?\s?[$#%>]|\[[^\]]+\][$#]|[\w.~/:+-]{0,80}\s?[$#]|[\w.-]+% |% |PS [^>]+>|[^\s]{0,40}\s?[❯›»λ]|➜\s+[^\s]+(\s+git:\([^)]*\))?(\s+✗)?) ?$)");
  return r;
}
const Regex& sudo_prompt() {
  static const Regex r =
      compile_fixed_regex(R"((?i)^(\[sudo(: [^\]]+)?\] password( for [^:]+)?|doas \([^)]+\) password):\s*$)");
  return r;
}
const Regex& plain_password_prompt() {
  static const Regex r = compile_fixed_regex(R"((?i)^password:\s*$)");
  return r;
}

}  // namespace

std::optional<PromptKind> classify_prompt_line(std::string_view line) {
  // Trailing space stays, because it decides some cases: "host% " reads as a shell prompt, while
  // "50%" matches nothing.
  auto text = utf8::trim_start_space(line);
  if (text.empty()) return std::nullopt;
  if (password_prompt().is_match(text)) return PromptKind::Password;
  if (confirm_prompt().is_match(text)) return PromptKind::Confirm;
  if (pager_prompt().is_match(text)) return PromptKind::Pager;
  if (repl_prompt().is_match(text)) return PromptKind::Repl;
  if (shell_prompt().is_match(text)) return PromptKind::Shell;
  auto trimmed = utf8::trim_end_space(text);
  if (trimmed.ends_with(":") || trimmed.ends_with("?") || trimmed.ends_with("：") || trimmed.ends_with("？")) {
    return PromptKind::Input;
  }
  return std::nullopt;
}

// Both patterns are anchored at each end, so "Password for db:" fails even with `plain_allowed`.
bool is_sudo_password_prompt(std::string_view line, bool plain_allowed) {
  auto text = utf8::trim_space(line);
  if (sudo_prompt().is_match(text)) return true;
  return plain_allowed && plain_password_prompt().is_match(text);
}

}  // namespace pelk
