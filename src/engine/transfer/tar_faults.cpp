/*
 * Turns what a tar printed into the copy's error by taking its lines in order and stopping at the
 * first that holds a known cause. Path and operation start as the root and "copy", and are made
 * more precise only when the line has tar's own shape. Output without a known cause gives nothing.
 */
#include "engine/transfer/tar_faults.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/ascii_case.h"

namespace pelk::transfer {
namespace {

// The system's words for what a destination refused.
constexpr std::string_view kDestinationFaults[] = {
    "No space left on device", "Disk quota exceeded", "Permission denied", "Read-only file system",
    "Input/output error",      "File too large",      "File name too long",
};

std::optional<std::string_view> destination_fault(std::string_view line) {
  for (std::string_view fault : kDestinationFaults) {
    if (line.find(fault) != std::string_view::npos) return fault;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> tar_destination_error(Side dest_side, const std::string& root, std::string_view top,
                                           std::string_view err) {
  while (!err.empty()) {
    const std::string_view line = err.substr(0, err.find('\n'));
    // The extra one drops the newline; the last line may have none, which the min allows for.
    err.remove_prefix(std::min(err.size(), line.size() + 1));
    const auto fault = destination_fault(line);
    if (!fault) continue;
    std::string path = root;
    std::string op = "copy";
    // tar names itself as it was started: "tar", or a path to it.
    const std::string lead = fmt::format("tar: {}", top);
    const std::size_t at = line.find(lead);
    const std::size_t name_at = at + lead.size();
    // The name must end right after `top`, so that "tar: app" does not match a line about "apple".
    // When nothing was found name_at is meaningless, hence the test of `at` first.
    if (at != std::string_view::npos && (at == 0 || line[at - 1] == '/') && line.size() > name_at &&
        (line[name_at] == '/' || line[name_at] == ':')) {
      const std::size_t name_end = line.find(": ", name_at);
      const std::size_t op_end = name_end == std::string_view::npos ? name_end : line.find(": ", name_end + 2);
      if (op_end != std::string_view::npos) {
        // With top "t" and root "/srv/t", "tar: t/a: Cannot open: Permission denied" gives the
        // path "/srv/t/a" and the operation "open".
        path += line.substr(name_at, name_end - name_at);
        std::string_view what = line.substr(name_end + 2, op_end - name_end - 2);
        if (what.starts_with("Cannot ")) what.remove_prefix(7);
        // Only a single word serves as the operation; "change mode" leaves it at "copy".
        if (!what.empty() && what.find(' ') == std::string_view::npos) op = ascii_lower(what);
      }
    }
    return transfer_error(op, dest_side, path, *fault);
  }
  return std::nullopt;
}

}  // namespace pelk::transfer
