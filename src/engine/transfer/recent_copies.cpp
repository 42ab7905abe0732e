#include "engine/transfer/recent_copies.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_bounds.h"
#include "engine/files/file_helpers.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "store/unicode_text.h"

namespace pelk::transfer {
namespace {

constexpr std::string_view kLockName = "copies.recent.lock";
constexpr std::string_view kNoteHint =
    "delete that file once no copy runs: the files it noted are then compared by size and time alone";

bool is_key(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error damaged_note(const DataDir& home) {
  return Error{ErrorCode::Io,
               fmt::format("{} is not a list of files copied just after they changed",
                           path_utf8(home.recent_copies_path())),
               std::string(kNoteHint)};
}

// The note as it stands: no file is an empty note; one that cannot be read or parsed is an error
// naming it.
Result<std::vector<RecentCopy>> read_note(const DataDir& home) {
  const auto path = home.recent_copies_path();
  auto text = read_file_if_exists(path, kRecentCopiesBound);
  if (!text) return fail(error_with_hint(naming_file(text.error(), path), std::string(kNoteHint)));
  if (!*text) return std::vector<RecentCopy>{};
  auto entries = parse_recent_copies(**text);
  if (!entries) return fail(damaged_note(home));
  return std::move(*entries);
}

}  // namespace

std::string recent_copy_key(std::string_view place, std::string_view path) {
  std::string joined(place);
  joined += '\0';
  joined += path;
  return sha256_hex(joined).substr(0, 16);
}

std::string format_recent_copies(const std::vector<RecentCopy>& copies) {
  if (copies.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (i) out += ",\n";
    out += fmt::format("[\"{}\",{},{}]", copies[i].key, copies[i].size, copies[i].mtime);
  }
  out += "\n]\n";
  return out;
}

std::optional<std::vector<RecentCopy>> parse_recent_copies(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return std::nullopt;
  std::vector<RecentCopy> out;
  out.reserve(doc.size());
  for (const auto& item : doc) {
    if (!item.is_array() || item.size() != 3 || !item[0].is_string() || !item[1].is_number_unsigned() ||
        !item[2].is_number_unsigned()) {
      return std::nullopt;
    }
    const auto& key = item[0].get_ref<const std::string&>();
    const auto mtime = item[2].get<std::uint64_t>();
    if (!is_key(key) || mtime > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    out.push_back(RecentCopy{key, item[1].get<std::uint64_t>(), static_cast<std::uint32_t>(mtime)});
  }
  return out;
}

RecentCopies::RecentCopies(DataDir home, FileLockTiming lock_timing)
    : home_(std::move(home)), lock_timing_(lock_timing) {}

void RecentCopies::load() {
  auto note = read_note(home_);
  std::lock_guard lock(mutex_);
  marks_.clear();
  pending_.clear();
  damage_.reset();
  if (!note) {
    damage_ = std::move(note.error());
    return;
  }
  for (auto& entry : *note) {
    std::string key = entry.key;
    marks_.insert_or_assign(std::move(key), std::move(entry));
  }
}

bool RecentCopies::is_marked(std::string_view place, std::string_view path, std::uint64_t size,
                             std::uint32_t mtime) const {
  std::lock_guard lock(mutex_);
  if (damage_) return true;
  if (marks_.empty()) return false;
  auto found = marks_.find(recent_copy_key(place, path));
  return found != marks_.end() && found->second.size == size && found->second.mtime == mtime;
}

void RecentCopies::mark(std::string_view place, std::string_view path, std::uint64_t size, std::uint32_t mtime) {
  RecentCopy entry{recent_copy_key(place, path), size, mtime};
  std::lock_guard lock(mutex_);
  if (auto found = marks_.find(entry.key); found != marks_.end() && found->second == entry) return;
  marks_.insert_or_assign(entry.key, entry);
  pending_.push_back(Change{std::move(entry), false});
}

void RecentCopies::unmark(std::string_view place, std::string_view path) {
  std::string key = recent_copy_key(place, path);
  std::lock_guard lock(mutex_);
  // Only what is noted has anything to drop: a copy that changes nothing writes nothing.
  if (marks_.erase(key) == 0) return;
  pending_.push_back(Change{RecentCopy{std::move(key), 0, 0}, true});
}

Result<void> RecentCopies::save() {
  std::vector<Change> changes;
  {
    std::lock_guard lock(mutex_);
    changes = std::move(pending_);
    pending_.clear();
    // A damaged note is left as the user finds it; until it is dealt with every copy compares by
    // content what size and time leave alone, so nothing it would note is missed.
    if (changes.empty() || damage_) return {};
  }
  auto held = acquire_file_lock(home_.lock_path(kLockName), lock_timing_);
  if (!held) return fail(held.error());
  // What other copies noted since this one read the note stays: only this copy's changes are made.
  auto note = read_note(home_);
  if (!note) return fail(note.error());
  std::unordered_map<std::string, std::size_t> at;
  std::vector<std::optional<RecentCopy>> entries;
  entries.reserve(note->size() + changes.size());
  for (auto& entry : *note) {
    if (auto old = at.find(entry.key); old != at.end()) entries[old->second].reset();
    at[entry.key] = entries.size();
    entries.emplace_back(std::move(entry));
  }
  for (auto& change : changes) {
    if (auto old = at.find(change.entry.key); old != at.end()) {
      entries[old->second].reset();
      at.erase(old);
    }
    if (change.drop) continue;
    at[change.entry.key] = entries.size();
    entries.emplace_back(std::move(change.entry));
  }
  std::vector<RecentCopy> kept;
  kept.reserve(entries.size());
  for (auto& entry : entries) {
    if (entry) kept.push_back(std::move(*entry));
  }
  // Past the bound the oldest go first.
  if (kept.size() > kRecentCopiesMax) {
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - kRecentCopiesMax));
  }
  return write_file_atomically(home_.recent_copies_path(), format_recent_copies(kept));
}

}  // namespace pelk::transfer
