// The operations of a copy on a host that its login shell does in one command where SFTP would take
// a request per entry or cannot do them at all: deletes, links, link times and digests.
#include <chrono>

#include <fmt/format.h>

#include "core/text/shell_quote.h"
#include "core/text/utf8.h"
#include "engine/files/file_helpers.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_scripts.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/host_command.h"
#include "engine/transfer/remote_hashes.h"
#include "engine/transfer/side_ops.h"

namespace pelk::transfer {

// Gives the form `touch -t` takes, year down to minute and then a dot and the seconds: 90061
// becomes 197001020101.01, one day, one hour, one minute and one second after the epoch. The
// digits are in UTC, so the command that uses them must run touch with a UTC zone.
std::string touch_stamp(std::uint32_t secs) {
  const std::chrono::sys_seconds at{std::chrono::seconds(secs)};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  return fmt::format("{:04}{:02}{:02}{:02}{:02}.{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

}  // namespace pelk::transfer

namespace pelk::transfer::sftp_side {
namespace {

// Sets a link's own time on a host (never what it names); `touch -h` where the host has it.
std::string link_time_command(const std::string& path, std::uint32_t secs) {
  // `TZ=UTC0` makes touch read the stamp in the zone touch_stamp wrote it in; without it the time
  // would be off by the host's own offset. The `--` keeps a path that begins with a dash from
  // being taken as an option.
  return fmt::format("TZ=UTC0 touch -h -t {} -- {} 2>/dev/null", touch_stamp(secs), shell_quote(path));
}

// Shared by both deletes. A command that could not be run passes its error on as it is; one that
// ran and failed becomes a Remote error with the host's alias and what it wrote to stderr.
asio::awaitable<Result<void>> run_delete(RemoteSide& side, std::string command) {
  auto running = run_on_host(side, std::move(command), kHostDeleteLimit);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  // A missing exit status counts as a failure too, since nothing then shows that the command ran
  // to its end.
  if (!outcome->exit_status || *outcome->exit_status != 0) {
    co_return fail(ErrorCode::Remote, fmt::format("delete on {}: {}", side.alias, utf8::trim_space(outcome->stderr_bytes)));
  }
  co_return Result<void>{};
}

// Each path brings its own leading space, so the list can be put straight after a `--`; no entries
// give an empty string.
std::string quoted_paths(const std::vector<PlannedDelete>& entries) {
  std::string list;
  for (const auto& entry : entries) list += " " + shell_quote(entry.path);
  return list;
}

}  // namespace

// `rm -f` does not complain about a name that is already gone, so such an entry counts as deleted.
asio::awaitable<Result<void>> delete_entries(RemoteSide& side, std::vector<PlannedDelete> entries) {
  return run_delete(side, "rm -rf --" + quoted_paths(entries));
}

asio::awaitable<Result<void>> delete_run_parts(RemoteSide& side, std::vector<PlannedDelete> entries) {
  // `set --` stores the paths as the shell's own arguments, so both passes and the loop share one
  // list. The first rm is silent; only if it fails does the loop work on each path's folders and a
  // second rm run, whose stderr and exit status are the ones reported.
  return run_delete(side, "set --" + quoted_paths(entries) + "; rm -rf -- \"$@\" 2>/dev/null || { for p do " +
                              writable_folders("\"$p\"") + "done; rm -rf -- \"$@\"; }");
}

asio::awaitable<Result<void>> make_link(RemoteSide& side, std::string path, std::string target,
                                        std::optional<std::uint32_t> time) {
  // Made under the partial name and put over the entry: a link there is replaced, a folder refused.
  const std::string temp = part_path(path);
  // The first rm clears a partial name left from before, which `ln -s` would trip over. If either
  // the link or the move fails, the last group removes the partial name and exits with 1.
  std::string command = fmt::format("{}rm -f -- {}; ln -s -- {} {} && pelk_mv {} {} || {{ rm -f -- {}; exit 1; }}",
                                    kReplaceNameFunction, shell_quote(temp), shell_quote(target), shell_quote(temp),
                                    shell_quote(temp), shell_quote(path), shell_quote(temp));
  // The failure branch above has already left the shell, so this part runs only once the link is
  // in place. `exit 0` keeps a touch that failed from turning a link that was made into an error.
  if (time) command += "; " + link_time_command(path, *time) + "; exit 0";
  auto running = run_on_host(side, std::move(command), kHostStepLimit);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  if (!outcome->exit_status || *outcome->exit_status != 0) {
    co_return fail(transfer_error("symlink", &side, path, utf8::trim_space(outcome->stderr_bytes)));
  }
  co_return Result<void>{};
}

// Only a command that could not be run is an error here; the exit status is not looked at, so a
// touch that refuses still gives success.
asio::awaitable<Result<void>> set_link_time(RemoteSide& side, std::string path, std::uint32_t time) {
  auto running = run_on_host(side, link_time_command(path, time), kHostStepLimit);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::map<std::string, std::string>>> sha256_batch(RemoteSide& side,
                                                                          std::vector<std::string> paths) {
  // The paths travel on stdin and not in the command line. `input` is kept after its bytes are
  // handed over, because the parser needs the rest of it to read the output.
  HashInput input = hash_files_input(paths);
  if (input.stdin_bytes.empty()) co_return std::map<std::string, std::string>{};
  auto running = run_on_host(side, hash_files_script(), kHostHashLimit, std::move(input.stdin_bytes));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  co_return parse_hash_output(outcome->stdout_bytes, input);
}

asio::awaitable<Result<std::string>> sha256_file_prefix(RemoteSide& side, std::string path, std::uint64_t limit) {
  // `head -c` passes on at most `limit` bytes, so a file shorter than that is hashed whole and the
  // digest alone does not tell that it was short.
  std::string command = fmt::format("{}head -c {} -- {} | hs", kHashPrelude, limit, shell_quote(path));
  auto running = run_on_host(side, std::move(command), kHostPrefixHashLimit);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  co_return std::string(utf8::trim_space(outcome->stdout_bytes));
}

}  // namespace pelk::transfer::sftp_side
