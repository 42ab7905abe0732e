/*
 * Merges line-based files and copies file trees from one data folder into another without
 * replacing what the target holds. The merges read both sides, pick the source lines the target
 * lacks and write the target anew in one atomic step. Source files are read leniently, where an
 * unreadable one counts as absent, while a target about to be replaced is read strictly and stops
 * a real run. Tree copies go from copy_tree_into through copy_entry_into to copy_file_into, each
 * narrowing what may be copied. Dry runs take the same paths and return before the first write.
 */
#include "store/merge_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

#include "core/log/audit_log.h"
#include "core/text/utf8.h"
#include "core/time.h"
#include "platform/file_copy.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace pelk {
namespace {

bool is_blank(std::string_view line) { return utf8::trim_space(line).empty(); }

// Every line of `text` (a carriage return before the line feed dropped), blank ones included.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  // A final line feed ends its line and starts no further one: "a\nb\n" and "a\nb" both give two
  // lines, and empty text gives none.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    // Only a carriage return that belongs to a line ending is dropped. A last line without a line
    // feed keeps its own.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    start = next;
  }
}

std::vector<std::string> non_blank_lines(std::string_view text) {
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view line) {
    if (!is_blank(line)) lines.emplace_back(line);
  });
  return lines;
}

// The lines are opaque records, so bytes that are not UTF-8 (a torn write, another program's
// line) are kept as they are rather than making the whole file count as unreadable: a file that
// counted as unreadable on the target side would be replaced without its records.
std::optional<std::string> read_if_readable(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A file the merge is about to replace: missing reads as empty, but one that exists and cannot be
// read stops the merge, since replacing it would lose what it holds. Read without a bound: a move
// of the data folder must take whatever the old one holds, and a file it could not read whole
// would be left behind.
Result<std::string> read_target_file(const std::filesystem::path& path) {
  auto st = file_status(path);
  if (st && st->kind == FileKind::Missing) return std::string();
  // A failed status check is put into the same result as a failed read, so both end in the one
  // "read ..." message below.
  auto bytes = st ? read_whole_file(path) : Result<std::string>(fail(st.error()));
  if (!bytes) return fail(ErrorCode::Io, fmt::format("read {}: {}", path_utf8(path), bytes.error().message));
  return std::move(*bytes);
}

// Both files must be read in full, because the merge replaces one and removes the other. The
// rotated file goes first, which fixes the order of lines that carry the same time.
Result<std::vector<std::string>> read_target_audit_lines(const DataDir& target) {
  std::vector<std::string> lines;
  for (const auto& path : {target.root / "audit.1.jsonl", target.audit_log_path()}) {
    auto text = read_target_file(path);
    if (!text) return fail(text.error());
    auto more = non_blank_lines(*text);
    lines.insert(lines.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return lines;
}

void note(const TreeCopyOptions& options, std::string text) {
  if (options.skipped) options.skipped->push_back(std::move(text));
}

void tick(const TreeCopyOptions& options) {
  if (options.progress) options.progress();
}

// An empty base returns the name alone, so that a note does not begin with a slash.
std::string join_display(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  return fmt::format("{}/{}", base, name);
}

Error copy_error(const std::filesystem::path& from, const std::filesystem::path& to, std::string_view why) {
  return error_new(ErrorCode::Io, fmt::format("copy {} -> {}: {}", path_utf8(from), path_utf8(to), why));
}

}  // namespace

std::uint64_t count_record_lines(const std::filesystem::path& path) {
  auto text = read_if_readable(path);
  if (!text) return 0;
  std::uint64_t n = 0;
  for_each_line(*text, [&](std::string_view line) { n += is_blank(line) ? 0 : 1; });
  return n;
}

// Unlike read_target_audit_lines this skips a file it cannot read, which fits a source that stays
// in place and a dry run that replaces nothing.
std::vector<std::string> read_audit_lines(const std::filesystem::path& data_dir) {
  std::vector<std::string> lines;
  for (const char* name : {"audit.1.jsonl", "audit.jsonl"}) {
    auto text = read_if_readable(data_dir / name);
    if (!text) continue;
    auto more = non_blank_lines(*text);
    lines.insert(lines.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return lines;
}

// Parses without exceptions, since a damaged line is expected input here. Such a line gets the
// zero time and sorts ahead of any line dated after 1970.
AuditLineTime audit_line_time(std::string_view line) {
  auto doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto ts = doc.find("ts");
  if (ts == doc.end() || !ts->is_string()) return {};
  auto parts = parse_rfc3339_parts(ts->get_ref<const std::string&>());
  if (!parts) return {};
  return AuditLineTime{parts->secs, parts->nanos};
}

Result<std::uint64_t> merge_audit_logs(const std::filesystem::path& source, const DataDir& target,
                                       const AuditMergeOptions& options) {
  // Appends and rotations take this lock too; without it a record written between our read and
  // our rename would vanish with the old file.
  auto lock = options.dry_run ? std::nullopt : AuditLogLock::acquire(target.root, options.lock_wait_ms);
  // A dry run takes no lock and also has an empty `lock`, so emptiness means a timeout or failure
  // only in a real run.
  if (!options.dry_run) {
    if (!lock) return fail(ErrorCode::Busy, fmt::format("lock busy: {}", path_utf8(target.root / "audit.lock")));
  }
  std::vector<std::string> current;
  // The lenient reader lets a dry run give a count even when a target file cannot be read. A real
  // run stops at that file instead.
  if (options.dry_run) {
    current = read_audit_lines(target.root);
  } else {
    auto lines = read_target_audit_lines(target);
    if (!lines) return fail(lines.error());
    current = std::move(*lines);
  }
  std::vector<std::string> incoming = read_audit_lines(source);

  // The set holds views into the strings of `current`, which must not be changed or moved while it
  // is in use.
  std::unordered_set<std::string_view> present(current.begin(), current.end());
  std::vector<std::string> fresh;
  for (auto& line : incoming) {
    // Compared with the target's lines only, so a line that the source itself holds twice is added
    // twice.
    if (!present.contains(line)) fresh.push_back(std::move(line));
  }
  const std::uint64_t added = fresh.size();
  // With nothing to add the target's files stay exactly as they are, and the rotated file is kept
  // too.
  if (options.dry_run || added == 0) return added;

  // Pairs each line with its parsed time, so that sorting does not parse JSON at every comparison.
  // The pointers lead into `current` and `fresh`, which must keep their elements until the text is
  // built.
  struct Dated {
    AuditLineTime time;
    std::string* line;
  };
  std::vector<Dated> all;
  all.reserve(current.size() + fresh.size());
  for (auto* list : {&current, &fresh}) {
    for (auto& line : *list) all.push_back({audit_line_time(line), &line});
  }
  // Stability matters: lines of equal time keep the order they were listed in, the target's before
  // the source's. This also keeps all undated lines in their original sequence.
  std::stable_sort(all.begin(), all.end(), [](const Dated& a, const Dated& b) { return a.time < b.time; });

  std::string text;
  std::size_t size = 0;
  for (const auto& d : all) size += d.line->size() + 1;
  text.reserve(size);
  for (const auto& d : all) {
    text += *d.line;
    text += '\n';
  }
  // The combined file has to be in place before the rotated one is removed below. A failed write
  // returns here with audit.1.jsonl still present.
  if (auto written = write_file_atomically(target.audit_log_path(), text); !written) return fail(written.error());
  std::error_code ec;
  std::filesystem::remove(target.root / "audit.1.jsonl", ec);  // its lines are in audit.jsonl now
  return added;
}

// Keeps the target's text byte for byte and adds new lines at its end, since here the order of
// lines is not rebuilt. A source that is missing or unreadable is no error.
Result<void> merge_known_hosts(const std::filesystem::path& source_file, const std::filesystem::path& target_file,
                               bool dry_run) {
  auto source = read_if_readable(source_file);
  if (!source) return {};
  auto target = read_target_file(target_file);
  if (!target) {
    // A dry run writes nothing, so an unreadable target costs it nothing.
    if (dry_run) return {};
    return fail(target.error());
  }
  std::unordered_set<std::string_view> present;
  // These views point into `*target`. Its text is moved away further down, after the last lookup.
  for_each_line(*target, [&](std::string_view line) { present.insert(line); });
  std::vector<std::string> fresh;
  for (auto& line : non_blank_lines(*source)) {
    if (!present.contains(line)) fresh.push_back(std::move(line));
  }
  if (dry_run || fresh.empty()) return {};
  std::string text = std::move(*target);
  // Without this the first added line would be joined to a last line that has no line feed.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  for (const auto& line : fresh) {
    text += line;
    text += '\n';
  }
  return write_file_atomically(target_file, text);
}

Result<bool> copy_file_into(const std::filesystem::path& source, const std::filesystem::path& destination,
                            bool dry_run) {
  // Answers true without looking at the destination, so a caller that wants a correct dry count
  // has to test for an existing file first, as copy_entry_into does.
  if (dry_run) return true;
  if (destination.has_parent_path()) {
    if (auto made = create_private_folders(destination.parent_path()); !made) return fail(made.error());
  }
  auto copied = copy_file_exclusive(source, destination);
  if (!copied) return fail(copy_error(source, destination, copied.error().message));
  // The exclusive copy reports a destination that appeared after the caller's check. It is left as
  // it is and not counted.
  return !copied->existed;
}

Result<bool> copy_entry_into(const std::filesystem::path& source, const std::filesystem::path& destination,
                             const TreeCopyOptions& options, std::string_view display) {
  // The second argument asks about the entry itself and not what a link points to, otherwise the
  // symlink case below could not be told apart.
  auto st = file_status(source, false);
  if (!st) return fail(st.error());
  if (st->kind == FileKind::Missing) return fail(ErrorCode::Io, system_error_text(ENOENT));
  if (st->kind == FileKind::Symlink) {
    note(options, fmt::format("{}: symbolic link, left in the old folder", display));
    return false;
  }
  if (st->kind != FileKind::Regular) {
    note(options, fmt::format("{}: not a regular file, left in the old folder", display));
    return false;
  }
  // Tested after the kind of entry, so a link or special file is noted even when the target
  // already has that name.
  if (name_taken(destination)) return false;
  auto copied = copy_file_into(source, destination, options.dry_run);
  if (!copied) return fail(copied.error());
  tick(options);
  return *copied;
}

// Recurses into folders and adds up their counts. It creates no folder itself: parents are made
// when a file is copied into them, so an empty source folder leaves nothing in the target.
Result<std::uint64_t> copy_tree_into(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     const TreeCopyOptions& options, std::string_view display) {
  std::error_code ec;
  std::filesystem::directory_iterator it(source, ec);
  // A folder that cannot be opened counts as holding nothing, and this applies to nested folders
  // as well. An error while stepping through an opened folder does fail the call.
  if (ec) return std::uint64_t{0};
  std::uint64_t count = 0;
  for (const std::filesystem::directory_iterator end; it != end;) {
    const auto& entry = *it;
    // The repaired name serves the suffix test and the notes only. The target path is built from
    // the original file name, so names that are not valid UTF-8 survive the copy.
    const std::string name = utf8::to_valid_lossy(path_utf8(entry.path().filename()));
    if (!name.ends_with(".lock")) {
      const auto target = destination / entry.path().filename();
      const std::string shown = join_display(display, name);
      // Reads the entry without following it: a link to a folder is not entered but goes to
      // copy_entry_into, which notes it.
      auto status = entry.symlink_status(ec);
      if (ec) return fail(ErrorCode::Io, ec.message());
      if (status.type() == std::filesystem::file_type::directory) {
        auto inner = copy_tree_into(entry.path(), target, options, shown);
        if (!inner) return fail(inner.error());
        count += *inner;
      } else {
        auto copied = copy_entry_into(entry.path(), target, options, shown);
        if (!copied) return fail(copied.error());
        count += *copied ? 1 : 0;
      }
    }
    // The form with an error code is used because `++it` would throw. It comes last since `entry`
    // refers to the iterator's current element.
    it.increment(ec);
    if (ec) return fail(ErrorCode::Io, ec.message());
  }
  return count;
}

}  // namespace pelk
