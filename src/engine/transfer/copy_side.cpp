#include "engine/transfer/copy_side.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/runtime.h"
#include "core/text/ascii_case.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/local_source.h"
#include "engine/transfer/sftp_source.h"
#include "engine/transfer/side_ops.h"
#include "platform/fs.h"
#include "platform/local_tree.h"
#include "platform/path_style.h"
#include "platform/path_text.h"

namespace pelk::transfer {

PathMeta meta_from_attrs(const sftp::Attrs& attrs) {
  PathMeta meta;
  if (attrs.permissions) meta.mode = *attrs.permissions & 07777u;
  meta.mtime = attrs.mtime;
  meta.size = attrs.size.value_or(0);
  if (!attrs.permissions) {
    meta.kind = EntryKind::Special;
    return meta;
  }
  switch ((*attrs.permissions >> 12) & 0xf) {
    case 8: meta.kind = EntryKind::File; break;
    case 4: meta.kind = EntryKind::Dir; break;
    case 10: meta.kind = EntryKind::Symlink; break;
    default: meta.kind = EntryKind::Special; break;
  }
  meta.is_link = meta.kind == EntryKind::Symlink;
  return meta;
}

PathRule path_rule(Side side) { return !side && kLocalSeparator == '\\' ? PathRule::Windows : PathRule::Posix; }

std::string side_label(Side side, std::string_view path) {
  if (side) return fmt::format("{}:{}", side->alias, path);
  return std::string(path);
}

Error transfer_error(std::string_view op, Side side, std::string_view path, std::string_view detail) {
  std::string folded(detail);
  if (const auto colon = folded.find(": "); colon != std::string::npos) {
    const std::string before = folded.substr(0, colon);
    const std::string after = folded.substr(colon + 2);
    if (ascii_iequals(before, after)) folded = before;
  }
  const std::string message = fmt::format("{} {}: {}", op, side_label(side, path), folded);
  const std::string low = ascii_lower(folded);
  if (low.find("no such file") != std::string::npos || low.find("not found") != std::string::npos) {
    return error_new(ErrorCode::NotFound, message);
  }
  if (side && low.find("permission denied") != std::string::npos) {
    return error_with_hint(error_new(ErrorCode::Remote, message), "retry with --sudo");
  }
  return error_new(side ? ErrorCode::Remote : ErrorCode::Io, message);
}

Error transfer_error(std::string_view op, Side side, std::string_view path, const Error& cause) {
  if (cause.code != ErrorCode::Timeout) return transfer_error(op, side, path, std::string_view(cause.message));
  Error error = cause;
  error.message = fmt::format("{} {}: {}", op, side_label(side, path), cause.message);
  return error;
}


asio::awaitable<Result<std::unique_ptr<RemoteSide>>> open_remote_side(std::string alias,
                                                                      PooledConnectionPtr connection,
                                                                      bool is_destination, sftp::RequestWatch watch) {
  auto opening = sftp::open_sftp(connection, watch);
  auto session = co_await std::move(opening);
  if (!session) co_return fail(session.error());
  auto side = std::make_unique<RemoteSide>();
  side->alias = std::move(alias);
  side->connection = connection;
  side->sftp = std::move(*session);
  if (is_destination && side->sftp->has_extension("posix-rename@openssh.com")) {
    auto second = sftp::open_sftp(connection, watch);
    auto renamer = co_await std::move(second);
    if (renamer) side->rename_channel = std::move(*renamer);
  }
  co_return side;
}


// Each call picks this machine's body or the host's (side_ops.h); what both share stays here.

asio::awaitable<Result<PathMeta>> stat_path(Side side, std::string path) {
  if (!side) return local_side::stat_path(std::move(path), true);
  return sftp_side::stat_path(*side, std::move(path), true);
}

asio::awaitable<Result<PathMeta>> lstat_path(Side side, std::string path) {
  if (!side) return local_side::stat_path(std::move(path), false);
  return sftp_side::stat_path(*side, std::move(path), false);
}

asio::awaitable<Result<std::vector<std::pair<std::string, PathMeta>>>> list_dir(Side side, std::string path,
                                                                               bool follow_links) {
  Result<DirEntries> listed;
  if (!side) {
    auto reading = local_side::list_dir(path);
    listed = co_await std::move(reading);
  } else {
    auto reading = sftp_side::list_dir(*side, path);
    listed = co_await std::move(reading);
  }
  if (!listed) co_return fail(listed.error());
  DirEntries entries = std::move(*listed);
  if (follow_links) {
    for (auto& [name, meta] : entries) {
      if (meta.kind != EntryKind::Symlink) continue;
      auto following = stat_path(side, join_path(path_rule(side), path, name));
      auto target = co_await std::move(following);
      if (!target) co_return fail(target.error());
      meta = *target;
      meta.is_link = true;
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  co_return entries;
}

asio::awaitable<std::string> canonical_path(Side side, std::string path) {
  if (!side) return local_side::canonical_path(std::move(path));
  return sftp_side::canonical_path(*side, std::move(path));
}

asio::awaitable<Result<std::string>> read_link(Side side, std::string path) {
  if (!side) return local_side::read_link(std::move(path));
  return sftp_side::read_link(*side, std::move(path));
}

asio::awaitable<Result<void>> make_dir(Side side, std::string path, std::optional<std::uint32_t> perms) {
  Result<void> made;
  if (!side) {
    auto making = local_side::make_dir(path, perms);
    made = co_await std::move(making);
  } else {
    auto making = sftp_side::make_dir(*side, path, perms);
    made = co_await std::move(making);
  }
  if (made) co_return Result<void>{};
  // Only a folder itself counts as there: a link to one would take the copy somewhere else.
  auto checking = lstat_path(side, path);
  auto meta = co_await std::move(checking);
  if (!meta) co_return fail(meta.error());
  if (meta->kind == EntryKind::Dir) co_return Result<void>{};
  if (meta->kind == EntryKind::Missing) co_return fail(transfer_error("mkdir", side, path, made.error()));
  co_return fail(ErrorCode::Usage, fmt::format("{} exists and is not a directory", side_label(side, path)));
}

asio::awaitable<Result<void>> remove_file(Side side, std::string path) {
  if (!side) return local_side::remove_file(std::move(path));
  return sftp_side::remove_file(*side, std::move(path));
}

asio::awaitable<Result<void>> set_attrs(Side side, std::string path, std::optional<std::uint32_t> mode,
                                        std::optional<std::uint32_t> time, bool follow_links) {
  if (!side) return local_side::set_attrs(std::move(path), mode, time, follow_links);
  return sftp_side::set_attrs(*side, std::move(path), mode, time, follow_links);
}

asio::awaitable<Result<void>> rename_into_place(Side side, std::string temp, std::string final_path, std::uint64_t size,
                                                std::optional<std::uint32_t> time) {
  if (!side) return local_side::rename_into_place(std::move(temp), std::move(final_path));
  return sftp_side::rename_into_place(*side, std::move(temp), std::move(final_path), size, time);
}

asio::awaitable<void> sync_folders(Side side, std::vector<std::string> folders) {
  // Nothing to do on a host, whose server decides.
  if (side || folders.empty()) co_return;
  auto syncing = local_side::sync_folders(std::move(folders));
  co_await std::move(syncing);
}

asio::awaitable<Result<std::unique_ptr<SourceFile>>> SourceFile::open(Side side, std::string path,
                                                                      std::uint64_t size_hint) {
  if (!side) return open_local_source(std::move(path), size_hint);
  return open_sftp_source(*side, std::move(path), size_hint);
}

asio::awaitable<Result<std::unique_ptr<TargetFile>>> TargetFile::create(Side side, std::string path,
                                                                       std::optional<std::uint32_t> perms) {
  std::unique_ptr<TargetFile> file(new TargetFile());
  file->side_ = side;
  file->path_ = path;
  // Made new where nothing has the name: an earlier run's partial file, or a link or a second name
  // of another file planted there, is removed first and never written through.
  if (!side) {
    const std::filesystem::path native = path_from_utf8(path);
    const std::uint32_t bits = perms.value_or(0666) & 0777u;
    auto created = StreamFile::create_new(native, bits);
    if (!created) {
      auto entry = local_entry(native, false);
      if (entry && entry->kind != FileKind::Missing && local_remove_file(native)) {
        created = StreamFile::create_new(native, bits);
      }
    }
    if (!created) co_return fail(transfer_error("create", nullptr, path, created.error()));
    file->local_ = std::move(*created);
    co_return file;
  }
  const std::uint32_t flags = sftp::Session::kOpenWrite | sftp::Session::kOpenCreate | sftp::Session::kOpenExclusive;
  const std::optional<std::uint32_t> bits = perms ? std::optional<std::uint32_t>(*perms & 0777u) : std::nullopt;
  auto opening = sftp_side::open_handle(*side, path, flags, bits, "create");
  auto handle = co_await std::move(opening);
  if (!handle) {
    auto checking = lstat_path(side, path);
    auto meta = co_await std::move(checking);
    if (!meta || meta->kind == EntryKind::Missing) co_return fail(handle.error());
    auto removing = side->sftp->remove(path);
    if (auto removed = co_await std::move(removing); !removed) {
      co_return fail(transfer_error("create", side, path, removed.error()));
    }
    auto again = sftp_side::open_handle(*side, path, flags, bits, "create");
    handle = co_await std::move(again);
    if (!handle) co_return fail(handle.error());
  }
  file->handle_ = std::move(*handle);
  co_return file;
}

asio::awaitable<Result<std::unique_ptr<TargetFile>>> TargetFile::resume(Side side, std::string path,
                                                                       std::uint64_t offset) {
  std::unique_ptr<TargetFile> file(new TargetFile());
  file->side_ = side;
  file->path_ = path;
  file->offset_ = offset;
  if (!side) {
    auto opened = StreamFile::open_write(path_from_utf8(path));
    if (!opened) co_return fail(transfer_error("open", nullptr, path, opened.error()));
    file->local_ = std::move(*opened);
    if (auto moved = file->local_.seek(offset); !moved) {
      co_return fail(transfer_error("seek", nullptr, path, moved.error()));
    }
    co_return file;
  }
  auto opening = sftp_side::open_handle(*side, path, sftp::Session::kOpenWrite, std::nullopt, "open");
  auto handle = co_await std::move(opening);
  if (!handle) co_return fail(handle.error());
  file->handle_ = std::move(*handle);
  co_return file;
}

TargetFile::~TargetFile() { forget_sent(); }

void TargetFile::forget_sent() {
  if (side_ && side_->sftp) {
    for (const auto& [id, bytes] : sent_) side_->sftp->forget(id);
  }
  sent_.clear();
  in_flight_ = 0;
}

asio::awaitable<Result<void>> TargetFile::settle(std::uint64_t keep) {
  while (!sent_.empty() && (in_flight_ > keep || sent_.size() > kWriteWindowRequests)) {
    const auto [id, bytes] = sent_.front();
    sent_.pop_front();
    in_flight_ -= bytes;
    auto waiting = side_->sftp->status_reply(id);
    if (auto answered = co_await std::move(waiting); !answered) {
      forget_sent();
      co_return fail(transfer_error("write", side_, path_, answered.error()));
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TargetFile::write(std::string data) {
  if (!side_) {
    // Small writes wait here and go out together: a small file is written, closed and renamed by
    // finish() in one job.
    if (held_.empty()) held_ = std::move(data);
    else held_ += data;
    if (held_.size() < kLocalHold) co_return Result<void>{};
    auto writing = run_blocking([file = &local_, path = path_, data = std::move(held_)]() -> Result<void> {
      if (auto written = file->write_all(data); !written) {
        return fail(transfer_error("write", nullptr, path, written.error()));
      }
      return {};
    });
    held_.clear();
    co_return co_await std::move(writing);
  }
  const std::uint64_t step = std::max<std::uint64_t>(side_->sftp->write_size(), 1);
  for (std::uint64_t at = 0; at < data.size(); at += step) {
    const std::uint64_t n = std::min<std::uint64_t>(step, data.size() - at);
    auto making_room = settle(kWriteWindowBytes - std::min(kWriteWindowBytes, n));
    if (auto room = co_await std::move(making_room); !room) co_return fail(room.error());
    const std::string_view slice = std::string_view(data).substr(at, n);
    auto sending = side_->sftp->send_write(handle_, offset_, slice);
    auto id = co_await std::move(sending);
    if (!id) {
      forget_sent();
      co_return fail(transfer_error("write", side_, path_, id.error()));
    }
    sent_.emplace_back(*id, n);
    in_flight_ += n;
    offset_ += n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TargetFile::finish(std::optional<std::uint32_t> mode, std::optional<std::uint32_t> time,
                                                 Result<void>* attrs, std::string rename_to, bool* renamed) {
  const bool want_attrs = mode.has_value() || time.has_value();
  if (renamed) *renamed = false;
  if (!side_) {
    // The open file goes with the work, which closes it even when this call is abandoned.
    auto file = std::make_shared<StreamFile>(std::move(local_));
    auto closing = run_blocking([file, path = path_, data = std::move(held_), mode, time, attrs,
                                 rename_to = std::move(rename_to), renamed]() -> Result<void> {
      if (auto written = file->write_all(data); !written) {
        (void)file->close();
        Error error = transfer_error("write", nullptr, path, written.error());
        if (attrs) *attrs = fail(error);
        return fail(std::move(error));
      }
      Result<void> set;
      if (mode) {
        if (auto changed = file->set_mode(*mode & 07777u); !changed) {
          set = fail(transfer_error("chmod", nullptr, path, changed.error()));
        }
      }
      if (set && time) {
        if (auto changed = file->set_times(*time); !changed) {
          set = fail(transfer_error("utime", nullptr, path, changed.error()));
        }
      }
      const bool attrs_set = set.has_value();
      if (attrs) *attrs = std::move(set);
      if (auto synced = file->sync(); !synced) {
        (void)file->close();
        return fail(transfer_error("write", nullptr, path, synced.error()));
      }
      if (auto closed = file->close(); !closed) return fail(transfer_error("close", nullptr, path, closed.error()));
      // Bits or times that could not be set leave the decision to the caller.
      if (rename_to.empty() || !attrs_set) return {};
      if (auto moved = local_side::rename_now(path, rename_to); !moved) return moved;
      if (renamed) *renamed = true;
      return {};
    });
    co_return co_await std::move(closing);
  }
  // The attributes and the close follow the writes without waiting: the server takes one handle's
  // requests in order, so the last write, the attributes and the close share one round trip.
  std::optional<std::uint32_t> attrs_id;
  std::optional<Error> failure;
  if (want_attrs) {
    auto sending = side_->sftp->send_fsetstat(handle_, mode ? std::optional<std::uint32_t>(*mode & 07777u) : std::nullopt,
                                              time);
    auto id = co_await std::move(sending);
    if (id) attrs_id = *id;
    else failure = id.error();
  }
  std::optional<std::uint32_t> close_id;
  if (!failure) {
    auto sending = side_->sftp->send_close(handle_);
    auto id = co_await std::move(sending);
    if (id) close_id = *id;
    else failure = id.error();
  }
  auto settling = settle(0);
  auto written = co_await std::move(settling);
  if (attrs_id) {
    auto waiting = side_->sftp->status_reply(*attrs_id);
    auto set = co_await std::move(waiting);
    if (!set) {
      const bool both = mode.has_value();
      set = fail(transfer_error(both ? "chmod" : "utime", side_, path_, set.error()));
    }
    if (attrs) *attrs = std::move(set);
  } else if (attrs && want_attrs) {
    *attrs = fail(transfer_error(mode ? "chmod" : "utime", side_, path_, failure ? failure->message : "not sent"));
  }
  Result<void> closed;
  if (close_id) {
    auto waiting = side_->sftp->status_reply(*close_id);
    closed = co_await std::move(waiting);
  } else {
    closed = fail(failure ? *failure : error_new(ErrorCode::Remote, "the SFTP channel closed"));
  }
  handle_.clear();
  if (!written) co_return fail(written.error());
  if (!closed) co_return fail(transfer_error("close", side_, path_, closed.error()));
  co_return Result<void>{};
}

}  // namespace pelk::transfer
