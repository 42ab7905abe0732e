/*
 * Maps the file and copy results to JSON through one schema per record, and derives the type, mode
 * and order of listed entries. The helpers work on plain mode bits and finished entries. Sorting
 * relies on the exact "dir" text that file_entry_type returns, so the two must change together.
 */
#include "core/protocol/file_records.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/protocol/result_codec_impl.h"

namespace pelk {

const JsonRecordSchema<FileContent>& json_schema_of(std::type_identity<FileContent>) {
  using F = FileContent;
  // The counts and line numbers are required, so a zero is written rather than left out.
  // `no_final_newline` is the opposite: its key appears only when true, and a missing key reads as
  // false.
  static const auto schema = json_record<F>("FileContent", {
      required_field<&F::path>("path"),
      required_field<&F::total_lines>("total_lines"),
      required_field<&F::start_line>("start_line"),
      required_field<&F::end_line>("end_line"),
      required_field<&F::bytes>("bytes"),
      required_field<&F::content>("content"),
      optional_field<&F::sha256>("sha256", kOmitNone),
      optional_field<&F::eol>("eol", kOmitNone),
      defaulted_field<&F::no_final_newline>("no_final_newline", kOmitFalse),
      optional_field<&F::encoding>("encoding", kOmitNone),
      optional_field<&F::hint>("hint", kOmitNone),
  });
  return schema;
}

const JsonRecordSchema<WriteResult>& json_schema_of(std::type_identity<WriteResult>) {
  using W = WriteResult;
  // Only `backup` may be missing here; a result without `sha256` does not read.
  static const auto schema = json_record<W>("WriteResult", {
      required_field<&W::path>("path"),
      required_field<&W::bytes>("bytes"),
      required_field<&W::sha256>("sha256"),
      optional_field<&W::backup>("backup", kOmitNone),
  });
  return schema;
}

const JsonRecordSchema<EditResult>& json_schema_of(std::type_identity<EditResult>) {
  using E = EditResult;
  // Unlike in WriteResult, `sha256` may be missing: the member is a plain string, and empty stands
  // for absent in both directions.
  static const auto schema = json_record<E>("EditResult", {
      required_field<&E::path>("path"),
      required_field<&E::replacements>("replacements"),
      optional_field<&E::backup>("backup", kOmitNone),
      required_field<&E::snippet>("snippet"),
      defaulted_field<&E::sha256>("sha256", kOmitEmpty),
      optional_field<&E::note>("note", kOmitNone),
      optional_field<&E::eol>("eol", kOmitNone),
  });
  return schema;
}

const JsonRecordSchema<FileEntry>& json_schema_of(std::type_identity<FileEntry>) {
  using F = FileEntry;
  // The record's name is "Entry", not the C++ type's name; renaming the struct must not change it.
  static const auto schema = json_record<F>("Entry", {
      required_field<&F::name>("name"),
      required_field<&F::type>("type"),
      required_field<&F::size>("size"),
      required_field<&F::mode>("mode"),
      optional_field<&F::mtime>("mtime", kOmitNone),
      optional_field<&F::owner>("owner", kOmitNone),
  });
  return schema;
}

const JsonRecordSchema<CopyResult>& json_schema_of(std::type_identity<CopyResult>) {
  using C = CopyResult;
  // `files`, `dirs`, `bytes`, `targets` and `duration_ms` are written even when zero or empty. The
  // other counts, lists and flags are dropped at their default, so a reader must take a missing
  // `deleted` as 0 and a missing `dry_run` as false.
  static const auto schema = json_record<C>("CopyResult", {
      required_field<&C::files>("files"),
      required_field<&C::dirs>("dirs"),
      required_field<&C::bytes>("bytes"),
      defaulted_field<&C::unchanged>("unchanged", kOmitZero),
      defaulted_field<&C::deleted>("deleted", kOmitZero),
      defaulted_field<&C::links>("links", kOmitZero),
      defaulted_field<&C::resumed>("resumed", kOmitZero),
      required_field<&C::targets>("targets"),
      defaulted_field<&C::changed>("changed", kOmitEmpty),
      defaulted_field<&C::changed_more>("changed_more", kOmitZero),
      optional_field<&C::sha256>("sha256", kOmitNone),
      optional_field<&C::tree_sha256>("tree_sha256", kOmitNone),
      defaulted_field<&C::skipped>("skipped", kOmitZero),
      defaulted_field<&C::skipped_paths>("skipped_paths", kOmitEmpty),
      defaulted_field<&C::dry_run>("dry_run", kOmitFalse),
      defaulted_field<&C::verified>("verified", kOmitFalse),
      defaulted_field<&C::warnings>("warnings", kOmitEmpty),
      required_field<&C::duration_ms>("duration_ms"),
  });
  return schema;
}

const JsonRecordSchema<RunningCopyRow>& json_schema_of(std::type_identity<RunningCopyRow>) {
  using R = RunningCopyRow;
  // Both keys are required, so a copy that has just started is written with `secs` 0.
  static const auto schema = json_record<R>("RunningCopyRow", {
      required_field<&R::copy>("copy"),
      required_field<&R::secs>("secs"),
  });
  return schema;
}

std::string_view file_entry_type(std::optional<std::uint32_t> mode) {
  if (!mode) return "other";
  // The mask drops the permission bits and leaves the file type: 0100644 becomes 0100000, "file",
  // and 0040755 becomes 0040000, "dir". The values are the POSIX ones written out, so the answer
  // does not depend on the platform's own headers. Character and block devices share one name.
  switch (*mode & 0170000) {
    case 0010000: return "fifo";
    case 0020000:
    case 0060000: return "device";
    case 0040000: return "dir";
    case 0100000: return "file";
    case 0120000: return "symlink";
    case 0140000: return "socket";
    default: return "other";
  }
}

std::string file_entry_mode(std::optional<std::uint32_t> mode) {
  if (!mode) return "?";
  // The mask keeps the permissions plus the setuid, setgid and sticky bits: 0104755 gives "4755"
  // and 0100644 gives "644". With no bits set the text is "0", distinct from the "?" of an unknown
  // mode.
  return fmt::format("{:o}", *mode & 07777);
}

void sort_listing(std::vector<FileEntry>& entries) {
  // Stable, so entries of equal rank and name keep the order they came in.
  std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    bool a_dir = a.type == "dir";
    bool b_dir = b.type == "dir";
    // When just one of the two is a directory, that alone decides; names count only within a
    // group. Files "b" and "a" with directory "z" come out as z, a, b. A symlink sorts among the
    // non-directories, whatever it points to, and "B" comes before "a".
    if (a_dir != b_dir) return a_dir;
    return a.name < b.name;
  });
}

}  // namespace pelk

PELK_RESULT_CODEC(pelk::FileContent);
PELK_RESULT_CODEC(pelk::WriteResult);
PELK_RESULT_CODEC(pelk::EditResult);
PELK_RESULT_CODEC(pelk::FileEntry);
PELK_RESULT_CODEC(pelk::CopyResult);
PELK_RESULT_CODEC(pelk::RunningCopyRow);
