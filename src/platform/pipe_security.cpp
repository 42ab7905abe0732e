/*
 * Formats the caller's SID text, unchanged, into a fixed descriptor template.
 */
#include "platform/pipe_security.h"

#include <fmt/format.h>

namespace pelk {

std::string pipe_sddl(std::string_view user_sid) { return fmt::format("D:P(A;;GA;;;{})(A;;GA;;;SY)", user_sid); }

}  // namespace pelk
