#include "engine/daemon/staged_program.h"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/channel/build_version.h"
#include "core/file_bounds.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/text/random_id.h"
#include "engine/daemon_log.h"
#include "engine/transfer/sha256_stream.h"
#include "platform/file_copy.h"
#include "platform/file_handle.h"
#include "platform/file_status.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/process_id.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

// What the last check found, kept beside the copy: the program and the copy as they stood, and the
// program's digest once one was taken. Only a cache: one that does not read is taken as none.
struct CheckRecord {
  std::string stamp;
  std::string program;
  FileStatus program_status;
  std::string program_sha256;  // empty until taken
  FileStatus staged_status;
};

constexpr std::string_view kRecordName = "staged-program.json";
constexpr FileBound kRecordBound{kStoreFileMaxBytes, "a staged program record", ErrorCode::Io};

JsonValue status_value(const FileStatus& s) {
  JsonValue v = JsonValue::object();
  v["size"] = s.size;
  v["device"] = s.device;
  v["inode"] = s.inode;
  v["modified_ns"] = s.modified_ns;
  v["changed_ns"] = s.changed_ns;
  return v;
}

std::optional<FileStatus> status_of(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto number = [&](const char* key) -> const nlohmann::json* {
    auto it = v.find(key);
    return it != v.end() && it->is_number_integer() ? &*it : nullptr;
  };
  const auto *size = number("size"), *device = number("device"), *inode = number("inode");
  const auto *modified = number("modified_ns"), *changed = number("changed_ns");
  if (!size || !device || !inode || !modified || !changed) return std::nullopt;
  FileStatus s;
  s.kind = FileKind::Regular;
  s.size = size->get<std::uint64_t>();
  s.device = device->get<std::uint64_t>();
  s.inode = inode->get<std::uint64_t>();
  s.modified_ns = modified->get<std::int64_t>();
  s.changed_ns = changed->get<std::int64_t>();
  return s;
}

// The stamps that tell a file rewritten, replaced or touched since: its name's link count aside.
bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.kind == b.kind && a.size == b.size && a.device == b.device && a.inode == b.inode &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

std::optional<CheckRecord> read_record(const DataDir& dir) {
  auto text = read_file_if_exists(dir.run_dir() / std::string(kRecordName), kRecordBound);
  if (!text || !*text) return std::nullopt;
  auto doc = nlohmann::json::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  CheckRecord record;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto stamp = text_of("stamp");
  auto program = text_of("program");
  auto digest = text_of("program_sha256");
  auto program_status = status_of(doc.value("program_status", nlohmann::json()));
  auto staged_status = status_of(doc.value("staged_status", nlohmann::json()));
  if (!stamp || !program || !digest || !program_status || !staged_status) return std::nullopt;
  return CheckRecord{*stamp, *program, *program_status, *digest, *staged_status};
}

void write_record(const DataDir& dir, const CheckRecord& record) {
  JsonValue doc = JsonValue::object();
  doc["stamp"] = record.stamp;
  doc["program"] = record.program;
  doc["program_status"] = status_value(record.program_status);
  doc["program_sha256"] = record.program_sha256;
  doc["staged_status"] = status_value(record.staged_status);
  // A record that could not be written, or that a crash left empty (it is not synced: it only
  // saves work), costs the next start one comparison of the bytes.
  (void)write_file_atomically(dir.run_dir() / std::string(kRecordName), json_to_compact_text(doc),
                              AtomicWriteOptions{.sync_folder = false, .sync_file = false});
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
  auto file = FileHandle::open(path, FileOpenMode{.read = true});
  if (!file) return fail(file.error());
  transfer::Sha256Stream hash;
  std::string buffer(1 << 20, '\0');
  std::uint64_t offset = 0;
  for (;;) {
    auto n = file->read_at(buffer.data(), buffer.size(), offset);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    hash.update(std::string_view(buffer.data(), *n));
    offset += *n;
  }
  return hash.hex_digest();
}

std::uint64_t mebibytes_up(std::uint64_t bytes) { return (bytes + 1048575) / 1048576; }

