#include "engine/transfer/same_host_tree.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/shell_quote.h"
#include "core/text/terminal_text.h"
#include "core/text/utf8.h"
#include "engine/files/file_helpers.h"
#include "engine/transfer/copy_engine.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_scripts.h"
#include "engine/transfer/file_transfer.h"
#include "engine/transfer/host_command.h"
#include "engine/transfer/remote_hashes.h"
#include "engine/transfer/run_parts.h"
#include "engine/transfer/same_host_copy.h"
#include "engine/transfer/staged_tree.h"
#include "engine/transfer/tar_faults.h"

namespace pelk::transfer {
namespace {

// The copy's top folder inside the staging folder, renamed over the target once found whole.
constexpr std::string_view kCopyTop = "t";

// Exit statuses of the script (host_tree_script).
constexpr std::uint32_t kNoGnuTar = 3;
constexpr std::uint32_t kUnpackFailed = 5;
constexpr std::uint32_t kLookFailed = 8;
constexpr std::uint32_t kAnswerLost = 9;

// An entry's path below the tree's root ("" for the root itself), when it lies below it.
std::optional<std::string> below_root(const std::string& root, const std::string& path) {
  if (path == root) return std::string();
  if (path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != '/') return std::nullopt;
  return path.substr(root.size() + 1);
}

std::string listed_name(std::string_view rel) { return rel.empty() ? std::string("./") : fmt::format("./{}", rel); }

HostTreeOutcome handed_over(Side side, const std::string& root, const std::string& cause) {
  HostTreeOutcome outcome;
  outcome.warning = fmt::format("the tree {} could not be copied on the host in one go ({}); it was copied file by file",
                                side_label(side, root), cause);
  return outcome;
}

// Why the host's copy did not take the tree, for the warning: the host's words, else its status.
std::string not_taken_cause(const ExecOutcome& ran) {
  if (ran.exit_status == kNoGnuTar) return "the host has no GNU tar";
  if (!utf8::trim_space(ran.stderr_bytes).empty()) return host_words_line(ran.stderr_bytes);
  if (ran.signal) return fmt::format("its copy was killed by signal {}", *ran.signal);
  if (ran.exit_status) return fmt::format("its copy ended with status {}", *ran.exit_status);
  return "its copy ended without a status";
}

// What the host's "FOUND" digest is of when its copy holds exactly the plan's files: their names
// in byte order, each ended by a NUL byte, as `LC_ALL=C sort -z` gives them.
std::string found_digest_of(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) {
    joined += name;
    joined += '\0';
  }
  return sha256_hex(joined);
}

}  // namespace

bool fresh_tree_within_host(const CopyPlan& plan, Side source_side, Side dest_side, std::size_t sources,
                            std::size_t dir_sources) {
  if (!dest_side || source_side != dest_side || sources != 1 || dir_sources != 1) return false;
  // A sudo source root only listed holds no more in staging than the files read one by one.
  if (!dest_side->listed_sources.empty()) return false;
  if (plan.dirs.empty() || !plan.deletes.empty() || !plan.clears.empty()) return false;
  const PlannedDir& root = plan.dirs.front();
  if (root.followed || root.replaces_entry) return false;
  for (const PlannedDir& dir : plan.dirs) {
    if (dir.existed) return false;
  }
  for (const PlannedFile& file : plan.files) {
    if (file.decision != Decision::New || file.source_side != dest_side) return false;
  }
  for (const PlannedLink& link : plan.links) {
    if (link.retime_only || link.replaces) return false;
  }
  return true;
}

std::string host_tree_list(const CopyPlan& plan, const std::string& source_root) {
  if (plan.dirs.empty()) return {};
  const std::string& root = plan.dirs.front().dest_path;
  std::string from = source_root;
  while (from.size() > 1 && from.back() == '/') from.pop_back();
  std::vector<std::string> rels;
  rels.reserve(plan.dirs.size() + plan.files.size() + plan.links.size());
  for (const PlannedDir& dir : plan.dirs) {
    auto rel = below_root(root, dir.dest_path);
    if (!rel) return {};
    rels.push_back(std::move(*rel));
  }
  for (const PlannedFile& file : plan.files) {
    auto rel = below_root(root, file.dest_path);
    // The host's tar is given the names below the folder they were walked from.
    if (!rel || rel->empty() || *rel != file.rel_path || file.source_path != join_path(from, *rel)) return {};
    rels.push_back(std::move(*rel));
  }
  for (const PlannedLink& link : plan.links) {
    auto rel = below_root(root, link.dest_path);
    if (!rel || rel->empty()) return {};
    rels.push_back(std::move(*rel));
  }
  std::sort(rels.begin(), rels.end(), [](const std::string& a, const std::string& b) { return walk_order_before(a, b); });
  if (rels.empty() || !rels.front().empty()) return {};
  std::string list;
  for (const auto& rel : rels) {
    list += listed_name(rel);
    list += '\0';
  }
  return list;
}

