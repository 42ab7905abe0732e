#include "engine/daemon_log.h"

#include <mutex>

#include <fmt/format.h>

#include "core/error_text.h"
#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/text/utf8.h"
#include "core/time.h"
#include "platform/file_handle.h"
#include "platform/process_id.h"

namespace pelk {
namespace {

// One daemon writes this file; the mutex keeps its own tasks from rotating it twice at once.
std::mutex g_daemon_log_mutex;

void write_line(const DataDir& dir, std::string_view message) {
  const std::filesystem::path path = dir.daemon_log_path();
  std::string line = fmt::format("{} [{}] {}\n", rfc3339_local_now(), current_process_id(), message);
  std::lock_guard lock(g_daemon_log_mutex);
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kDaemonLogRotateAbove) {
    std::filesystem::path older = path;
    older.replace_extension("log.1");
    std::filesystem::rename(path, older, ec);
  }
  auto file = FileHandle::open(path, {.append = true, .create = true, .no_follow = true});
  if (!file) return;
  (void)file->write_all(line);
}

}  // namespace

Result<std::string> read_last_lines(const std::filesystem::path& path, std::uint64_t lines) {
  if (lines == 0) return std::string();
  auto file = FileHandle::open(path, {.read = true});
  if (!file) return std::unexpected(file.error());
  auto file_size = file->size();
  if (!file_size) return std::unexpected(file_size.error());
  const std::uint64_t size = *file_size;
  std::uint64_t start = 0;
  if (lines < size) {
    constexpr std::uint64_t kBlock = 65536;
    std::string block;
    std::uint64_t found = 0;
    bool done = false;
    for (std::uint64_t end = size; end > 0 && !done;) {
      std::uint64_t begin = end > kBlock ? end - kBlock : 0;
      block.resize(end - begin);
      if (auto read = file->read_exact_at(block.data(), block.size(), begin); !read) return std::unexpected(read.error());
      for (std::uint64_t i = block.size(); i > 0; --i) {
        const std::uint64_t pos = begin + i - 1;
        // The file's own last line feed ends the last line; it does not start another.
        if (block[i - 1] != '\n' || pos == size - 1) continue;
        if (++found == lines) {
          start = pos + 1;
          done = true;
          break;
        }
      }
      end = begin;
    }
  }
  std::string text(size - start, '\0');
  if (!text.empty()) {
    if (auto read = file->read_exact_at(text.data(), text.size(), start); !read) return std::unexpected(read.error());
  }
  return utf8::to_valid_lossy(text);
}

void append_daemon_log(const DataDir& dir, std::string_view message) {
  // A message may quote an error (a start that failed on a damaged file): held to an error's bound.
  const std::string line = bounded_error_text(message);
  write_line(dir, line);
  JsonValue fields = JsonValue::object();
  fields["message"] = line;
  log_event("daemon", std::move(fields));
}

}  // namespace pelk
