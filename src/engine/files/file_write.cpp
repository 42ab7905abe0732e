/*
 * Checks a write request, sends the content to write_script on standard input and turns the
 * script's exit status into a WriteResult or an error. One random id ties the run together: the
 * script is given it, and written_paths uses it to find where the backup's name ends. Size and
 * digest are taken before the content is sent, both to report them and to let the script notice
 * input that was cut short. Statuses with a meaning of their own are handled first; whatever is
 * left goes to classify_file_error.
 */
#include <fmt/format.h>

#include "core/text/random_id.h"
#include "core/text/utf8.h"
#include "engine/files/file_ops.h"

namespace pelk {
namespace {

constexpr std::uint64_t kWriteMax = 67108864;
constexpr std::uint64_t kMiB = 1048576;

// One to four octal digits: "644" and "1755" pass; an empty text, "0o644", "00644" and "888" do
// not.
bool is_mode_text(std::string_view mode) {
  if (mode.empty() || mode.size() > 4) return false;
  for (char c : mode) {
    if (c < '0' || c > '7') return false;
  }
  return true;
}

// A SHA-256 is 32 bytes, so 64 hex digits; letters of either case pass.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

struct WrittenPaths {
  std::optional<std::string> target;
  std::optional<std::string> backup;
};

// The script prints "BACKUP={b}\n" (when it made one) and then "TARGET={t}\n" last. A path may
// hold line feeds, so both are read whole: the backup name ends with ".{id}" right before the
// TARGET line, and the target runs to the end of the output.
WrittenPaths written_paths(std::string_view out, std::string_view id) {
  // The line-by-line reading is the fallback for output without the expected layout, such as a
  // BACKUP line that does not end in this id.
  const WrittenPaths by_lines{line_value(out, "TARGET="), line_value(out, "BACKUP=")};
  WrittenPaths paths;
  std::string_view rest = out;
  if (rest.starts_with("BACKUP=")) {
    const std::string end_mark = fmt::format(".{}\nTARGET=", id);
    std::size_t end = rest.find(end_mark);
    if (end == std::string_view::npos) return by_lines;
    // With id "ab" and "BACKUP=/a.ab\nTARGET=/b\n" the mark is found at 9: the backup is the 5
    // characters from 7, "/a.ab", and the rest starts at 13, just past the line feed.
    paths.backup = std::string(rest.substr(7, end + 1 + id.size() - 7));
    rest = rest.substr(end + 1 + id.size() + 1);
  }
  if (!rest.starts_with("TARGET=")) return by_lines;
  rest.remove_prefix(7);
  // One line feed is the script's own; any before it belong to the path.
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  paths.target = std::string(rest);
  return paths;
}

}  // namespace

Result<void> check_write_request(const WriteScriptOptions& options, std::uint64_t content_size) {
  if (options.mode && !is_mode_text(*options.mode)) {
    return fail(ErrorCode::Usage, fmt::format("invalid mode '{}' (octal like 644)", *options.mode));
  }
  if (content_size > kWriteMax) {
    return fail(ErrorCode::Usage,
                fmt::format("content is {} MB; `file write` takes up to {} MB", content_size / kMiB, kWriteMax / kMiB),
                "copy large files with `pelk cp LOCAL HOST:PATH` (atomic, resumable)");
  }
  if (options.expect_sha256 && !is_hex_digest(*options.expect_sha256)) {
    return fail(ErrorCode::Usage, fmt::format("--expect-sha256 '{}' is not a sha256 hex digest", *options.expect_sha256));
  }
  return {};
}

asio::awaitable<Result<WriteResult>> file_write(ChannelSource source, std::string path, std::string content,
                                                WriteScriptOptions options, SudoArg sudo) {
  if (auto checked = check_write_request(options, content.size()); !checked) co_return fail(checked.error());
  const std::string id = random_id(6);
  WriteResult result;
  result.bytes = content.size();
  result.sha256 = sha256_hex(content);
  // Each whole MiB adds a second to the base limit: 10.5 MiB gets 130 s, the largest content 184
  // s.
  const auto timeout = kFileOpTimeout + std::chrono::seconds(content.size() / kMiB);
  const bool use_sudo = sudo.sudo;
  // Computed from `content` ahead of the call below, which moves it away; inside the call the
  // order of the arguments would not be fixed.
  const StdinExpect expect{result.bytes, result.sha256};
  auto run = run_remote_file_op(std::move(source), write_script(path, options, id, expect), std::move(content),
                                std::move(sudo), timeout);
  auto outcome = co_await std::move(run);
  if (!outcome) co_return fail(outcome.error());

  const std::optional<std::uint32_t> status = outcome->exit_status;
  if (status && *status == 0) {
    WrittenPaths paths = written_paths(outcome->stdout_bytes, id);
    result.path = paths.target ? *paths.target : path;
    // A "./" put before a dash-led path is ours, not the caller's.
    if (needs_dot_slash(path) && result.path == "./" + path) result.path = path;
    result.backup = std::move(paths.backup);
    co_return result;
  }
  // The expected digest did not match. The marker line on standard error tells the digest found or
  // "missing"; without that line the message shows "?". The trimmed view points into temporaries,
  // so it is copied to a string within the same expression.
  if (status && *status == 3) {
    std::string value =
        std::string(utf8::trim_space(line_value(utf8::to_valid_lossy(outcome->stderr_bytes), "PELK_CHANGED ")
                                         .value_or("?")));
    std::string detail =
        value == "missing" ? "no longer exists" : fmt::format("changed since it was read (sha256 now {})", value);
    co_return fail(ErrorCode::Busy, fmt::format("{} {}; nothing was written", path, detail),
                   "read the file again, re-apply your change to the current content, then write");
  }
  if (status && *status == 5) {
    // Another writer changed the file while it was replaced, and changed the new content too:
    // neither version could be put back whole, so both stand.
    std::string kept = line_value(utf8::to_valid_lossy(outcome->stderr_bytes), "PELK_KEPT ").value_or("?");
    co_return fail(ErrorCode::Busy,
                   fmt::format("{} changed while it was being written: it holds your content (changed since), and "
                               "the version it replaced, with the other change, is kept as {}",
                               path, kept),
                   fmt::format("read both, merge the other change into {}, then remove {}", path, kept));
  }
  if (status && *status == kStdinGuardStatus) {
    // The channel ended before the content did (or it came changed): the old file stands.
    if (std::string detail = stdin_guard_detail(utf8::to_valid_lossy(outcome->stderr_bytes)); !detail.empty()) {
      co_return fail(ErrorCode::Remote, fmt::format("{}: {}; the file was not changed", path, detail));
    }
  }
  // The status alone does not settle it: without the marker on standard error the failure is
  // classified like the others.
  if (status && *status == 4 && outcome->stderr_bytes.find("PELK_NODIR") != std::string::npos) {
    co_return fail(ErrorCode::NotFound, fmt::format("{}: parent directory does not exist; nothing was written", path),
                   "add --mkdirs to create it");
  }
  // An outcome that reported no exit status ends here as well.
  co_return fail(classify_file_error("write", path, outcome->stderr_bytes, use_sudo));
}

}  // namespace pelk
