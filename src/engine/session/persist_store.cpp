#include "engine/session/persist_store.h"

#include <mutex>

#include <fmt/format.h>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/file_bounds.h"
#include "platform/fs.h"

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

std::optional<std::string> text_of(const JsonValue& v, bool optional) {
  if (v.is_string()) return v.get<std::string>();
  if (optional && v.is_null()) return std::string();
  return std::nullopt;
}

std::optional<std::uint16_t> u16_of(const JsonValue& v) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

constexpr const char* kFields[] = {"id",         "name",       "host", "tmux", "owner",    "created_at",
                                   "transcript", "cols",       "rows", "encoding", "no_autofill"};

std::optional<PersistRec> record_of(const JsonValue& element) {
  // Both forms give the eleven values by field.
  std::vector<const JsonValue*> values(11, nullptr);
  if (element.is_object()) {
    for (std::size_t i = 0; i < 11; ++i) {
      auto it = element.find(kFields[i]);
      if (it != element.end()) values[i] = &*it;
    }
  } else if (element.is_array() && element.size() == 11) {
    for (std::size_t i = 0; i < 11; ++i) values[i] = &element[i];
  } else {
    return std::nullopt;
  }
  PersistRec r;
  auto required_text = [&](std::size_t i, std::string& out) {
    if (!values[i]) return false;
    auto t = text_of(*values[i], false);
    if (!t) return false;
    out = *t;
    return true;
  };
  auto optional_text = [&](std::size_t i, std::optional<std::string>& out) {
    if (!values[i] || values[i]->is_null()) return true;
    if (!values[i]->is_string()) return false;
    out = values[i]->get<std::string>();
    return true;
  };
  if (!required_text(0, r.id) || !optional_text(1, r.name) || !required_text(2, r.host) ||
      !required_text(3, r.tmux) || !required_text(5, r.created_at) || !required_text(6, r.transcript) ||
      !optional_text(9, r.encoding)) {
    return std::nullopt;
  }
  if (values[4]) {
    if (!values[4]->is_string()) return std::nullopt;
    r.owner = values[4]->get<std::string>();
  }
  if (!values[7] || !values[8]) return std::nullopt;
  auto cols = u16_of(*values[7]);
  auto rows = u16_of(*values[8]);
  if (!cols || !rows) return std::nullopt;
  r.cols = *cols;
  r.rows = *rows;
  if (values[10]) {
    if (!values[10]->is_boolean()) return std::nullopt;
    r.no_autofill = values[10]->get<bool>();
  }
  return r;
}

std::vector<PersistRec> load_locked(const std::filesystem::path& data_dir) {
  // A missing or unreadable file (a pipe in its place included) holds no sessions.
  auto text = read_bounded_file(file_path(data_dir), kSessionListBound);
  if (!text) return {};
  auto parsed = parse_json_value(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<PersistRec> out;
  for (const auto& element : *parsed) {
    auto r = record_of(element);
    if (!r) return {};
    out.push_back(std::move(*r));
  }
  return out;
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

std::optional<PersistRec> find_persistent_session(const std::filesystem::path& data_dir, const std::string& key) {
  for (auto& r : load_persistent_sessions(data_dir)) {
    if (r.id == key || (r.name && *r.name == key)) return r;
  }
  return std::nullopt;
}

Result<void> save_persistent_session(const std::filesystem::path& data_dir, const PersistRec& record) {
  std::lock_guard guard(file_mutex());
  auto records = load_locked(data_dir);
  std::erase_if(records, [&](const PersistRec& r) {
    return r.id == record.id || (record.name && r.name == record.name && r.host == record.host);
  });
  records.push_back(record);
  return write_locked(data_dir, records);
}

Result<void> remove_persistent_session(const std::filesystem::path& data_dir, const std::string& id) {
  std::lock_guard guard(file_mutex());
  auto records = load_locked(data_dir);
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
