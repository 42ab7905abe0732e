#include "engine/transfer/run_parts.h"

#include <charconv>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/text/random_id.h"
#include "engine/files/file_helpers.h"
#include "engine/transfer/copy_paths.h"
#include "platform/machine_name.h"
#include "platform/process_id.h"
#include "platform/process_liveness.h"

namespace pelk::transfer {
namespace {

// A machine stands in a mark as 8 hex digits of its name's digest: short, and free of any byte a
// file name may not hold.
const std::string& this_machine() {
  static const std::string tag = sha256_hex(local_machine_name()).substr(0, 8);
  return tag;
}

struct LiveMarks {
  std::mutex mutex;
  std::set<std::string> marks;
};

LiveMarks& live_marks() {
  static LiveMarks* marks = new LiveMarks();  // never destroyed: copies may end during exit
  return *marks;
}

struct Owner {
  std::string machine;
  std::uint64_t pid = 0;
  std::uint64_t start = 0;
};

bool read_number(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Owner> read_mark(std::string_view mark) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dash = mark.find('-');
    parts.push_back(mark.substr(0, dash));
    if (dash == std::string_view::npos) break;
    mark.remove_prefix(dash + 1);
  }
  if (parts.size() != 4 || parts[0].size() != 8 || parts[3].empty()) return std::nullopt;
  Owner owner;
  owner.machine = std::string(parts[0]);
  if (!read_number(parts[1], owner.pid) || !read_number(parts[2], owner.start)) return std::nullopt;
  return owner;
}

}  // namespace

RunMark::RunMark()
    : text_(fmt::format("{}-{}-{}-{}", this_machine(), current_process_id(), current_process_start_mark(),
                        random_id(8))) {
  LiveMarks& live = live_marks();
  std::lock_guard lock(live.mutex);
  live.marks.insert(text_);
}

RunMark::~RunMark() {
  LiveMarks& live = live_marks();
  std::lock_guard lock(live.mutex);
  live.marks.erase(text_);
}

bool run_is_over(const std::string& mark) {
  const auto owner = read_mark(mark);
  if (!owner || owner->machine != this_machine()) return false;
  if (owner->pid == current_process_id() && owner->start == current_process_start_mark()) {
    LiveMarks& live = live_marks();
    std::lock_guard lock(live.mutex);
    return !live.marks.contains(mark);
  }
  // A process id of this machine with the start it had: when it no longer runs as that process,
  // nothing can still write under its mark. An unknown start (0) takes any process with the id
  // for the owner, so a reused id keeps the leftover, never the other way round.
  return !process_still_runs(owner->pid, owner->start);
}

asio::awaitable<void> sweep_over_runs(Side side, std::string path) {
  const PathRule rule = path_rule(side);
  const std::string folder = parent_path(rule, path);
  const std::string prefix = run_part_prefix(base_name(path));
  auto listing = list_dir(side, folder, false, nullptr);
  auto listed = co_await std::move(listing);
  if (!listed) co_return;
  std::vector<PlannedDelete> over;
  for (const auto& [name, meta] : *listed) {
    if (name.size() <= prefix.size() + kPartSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kPartSuffix)) {
      continue;
    }
    const std::string mark = name.substr(prefix.size(), name.size() - prefix.size() - kPartSuffix.size());
    if (mark.find('~') != std::string::npos || !run_is_over(mark)) continue;
    over.push_back(PlannedDelete{join_path(rule, folder, name), meta.kind == EntryKind::Dir});
  }
  if (over.empty()) co_return;
  auto removing = delete_entries(side, std::move(over));
  co_await std::move(removing);
}

}  // namespace pelk::transfer
