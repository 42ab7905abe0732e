/*
 * Replaces a small file as a whole by way of a temporary file in the same folder, with helpers
 * beside it to read, delete and examine files. The steps of a replacement depend on their order:
 * write, flush, close, rename over the target, flush the folder. A failure once the temporary is
 * open deletes it and returns an Io error that names the step and the path.
 */
#include "update/durable_file.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "platform/file_replace.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/process_id.h"

namespace pelk::update {
namespace {

namespace fs = std::filesystem;

Error os_error(std::string_view what, const fs::path& path, std::string_view text) {
  return error_new(ErrorCode::Io, fmt::format("{} {}: {}", what, path_utf8(path), text));
}

}  // namespace

std::filesystem::path durable_temp_path(const std::filesystem::path& target) {
  std::string name = path_utf8(target.filename());
  // Only the last extension goes: with process id 412, "notes.v2.json" gives "notes.v2.412.tmp",
  // and a name without a dot just gains the suffix.
  auto dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return target.parent_path() / fmt::format("{}.{}.tmp", name, current_process_id());
}

Result<void> durable_replace_file(const std::filesystem::path& target, std::string_view bytes) {
  const auto temp = durable_temp_path(target);
  std::error_code ignored;
  auto file = FileHandle::open(temp, FileOpenMode{.write = true, .create = true, .truncate = true, .no_follow = true});
  if (!file) return fail(os_error("create", temp, file.error().message));
  if (auto ok = file->write_all(bytes); !ok) {
    file->close();
    fs::remove(temp, ignored);
    return fail(os_error("write", temp, ok.error().message));
  }
  // The bytes must reach the disk before the rename, or a power loss could leave the target's name
  // on an empty or partial file.
  if (auto ok = file->sync(); !ok) {
    file->close();
    fs::remove(temp, ignored);
    return fail(os_error("flush", temp, ok.error().message));
  }
  file->close();
  // A reader or scanner holding the target for a moment is waited out: ten tries, 200 ms apart.
  auto moved = move_replacing_retrying(temp, target, 10, std::chrono::milliseconds(200));
  if (!moved) {
    fs::remove(temp, ignored);
    return fail(os_error("replace", target, moved.error().message));
  }
  sync_folder(target.parent_path());
  return {};
}

bool remove_file_retrying(const std::filesystem::path& path, std::uint32_t tries) {
  return delete_file_retrying(path, tries, std::chrono::milliseconds(100));
}

Result<std::uint64_t> hard_link_count(const std::filesystem::path& path) {
  auto st = file_status(path, false);
  if (!st) return fail(os_error("stat", path, st.error().message));
  // Missing arrives as a successful status, so it is turned into an error here instead of a count.
  if (st->kind == FileKind::Missing) {
    return fail(os_error("stat", path, std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  return st->link_count;
}

}  // namespace pelk::update

namespace pelk::update {

std::optional<std::string> read_update_file(const std::filesystem::path& path) {
  auto file = FileHandle::open(path, FileOpenMode{.read = true});
  if (!file) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    // The bytes gathered so far are the next offset, so a short read simply continues.
    auto n = file->read_at(buf, sizeof buf, out.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(buf, *n);
    // The update folder's own files are small; a huge one is not ours.
    if (out.size() > (16u << 20)) return std::nullopt;
  }
  return out;
}

}  // namespace pelk::update