std::string host_tree_script(const std::string& source_root, const std::string& staging, const StdinExpect& list,
                             std::optional<std::uint32_t> mode, bool follow_links) {
  // Folders of a copy under --mode take the bits a new folder gets there, as the file-by-file
  // road's do; its files take the mode once unpacked.
  const std::string dir_bits = mode ? "pelk_dm=$(umask); pelk_dm=$(printf '%o' $((0777 & ~0$pelk_dm))); " : "";
  const std::string forced_bits = mode ? "--mode=\"$pelk_dm\" " : "";
  const std::string file_bits =
      mode ? fmt::format("find . -type f -exec chmod {:o} {{}} + || pelk_end {}; ", *mode & 07777u, kLookFailed) : "";
  // The copy's end may be gone before the script's (a daemon killed, a connection lost): what the
  // script says then goes nowhere, and the first thing it says after the copy tells it so, and it
  // removes what it made (tar gives the folders their bits, and one of 0555 keeps its entries until
  // it is made writable again). Nothing of the host's answer is kept on the destination's disk,
  // which may be the one that is full: what the packing tar says, and how it ended, goes to
  // standard output ahead of "PACKED", apart from the unpacking's complaints on standard error.
  return fmt::format(
      "trap '' PIPE; LC_ALL=C; export LC_ALL; {prelude}p={staging}; s={source}; "
      "case $p in /*) ;; *) p=\"$PWD/$p\" ;; esac; "
      "case \"$(tar --version </dev/null 2>/dev/null)\" in *'GNU tar'*) ;; *) cat >/dev/null; exit {no_tar} ;; esac; "
      "mkdir -m 700 -- \"$p\" || {{ cat >/dev/null; exit 1; }}; "
      "pelk_end() {{ {remove}; exit \"$1\"; }}; "
      "( {guard}) || pelk_end $?; "
      "mkdir -- \"$p/{top}\" || pelk_end 1; {dir_bits}"
      "{{ ( if cd -- \"$s\" 2>&3; then tar -c -f - --format=gnu --null --no-unquote --verbatim-files-from "
      "--no-recursion {follow}--hard-dereference {forced}-T \"$p/l\" 2>&3; echo \"PACKED $?\" >&3; "
      "else echo 'PACKED 2' >&3; fi ) | tar -x -p --numeric-owner -f - -C \"$p/{top}\"; }} 3>&1 || pelk_end {unpack}; "
      "rm -f -- \"$p/l\"; cd -- \"$p/{top}\" || pelk_end 1; {file_bits}"
      "find . -type f -print0 >\"$p/f\" || pelk_end {look}; "
      "printf 'FOUND %s\\n' \"$(sort -z <\"$p/f\" | hs)\" || pelk_end {lost}; "
      "{{ {hash}; }} <\"$p/f\"; rm -f -- \"$p/f\"; echo DONE || pelk_end {lost}",
      fmt::arg("prelude", kHashPrelude), fmt::arg("staging", shell_quote(staging)), fmt::arg("remove", remove_built("\"$p\"")),
      fmt::arg("source", shell_quote(source_root)), fmt::arg("no_tar", kNoGnuTar),
      fmt::arg("guard", take_guarded_stdin("\"$p/l\"", list)), fmt::arg("top", kCopyTop),
      fmt::arg("dir_bits", dir_bits), fmt::arg("follow", follow_links ? "--dereference " : ""),
      fmt::arg("forced", forced_bits), fmt::arg("unpack", kUnpackFailed), fmt::arg("look", kLookFailed),
      fmt::arg("lost", kAnswerLost),
      fmt::arg("file_bits", file_bits), fmt::arg("hash", hash_files_script()));
}

HostTreeAnswer parse_host_tree_output(std::string_view output, const std::vector<std::string>& names) {
  HostTreeAnswer answer;
  // "PACKED {status}" on a line of its own right before "FOUND {digest}"; what the packing said
  // before it. A name in tar's words never holds a line feed (tar writes it as "\n").
  constexpr std::string_view kPacked = "PACKED ";
  constexpr std::string_view kFound = "FOUND ";
  const auto lines = split_at_lf(output);
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    const std::string_view line = lines[k];
    const std::string_view next = lines[k + 1];
    if (!line.starts_with(kPacked) || !next.starts_with(kFound)) continue;
    const std::string_view status = line.substr(kPacked.size());
    if (status.empty() || status.size() > 3 || status.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    answer.packed = static_cast<std::uint32_t>(std::stoul(std::string(status)));
    answer.found_digest = std::string(utf8::trim_space(next.substr(kFound.size())));
    const std::size_t after = static_cast<std::size_t>(next.data() + next.size() - output.data());
    answer.pack_said = std::string(output.substr(0, static_cast<std::size_t>(line.data() - output.data())));
    answer.digests = parse_hash_output(output.substr(std::min(output.size(), after + 1)), hash_files_input(names));
    answer.readable = true;
    return answer;
  }
  return answer;
}

