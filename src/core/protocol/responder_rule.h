// An auto-responder of interactive sessions: when `pattern` matches the output, type `reply` (and
// Enter when `enter`). Sessions take them from `session_open` and from config.toml alike.
#pragma once

#include <string>

namespace pelk {

struct ResponderRule {
  std::string pattern;
  std::string reply;
  bool enter = true;

  bool operator==(const ResponderRule&) const = default;
};

}  // namespace pelk
