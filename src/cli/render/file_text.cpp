/*
 * Formats the results of remote file reads, writes, edits and listings as terminal text. Paths and
 * entry names have their control characters escaped, while file content and edit snippets are
 * passed on as they are.
 */
#include "cli/render/file_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text/terminal_text.h"

namespace pelk {

std::string file_content_text(const FileContent& content) {
  std::string out = content.content;
  std::vector<std::string> notes;
  if (content.eol) notes.push_back(fmt::format("eol={}", *content.eol));
  if (content.no_final_newline) notes.emplace_back("no final newline");
  if (content.encoding) notes.push_back(fmt::format("encoding={}", *content.encoding));
  // The notes share one bracket, as in "[pelk eol=crlf no final newline]", and a file without any
  // gets no such line.
  if (!notes.empty()) out += fmt::format("[pelk {}]\n", fmt::join(notes, " "));
  if (content.hint) out += fmt::format("[hint] {}\n", *content.hint);
  return out;
}

// The paths come back from the host (links resolved there, its backup folder): shown as text.
std::string write_result_text(const WriteResult& result) {
  std::string backup = result.backup ? fmt::format(", backup: {}", escape_controls(*result.backup)) : std::string();
  // A digest shorter than 12 characters is shown whole.
  return fmt::format("wrote {} bytes to {} (sha256 {}){}\n", result.bytes, escape_controls(result.path),
                     result.sha256.substr(0, 12), backup);
}

// Only a count of exactly 1 drops the plural "s".
std::string edit_result_text(const EditResult& result) {
  std::string backup = result.backup ? fmt::format(", backup: {}", escape_controls(*result.backup)) : std::string();
  std::string note = result.note ? fmt::format("; {}", *result.note) : std::string();
  std::string out =
      fmt::format("edited {} ({} replacement{}){}{}\n{}\n", escape_controls(result.path), result.replacements,
                  result.replacements == 1 ? "" : "s", backup, note, result.snippet);
  if (result.eol) out += fmt::format("[pelk eol={}]\n", *result.eol);
  return out;
}

// The column widths are minimums: a longer value pushes the rest of its line to the right and is
// not cut. A missing mtime is padded to 19 blanks, which keeps the names aligned.
std::string render_file_entries(const std::vector<FileEntry>& entries) {
  std::string out;
  for (const FileEntry& e : entries) {
    out += fmt::format("{:<7} {:>5} {:>10} {:<19} {}{}\n", e.type, e.mode, e.size, e.mtime.value_or(""),
                       escape_controls(e.name), e.type == "dir" ? "/" : "");
  }
  return out;
}

}  // namespace pelk
