// One word of an OpenSSH configuration line (sshd_config, ssh_config), for the configs tests
// write: in double quotes, so that a path with a blank in it stays one word.
#pragma once

#include <string>
#include <string_view>

namespace pelk::test {

inline std::string openssh_word(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace pelk::test
