/*
 * Edits a remote text file by reading all of it, replacing text in memory and handing the result
 * to `file_write`. The bytes are decoded to UTF-8 for matching and encoded back on the way out.
 * The digest of the bytes first read goes along with the write, so a file changed in the meantime
 * is refused instead of overwritten. The snippet and line-ending report are built from the edited
 * text only after the write succeeded.
 */
#include <fmt/format.h>

#include "core/text/encoding.h"
#include "core/text/numbered_lines.h"
#include "core/text/utf8.h"
#include "engine/exec/remote_command.h"
#include "engine/files/file_ops.h"

namespace pelk {
namespace {

constexpr std::uint64_t kContext = 3;

// Counts without overlaps, stepping as `replace_occurrences` does, so the count equals the
// replacements made: "aa" occurs once in "aaa". `needle` must not be empty, or the search would
// never advance.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// The text and the encoding it goes back to the host in (none: UTF-8 as it is).
struct DecodedFile {
  std::string text;
  const Encoding* encoding = nullptr;
};

Result<DecodedFile> decode_file(std::string_view bytes, const std::optional<std::string>& label,
                                std::string_view path) {
  const Encoding* named = label ? lookup_encoding(*label) : nullptr;
  // An unknown label is treated like no label, and a UTF-8 label still has to pass the validity
  // check below.
  if (named && named->kind != Encoding::Kind::Utf8) {
    return DecodedFile{decode_output_bytes(bytes, *label).text, named};
  }
  if (utf8::is_valid(bytes)) return DecodedFile{std::string(bytes), nullptr};
  DecodedOutput guessed = decode_output_bytes(bytes, std::nullopt);
  if (guessed.detected_label) {
    if (const Encoding* found = lookup_encoding(*guessed.detected_label)) {
      return DecodedFile{std::move(guessed.text), found};
    }
  }
  return fail(ErrorCode::Usage, fmt::format("{} is neither UTF-8 nor GBK text", path),
              "pass --encoding on the host (`pelk host edit HOST --encoding LABEL`) or replace it with `file write`");
}

// Every CRLF is also counted as an LF, so equal counts mean no bare LF: "a\r\nb\n" gives 2 and 1,
// hence "mixed". Text without any CRLF reports nothing.
std::optional<std::string> eol_of(std::string_view text) {
  std::size_t lf = count_of(text, "\n");
  std::size_t crlf = count_of(text, "\r\n");
  if (crlf == 0) return std::nullopt;
  return crlf == lf ? "crlf" : "mixed";
}

}  // namespace

asio::awaitable<Result<EditResult>> file_edit(ChannelSource source, FileEditArgs args, WriteScriptOptions options,
                                              SudoArg sudo) {
  if (args.old_text.empty()) co_return fail(ErrorCode::Usage, "--old must not be empty");
  if (args.old_text == args.new_text) co_return fail(ErrorCode::Usage, "--old and --new are identical");

  // The real bytes: the guard digest must be the file's, and what goes back must be the file's
  // own content with only the edit applied. The caller masks the snippet it shows.
  auto run = run_remote_file_op(source, edit_read_script(args.path), {}, sudo, kFileOpTimeout, FileOpOutput::WorkedOn);
  auto outcome = co_await std::move(run);
  if (!outcome) co_return fail(outcome.error());
  // Status 4 is the read script's size refusal; its other checks exit with 1. It has to be tested
  // before the general failure branch, which would lose the advice on large files.
  if (outcome->exit_status && *outcome->exit_status == 4) {
    co_return fail(ErrorCode::Usage, fmt::format("{} is larger than {} MB", args.path, 32),
                   "read it in slices with `pelk file read --offset/--limit`, edit it with `pelk exec` (sed) or copy "
                   "it with `pelk cp`");
  }
  if (!file_op_succeeded(*outcome)) {
    co_return fail(classify_file_error("read", args.path, outcome->stderr_bytes, sudo.sudo));
  }
  const std::string guard = sha256_hex(outcome->stdout_bytes);
  auto decoded = decode_file(outcome->stdout_bytes, args.encoding, args.path);
  if (!decoded) co_return fail(decoded.error());
  const std::string& text = decoded->text;

  const std::vector<EditCandidate> candidates = edit_candidates(args.old_text, args.new_text);
  const EditCandidate* match = nullptr;
  // The exact text comes first, so a converted form is tried only when it fails. For a CRLF file,
  // "a\nb" misses and "a\r\nb" matches, with the new text converted the same way.
  for (const auto& candidate : candidates) {
    if (text.find(candidate.old_text) != std::string::npos) {
      match = &candidate;
      break;
    }
  }
  if (!match) {
    std::string suffix;
    if (std::size_t crlf = count_of(text, "\r\n"); crlf > 0) {
      suffix = fmt::format(" (the file has {} CRLF and {} LF line endings; both forms were tried)", crlf,
                           count_of(text, "\n") - crlf);
    }
    co_return fail(ErrorCode::NotFound, fmt::format("--old text not found in {}{}", args.path, suffix),
                   "the match must be exact (including whitespace/indentation); view the file with `pelk file read`");
  }
  const std::size_t occurrences = count_of(text, match->old_text);
  if (occurrences >= 2 && !args.replace_all) {
    co_return fail(ErrorCode::Usage, fmt::format("--old text occurs {} times in {}", occurrences, args.path),
                   "add surrounding lines to make it unique, or pass --replace-all");
  }
  const std::size_t first = text.find(match->old_text);
  // Text before the first match is untouched by the edit, so this line number holds in the new
  // text too.
  const std::uint64_t line = 1 + count_of(std::string_view(text).substr(0, first), "\n");
  std::string new_text = replace_occurrences(text, match->old_text, match->new_text, args.replace_all);
  std::string bytes = decoded->encoding ? encode_text(new_text, *decoded->encoding) : new_text;

  WriteScriptOptions write_options = options;
  write_options.expect_sha256 = guard;
  // With no mode given, the write script keeps the permissions it copied from the existing file.
  write_options.mode.reset();
  write_options.mkdirs = false;
  auto write = file_write(std::move(source), args.path, std::move(bytes), std::move(write_options), std::move(sudo));
  auto written = co_await std::move(write);
  if (!written) co_return fail(written.error());

  // The pieces are views into `new_text`, which must stay unchanged until the snippet is built.
  std::vector<std::string_view> lines = split_at_lf(new_text);
  if (lines.back().empty()) lines.pop_back();
  const std::uint64_t from = line > kContext ? line - kContext : 1;
  const std::uint64_t to = line + count_of(match->new_text, "\n") + kContext;
  std::string snippet;
  for (const std::string& numbered : numbered_lines(lines, from, to)) {
    if (!snippet.empty()) snippet += '\n';
    snippet += numbered;
  }

  EditResult result;
  result.path = std::move(written->path);
  result.replacements = args.replace_all ? occurrences : 1;
  result.backup = std::move(written->backup);
  result.snippet = std::move(snippet);
  result.sha256 = std::move(written->sha256);
  result.note = match->note;
  // Judged after the edit, so line endings brought in by the new text count as well.
  result.eol = eol_of(new_text);
  co_return result;
}

}  // namespace pelk
