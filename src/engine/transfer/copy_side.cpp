/*
 * Gives the rest of the copy one set of file operations that work on either end. A null Side means
 * this machine and goes to local_side; any other Side is a host and goes to sftp_side over its
 * open session. What both ends share is done here: turning SFTP attributes into PathMeta, wording
 * and classing errors, settling a listing, and deciding what a failed mkdir means. On a side with
 * `loosened` entries, status and listings pass through an extra step that takes the added owner
 * bits off again, so that callers see the modes of the source. Sides are opened first by
 * open_remote_side, and the calls work on the RemoteSide by reference, so it must outlive every
 * operation awaited on it.
 */
#include "engine/transfer/copy_side.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/ascii_case.h"
#include "engine/ssh/connection.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/local_source.h"
#include "engine/transfer/local_target.h"
#include "engine/transfer/sftp_source.h"
#include "engine/transfer/sftp_target.h"
#include "engine/transfer/side_ops.h"
#include "platform/path_style.h"

namespace pelk::transfer {

// Splits the one SFTP permissions word in two: the low twelve bits become `mode` (setuid, setgid
// and sticky included), the four above them give the kind. A size the server did not send is taken
// as 0.
PathMeta meta_from_attrs(const sftp::Attrs& attrs) {
  PathMeta meta;
  if (attrs.permissions) meta.mode = *attrs.permissions & 07777u;
  meta.mtime = attrs.mtime;
  meta.size = attrs.size.value_or(0);
  // Without the permissions word the type is unknown, so the entry counts as Special rather than
  // as a file or folder; `mode` stays empty, while time and size are kept.
  if (!attrs.permissions) {
    meta.kind = EntryKind::Special;
    return meta;
  }
  // POSIX file type bits: a regular file of 0100644 gives 8 here and a mode of 0644, a folder of
  // 040755 gives 4 and 0755, a link of 0120777 gives 10 and 0777. Devices, sockets and pipes fall
  // to the default.
  switch ((*attrs.permissions >> 12) & 0xf) {
    case 8: meta.kind = EntryKind::File; break;
    case 4: meta.kind = EntryKind::Dir; break;
    case 10: meta.kind = EntryKind::Symlink; break;
    default: meta.kind = EntryKind::Special; break;
  }
  meta.is_link = meta.kind == EntryKind::Symlink;
  return meta;
}

// A host's paths follow POSIX rules whatever this machine runs; Windows rules apply just to local
// paths where the separator is a backslash.
PathRule path_rule(Side side) { return !side && kLocalSeparator == '\\' ? PathRule::Windows : PathRule::Posix; }

std::string side_label(Side side, std::string_view path) {
  if (side) return fmt::format("{}:{}", side->alias, path);
  return std::string(path);
}

std::string side_path(Side side, const std::string& path) { return side ? remote_open_path(path) : path; }

// The host key's fingerprint is part of the text, so the same alias answering with another key is
// another place. This machine is the empty string, which no host can give, since the newline is
// added even when there is no connection handle to ask.
std::string memo_place(Side side) {
  if (!side) return std::string();
  std::string place = side->alias;
  place += '\n';
  if (side->connection && side->connection->handle) place += side->connection->handle->host_key().fingerprint;
  return place;
}

// Sizes source reads so that a block fills whole write requests of the destination: the largest
// multiple of its write size within kRemoteBlock, but at least one request. Were kRemoteBlock 100,
// a write size of 30 would give 3 * 30 = 90, and one of 150 would give 150. The lower bound of 1
// on the write size keeps the division from failing on 0.
std::size_t source_block_for(Side dest_side) {
  if (!dest_side) return kLocalBlock;
  const std::uint64_t request = std::max<std::uint64_t>(dest_side->sftp->write_size(), 1);
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, kRemoteBlock / request) * request);
}

ErrorCode failure_code(Side side) { return side ? ErrorCode::Remote : ErrorCode::Io; }

// Builds "op label: detail" and picks the code from the wording of the detail, since that text is
// all this overload gets. The search runs on the detail before the path is put in front, so a file
// named "not found" does not by its label turn another failure into NotFound.
Error transfer_error(std::string_view op, Side side, std::string_view path, std::string_view detail) {
  std::string folded(detail);
  // A detail that says the same thing twice is cut to one: "No such file: no such file" becomes
  // "No such file". The split is at the first ": ", and the halves must match in full apart from
  // ASCII case, so "open: permission denied" stays whole.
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
  // Only a copy that ran without --sudo is told to add it.
  if (side && !side->sudo && low.find("permission denied") != std::string::npos) {
    return error_with_hint(error_new(ErrorCode::Remote, message), "retry with --sudo");
  }
  return error_new(failure_code(side), message);
}

