/*
 * Turns an offset and a limit into a line range, runs read_script over it and builds a FileContent
 * from the answer. The output is one header line with facts about the whole file, then the body
 * with the lines asked for. The header is judged first, so a binary file is refused before any
 * decoding; the counts of both parts then decide the hint.
 */
#include <fmt/format.h>

#include "core/text/output_decoder.h"
#include "core/text/ascii_case.h"
#include "core/text/utf8.h"
#include "engine/files/file_ops.h"

namespace pelk {
namespace {

constexpr std::uint64_t kDefaultLines = 2000;
constexpr std::size_t kBodyCap = 8388608;

// Keeps a huge limit from wrapping to a small end line: 10 plus UINT64_MAX stays UINT64_MAX
// instead of becoming 9.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool is_utf8_label(std::string_view label) {
  return ascii_iequals(label, "utf8") || ascii_iequals(label, "utf-8");
}

}  // namespace

asio::awaitable<Result<FileContent>> file_read(ChannelSource source, FileReadArgs args, SudoArg sudo) {
  const std::uint64_t start = args.offset && *args.offset != 0 ? *args.offset : 1;
  std::uint64_t end = start;
  // Both ends are inclusive, hence the minus one: offset 11 with limit 5 gives 11 to 15, and
  // without a limit 11 to 2010. A limit of 0 leaves end at start, which is one line.
  if (!args.limit) end = saturating_add(start, kDefaultLines - 1);
  else if (*args.limit >= 1) end = saturating_add(start, *args.limit - 1);

  // Read before `sudo` is moved away; the error text still needs it.
  const bool use_sudo = sudo.sudo;
  auto run = run_remote_file_op(std::move(source), read_script(args.path, start, end), {}, std::move(sudo));
  auto outcome = co_await std::move(run);
  if (!outcome) co_return fail(outcome.error());
  if (!file_op_succeeded(*outcome)) {
    co_return fail(classify_file_error("read", args.path, outcome->stderr_bytes, use_sudo));
  }

  std::string_view out = outcome->stdout_bytes;
  std::size_t nl = out.find('\n');
  std::string_view header_bytes = nl == std::string_view::npos ? out : out.substr(0, nl);
  auto header = parse_read_header(utf8::to_valid_lossy(header_bytes));
  if (!header) {
    co_return fail(ErrorCode::Remote,
                   fmt::format("read {}: unexpected output from the remote read script", args.path));
  }
  if (header->bin) {
    co_return fail(ErrorCode::Usage, fmt::format("{} looks like a binary file ({} bytes)", args.path, header->size),
                   "copy it with `pelk cp HOST:PATH ./local` and inspect it locally");
  }
  std::string_view body = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
  std::optional<std::string_view> label;
  if (args.encoding) label = *args.encoding;
  DecodedOutput decoded = decode_output_bytes(body, label);
  NumberedText numbered = render_numbered_lines(decoded.text, start, body.size() >= kBodyCap);

  FileContent content;
  content.path = args.path;
  const bool unfinished_last = header->size > 0 && !header->last;
  content.total_lines = header->nl + (unfinished_last ? 1 : 0);
  content.start_line = start;
  // With no line rendered the end stands just before the start (start 50 gives 49); start is at
  // least 1, so this cannot wrap.
  content.end_line = numbered.lines > 0 ? start + numbered.lines - 1 : start - 1;
  content.bytes = header->size;
  content.content = std::move(numbered.text);
  content.sha256 = header->sha;
  content.eol = numbered.eol;
  content.no_final_newline = unfinished_last;
  if (decoded.detected_label) content.encoding = decoded.detected_label;
  else if (args.encoding && !is_utf8_label(*args.encoding)) content.encoding = args.encoding;

  if (start > std::max<std::uint64_t>(content.total_lines, 1)) {
    content.hint = fmt::format("--offset {} is past the end: the file has {} lines", start, content.total_lines);
  } else if (content.end_line < content.total_lines) {
    content.hint = fmt::format("showing lines {}-{} of {}; continue with --offset {}", start, content.end_line,
                               content.total_lines, content.end_line + 1);
  }
  if (decoded.detected_label) {
    const std::string& used = *decoded.detected_label;
    std::string more = content.hint ? "; " + *content.hint : std::string();
    content.hint = fmt::format("file is not UTF-8; decoded as {} (`pelk host edit HOST --encoding {}` makes this "
                               "permanent){}",
                               used, used, more);
  }
  co_return content;
}

}  // namespace pelk
