// What this build is: the program version and the stamp fixed when it was configured.
#pragma once

#include <string_view>

namespace pelk {

inline constexpr std::string_view kProgramName = "pelk";
inline constexpr std::string_view kProgramVersion = "0.4.6";
// The local-channel protocol number; builds that share it can serve each other.
inline constexpr std::string_view kProtocolVersion = "2";

// The build stamp as UTC date-time, "YYYYMMDD.HHMMSS" (shown by --version).
std::string_view build_stamp_datetime();
// The same instant as decimal seconds since the epoch (part of the daemon's build version).
std::string_view build_stamp_seconds();

}  // namespace pelk
