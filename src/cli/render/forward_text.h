// The text form of port forwards: one line per forward for `pelk forward list`.
#pragma once

#include <string>
#include <vector>

#include "core/protocol/forward_records.h"

namespace pelk::cli {

// "{id}  {description}  connections={n}", then " failures={n}" and " reconnects={n}" when not 0,
// "  [down]" when not alive and "  last_error: {text}" when there is one; ends in a line feed.
std::string format_forward_line(const ForwardInfo& info);

// The lines of all forwards in list order, or "no active forwards\n".
std::string forward_list_text(const std::vector<ForwardInfo>& forwards);

}  // namespace pelk::cli