// A copy that failed names both files. On a disk with less room than the program (the copy is a
// whole one, about 27 MiB) the hint says what the copy needs, and that pelk runs without a daemon.
Error copy_failed(const DataDir& dir, const std::filesystem::path& program, const std::filesystem::path& staged,
                  const Error& cause) {
  Error error = error_new(ErrorCode::Io, fmt::format("copy daemon executable: {} to {}: {}", path_utf8(program),
                                                     path_utf8(staged), cause.message));
  auto size = file_status(program);
  std::error_code ec;
  const auto room = std::filesystem::space(dir.run_dir(), ec);
  if (size && size->kind == FileKind::Regular && !ec && room.available < size->size) {
    error.hint = fmt::format("the daemon runs from a copy of the program in the data folder, which needs {} MiB free "
                             "on its disk ({} MiB are): free some room, or run pelk with `--no-daemon` (no sessions "
                             "or forwards)",
                             mebibytes_up(size->size), room.available / 1048576);
  }
  return error;
}

// Made under a temporary name, flushed to the disk and renamed whole: a daemon never starts from a
// half-written copy, whoever else launches at the same time, and a crash never leaves an empty
// copy under the staged name. Whether the copy took the staged name (a copy a running daemon holds
// open cannot be replaced on Windows; that one stays).
Result<bool> copy_program(const DataDir& dir, const std::filesystem::path& program,
                          const std::filesystem::path& staged) {
  const auto temp = dir.run_dir() / fmt::format("{}.{}.tmp", staged_daemon_name(), current_process_id());
  std::error_code ignored;
  // Only this process uses the name; one left there went with an earlier process of the same id.
  std::filesystem::remove(temp, ignored);
  if (auto copied = copy_file_flushed(program, temp); !copied) return fail(copy_failed(dir, program, staged, copied.error()));
  std::error_code ec;
  std::filesystem::rename(temp, staged, ec);
  if (ec) std::filesystem::remove(temp, ignored);
  return !ec;
}

std::string_view kind_text(FileKind kind) {
  switch (kind) {
    case FileKind::Directory: return "a folder";
    case FileKind::Symlink: return "a symbolic link";
    default: return "not a regular file";
  }
}

// Whatever is not a file under the copy's name goes aside, out of the way of the copy.
Result<void> move_aside(const DataDir& dir, const std::filesystem::path& staged, FileKind kind) {
  const auto aside = dir.run_dir() / fmt::format("{}.{}.aside", staged_daemon_name(), random_id(8));
  std::error_code ec;
  std::filesystem::rename(staged, aside, ec);
  if (ec) {
    // Another launch (another process) moved it first: the way is clear all the same.
    auto now = file_status(staged, false);
    if (now && (now->kind == FileKind::Missing || now->kind == FileKind::Regular)) return {};
    return fail(error_with_hint(
        error_new(ErrorCode::Io, fmt::format("{} is {}, not the program's copy, and cannot be moved aside: {}",
                                             path_utf8(staged), kind_text(kind), ec.message())),
        "delete it: pelk makes the copy again"));
  }
  append_daemon_log(dir, fmt::format("{} was {}, not the program's copy: moved aside to {}", path_utf8(staged),
                                     kind_text(kind), path_utf8(aside)));
  return {};
}

// Why the copy that stands is not the program, or nothing when it is. `record` is what the last
// check found, updated with what this one learns.
std::optional<std::string> why_not_the_program(const std::filesystem::path& program, const FileStatus& program_now,
                                               const std::filesystem::path& staged, const FileStatus& staged_now,
                                               CheckRecord& record, bool& learned) {
  const bool program_known = record.program == path_utf8(program) && same_file(record.program_status, program_now);
  if (program_known && same_file(record.staged_status, staged_now)) return std::nullopt;
  if (staged_now.size != program_now.size) {
    return fmt::format("{} bytes, the program {}", staged_now.size, program_now.size);
  }
  if (!program_known || record.program_sha256.empty()) {
    auto digest = file_sha256(program);
    // The program cannot be read (replaced while it runs): the copy is made from it anew below,
    // which names the fault.
    if (!digest) return fmt::format("the program cannot be read: {}", digest.error().message);
    record.program = path_utf8(program);
    record.program_status = program_now;
    record.program_sha256 = std::move(*digest);
  }
  auto digest = file_sha256(staged);
  if (!digest) return fmt::format("it cannot be read: {}", digest.error().message);
  if (*digest != record.program_sha256) return std::string("other bytes than the program's");
  record.staged_status = staged_now;
  learned = true;
  return std::nullopt;
}

}  // namespace