asio::awaitable<Result<HostTreeOutcome>> copy_tree_on_host(Side side, const CopyPlan& plan,
                                                           const std::string& source_root,
                                                           std::optional<std::uint32_t> mode, bool follow_links,
                                                           std::shared_ptr<OperationShared> control) {
  // A source root staged for sudo shows other bits than its copy has: only the file-by-file road
  // writes the bits the plan names for it.
  if (!side->loosened.empty()) co_return HostTreeOutcome{};
  std::string list = host_tree_list(plan, source_root);
  if (list.empty()) co_return HostTreeOutcome{};
  const std::string& root = plan.dirs.front().dest_path;
  std::vector<std::string> names;
  names.reserve(plan.files.size());
  std::uint64_t bytes = 0;
  for (const PlannedFile& file : plan.files) {
    names.push_back(listed_name(file.rel_path));
    bytes += file.size;
  }
  // Staging folders other runs left for this name go once their runs are over; this run's is a
  // name of its own, which no other copy writes into or removes.
  auto sweeping = sweep_over_runs(side, root);
  co_await std::move(sweeping);
  const auto run = std::make_shared<const RunMark>();
  const std::string staging = run_part_path(PathRule::Posix, root, run->text());
  const auto clean_up = [side, staging]() -> asio::awaitable<void> {
    auto removing = delete_run_parts(side, {PlannedDelete{staging, true}});
    co_await std::move(removing);
  };

  const std::chrono::seconds limit = same_host_copy_limit(plan.files.size(), bytes);
  const StdinExpect expect = stdin_expect_of(list);
  auto running = run_on_host(*side, host_tree_script(source_root, staging, expect, mode, follow_links), limit,
                             std::move(list), control);
  auto ran = co_await std::move(running);
  if (!ran || ran->timed_out || ran->exit_status != 0u || is_cancelled(control)) {
    auto cleaning = clean_up();
    co_await std::move(cleaning);
  }
  if (is_cancelled(control)) co_return fail(copy_cancelled_error(0));
  if (!ran) co_return fail(ran.error());
  if (ran->timed_out || ran->exit_status == kStdinGuardStatus) {
    std::string reason = unfinished_reason(*ran, limit);
    if (ran->exit_status == kStdinGuardStatus && !ran->timed_out) reason = stdin_guard_detail(ran->stderr_bytes);
    co_return fail(ErrorCode::Remote, fmt::format("copy on {} did not finish (0 of {} files): {}", side->alias,
                                                  plan.files.size(), reason));
  }
  if (ran->exit_status != 0u) {
    // What the destination refused the file-by-file road would meet too; only the destination's
    // side of the host's copy speaks on standard error.
    if (auto refused = tar_destination_error(side, root, ".", ran->stderr_bytes)) co_return fail(std::move(*refused));
    co_return handed_over(side, root, not_taken_cause(*ran));
  }
  const HostTreeAnswer answer = parse_host_tree_output(ran->stdout_bytes, names);
  std::string otherwise;
  if (!answer.readable) {
    otherwise = "its answer could not be read";
  } else if (answer.packed > 1) {
    // Exit 1 is GNU tar's "a file changed while it was read": what it read is what a file-by-file
    // copy would have taken. More is a file it could not read, which the file-by-file road names.
    otherwise = utf8::trim_space(answer.pack_said).empty() ? fmt::format("its tar ended with status {}", answer.packed)
                                                           : host_words_line(answer.pack_said);
  } else if (answer.found_digest.empty()) {
    otherwise = "the host has no SHA-256 tool to check its copy with";
  } else if (answer.found_digest != found_digest_of(names)) {
    // A file gone, one made where the plan has none, an entry made as another kind.
    otherwise = "the regular files in its copy were not the tree's";
  }
  if (!otherwise.empty()) {
    auto cleaning = clean_up();
    co_await std::move(cleaning);
    co_return handed_over(side, root, otherwise);
  }
  // Renamed over the target only now, once: an empty folder that appeared there meanwhile is
  // replaced, anything else (another copy's tree) is the error.
  const TreeStaging placed{side, root, fmt::format("{}/{}", staging, kCopyTop), run};
  auto placing = put_staging_in_place(placed, plan.dirs.front().mtime);
  if (auto put = co_await std::move(placing); !put) {
    auto cleaning = clean_up();
    co_await std::move(cleaning);
    co_return fail(put.error());
  }
  auto emptying = remove_empty_dir(side, staging);
  co_await std::move(emptying);
  HostTreeOutcome outcome;
  outcome.copied = true;
  for (std::size_t k = 0; k < plan.files.size(); ++k) {
    if (auto hit = answer.digests.find(names[k]); hit != answer.digests.end()) {
      outcome.digests[plan.files[k].dest_path] = hit->second;
    }
  }
  co_return outcome;
}

}  // namespace pelk::transfer
