/*
 * Lists a remote folder or describes a single path over SFTP, turning the server's attributes into
 * `FileEntry` values. Both requests open their own session, ask once and close it before looking
 * at the answer, so a failed request closes it too.
 */
#include "engine/files/file_list.h"

#include <ctime>

#include <fmt/format.h>

#include "engine/files/file_helpers.h"
#include "platform/calendar.h"

namespace pelk {

// Only seconds come in, so the remote host's time zone plays no part. A time the calendar cannot
// convert falls back to default fields.
std::string local_time_text(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm local = local_calendar(t).value_or(LocalCalendar{}).fields;
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

// A size the server left out becomes 0, while a missing time or owner stays unset.
FileEntry entry_from_attrs(std::string name, const sftp::Attrs& attrs) {
  FileEntry entry;
  entry.name = std::move(name);
  entry.type = std::string(file_entry_type(attrs.permissions));
  entry.size = attrs.size.value_or(0);
  entry.mode = file_entry_mode(attrs.permissions);
  if (attrs.mtime) entry.mtime = local_time_text(*attrs.mtime);
  // Version 3 attributes carry the numeric ids only.
  if (attrs.uid) entry.owner = std::to_string(*attrs.uid);
  return entry;
}

asio::awaitable<Result<std::vector<FileEntry>>> list_remote_dir(PooledConnectionPtr connection, std::string path) {
  auto opening = sftp::open_sftp(std::move(connection));
  auto session = co_await std::move(opening);
  if (!session) co_return fail(session.error());
  auto reading = (*session)->read_dir(sftp_relative_path(path));
  auto names = co_await std::move(reading);
  co_await (*session)->close();
  if (!names) co_return fail(ErrorCode::Remote, fmt::format("ls {}: {}", path, names.error().message));
  std::vector<FileEntry> entries;
  entries.reserve(names->size());
  for (auto& name : *names) entries.push_back(entry_from_attrs(std::move(name.name), name.attrs));
  sort_listing(entries);
  co_return entries;
}

// Uses `lstat`, so a symbolic link is described itself, not its target. The entry keeps the path
// as given: "~/x" is requested as "x" but named "~/x".
asio::awaitable<Result<FileEntry>> file_stat(PooledConnectionPtr connection, std::string path) {
  auto opening = sftp::open_sftp(std::move(connection));
  auto session = co_await std::move(opening);
  if (!session) co_return fail(session.error());
  auto asking = (*session)->lstat(sftp_relative_path(path));
  auto attrs = co_await std::move(asking);
  co_await (*session)->close();
  if (!attrs) co_return fail(ErrorCode::NotFound, fmt::format("stat {}: {}", path, attrs.error().message));
  co_return entry_from_attrs(std::move(path), *attrs);
}

}  // namespace pelk
