/*
 * Puts a clean-up command into a prefix of shell traps, ending in "; " so that the script's text
 * can follow directly.
 */
#include "engine/files/script_exit.h"

#include <fmt/format.h>

namespace pelk {

std::string exit_traps(std::string_view clean_up) {
  return fmt::format("trap '' PIPE; trap '{}' EXIT; trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM; ",
                     clean_up);
}

}  // namespace pelk
