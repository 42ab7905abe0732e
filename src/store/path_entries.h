// The text rules of the user PATH edit: how entries are split, compared and recomposed, where a
// new terminal finds the program, and where a double quote is left open. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
// The program file a PATH search looks for, whatever folder is asked about.
inline constexpr std::string_view kProgramFileName = "pelk.exe";
#else
inline constexpr char kPathListSeparator = ':';
inline constexpr std::string_view kProgramFileName = "pelk";
#endif

// Trims Unicode white space, then double quotes (runs of them) at both ends, drops trailing
// '\' and '/', and lower-cases by the Unicode mapping.
std::string normalize_path_entry(std::string_view text);

// True when the PATH entry names `folder`: both normalised, equal byte for byte. An entry that
// normalises to nothing never matches.
bool path_entry_matches(std::string_view entry, std::string_view folder);

// Every piece of `path_text` that is empty or names `folder` dropped; the rest kept as written,
// in order. Pieces of white space only are kept.
std::string path_without_folder(std::string_view path_text, std::string_view folder);

// `folder` as the first entry, followed by `path_without_folder`.
std::string path_with_folder_first(std::string_view path_text, std::string_view folder);

// The entries a PATH search walks, in order: a double quote toggles quoting and is dropped, a
// separator inside quotes is kept; the last entry is taken even when empty.
std::vector<std::string> path_search_entries(std::string_view path_text);

// The piece (split on every separator, quotes ignored, untrimmed) where a double-quoted region
// opens and never closes; none when the quotes balance.
std::optional<std::string> unclosed_quote_piece(std::string_view path_text);

// True when the text is an absolute path on this system. On Windows: a drive letter, ':' and a
// separator (C:\x), or two leading separators (UNC and device paths); never C:x nor \x.
bool is_absolute_path_text(std::string_view text);

// The candidate program file for one search entry: trimmed of white space and then of double
// quotes, joined with the program's file name; none unless the entry is an absolute path.
std::optional<std::string> program_candidate(std::string_view entry);

}  // namespace pelk
