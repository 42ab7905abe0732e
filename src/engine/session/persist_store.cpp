#include "engine/session/persist_store.h"

#include <mutex>

#include <fmt/format.h>

#include "core/json/read.h"
#include "core/json/schema.h"
#include "core/json/text_source.h"
#include "core/json/writer.h"
#include "core/file_bounds.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/unicode_text.h"

namespace pelk {
namespace {

// Load, change and write run under one lock, so two updates in this process never lose a record.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

std::filesystem::path file_path(const std::filesystem::path& data_dir) {
  return data_dir / "sessions" / "persistent.json";
}

// The records of the file's text, or nothing when it is not a whole list of them. Read by the
// record's schema: a missing field, a key given twice or a value of the wrong type fails the whole
// file, never a part of it.
std::optional<std::vector<PersistRec>> parse_records(std::string_view text) {
  JsonTextSource source(text);
  auto list = read_json_array<PersistRec>(source, [](JsonSource& s) { return read_json_record<PersistRec>(s); });
  if (!list || !source.finish()) return std::nullopt;
  return std::move(*list);
}

std::vector<PersistRec> load_locked(const std::filesystem::path& data_dir) {
  // A missing or unreadable file (a pipe in its place included) holds no sessions.
  auto text = read_bounded_file(file_path(data_dir), kSessionListBound);
  if (!text) return {};
  return parse_records(*text).value_or(std::vector<PersistRec>{});
}

constexpr std::string_view kDamagedFileHint = "fix or delete that file: it lists the persistent sessions pelk can reattach";

// The file's records: none when it is certainly absent (one that cannot be examined is not), else
// "{path} does not read as a list of persistent sessions{tail}" when it cannot be read or parsed.
Result<std::vector<PersistRec>> read_records(const std::filesystem::path& data_dir, std::string_view tail) {
  const auto path = file_path(data_dir);
  auto text = read_file_if_exists(path, kSessionListBound);
  if (text && !*text) return std::vector<PersistRec>{};
  auto records = text ? parse_records(**text) : std::nullopt;
  if (records) return std::move(*records);
  std::string cause = text ? "" : fmt::format(" ({})", text.error().message);
  return fail(Error{ErrorCode::Io,
                    fmt::format("{} does not read as a list of persistent sessions{}{}", path_utf8(path), cause, tail),
                    std::string(kDamagedFileHint)});
}

// The records a change starts from. A file that is there but does not read is never rewritten with
// only this change: the sessions it lists, whose shells still run in tmux on their hosts, could no
// longer be found to reattach.
Result<std::vector<PersistRec>> load_for_change(const std::filesystem::path& data_dir) {
  return read_records(data_dir, "; it was not rewritten");
}

Result<void> write_locked(const std::filesystem::path& data_dir, const std::vector<PersistRec>& records) {
  return write_file_atomically(file_path(data_dir), persistent_sessions_text(records));
}

std::string json_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string optional_json_text(const std::optional<std::string>& text) { return text ? json_text(*text) : "null"; }

}  // namespace

const JsonRecordSchema<PersistRec>& json_schema_of(std::type_identity<PersistRec>) {
  using R = PersistRec;
  static const auto schema = json_record<R>("PersistRec", {
      required_field<&R::id>("id"),
      optional_field<&R::name>("name"),
      required_field<&R::host>("host"),
      required_field<&R::tmux>("tmux"),
      defaulted_field<&R::owner>("owner"),
      required_field<&R::created_at>("created_at"),
      required_field<&R::transcript>("transcript"),
      required_field<&R::cols>("cols"),
      required_field<&R::rows>("rows"),
      optional_field<&R::encoding>("encoding"),
      defaulted_field<&R::no_autofill>("no_autofill"),
  });
  return schema;
}

std::string persistent_sessions_text(const std::vector<PersistRec>& records) {
  if (records.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    out += i ? ",\n  {\n" : "\n  {\n";
    out += fmt::format("    \"id\": {},\n", json_text(r.id));
    out += fmt::format("    \"name\": {},\n", optional_json_text(r.name));
    out += fmt::format("    \"host\": {},\n", json_text(r.host));
    out += fmt::format("    \"tmux\": {},\n", json_text(r.tmux));
    out += fmt::format("    \"owner\": {},\n", json_text(r.owner));
    out += fmt::format("    \"created_at\": {},\n", json_text(r.created_at));
    out += fmt::format("    \"transcript\": {},\n", json_text(r.transcript));
    out += fmt::format("    \"cols\": {},\n", r.cols);
    out += fmt::format("    \"rows\": {},\n", r.rows);
    out += fmt::format("    \"encoding\": {},\n", optional_json_text(r.encoding));
    out += fmt::format("    \"no_autofill\": {}\n  }}", r.no_autofill ? "true" : "false");
  }
  out += "\n]";
  return out;
}

std::vector<PersistRec> load_persistent_sessions(const std::filesystem::path& data_dir) {
  std::lock_guard guard(file_mutex());
  return load_locked(data_dir);
}

Result<std::vector<PersistRec>> read_persistent_sessions(const std::filesystem::path& data_dir) {
  std::lock_guard guard(file_mutex());
  return read_records(data_dir, "");
}

Result<std::optional<PersistRec>> find_persistent_session(const std::filesystem::path& data_dir,
                                                          const std::string& key) {
  auto records = read_persistent_sessions(data_dir);
  if (!records) return fail(records.error());
  for (auto& r : *records) {
    if (r.id == key || (r.name && *r.name == key)) return std::optional<PersistRec>(std::move(r));
  }
  return std::optional<PersistRec>();
}

Result<void> save_persistent_session(const std::filesystem::path& data_dir, const PersistRec& record) {
  std::lock_guard guard(file_mutex());
  auto loaded = load_for_change(data_dir);
  if (!loaded) return fail(loaded.error());
  auto& records = *loaded;
  std::erase_if(records, [&](const PersistRec& r) {
    return r.id == record.id || (record.name && r.name == record.name && r.host == record.host);
  });
  records.push_back(record);
  return write_locked(data_dir, records);
}

Result<void> remove_persistent_session(const std::filesystem::path& data_dir, const std::string& id) {
  std::lock_guard guard(file_mutex());
  auto loaded = load_for_change(data_dir);
  if (!loaded) return fail(loaded.error());
  auto& records = *loaded;
  auto before = records.size();
  std::erase_if(records, [&](const PersistRec& r) { return r.id == id; });
  if (records.size() == before) return {};
  return write_locked(data_dir, records);
}

SessionInfo session_info_from_persist_record(const PersistRec& record) {
  SessionInfo info;
  info.id = record.id;
  info.name = record.name;
  info.host = record.host;
  info.created_at = record.created_at;
  info.state = SessionState::Disconnected;
  info.cols = record.cols;
  info.rows = record.rows;
  info.transcript = record.transcript;
  info.owner = record.owner;
  info.persistent = true;
  return info;
}

}  // namespace pelk
