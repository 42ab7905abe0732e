// The path operations of a copy on a host, over its SFTP session (and its login shell where the
// session cannot do the job).
#include <fmt/format.h>

#include "core/text/ascii_case.h"
#include "core/text/shell_quote.h"
#include "core/text/utf8.h"
#include "engine/transfer/copy_scripts.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/host_command.h"
#include "engine/transfer/side_ops.h"

namespace pelk::transfer::sftp_side {
namespace {

bool absent_text(std::string_view message) { return ascii_lower(message).find("no such file") != std::string::npos; }

bool unsupported_text(std::string_view message) { return ascii_lower(message).find("unsupported") != std::string::npos; }

// Bits and/or times of the name itself on a host: the server's lsetstat where it has one, else a
// check that the name is no link before the plain request (which follows links).
asio::awaitable<Result<void>> set_attrs_nofollow(RemoteSide& side, std::string path, std::optional<std::uint32_t> mode,
                                                 std::optional<std::uint32_t> time) {
  const std::string_view op = mode ? "chmod" : "utime";
  if (side.sftp->has_extension("lsetstat@openssh.com")) {
    auto setting = side.sftp->lsetstat(path, mode, time);
    auto set = co_await std::move(setting);
    if (set) co_return Result<void>{};
    // A server that cannot change bits without following (no /proc in a chroot) says so: the
    // check below stands in for it.
    if (!unsupported_text(set.error().message)) co_return fail(transfer_error(op, &side, path, set.error()));
  }
  auto checking = stat_path(side, path, false);
  auto meta = co_await std::move(checking);
  if (!meta) co_return fail(meta.error());
  if (meta->kind == EntryKind::Symlink) co_return fail(transfer_error(op, &side, path, "is a symbolic link"));
  auto setting = side.sftp->setstat(path, mode, time);
  auto set = co_await std::move(setting);
  if (!set) co_return fail(transfer_error(op, &side, path, set.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> rename_attempts(RemoteSide& side, std::string temp, std::string final_path) {
  if (side.rename_channel && !side.rename_channel->broken()) {
    auto moving = side.rename_channel->posix_rename(temp, final_path);
    auto moved = co_await std::move(moving);
    if (moved) co_return Result<void>{};
    // A status from the server is the answer; a broken channel falls back to the plain rename.
    if (!side.rename_channel->broken()) co_return fail(transfer_error("rename", &side, final_path, moved.error()));
  }
  {
    auto moving = side.sftp->rename(temp, final_path);
    auto moved = co_await std::move(moving);
    if (moved) co_return Result<void>{};
  }
  // Servers without posix-rename refuse to replace a file: the shell's mv does, never into a folder
  // a link there names.
  std::string command = fmt::format("{}pelk_mv {} {}", kReplaceNameFunction, shell_quote(temp), shell_quote(final_path));
  auto running = run_on_host(side, std::move(command), kHostStepLimit);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  if (outcome->exit_status && *outcome->exit_status == 0) co_return Result<void>{};
  co_return fail(transfer_error("rename", &side, final_path, utf8::trim_space(outcome->stderr_bytes)));
}

}  // namespace

asio::awaitable<Result<std::string>> open_handle(RemoteSide& side, std::string path, std::uint32_t flags,
                                                 std::optional<std::uint32_t> perms, std::string_view op) {
  auto opening = side.sftp->open(path, flags, perms);
  auto handle = co_await std::move(opening);
  if (!handle) co_return fail(transfer_error(op, &side, path, handle.error()));
  co_return std::move(*handle);
}

asio::awaitable<Result<PathMeta>> stat_path(RemoteSide& side, std::string path, bool follow) {
  auto asking = follow ? side.sftp->stat(path) : side.sftp->lstat(path);
  auto attrs = co_await std::move(asking);
  if (!attrs) {
    if (absent_text(attrs.error().message)) co_return PathMeta{};
    co_return fail(transfer_error("stat", &side, path, attrs.error()));
  }
  co_return meta_from_attrs(*attrs);
}

asio::awaitable<Result<DirEntries>> list_dir(RemoteSide& side, sftp::Session& session, std::string path) {
  auto reading = session.read_dir(path);
  auto listed = co_await std::move(reading);
  if (!listed) co_return fail(transfer_error("list", &side, path, listed.error()));
  DirEntries entries;
  for (auto& entry : *listed) entries.emplace_back(std::move(entry.name), meta_from_attrs(entry.attrs));
  co_return entries;
}

asio::awaitable<std::string> canonical_path(RemoteSide& side, std::string path) {
  auto asking = side.sftp->realpath(path);
  auto real = co_await std::move(asking);
  if (!real) co_return path;
  co_return *real;
}

asio::awaitable<Result<std::string>> read_link(RemoteSide& side, std::string path) {
  auto asking = side.sftp->readlink(path);
  auto text = co_await std::move(asking);
  if (!text) co_return fail(transfer_error("readlink", &side, path, text.error()));
  co_return std::move(*text);
}

asio::awaitable<Result<void>> make_dir(RemoteSide& side, std::string path, std::optional<std::uint32_t> perms) {
  auto making = side.sftp->mkdir(path, perms);
  co_return co_await std::move(making);
}

asio::awaitable<Result<void>> set_attrs(RemoteSide& side, std::string path, std::optional<std::uint32_t> mode,
                                        std::optional<std::uint32_t> time, bool follow_links) {
  if (!mode && !time) co_return Result<void>{};
  const std::optional<std::uint32_t> bits = mode ? std::optional<std::uint32_t>(*mode & 07777u) : std::nullopt;
  if (!follow_links) {
    auto setting = set_attrs_nofollow(side, path, bits, time);
    co_return co_await std::move(setting);
  }
  // Both in one request when both are asked for.
  auto setting = side.sftp->setstat(path, bits, time);
  auto set = co_await std::move(setting);
  if (!set) co_return fail(transfer_error(mode ? "chmod" : "utime", &side, path, set.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> remove_file(RemoteSide& side, std::string path) {
  auto removing = side.sftp->remove(path);
  Result<void> removed = co_await std::move(removing);
  if (!removed && side.sftp->broken()) {
    // A server that went silent keeps its session broken; the login shell still removes a partial
    // file that is no use to a later run.
    auto running = run_on_host(side, fmt::format("rm -f -- {}", shell_quote(path)), kHostStepLimit);
    auto outcome = co_await std::move(running);
    if (outcome && outcome->exit_status && *outcome->exit_status == 0) co_return Result<void>{};
    co_return fail(transfer_error("remove", &side, path, removed.error()));
  }
  if (removed) co_return Result<void>{};
  auto checking = stat_path(side, path, false);
  auto meta = co_await std::move(checking);
  if (meta && meta->kind == EntryKind::Missing) co_return Result<void>{};
  co_return fail(transfer_error("remove", &side, path, removed.error()));
}

asio::awaitable<Result<void>> remove_empty_dir(RemoteSide& side, std::string path) {
  auto removing = side.sftp->rmdir(path);
  Result<void> removed = co_await std::move(removing);
  if (!removed) co_return fail(transfer_error("rmdir", &side, path, removed.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> rename_into_place(RemoteSide& side, std::string temp, std::string final_path,
                                                std::uint64_t size, std::optional<std::uint32_t> time) {
  auto attempting = rename_attempts(side, temp, final_path);
  auto moved = co_await std::move(attempting);
  if (moved || !time) co_return moved;
  // The answer may be lost after the server moved the file.
  auto checking_temp = stat_path(side, temp, false);
  auto temp_meta = co_await std::move(checking_temp);
  auto checking_final = stat_path(side, final_path, false);
  auto final_meta = co_await std::move(checking_final);
  if (temp_meta && final_meta && temp_meta->kind == EntryKind::Missing && final_meta->kind == EntryKind::File &&
      final_meta->size == size && final_meta->mtime == time) {
    co_return Result<void>{};
  }
  co_return moved;
}

}  // namespace pelk::transfer::sftp_side
