#include "engine/transfer/copy_sudo.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/text/random_id.h"
#include "core/text/utf8.h"
#include "engine/exec/remote_command.h"
#include "engine/files/file_helpers.h"
#include "engine/files/script_exit.h"
#include "engine/transfer/copy_paths.h"
#include "engine/ssh/channel_source.h"
#include "engine/transfer/copy_scripts.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/digest_memo.h"
#include "engine/transfer/run_parts.h"
#include "engine/transfer/sudo_source_scripts.h"
#include "engine/transfer/tree_listing.h"

namespace pelk::transfer {
namespace {

// What sweep_staging_script printed before the staging folder's path: the leftovers it left.
std::vector<std::string> left_behind(std::string_view printed) {
  std::vector<std::string> left;
  constexpr std::string_view kLeft = "LEFT ";
  std::size_t at = 0;
  for (std::size_t end = printed.find('\0'); end != std::string_view::npos; end = printed.find('\0', at)) {
    const std::string_view item = printed.substr(at, end - at);
    at = end + 1;
    if (item.starts_with(kLeft) && item.size() > kLeft.size()) left.emplace_back(item.substr(kLeft.size()));
  }
  return left;
}

}  // namespace

std::string sweep_staging_script(const std::string& base) {
  return fmt::format(
      "find {} -maxdepth 1 -name 'cp-*' -mmin +1440 -exec sh -c 'for o do {}rm -rf -- \"$o\" 2>/dev/null || "
      "printf \"LEFT %s\\0\" \"$o\"; done' sh {{}} + 2>/dev/null; ",
      base, writable_folders("\"$o\""));
}

asio::awaitable<Result<std::string>> create_staging_dir(RemoteSide& side, const SudoArg& sudo, StagingDirs& dirs) {
  for (const auto& [alias, dir] : dirs) {
    if (alias == side.alias) co_return dir;
  }
  const std::string script = fmt::format(
      "umask 077; b=\"$HOME/.pelk/tmp\"; mkdir -p \"$b\" && chmod 700 \"$HOME/.pelk\" \"$b\" || exit 1; {}"
      "d=\"$b/cp-{}\"; mkdir -m 700 \"$d\" && echo \"$d\"",
      sweep_staging_script("\"$b\""), random_id(8));
  auto running = run_remote_file_op(channel_source(side.connection), script, {}, SudoArg{}, kHostStepLimit);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  const std::string_view printed = outcome->stdout_bytes;
  const std::size_t after_left = printed.rfind('\0');
  const std::string_view last = after_left == std::string_view::npos ? printed : printed.substr(after_left + 1);
  const std::string out(utf8::trim_space(utf8::to_valid_lossy(last)));
  if (!file_op_succeeded(*outcome) || out.empty()) {
    co_return fail(ErrorCode::Remote,
                   fmt::format("create a private staging directory on {}: {}", side.alias,
                               utf8::trim_space(utf8::to_valid_lossy(outcome->stderr_bytes))));
  }
  // What root made there and a run cut off never handed over is root's to remove.
  if (const std::vector<std::string> left = left_behind(printed); !left.empty() && sudo.sudo) {
    std::string command = "rm -rf --";
    for (const auto& path : left) command += " " + script_path(path);
    auto as_root = run_remote_file_op(channel_source(side.connection), command, {}, sudo, kHostStepLimit);
    co_await std::move(as_root);
  }
  dirs.emplace_back(side.alias, out);
  co_return out;
}

std::string remove_aside_script(const std::string& dir) {
  const std::string gone = script_path(dir + ".gone");
  return fmt::format("mv -- {} {} && {{ ( trap '' HUP; {}exec rm -rf -- {} ) </dev/null >/dev/null 2>&1 & }}",
                     script_path(dir), gone, writable_folders(gone), gone);
}

asio::awaitable<void> remove_staging_dirs(const std::vector<std::pair<RemoteSide*, SudoArg>>& hosts,
                                          const StagingDirs& dirs, bool aside) {
  for (const auto& [alias, dir] : dirs) {
    for (const auto& [side, sudo] : hosts) {
      if (side->alias != alias) continue;
      if (aside) {
        auto moving = run_remote_file_op(channel_source(side->connection), remove_aside_script(dir), {}, SudoArg{},
                                         kHostStepLimit);
        auto moved = co_await std::move(moving);
        if (moved && file_op_succeeded(*moved)) break;
      }
      const std::string removal = fmt::format("rm -rf -- {}", script_path(dir));
      auto plain = run_remote_file_op(channel_source(side->connection), writable_folders(script_path(dir)) + removal,
                                      {}, SudoArg{}, kHostStepLimit);
      auto removed = co_await std::move(plain);
      if (removed && file_op_succeeded(*removed)) break;
      // A staged copy whose hand-over to the login user failed is still root's.
      if (sudo.sudo) {
        auto as_root = run_remote_file_op(channel_source(side->connection), removal, {}, sudo, kHostStepLimit);
        co_await std::move(as_root);
      }
      break;
    }
  }
}

asio::awaitable<Result<std::string>> run_sudo_step_bytes(std::chrono::seconds timeout, RemoteSide& side,
                                                         const SudoArg& sudo, std::string command,
                                                         std::string stdin_bytes, std::string label) {
  auto running = run_remote_file_op(channel_source(side.connection), std::move(command), std::move(stdin_bytes), sudo,
                                    timeout);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  if (file_op_succeeded(*outcome)) co_return std::move(outcome->stdout_bytes);
  std::string text(utf8::trim_space(utf8::to_valid_lossy(outcome->stderr_bytes)));
  if (std::string cut = stdin_guard_detail(text); !cut.empty() && outcome->exit_status == kStdinGuardStatus) {
    text = fmt::format("its list of files: {}; nothing was installed", cut);
  }
  Error error = error_new(ErrorCode::Remote, fmt::format("{}: {}", label, text));
  const std::string lower = lower_ascii(text);
  if (lower.find("no such file") != std::string::npos) {
    error.code = ErrorCode::NotFound;
  } else if (lower.find("password is required") != std::string::npos ||
             lower.find("incorrect password") != std::string::npos ||
             lower.find("authentication failed") != std::string::npos ||
             text.find(kWrongSudoPasswordMarker) != std::string::npos) {
    error.hint = sudo_password_hint(text);
  }
  co_return fail(std::move(error));
}

asio::awaitable<Result<std::string>> run_sudo_step(std::chrono::seconds timeout, RemoteSide& side,
                                                   const SudoArg& sudo, std::string command, std::string stdin_bytes,
                                                   std::string label) {
  auto running = run_sudo_step_bytes(timeout, side, sudo, std::move(command), std::move(stdin_bytes), std::move(label));
  auto output = co_await std::move(running);
  if (!output) co_return fail(output.error());
  co_return utf8::to_valid_lossy(*output);
}

}  // namespace pelk::transfer