// A timeout is copied whole, keeping its code and whatever else the error carries, with just the
// message put in context. Any other cause is reduced to its message and classed anew by the
// overload above, so its own code is not passed on.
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
  // The second session is a help, not a need: if it cannot be opened, its error is dropped,
  // `rename_channel` stays empty and the side is still returned. A failure of the first session,
  // by contrast, fails the whole call.
  if (is_destination && side->sftp->has_extension("posix-rename@openssh.com")) {
    auto second = sftp::open_sftp(connection, watch);
    auto renamer = co_await std::move(second);
    if (renamer) side->rename_channel = std::move(*renamer);
  }
  co_return side;
}

// Each call picks this machine's body or the host's (side_ops.h); what both share stays here.

namespace {

// The owner bits root added to the staged copy at `path` for the login user to read it.
std::optional<std::uint32_t> loosened_bits(const RemoteSide& side, std::string_view path) {
  // An exact match on the path's plain_path form: bits noted for a folder say nothing about the
  // entries below it.
  const auto hit = side.loosened.find(plain_path(path));
  if (hit == side.loosened.end()) return std::nullopt;
  return hit->second;
}

// A staged copy's status with the bits its source has. A link followed to a loosened entry is
// found by where it leads.
asio::awaitable<Result<PathMeta>> stat_staged(RemoteSide& side, std::string path, bool follow) {
  auto statting = sftp_side::stat_path(side, path, follow);
  auto meta = co_await std::move(statting);
  if (!meta || !meta->mode) co_return meta;
  std::optional<std::uint32_t> bits = loosened_bits(side, path);
  // The path as given is tried first, which spares the extra lookup of the canonical path; that is
  // made just when links are followed, as otherwise the entry meant is the link itself.
  if (!bits && follow) {
    auto resolving = sftp_side::canonical_path(side, path);
    const std::string resolved = co_await std::move(resolving);
    bits = loosened_bits(side, resolved);
  }
  // A source file of 0040 whose staged copy was given 0400 has 0440 on the host; clearing 0400
  // gives back 0040.
  if (bits) *meta->mode &= ~*bits;
  co_return meta;
}

}  // namespace

// Follows links, where lstat_path describes the link itself. With nothing loosened on the side,
// the plain stat is used and the correction skipped.
asio::awaitable<Result<PathMeta>> stat_path(Side side, std::string path) {
  if (!side) return local_side::stat_path(std::move(path), true);
  if (!side->loosened.empty()) return stat_staged(*side, std::move(path), true);
  return sftp_side::stat_path(*side, std::move(path), true);
}

asio::awaitable<Result<PathMeta>> lstat_path(Side side, std::string path) {
  if (!side) return local_side::stat_path(std::move(path), false);
  if (!side->loosened.empty()) return stat_staged(*side, std::move(path), false);
  return sftp_side::stat_path(*side, std::move(path), false);
}

asio::awaitable<Result<std::vector<std::pair<std::string, PathMeta>>>> list_dir(Side side, std::string path,
                                                                               bool follow_links,
                                                                               sftp::Session* session) {
  Result<DirEntries> listed;
  if (!side) {
    auto reading = local_side::list_dir(path);
    listed = co_await std::move(reading);
  } else {
    // `session` lets a caller read the folder over a session other than the side's own. It serves
    // this read alone: settle_listing is not given it.
    auto reading = sftp_side::list_dir(*side, session ? *session : *side->sftp, path);
    listed = co_await std::move(reading);
  }
  if (!listed) co_return fail(listed.error());
  auto settling = settle_listing(side, std::move(path), std::move(*listed), follow_links);
  co_return co_await std::move(settling);
}

// Finishes entries already read, in a fixed order: links are replaced by what they lead to, then
// loosened bits are cleared, then the names are sorted. With `follow_links`, one link whose target
// cannot be looked up fails the whole listing.
asio::awaitable<Result<std::vector<std::pair<std::string, PathMeta>>>> settle_listing(
    Side side, std::string path, std::vector<std::pair<std::string, PathMeta>> entries, bool follow_links) {
  if (follow_links) {
    for (auto& [name, meta] : entries) {
      if (meta.kind != EntryKind::Symlink) continue;
      auto following = stat_path(side, join_path(path_rule(side), path, name));
      auto target = co_await std::move(following);
      if (!target) co_return fail(target.error());
      meta = *target;
      // The assignment above overwrote the entry with its target's status, so the mark that it was
      // reached through a link is set again; the loop below relies on it.
      meta.is_link = true;
    }
  }
  if (side && !side->loosened.empty()) {
    // A folder reached through a link holds the entries of the folder it leads to, noted under
    // that folder's own path.
    auto resolving = sftp_side::canonical_path(*side, path);
    const std::string resolved = co_await std::move(resolving);
    for (auto& [name, meta] : entries) {
      // Followed links got their mode from stat_path, which has already cleared the bits, and an
      // unfollowed link has none to restore from its target.
      if (meta.is_link || !meta.mode) continue;
      auto bits = loosened_bits(*side, join_path(path, name));
      // If /a/l leads to /b, its entry x is looked up as /a/l/x and then as /b/x, the path its
      // bits were noted under.
      if (!bits && resolved != path) bits = loosened_bits(*side, join_path(resolved, name));
      if (bits) *meta.mode &= ~*bits;
    }
  }
  // Sorts by byte value, whatever order the disk or server gave, so "B" comes before "a" on both
  // ends alike.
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

// Tries to make the folder first and looks only after a failure, so a folder that is already
// there, or that another task made meanwhile, counts as success. `perms` is not applied at this
// level to such a folder.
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
  // Nothing stands at the path, so the mkdir error itself is the reason and is the one reported;
  // for a file, link or special entry the message below names the obstacle instead.
  if (meta->kind == EntryKind::Missing) co_return fail(transfer_error("mkdir", side, path, made.error()));
  co_return fail(ErrorCode::Usage, fmt::format("{} exists and is not a directory", side_label(side, path)));
}

