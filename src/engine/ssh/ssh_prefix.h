// The mark the connection core puts before libssh's own text in its errors ("ssh: ..."), so a
// message shows where it came from; error_from_ssh and messages quoting the cause take the text
// without it.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

inline constexpr std::string_view kSshErrorPrefix = "ssh: ";

inline std::string with_ssh_prefix(std::string_view text) {
  std::string out(kSshErrorPrefix);
  out += text;
  return out;
}

// The text after the mark, or the whole text when it has none.
constexpr std::string_view without_ssh_prefix(std::string_view message) {
  if (message.starts_with(kSshErrorPrefix)) message.remove_prefix(kSshErrorPrefix.size());
  return message;
}

}  // namespace pelk