std::string staged_daemon_name() {
  // The stamp this process runs as, not the one compiled in: a program of another build that shares
  // this code (a test's second build, a release set at start) stages under its own name.
  const std::string stamp = build_stamp();
  return fmt::format("pelk-daemon-{}.exe", stamp.empty() ? std::string("0") : stamp);
}

namespace {

Result<std::filesystem::path> ready_staged_program_alone(const DataDir& dir, const std::filesystem::path& program,
                                                         bool again) {
  const auto staged = dir.run_dir() / staged_daemon_name();
  auto program_now = file_status(program);
  // A program that cannot be found is the copy's own failure to name.
  if (!program_now || program_now->kind != FileKind::Regular) {
    if (auto copied = copy_program(dir, program, staged); !copied) return fail(copied.error());
    return staged;
  }
  CheckRecord record = read_record(dir).value_or(CheckRecord{});
  if (record.stamp != staged_daemon_name()) record = CheckRecord{.stamp = staged_daemon_name()};
  auto staged_now = file_status(staged, false);
  if (staged_now && staged_now->kind != FileKind::Missing && staged_now->kind != FileKind::Regular) {
    if (auto moved = move_aside(dir, staged, staged_now->kind); !moved) return fail(moved.error());
    staged_now = file_status(staged, false);
  }
  if (!again && staged_now && staged_now->kind == FileKind::Regular) {
    bool learned = false;
    auto why = why_not_the_program(program, *program_now, staged, *staged_now, record, learned);
    if (!why) {
      if (learned) write_record(dir, record);
      return staged;
    }
    append_daemon_log(dir, fmt::format("{} is not the program's copy ({}): staged again", path_utf8(staged), *why));
  }
  auto copied = copy_program(dir, program, staged);
  if (!copied) return fail(copied.error());
  // A copy this process made is the program as it stood: what the next start compares with.
  auto made = file_status(staged, false);
  auto program_after = file_status(program);
  if (*copied && made && made->kind == FileKind::Regular && program_after &&
      same_file(*program_after, *program_now)) {
    if (record.program != path_utf8(program) || !same_file(record.program_status, *program_now)) {
      record.program = path_utf8(program);
      record.program_status = *program_now;
      record.program_sha256.clear();
    }
    record.staged_status = *made;
    write_record(dir, record);
  }
  return staged;
}

}  // namespace

std::optional<FileHandle> lock_staged_program(const DataDir& dir, std::chrono::milliseconds wait) {
  auto file = FileHandle::open(dir.lock_path("staged-program.lock"),
                               FileOpenMode{.read = true, .write = true, .create = true, .no_follow = true});
  if (!file) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto locked = file->try_lock();
    if (!locked) return std::nullopt;
    if (*locked) return std::move(*file);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::filesystem::path> ready_staged_program(const DataDir& dir, const std::filesystem::path& program,
                                                   bool again, std::chrono::milliseconds lock_wait) {
  // One launch at a time in the data folder checks and makes the copy: calls that all find it
  // missing or damaged would otherwise each copy and flush the whole program at once (a sanitized
  // build's is 200 MB), and on a busy disk none would start its daemon within the start limit. The
  // others then find the copy made and its check noted. Without the lock (held too long, or not
  // to be had) each goes on alone as before: a copy is renamed into place whole either way.
  auto lock = lock_staged_program(dir, lock_wait);
  return ready_staged_program_alone(dir, program, again);
}

}  // namespace pelk
