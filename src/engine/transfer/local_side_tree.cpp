// What a tree stream does on this machine (tree_stream.h), in the blocking jobs it runs: files read
// and written whole in one go each, links made in its private staging folder, the folder synced
// and put under its final name only where nothing has that name.
#include <fmt/format.h>

#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/side_ops.h"
#include "platform/fs.h"
#include "platform/local_tree.h"
#include "platform/path_text.h"
#include "platform/rename_no_replace.h"
#include "platform/stream_file.h"

namespace pelk::transfer::local_side {

Result<std::string> read_whole_now(const std::string& path, std::uint64_t below) {
  auto opened = StreamFile::open_read(path_from_utf8(path));
  if (!opened) return fail(transfer_error("open", nullptr, path, opened.error()));
  std::string data;
  std::optional<Error> failure;
  for (;;) {
    auto more = opened->read_some(kLocalBlock);
    if (!more) {
      failure = transfer_error("read", nullptr, path, more.error());
      break;
    }
    if (more->empty()) break;
    data += *more;
    if (data.size() >= below) {
      failure = error_new(ErrorCode::Io, fmt::format("{} grew while it was copied; copy again", path));
      break;
    }
  }
  (void)opened->close();
  if (failure) return fail(*failure);
  return data;
}

Result<void> write_new_file_now(const std::string& path, std::string_view data, std::uint32_t mode,
                                std::uint32_t time) {
  auto created = StreamFile::create_new(path_from_utf8(path), 0600);
  if (!created) return fail(transfer_error("create", nullptr, path, created.error()));
  Result<void> step = created->write_all(data);
  if (step) step = created->set_mode(mode);
  if (step) step = created->set_times(time);
  const auto closed = created->close();
  if (step && !closed) step = fail(closed.error());
  if (!step) return fail(transfer_error("write", nullptr, path, step.error()));
  return {};
}

Result<void> remove_tree_now(const std::string& path) {
  if (auto removed = local_remove_built_tree(path_from_utf8(path)); !removed) {
    return fail(transfer_error("delete", nullptr, path, removed.error()));
  }
  return {};
}

Result<void> sync_written_now(const std::string& root, const std::vector<std::string>& files) {
  // One sync of the file system holding the tree, where the system has it, covers every file.
  if (sync_file_system(path_from_utf8(root))) return {};
  for (const std::string& path : files) {
    auto opened = StreamFile::open_write(path_from_utf8(path));
    if (!opened || !opened->sync()) return fail(transfer_error("sync", nullptr, path, "could not be synced"));
    (void)opened->close();
  }
  return {};
}

Result<void> rename_no_replace_now(const std::string& from, const std::string& to) {
  if (!rename_no_replace(path_from_utf8(from), path_from_utf8(to))) {
    return fail(transfer_error("rename", nullptr, to, "it appeared while the copy ran; copy again"));
  }
  return {};
}

void sync_folder_now(const std::string& folder) { sync_folder(path_from_utf8(folder)); }

}  // namespace pelk::transfer::local_side
