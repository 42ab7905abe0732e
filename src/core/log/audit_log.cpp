#include "core/log/audit_log.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/environment_seconds.h"
#include "core/error_text.h"
#include "core/json/value.h"
#include "core/log/event_log.h"
#include "core/log/json_line.h"
#include "core/time.h"
#include "platform/file_handle.h"
#include "platform/path_text.h"

namespace pelk {
namespace {

constexpr std::uint64_t kRotateAboveBytes = 10'485'760;
// What a record holds of each text (a host, a command, a path, an error), so that no record grows
// with what it quotes and a flood of failing requests cannot rotate the history away: the record
// stays within 8 KiB (before JSON escapes) and the file keeps thousands of them.
constexpr std::size_t kTextMaxBytes = 1024;
constexpr std::size_t kErrorMaxBytes = 2048;

std::string bounded(const std::string& text, std::size_t max_bytes = kTextMaxBytes) {
  return text.size() <= max_bytes ? text : clip_text(text, max_bytes);
}
constexpr std::size_t kReadBlock = 65'536;
// The most of one line the reader keeps: far above any record a writer makes (texts are cut), so a
// longer line is no record and is passed over without being held in memory.
constexpr std::size_t kLineMaxBytes = 1 << 20;
// How long an append waits for the audit lock before it writes anyway (skipping the rotation).
constexpr int kLockWaitMs = 5000;

// PELK_AUDIT_LOCK_WAIT_SECS, for tests that hold the lock to keep a record from being written
// while they look; else kLockWaitMs.
int lock_wait_ms() {
  if (auto secs = environment_seconds("PELK_AUDIT_LOCK_WAIT_SECS", 6)) return static_cast<int>(secs->count()) * 1000;
  return kLockWaitMs;
}

std::filesystem::path audit_current_path(const std::filesystem::path& dir) { return dir / "audit.jsonl"; }
std::filesystem::path audit_previous_path(const std::filesystem::path& dir) { return dir / "audit.1.jsonl"; }

enum Field { Ts, Tool, Action, Host, Command, Target, ExitCode, DurationMs, Ok, ErrorText, ClientPid, ClientCwd, ReportedPid, kFields };

constexpr std::string_view kFieldNames[kFields] = {"ts",    "tool", "action", "host",       "command",   "target",
                                                   "exit_code", "duration_ms", "ok", "error", "client_pid", "client_cwd",
                                                   "reported_pid"};

// Reads one audit line straight into a record, refusing what the record cannot hold.
class LineReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  AuditRecord record;
  bool seen[kFields] = {};

