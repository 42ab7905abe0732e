// The text forms of the remote file results: a read's numbered lines with its notes and hint, the
// one-line reports of a write and an edit (with the edit's snippet), and the aligned columns of a
// listing or stat.
#pragma once

#include <string>
#include <vector>

#include "core/protocol/file_records.h"

namespace pelk {

// The content, then "[pelk eol=.. no final newline encoding=..]" when any note applies, then
// "[hint] {}".
std::string file_content_text(const FileContent& content);

// "wrote {n} bytes to {path} (sha256 {12 digits}), backup: {b}"
std::string write_result_text(const WriteResult& result);

// "edited {path} ({n} replacement[s]), backup: {b}; {note}", the snippet, then "[pelk eol=..]".
std::string edit_result_text(const EditResult& result);

// One line per entry: type, mode, size, mtime, name ("/" after a directory's name).
std::string render_file_entries(const std::vector<FileEntry>& entries);

}  // namespace pelk
