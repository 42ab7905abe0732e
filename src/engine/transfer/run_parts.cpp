#include "engine/transfer/run_parts.h"

#include <algorithm>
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

namespace {

struct RunPart {
  std::string_view start;  // what every run's partial name of one destination name starts with
  std::string_view mark;
};

// A run's partial name split: its start runs up to the last '~' (a mark holds none), the mark up to
// the suffix.
std::optional<RunPart> split_run_part(std::string_view name) {
  if (!name.ends_with(kPartSuffix)) return std::nullopt;
  const std::string_view head = name.substr(0, name.size() - kPartSuffix.size());
  const std::size_t tilde = head.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 == head.size()) return std::nullopt;
  return RunPart{head.substr(0, tilde + 1), head.substr(tilde + 1)};
}

}  // namespace

bool is_over_run_part(std::string_view name) {
  const auto parts = split_run_part(name);
  return parts && run_is_over(std::string(parts->mark));
}

namespace {

// The entries beside `path` that runs now over left for its name.
// `fixed_part`: whether a regular file stands under the name every run leaves a partial file under;
// `files`: which of the entries are regular files.
asio::awaitable<Result<std::vector<PlannedDelete>>> over_runs_beside(Side side, const std::string& path,
                                                                     bool& fixed_part, std::vector<std::string>& files) {
  const PathRule rule = path_rule(side);
  const std::string folder = parent_path(rule, path);
  const std::string prefix = run_part_prefix(base_name(path));
  const std::string fixed = base_name(part_path(rule, path));
  auto listing = list_dir(side, folder, false, nullptr);
  auto listed = co_await std::move(listing);
  if (!listed) co_return fail(listed.error());
  std::vector<PlannedDelete> over;
  for (const auto& [name, meta] : *listed) {
    if (name == fixed && meta.kind == EntryKind::File) fixed_part = true;
    const auto parts = split_run_part(name);
    if (!parts || parts->start != prefix || !run_is_over(std::string(parts->mark))) continue;
    over.push_back(PlannedDelete{join_path(rule, folder, name), meta.kind == EntryKind::Dir});
    if (meta.kind == EntryKind::File) files.push_back(over.back().path);
  }
  co_return over;
}

}  // namespace

asio::awaitable<void> sweep_over_runs(Side side, std::string path) {
  bool fixed_part = false;
  std::vector<std::string> files;
  auto finding = over_runs_beside(side, path, fixed_part, files);
  auto over = co_await std::move(finding);
  if (!over || over->empty()) co_return;
  auto removing = delete_run_parts(side, std::move(*over));
  co_await std::move(removing);
}

asio::awaitable<std::vector<PlannedDelete>> over_run_leftovers(Side side, std::string path) {
  bool fixed_part = false;
  std::vector<std::string> files;
  auto finding = over_runs_beside(side, path, fixed_part, files);
  auto over = co_await std::move(finding);
  if (!over) co_return std::vector<PlannedDelete>{};
  co_return std::move(*over);
}

asio::awaitable<void> sweep_over_runs(Side side, std::vector<PlannedDelete> seen, std::vector<std::string> folders,
                                      std::vector<std::string> kept) {
  const PathRule rule = path_rule(side);
  // Each kept file's folder and the start of its partial names.
  std::set<std::string> kept_starts;
  for (const std::string& path : kept) {
    kept_starts.insert(parent_path(rule, path) + '\0' + run_part_prefix(base_name(path)));
  }
  std::vector<PlannedDelete> over = std::move(seen);
  for (const std::string& folder : folders) {
    auto listing = list_dir(side, folder, false, nullptr);
    auto listed = co_await std::move(listing);
    if (!listed) continue;
    for (const auto& [name, meta] : *listed) {
      if (!is_over_run_part(name) || !is_plain_segment(rule, name)) continue;
      over.push_back(PlannedDelete{join_path(rule, folder, name), meta.kind == EntryKind::Dir});
    }
  }
  std::erase_if(over, [&](const PlannedDelete& entry) {
    const std::string name = base_name(entry.path);
    const auto parts = split_run_part(name);
    return parts && kept_starts.contains(parent_path(rule, entry.path) + '\0' + std::string(parts->start));
  });
  if (over.empty()) co_return;
  auto removing = delete_run_parts(side, std::move(over));
  co_await std::move(removing);
}

asio::awaitable<bool> take_left_part(Side side, std::string path, std::string mine) {
  bool fixed_part = false;
  std::vector<std::string> files;
  auto finding = over_runs_beside(side, path, fixed_part, files);
  auto over = co_await std::move(finding);
  if (!over) co_return false;
  std::vector<std::string> candidates;
  if (fixed_part) candidates.push_back(part_path(path_rule(side), path));
  candidates.insert(candidates.end(), files.begin(), files.end());
  bool taken = false;
  std::vector<std::string> left;
  for (const std::string& candidate : candidates) {
    if (taken) {
      left.push_back(candidate);
      continue;
    }
    auto renaming = rename_into_place(side, candidate, mine);
    taken = static_cast<bool>(co_await std::move(renaming));
  }
  std::vector<PlannedDelete> litter;
  for (const PlannedDelete& entry : *over) {
    const bool candidate = std::find(files.begin(), files.end(), entry.path) != files.end();
    if (!candidate || std::find(left.begin(), left.end(), entry.path) != left.end()) litter.push_back(entry);
  }
  if (!litter.empty()) {
    auto removing = delete_run_parts(side, std::move(litter));
    co_await std::move(removing);
  }
  co_return taken;
}

}  // namespace pelk::transfer