  bool null() override { return leaf([&](Field f) { return f != Ts && f != Action && f != Ok; }); }
  bool boolean(bool v) override {
    return leaf([&](Field f) {
      if (f != Ok) return false;
      record.ok = v;
      return true;
    });
  }
  bool number_integer(number_integer_t v) override {
    return leaf([&](Field f) {
      if (f != ExitCode) return false;
      record.exit_code = v;
      return true;
    });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return leaf([&](Field f) {
      switch (f) {
        case ExitCode:
          if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
          record.exit_code = static_cast<std::int64_t>(v);
          return true;
        case DurationMs:
          record.duration_ms = v;
          return true;
        case ClientPid:
        case ReportedPid:
          if (v > std::numeric_limits<std::uint32_t>::max()) return false;
          (f == ClientPid ? record.client_pid : record.reported_pid) = static_cast<std::uint32_t>(v);
          return true;
        default:
          return false;
      }
    });
  }
  bool number_float(number_float_t, const string_t&) override {
    return leaf([](Field) { return false; });
  }
  bool string(string_t& v) override {
    return leaf([&](Field f) {
      switch (f) {
        case Ts: record.ts = std::move(v); return true;
        case Tool: record.tool = std::move(v); return true;
        case Action: record.action = std::move(v); return true;
        case Host: record.host = std::move(v); return true;
        case Command: record.command = std::move(v); return true;
        case Target: record.target = std::move(v); return true;
        case ErrorText: record.error = std::move(v); return true;
        case ClientCwd: record.client_cwd = std::move(v); return true;
        default: return false;
      }
    });
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    return open();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = kFields;
    for (int i = 0; i < kFields; ++i) {
      if (kFieldNames[i] == k) {
        if (seen[i]) return false;
        seen[i] = true;
        field_ = i;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value inside the top-level object: one of ours must fit its member; others are skipped.
  template <class F>
  bool leaf(F&& take) {
    if (depth_ == 0) return false;  // the line must be an object
    if (depth_ > 1 || field_ == kFields) return true;
    return take(static_cast<Field>(field_));
  }
  bool open() {
    if (depth_ == 1 && field_ != kFields) return false;  // no member of ours holds a container
    ++depth_;
    return true;
  }

  int depth_ = 0;
  int field_ = kFields;
};

// Splits a file read backwards, block by block, into its lines, newest first. The part of a line
// that each block holds is kept once, as it comes, and the pieces are joined once the line's start
// is found: a line across many blocks costs its length, never its length times the blocks. Past
// kLineMaxBytes a line is no record; it is passed over and nothing more of it is kept.
class BackwardLines {
 public:
  // Hands `take` each line that ends in `block` (the block before the previous one), newest first,
  // until it answers true; returns that answer.
  template <class Take>
  bool feed(std::string_view block, Take& take) {
    std::size_t end = block.size();
    while (end > 0) {
      std::size_t lf = block.rfind('\n', end - 1);
      if (lf == std::string_view::npos) break;
      if (take_line(block.substr(lf + 1, end - lf - 1), take)) return true;
      end = lf;
    }
    keep(block.substr(0, end));
    return false;
  }
  // Hands on the first line of the file, whose start is the file's.
  template <class Take>
  bool finish(Take& take) {
    if (pieces_.empty() && !overlong_) return false;
    return take_line({}, take);
  }

 private:
  void keep(std::string_view piece) {
    if (piece.empty() || overlong_) return;
    if (kept_ + piece.size() > kLineMaxBytes) {
      overlong_ = true;
      pieces_.clear();
      pieces_.shrink_to_fit();
      kept_ = 0;
      return;
    }
    pieces_.emplace_back(piece);
    kept_ += piece.size();
  }
  // `head` is the line's start; what later blocks held of it follows, newest piece first in pieces_.
  template <class Take>
  bool take_line(std::string_view head, Take& take) {
    if (pieces_.empty() && !overlong_) return take(head);
    keep(head);
    bool full = false;
    if (!overlong_) {
      std::string line;
      line.reserve(kept_);
      for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it) line += *it;
      full = take(line);
    }
    pieces_.clear();
    kept_ = 0;
    overlong_ = false;
    return full;
  }

  std::vector<std::string> pieces_;
  std::size_t kept_ = 0;
  bool overlong_ = false;
};

// Whether the file is empty or its last byte is a line feed; false when that byte cannot be read,
// since a blank line costs the readers nothing and a joined record is lost to them.
bool ends_a_line(FileHandle& file) {
  auto size = file.size();
  if (!size) return false;
  if (*size == 0) return true;
  char last = 0;
  return file.read_exact_at(&last, 1, *size - 1) && last == '\n';
}

enum class LockOutcome { Held, Busy, Unavailable };

std::optional<AuditLogLock> take_lock(const std::filesystem::path& dir, int wait_ms, LockOutcome& outcome);

}  // namespace

AuditRecord new_audit_record(std::string_view action) {
  AuditRecord r;
  r.ts = rfc3339_local_now();
  r.action = std::string(action);
  return r;
}

JsonValue audit_record_value(const AuditRecord& r) {
  JsonValue j = JsonValue::object();
  j["ts"] = bounded(r.ts);
  if (r.tool) j["tool"] = bounded(*r.tool);
  j["action"] = bounded(r.action);
  if (r.host) j["host"] = bounded(*r.host);
  if (r.command) j["command"] = bounded(*r.command);
  if (r.target) j["target"] = bounded(*r.target);
  if (r.exit_code) j["exit_code"] = *r.exit_code;
  if (r.duration_ms) j["duration_ms"] = *r.duration_ms;
  j["ok"] = r.ok;
  if (r.error) j["error"] = bounded(*r.error, kErrorMaxBytes);
  if (r.client_pid) j["client_pid"] = *r.client_pid;
  if (r.client_cwd) j["client_cwd"] = bounded(*r.client_cwd);
  if (r.reported_pid) j["reported_pid"] = *r.reported_pid;
  return j;
}

std::optional<std::string> audit_record_line(const AuditRecord& r) {
  std::string line;
  line.reserve(128);
  if (!append_json_line(line, audit_record_value(r))) return std::nullopt;
  return line;
}

std::optional<AuditRecord> parse_audit_line(std::string_view line) {
  LineReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || !reader.seen[Ts] || !reader.seen[Action] || !reader.seen[Ok]) return std::nullopt;
  return std::move(reader.record);
}

void append_audit_record(const std::filesystem::path& data_dir, const AuditRecord& record) {
  auto line = audit_record_line(record);
  if (!line) return;
  LockOutcome outcome;
  auto lock = take_lock(data_dir, lock_wait_ms(), outcome);
  const std::filesystem::path path = audit_current_path(data_dir);
  // While someone else holds the lock (a merge replacing the file), rotating could undo its
  // work; the next writer rotates instead.
  std::error_code ec;
  if (outcome != LockOutcome::Busy) {
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > kRotateAboveBytes) std::filesystem::rename(path, audit_previous_path(data_dir), ec);
  }
  // Only a regular file takes the record, and the open never waits: a pipe in its place would hold
  // the request (and a stop waiting for it) for good. The request never fails for its trail; the
  // event log says which file lost the record.
  auto file = FileHandle::open(path, {.read = true, .append = true, .create = true});
  Result<void> written = file ? Result<void>() : Result<void>(std::unexpected(file.error()));
  if (file) {
    // A line left without its line feed (a writer cut off mid-line, a hand edit) would take this
    // record into it, and no reader could tell either apart: the record starts a line of its own.
    if (!ends_a_line(*file)) line->insert(line->begin(), '\n');
    written = file->write_all(*line);
  }
  if (!written) {
    JsonValue fields = JsonValue::object();
    fields["action"] = record.action;
    fields["error"] = fmt::format("write {}: {}", path_utf8(path), written.error().message);
    log_event("audit_dropped", std::move(fields));
  }
}