asio::awaitable<Result<void>> remove_file(Side side, std::string path) {
  if (!side) return local_side::remove_file(std::move(path));
  return sftp_side::remove_file(*side, std::move(path));
}

asio::awaitable<Result<void>> remove_empty_dir(Side side, std::string path) {
  if (!side) return local_side::remove_empty_dir(std::move(path));
  return sftp_side::remove_empty_dir(*side, std::move(path));
}

asio::awaitable<Result<void>> set_attrs(Side side, std::string path, std::optional<std::uint32_t> mode,
                                        std::optional<std::uint32_t> time, bool follow_links) {
  if (!side) return local_side::set_attrs(std::move(path), mode, time, follow_links);
  return sftp_side::set_attrs(*side, std::move(path), mode, time, follow_links);
}

// `size` and `time` are used for a host alone; the local rename takes just the two paths.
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

asio::awaitable<Result<void>> delete_entries(Side side, std::vector<PlannedDelete> entries) {
  if (!side) return local_side::delete_entries(std::move(entries));
  return sftp_side::delete_entries(*side, std::move(entries));
}

asio::awaitable<Result<void>> delete_run_parts(Side side, std::vector<PlannedDelete> entries) {
  if (!side) return local_side::delete_run_parts(std::move(entries));
  return sftp_side::delete_run_parts(*side, std::move(entries));
}

asio::awaitable<Result<void>> make_link(Side side, std::string path, std::string target,
                                        std::optional<std::uint32_t> time) {
  if (!side) return local_side::make_link(std::move(path), std::move(target), time);
  return sftp_side::make_link(*side, std::move(path), std::move(target), time);
}

asio::awaitable<Result<void>> set_link_time(Side side, std::string path, std::uint32_t time) {
  if (!side) return local_side::set_link_time(std::move(path), time);
  return sftp_side::set_link_time(*side, std::move(path), time);
}

asio::awaitable<Result<std::map<std::string, std::string>>> sha256_batch(Side side, std::vector<std::string> paths) {
  if (!side) return local_side::sha256_batch(std::move(paths));
  return sftp_side::sha256_batch(*side, std::move(paths));
}

asio::awaitable<Result<std::string>> sha256_file_prefix(Side side, std::string path, std::uint64_t limit) {
  if (!side) return local_side::sha256_file_prefix(std::move(path), limit);
  return sftp_side::sha256_file_prefix(*side, std::move(path), limit);
}

asio::awaitable<Result<std::unique_ptr<SourceFile>>> SourceFile::open(Side side, std::string path,
                                                                      std::uint64_t size_hint) {
  if (!side) return open_local_source(std::move(path), size_hint);
  return open_sftp_source(*side, std::move(path), size_hint);
}

asio::awaitable<Result<std::unique_ptr<TargetFile>>> TargetFile::create(Side side, std::string path,
                                                                       std::optional<std::uint32_t> perms,
                                                                       std::string named) {
  // Must come before the calls below, which move `path` away: an empty `named` falls back to the
  // path being written.
  if (named.empty()) named = path;
  if (!side) return create_local_target(std::move(path), perms, std::move(named));
  return create_sftp_target(*side, std::move(path), perms, std::move(named));
}

asio::awaitable<Result<std::unique_ptr<TargetFile>>> TargetFile::resume(Side side, std::string path,
                                                                       std::uint64_t offset, std::string named) {
  // As in create, the fallback has to copy `path` before it is moved into the call.
  if (named.empty()) named = path;
  if (!side) return resume_local_target(std::move(path), offset, std::move(named));
  return resume_sftp_target(*side, std::move(path), offset, std::move(named));
}

}  // namespace pelk::transfer
