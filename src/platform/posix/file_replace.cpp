/*
 * Moves or deletes a file, trying again while the error is one that may pass by itself. Both loops
 * report a failed try to the optional watch and then sleep, but only when another try follows.
 */
#include "platform/file_replace.h"

#include <system_error>
#include <thread>

#include "platform/fs.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

bool is_transient(const std::error_code& ec) {
  return ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy ||
         ec == std::errc::resource_unavailable_try_again;
}

}  // namespace

Result<void> move_replacing_retrying(const fs::path& from, const fs::path& to, std::uint32_t attempts,
                                     std::chrono::milliseconds pause,
                                     const RetryWatch& watch) {
  std::error_code ec;
  for (std::uint32_t attempt = 1;; ++attempt) {
    fs::rename(from, to, ec);
    if (!ec) return {};
    // With attempts = 3, watch sees 1 and 2, and the third failure ends the loop; attempts = 0
    // still tries once.
    if (!is_transient(ec) || attempt >= attempts) break;
    if (watch) watch(attempt);
    std::this_thread::sleep_for(pause);
  }
  return fail(ErrorCode::Io, ec.message());
}

bool delete_file_retrying(const fs::path& path, std::uint32_t attempts, std::chrono::milliseconds pause,
                          const RetryWatch& watch) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Fresh on each pass, so the checks below see only this attempt's error.
    std::error_code ec;
    fs::remove(path, ec);
    // Never there counts as gone; so does a path through a file.
    if (!ec || ec == std::errc::not_a_directory) return true;
    if (!is_transient(ec) || attempt >= attempts) return false;
    if (watch) watch(attempt);
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace pelk