std::vector<AuditRecord> read_audit_log(const std::filesystem::path& data_dir, std::uint64_t tail,
                                        const std::optional<std::string>& host) {
  std::vector<AuditRecord> out;
  if (tail == 0) return out;
  // Takes one line (read backwards); true once enough records are found.
  auto take = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto record = parse_audit_line(line);
    if (!record) return false;
    if (host && record->host != *host) return false;
    out.push_back(std::move(*record));
    return out.size() >= tail;
  };
  std::string block(kReadBlock, '\0');
  for (const auto& file : {audit_current_path(data_dir), audit_previous_path(data_dir)}) {
    // A pipe or a device in the file's place is passed over at once, like a missing file.
    auto opened = FileHandle::open(file, {.read = true});
    if (!opened) continue;
    auto size = opened->size();
    if (!size) continue;
    BackwardLines lines;
    bool full = false;
    bool read_ok = true;
    for (std::uint64_t pos = *size; pos > 0 && !full;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, pos));
      pos -= n;
      if (!opened->read_exact_at(block.data(), n, pos)) {
        read_ok = false;
        break;
      }
      full = lines.feed(std::string_view(block.data(), n), take);
    }
    // The file's first line has no line feed before it.
    if (read_ok && !full) full = lines.finish(take);
    if (full) break;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {

std::optional<AuditLogLock> take_lock(const std::filesystem::path& dir, int wait_ms, LockOutcome& outcome) {
  outcome = LockOutcome::Unavailable;
  auto lock = AuditLogLock::acquire(dir, wait_ms);
  if (lock) {
    outcome = LockOutcome::Held;
  } else {
    // Tell a busy lock from one that cannot exist (a read-only folder): only the first means
    // another writer is at work.
    if (FileHandle::open(dir / "audit.lock", {.read = true, .write = true, .no_follow = true})) {
      outcome = LockOutcome::Busy;
    }
  }
  return lock;
}

}  // namespace

std::optional<AuditLogLock> AuditLogLock::acquire(const std::filesystem::path& data_dir, int wait_ms) {
  auto file = FileHandle::open(data_dir / "audit.lock", {.read = true, .write = true, .create = true, .no_follow = true});
  if (!file) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto locked = file->try_lock();
    if (!locked) return std::nullopt;
    if (*locked) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return AuditLogLock(std::move(*file));
}

AuditLogLock::~AuditLogLock() = default;

AuditLogLock::AuditLogLock(AuditLogLock&& other) noexcept = default;

}  // namespace pelk
