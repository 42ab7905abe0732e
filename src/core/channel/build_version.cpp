/*
 * Builds this process's version text from the program version, a stamp held under a mutex, and the
 * protocol number, and compares two such texts by protocol alone.
 */
#include "core/channel/build_version.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/build_info.h"

namespace pelk {
namespace {

std::mutex g_mutex;
std::string g_stamp = "0";

std::optional<std::string_view> protocol_part(std::string_view version) {
  // Searches from the end, so "0.4.6+17/2" gives "2"; a text ending in "/" gives an empty part,
  // not none.
  auto slash = version.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return version.substr(slash + 1);
}

}  // namespace

void set_build_stamp(std::string_view stamp) {
  std::lock_guard lock(g_mutex);
  g_stamp = std::string(stamp);
}

std::string build_stamp() {
  std::lock_guard lock(g_mutex);
  return g_stamp;
}

std::string build_version_string() {
  return fmt::format("{}+{}/{}", kProgramVersion, build_stamp(), kProtocolVersion);
}

bool protocols_match(std::string_view a, std::string_view b) {
  auto pa = protocol_part(a);
  auto pb = protocol_part(b);
  if (!pa && !pb) return true;
  return pa && pb && *pa == *pb;
}

}  // namespace pelk
