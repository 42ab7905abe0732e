/*
 * Obtains a secret from piped standard input, a terminal prompt or a desktop dialog.
 * read_hidden_input passes the process's real sources to read_hidden_input_from, which makes the
 * choice and reaches them only through function members, so other sources can be put in their
 * place. An explicit request for standard input wins, then a terminal, then the dialog; an error
 * from the chosen source is returned and does not lead on to the next one. Only piped text goes
 * through settle_piped_secret.
 */
#include "cli/hidden_input.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "platform/hidden_console.h"

namespace pelk::cli {

Result<SecretText> read_standard_input() {
  SecretText text;
  // This plain buffer holds pieces of the secret and does not clear itself, so both ways out of
  // the loop wipe it.
  std::array<char, 4096> chunk{};
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Kept before the wipe, since a later call may change errno and the message would then
      // describe something else.
      int err = errno;
      wipe_bytes(chunk.data(), chunk.size());
      return fail(ErrorCode::Io, std::strerror(err));
    }
    // Zero means the end of the input; a pipe may return fewer bytes than asked for long before
    // that, so a short read does not end the loop.
    if (n == 0) break;
    text.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  wipe_bytes(chunk.data(), chunk.size());
  return text;
}

Result<void> settle_piped_secret(SecretText& text) {
  // Checked on the whole input, before trimming, so a stream that is not text is reported as such
  // and not as a multi-line secret.
  if (!utf8::is_valid(text.view())) return fail(ErrorCode::Io, "stream did not contain valid UTF-8");
  std::string_view v = text.view();
  std::size_t keep = v.size();
  while (keep > 0 && (v[keep - 1] == '\r' || v[keep - 1] == '\n')) --keep;
  // Drops the line ending that tools such as echo add: "abc\r\n" has 5 bytes, keep stops at 3 and
  // 2 are dropped. Spaces are left alone, as they may belong to the secret.
  text.drop_back(v.size() - keep);
  // Comes after the trim, so input made of line breaks alone counts as empty too.
  if (text.empty()) return fail(ErrorCode::Usage, "empty secret on stdin");
  // The view is taken again because v still has the length from before the drop. Any line break
  // found now lies inside the value, as in "ab\ncd".
  if (text.view().find_first_of("\r\n") != std::string_view::npos) {
    return fail(ErrorCode::Usage, "secret values must be a single line");
  }
  return {};
}

HiddenInputSources process_hidden_input_sources() {
  // Designated initializers must follow the order in which the struct declares its members.
  return HiddenInputSources{
      .read_stdin = &read_standard_input,
      .stdin_is_terminal = &stdin_is_terminal,
      .read_terminal = &read_hidden_terminal_line,
      .ask_dialog = &ask_password_in_dialog,
  };
}

// Turns a terminal prompt into dialog text by cutting colons and spaces from its end: "Password: "
// becomes "Password". A prompt made of nothing else becomes empty.
std::string dialog_message_for_prompt(std::string_view prompt) {
  std::size_t keep = prompt.size();
  while (keep > 0 && (prompt[keep - 1] == ':' || prompt[keep - 1] == ' ')) --keep;
  return std::string(prompt.substr(0, keep));
}

Error no_hidden_prompt_error(std::string_view stdin_option) {
  return Error{ErrorCode::Usage, "no terminal and no desktop dialog for a hidden prompt",
               fmt::format("the user runs this command in their own terminal window, or pipes the value with {}",
                           stdin_option)};
}

Result<SecretText> read_hidden_input(std::string_view prompt, bool from_stdin, std::string_view stdin_option) {
  return read_hidden_input_from(prompt, from_stdin, process_hidden_input_sources(), stdin_option);
}

Result<SecretText> read_hidden_input_from(std::string_view prompt, bool from_stdin, const HiddenInputSources& sources,
                                          std::string_view stdin_option) {
  // Tested before the terminal check, so with this flag input typed at a terminal is read to its
  // end as well, without the hidden prompt.
  if (from_stdin) {
    auto text = sources.read_stdin();
    if (!text) return text;
    if (auto settled = settle_piped_secret(*text); !settled) return fail(settled.error());
    return text;
  }
  if (sources.stdin_is_terminal()) {
    auto line = sources.read_terminal(prompt);
    // Whatever code the terminal reader gave, the caller sees an Io error; only the message is
    // carried over.
    if (!line) return fail(ErrorCode::Io, "read password: " + line.error().message);
    if (line->empty()) return fail(ErrorCode::Usage, "empty value");
    return line;
  }
  PasswordDialogAnswer answer = sources.ask_dialog(dialog_message_for_prompt(prompt));
  switch (answer.outcome) {
    // The value is a member of a local, which a plain return would not move, so the move is
    // spelled out.
    case DialogOutcome::Ok: return std::move(answer.value);
    case DialogOutcome::Cancelled: return fail(ErrorCode::Usage, "cancelled in the password dialog");
    // Only a dialog that could not be shown reaches the error below; a cancelled one has its own
    // message, because there the user did get to answer.
    case DialogOutcome::Unavailable: break;
  }
  return fail(no_hidden_prompt_error(stdin_option));
}

}  // namespace pelk::cli
