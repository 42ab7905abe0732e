// The version text client and daemon exchange, "0.4.6+{stamp}/2": the same build when the whole
// texts are equal, the same protocol when the parts after the last "/" are.
#pragma once

#include <string>
#include <string_view>

namespace pelk {

// The build stamp this process reports (decimal seconds); main sets it once at start-up. "0"
// until then.
void set_build_stamp(std::string_view stamp);
std::string build_stamp();

// "0.4.6+{stamp}/2".
std::string build_version_string();

// True when both texts end in the same "/protocol" part, or neither has a "/".
bool protocols_match(std::string_view a, std::string_view b);

}  // namespace pelk