namespace pelk::transfer {
namespace {

// Root's commands take absolute paths: a relative one (or "~/...") is below the login folder the
// sides resolved before the plan.
Result<std::string> absolute_remote(const RemoteSide& side, const std::string& path) {
  std::string open = remote_open_path(path);
  if (!open.empty() && open.front() == '/') return open;
  if (!side.home) return fail(ErrorCode::Internal, fmt::format("the home folder on {} was not resolved", side.alias));
  if (open == "." || open.empty()) return *side.home;
  return join_path(*side.home, open);
}

}  // namespace

void note_loosened(RemoteSide& side, std::string_view printed,
                   const std::vector<std::pair<std::string, std::string>>& roots) {
  std::uint32_t bit = 0;
  std::size_t at = 0;
  while (at < printed.size()) {
    std::size_t end = printed.find('\0', at);
    if (end == std::string_view::npos) end = printed.size();
    const std::string_view token = printed.substr(at, end - at);
    at = end + 1;
    if (token == "r" || token == "w" || token == "x") {
      bit = token == "r" ? 0400u : token == "w" ? 0200u : 0100u;
      continue;
    }
    if (token.empty() || bit == 0) continue;
    const std::string path = plain_path(token);
    side.loosened[path] |= bit;
    for (const auto& [given, resolved_root] : roots) {
      const std::string root = plain_path(given);
      const std::string resolved = plain_path(resolved_root);
      if (resolved != root && (path == root || path.starts_with(root + "/"))) {
        side.loosened[resolved + path.substr(root.size())] |= bit;
      }
    }
  }
}

namespace {

// What a listed source's staging printed (kListedMark, its top folder's loosened bits, the files
// filled in at once after kFilledMark, then kListingMark and the records), when the walk can take
// the records as they are: every folder they name listed whole below `staged`.
struct ListedOutput {
  std::size_t bits_end = 0;  // where the loosened bits end
  std::set<std::string> filled;
  std::shared_ptr<const std::string> records;
};

std::optional<ListedOutput> listed_output(std::string_view printed, const std::string& staged) {
  ListedOutput out;
  std::size_t at = kListedMark.size() + 1;
  bool in_filled = false;
  for (;;) {
    const std::size_t end = printed.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view token = printed.substr(at, end - at);
    const std::size_t start = at;
    at = end + 1;
    if (token == kListingMark) {
      if (!in_filled) out.bits_end = start;
      break;
    }
    if (in_filled) {
      out.filled.emplace(token);
    } else if (token == kFilledMark) {
      in_filled = true;
      out.bits_end = start;
    }
  }
  out.records = std::make_shared<const std::string>(printed.substr(at));
  const auto folders = parse_tree_listing(*out.records, staged, PathRule::Posix);
  if (!folders) return std::nullopt;
  // The top folder and every folder below it: one left out would be listed over SFTP, empty.
  if (!folders->contains(staged)) return std::nullopt;
  for (const auto& [folder, entries] : *folders) {
    for (const auto& [name, meta] : entries) {
      if (meta.kind == EntryKind::Dir && !folders->contains(join_path(PathRule::Posix, folder, name))) {
        return std::nullopt;
      }
    }
  }
  return out;
}

}  // namespace

std::string real_of(const SudoDestination& dest, const std::string& staged) {
  if (staged == dest.staged) return dest.real;
  const std::string rest = staged.substr(dest.staged.size());  // starts with "/"
  return dest.real == "/" ? rest : dest.real + rest;
}

void keep_receiving_dirs(SudoDestination& dest, CopyPlan& plan, const std::function<bool(const PlannedFile&)>& staged) {
  if (!dest.dirs) dest.dirs = plan.dirs;
  std::set<std::string> planned;
  for (const PlannedDir& dir : plan.dirs) planned.insert(without_trailing_slashes(dir.dest_path));
  std::set<std::string> receiving;
  const auto receive = [&](const std::string& path) {
    for (std::string up = parent_path(PathRule::Posix, path); planned.contains(up) && receiving.insert(up).second;
         up = parent_path(PathRule::Posix, up)) {
    }
  };
  for (const PlannedFile& file : plan.files) {
    if (staged(file)) receive(file.dest_path);
  }
  for (const PlannedLink& link : plan.links) receive(link.dest_path);
  std::erase_if(plan.dirs, [&](const PlannedDir& dir) {
    return !dir.existed && !receiving.contains(without_trailing_slashes(dir.dest_path));
  });
}

asio::awaitable<Result<void>> stage_sudo_sources(CopyJob& job, const std::map<std::string, SudoArg>& sudo_hosts,
                                                 StagingDirs& dirs, std::vector<StagedSource>& shown,
                                                 std::vector<ShadowSource>& shadows, const std::vector<bool>& shadow,
                                                 const std::vector<StandingThere>& standing) {
  for (std::size_t i = 0; i < job.srcs.size(); ++i) {
    Endpoint& src = job.srcs[i];
    if (!src.host) continue;
    const auto sudo = sudo_hosts.find(*src.host);
    if (sudo == sudo_hosts.end()) continue;
    RemoteSide& side = *job.sides.at(*src.host);
    auto creating = create_staging_dir(side, sudo->second, dirs);
    auto dir = co_await std::move(creating);
    if (!dir) co_return fail(dir.error());
    const std::string slot = fmt::format("{}/s{}", *dir, i);
    auto making = make_dir(&side, slot);
    if (auto made = co_await std::move(making); !made) co_return fail(made.error());
    auto statting = side.sftp->stat(slot);
    auto attrs = co_await std::move(statting);
    if (!attrs) co_return fail(ErrorCode::Remote, fmt::format("stat {}: {}", slot, attrs.error().message));
    auto absolute = absolute_remote(side, src.path);
    if (!absolute) co_return fail(absolute.error());
    const std::string path = std::move(*absolute);
    // "DIR/." stages under DIR's name: the login user may not resolve a path only root can enter.
    std::string name = base_name(is_contents_only(path) ? std::string_view(path).substr(0, path.size() - 1) : path);
    if (!is_plain_segment(name)) {
      auto canon = canonical_path(&side, path);
      name = base_name(co_await std::move(canon));
    }
    if (!is_plain_segment(name)) {
      co_return fail(ErrorCode::Usage, fmt::format("cannot copy {} through sudo", side_label(&side, src.path)));
    }
    const std::string staged = join_path(slot, name);
    // Links are copied as links; a copy that follows them finds each where it leads from its place
    // in the source (what leads out of the tree is copied beside it, in `outside`).
    const std::uint32_t uid = attrs->uid.value_or(0);
    const std::uint32_t gid = attrs->gid.value_or(0);
    const std::string outside = slot + "-out";
    const std::string lead = job.options.links ? std::string()
                                               : fmt::format("{} && {}", lead_links_script(path, staged, outside),
                                                             hand_over_script({outside}, slot, uid, gid));
    const bool as_shadow = i < shadow.size() && shadow[i];
    // A shadow's source of folders and files alone is only listed: its files are made when read.
    const StandingThere there = as_shadow && i < standing.size() ? standing[i] : StandingThere{};
    const std::string command = shadow_tree_script(path, staged, slot, uid, gid, job.options.links, as_shadow, lead,
                                                   as_shadow ? kTreeListingMaxBytes : 0, there);
    auto copying = run_sudo_step_bytes(kRootCopyLimit, side, sudo->second, command, there.records,
                                       fmt::format("read {}", side_label(&side, src.path)));
    auto copied = co_await std::move(copying);
    if (!copied) co_return fail(copied.error());
    std::optional<ListedOutput> listing;
    if (std::string_view(*copied).starts_with(std::string(kListedMark) + '\0')) {
      listing = listed_output(*copied, staged);
      if (!listing) {
        // Not read as the walk would read it: the source is staged as a shadow after all.
        const std::string again = fmt::format("rm -rf -- {} && {}", script_path(staged),
                                              shadow_tree_script(path, staged, slot, uid, gid, job.options.links,
                                                                 true, lead));
        auto copying_again = run_sudo_step_bytes(kRootCopyLimit, side, sudo->second, again, {},
                                                 fmt::format("read {}", side_label(&side, src.path)));
        copied = co_await std::move(copying_again);
        if (!copied) co_return fail(copied.error());
      }
    }
    auto resolving_staged = canonical_path(&side, staged);
    const std::string resolved = co_await std::move(resolving_staged);
    std::vector<std::pair<std::string, std::string>> roots{{staged, resolved}};
    if (!job.options.links && !listing) {
      // Made only when the staged copy holds links: then canonical_path resolves it.
      auto resolving_outside = canonical_path(&side, outside);
      roots.emplace_back(outside, co_await std::move(resolving_outside));
    }
    // What follows a listing's loosened bits names no loosened entry.
    note_loosened(side, listing ? std::string_view(*copied).substr(0, listing->bits_end) : std::string_view(*copied),
                  roots);
    if (listing) {
      side.listed_sources[plain_path(staged)] = listing->records;
      side.listed_sources[plain_path(resolved)] = listing->records;
      shadows.push_back(ShadowSource{&side, sudo->second, staged, resolved, plain_path(path), uid, gid, true,
                                     std::move(listing->filled)});
    } else if (std::string_view(*copied).starts_with(std::string(kShadowMark) + '\0')) {
      shadows.push_back(ShadowSource{&side, sudo->second, staged, resolved, plain_path(path), uid, gid});
    }
    // Messages name the source, not its staged copy, which is gone once the copy ends.
    const std::string source = plain_path(path);
    shown.push_back(StagedSource{staged, source});
    if (resolved != staged) shown.push_back(StagedSource{resolved, source});
    if (is_contents_only(src.path)) {
      src.path = staged + "/.";
    } else if (has_trailing_separator(src.path)) {
      src.path = staged + "/";
    } else {
      src.path = staged;
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<SudoDestination>> stage_sudo_destination(CopyJob& job, RemoteSide& side, SudoArg sudo,
                                                                StagingDirs& dirs) {
  const std::string label = side_label(&side, job.dst.path);
  auto absolute = absolute_remote(side, job.dst.path);
  if (!absolute) co_return fail(absolute.error());
  const std::string real = without_trailing_slashes(std::move(*absolute));
  const std::string q = script_path(real);
  const std::string command =
      fmt::format("if [ -d {} ]; then echo D; elif [ -e {} ]; then echo F; else echo M; fi", q, q);
  auto statting = run_sudo_step(kRootStatLimit, side, sudo, command, {}, fmt::format("stat {}", label));
  auto kind_text = co_await std::move(statting);
  if (!kind_text) co_return fail(kind_text.error());
  const std::string kind(utf8::trim_space(*kind_text));
  const bool trailing = has_trailing_separator(job.dst.path);
  const bool into = kind == "D" || trailing || job.srcs.size() >= 2;
  if (into && kind == "F") co_return fail(ErrorCode::Usage, fmt::format("{} is not a directory", label));

  auto creating = create_staging_dir(side, sudo, dirs);
  auto dir = co_await std::move(creating);
  if (!dir) co_return fail(dir.error());
  const std::string root_path = *dir + "/d";
  auto making = make_dir(&side, root_path);
  if (auto made = co_await std::move(making); !made) co_return fail(made.error());
  auto canon = canonical_path(&side, root_path);
  const std::string root = co_await std::move(canon);

  SudoDestination dest{&side, std::move(sudo), root, real, into, kind == "D"};
  if (kind == "F") dest.file_named = label;
  if (kind == "D") {
    job.dst.path = root + "/";
  } else {
    const std::string name = base_name(real);
    if (!is_plain_segment(name)) co_return fail(ErrorCode::Usage, fmt::format("cannot copy to {} through sudo", label));
    dest.staged = join_path(root, name);
    job.dst.path = trailing ? dest.staged + "/" : dest.staged;
  }
  co_return dest;
}

void name_real_sources(const std::vector<StagedSource>& staged, std::string& text) {
  // A slot holds one staged source, so its path in a text names that source or an entry below it.
  // Longest first: one spelling may end with another ("/data/home/u/..." and "/home/u/...").
  std::vector<StagedSource> longest_first = staged;
  std::stable_sort(longest_first.begin(), longest_first.end(),
                   [](const StagedSource& a, const StagedSource& b) { return a.copy.size() > b.copy.size(); });
  for (const auto& [copy, source] : longest_first) {
    for (std::size_t at = text.find(copy); at != std::string::npos; at = text.find(copy, at + source.size())) {
      text.replace(at, copy.size(), source);
    }
  }
}

void name_real_destination(const SudoDestination& dest, CopyResult& result) {
  const std::string staged_label = side_label(dest.side, dest.staged);
  const std::string real_label = side_label(dest.side, dest.real);
  const auto shown = [&](const std::string& text) {
    const auto at = text.find(staged_label);
    if (at == std::string::npos) return text;
    std::string out = text;
    out.replace(at, staged_label.size(), real_label);
    if (dest.real == "/" && out.compare(at + real_label.size(), 1, "/") == 0) out.erase(at + real_label.size(), 1);
    return out;
  };
  for (auto& target : result.targets) target = shown(target);
  for (auto& line : result.changed) line = shown(line);
}

asio::awaitable<Result<void>> install_sudo_destination(const SudoDestination& dest, const CopyPlan& plan,
                                                       const DigestsByPath& digests,
                                                       std::optional<std::uint32_t> mode, std::string label,
                                                       CopyResult& result, InstallRoad road) {
  std::string manifest;
  bool bad_name = false;
  // The folders whose entries the install may change, by real path: their time is set again even
  // when it was the source's before.
  std::set<std::string> changing;
  const auto add = [&](const std::string& kind_line, const std::string& staged) {
    const std::string real = real_of(dest, staged);
    // A file copied within the host is read where its source is staged.
    const auto source = kind_line[0] == 'F' ? dest.read_from.find(staged) : dest.read_from.end();
    const std::string& read = source == dest.read_from.end() ? staged : source->second;
    if (read.find('\n') != std::string::npos || real.find('\n') != std::string::npos) bad_name = true;
    if (kind_line[0] != 'T' && kind_line[0] != 'U') {
      changing.insert(parent_path(PathRule::Posix, without_trailing_slashes(real)));
    }
    manifest += fmt::format("{}\n{}\n{}\n", kind_line, read, real);
  };
  // A folder's bits with five digits: chmod(1) keeps a setgid bit a new folder took from its parent
  // unless the mode says all four of its digits.
  const auto with_bits = [](char kind, std::optional<std::uint32_t> bits) {
    if (!bits) return std::string(1, kind);
    return kind == 'F' ? fmt::format("F {:o}", *bits & 07777u) : fmt::format("{} {:05o}", kind, *bits & 07777u);
  };
  // The folder the user named stands as it is (a link to a folder there is followed); every other
  // folder, file and link of the tree replaces a link in its way. A new folder or file takes the
  // source's bits unless the copy has its own mode (applied by the script to every file); one that
  // stands keeps its own.
  const auto new_bits = [&](std::optional<std::uint32_t> source_bits) {
    return mode ? std::nullopt : source_bits;
  };
  const auto is_root = [&](const std::string& staged) { return without_trailing_slashes(staged) == dest.staged; };
  const std::vector<PlannedDir>& dirs = dest.dirs ? *dest.dirs : plan.dirs;
  // A folder found standing where it goes needs nothing, nor its time when it has that already.
  const auto standing = [&](const PlannedDir& d) -> const PathMeta* {
    const auto found = dest.standing.find(real_of(dest, without_trailing_slashes(d.dest_path)));
    return found == dest.standing.end() ? nullptr : &found->second;
  };
  const bool root_planned =
      std::any_of(dirs.begin(), dirs.end(), [&](const PlannedDir& d) { return is_root(d.dest_path); });
  // What runs now over left goes first, so that nothing of it is taken for the copy's own.
  for (const auto& leftover : dest.leftovers) {
    changing.insert(parent_path(PathRule::Posix, leftover));
    manifest += fmt::format("X\n{}\n{}\n", dest.staged, leftover);
  }
  if (dest.into && !root_planned && !dest.existed) add("R", dest.staged);
  for (const auto& d : dirs) {
    if (!standing(d)) add(with_bits(is_root(d.dest_path) ? 'R' : 'D', new_bits(d.mode)), d.dest_path);
  }
  for (const auto& f : plan.files) {
    if (f.decision != Decision::Unchanged) add(with_bits('F', new_bits(f.mode)), f.dest_path);
  }
  for (const auto& l : plan.links) {
    if (!l.retime_only) add("L", l.dest_path);
  }
  // Folder times last, once nothing more lands in them.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (!it->mtime) continue;
    const PathMeta* there = standing(*it);
    if (there && there->mtime == it->mtime &&
        !changing.contains(real_of(dest, without_trailing_slashes(it->dest_path)))) {
      continue;
    }
    add(fmt::format("{} {} {}", is_root(it->dest_path) ? 'U' : 'T', *it->mtime, touch_stamp(*it->mtime)), it->dest_path);
  }
  if (bad_name) co_return fail(ErrorCode::Usage, "a path with a line break cannot be installed through sudo");
  name_real_destination(dest, result);
  result.dirs = 0;
  if (manifest.empty()) co_return Result<void>{};

  const StdinExpect expect = stdin_expect_of(manifest);
  const RunMark run;
  // Its lines name paths as they are (a name need not be UTF-8), to be matched with the plan's.
  auto installing = run_sudo_step_bytes(kRootCopyLimit, *dest.side, dest.sudo,
                                        sudo_install_script(mode, expect, run.text(), road), std::move(manifest),
                                        std::move(label));
  auto output = co_await std::move(installing);
  if (!output) co_return fail(output.error());

  std::vector<std::string> failed;
  // A file found the same was not copied: it leaves the counts of what was, and its change line
  // (one of those kept, or one of those only counted).
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& f : plan.files) sizes[real_of(dest, f.dest_path)] = f.size;
  std::uint64_t same = 0;
  std::set<std::string> installed;
  for (const auto piece : split_at_lf(*output)) {
    if (piece.starts_with("ERR ")) {
      failed.emplace_back(utf8::to_valid_lossy(piece.substr(4)));
    } else if (piece.starts_with("MADE ")) {
      ++result.dirs;
    } else if (piece.starts_with("NEW ")) {
      installed.insert(std::string(piece.substr(4)));
    } else if (piece.starts_with("SAME ")) {
      ++same;
      const std::string path(piece.substr(5));
      const std::string shown = side_label(dest.side, path);
      const std::string shown_lossy = utf8::to_valid_lossy(shown);
      const auto kept = std::erase_if(result.changed, [&](const std::string& line) {
        return line.size() > 2 && (line.compare(2, std::string::npos, shown) == 0 ||
                                   line.compare(2, std::string::npos, shown_lossy) == 0);
      });
      if (kept == 0 && result.changed_more > 0) --result.changed_more;
      if (const auto size = sizes.find(path); size != sizes.end()) result.bytes -= std::min(result.bytes, size->second);
    }
  }
  if (!failed.empty()) {
    std::string joined;
    for (const auto& path : failed) joined += (joined.empty() ? "" : ", ") + path;
    co_return fail(ErrorCode::Remote, fmt::format("installing as root failed for: {}", joined));
  }
  result.unchanged += same;
  result.files -= std::min<std::uint64_t>(result.files, same);
  // The next copy's survey takes what now stands there by its size and time, as a copy without
  // sudo takes what it wrote.
  DigestMemo& memo = digest_memo();
  const std::string place = memo_place(dest.side);
  for (const auto& f : plan.files) {
    const std::string real = real_of(dest, f.dest_path);
    const auto digest = digests.find(f.dest_path);
    if (f.decision == Decision::Unchanged || !f.mtime || digest == digests.end() || !installed.contains(real)) continue;
    memo.forget_file(place, real);
    memo.remember(place, real, f.size, *f.mtime, digest->second, dest.listed_at);
  }
  co_return Result<void>{};
}

}  // namespace pelk::transfer
