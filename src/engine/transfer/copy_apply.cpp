#include "engine/transfer/copy_apply.h"

#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/runtime.h"
#include "core/text/shell_quote.h"
#include "core/text/utf8.h"
#include "engine/exec/admitted_exec.h"
#include "engine/exec/exec_channel.h"
#include "engine/files/file_helpers.h"
#include "engine/ssh/connection.h"
#include "engine/ssh/pool_channel.h"
#include "engine/transfer/copy_digests.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_scripts.h"
#include "engine/transfer/digest_memo.h"
#include "platform/local_tree.h"
#include "platform/path_text.h"

namespace pelk::transfer {
namespace {

asio::awaitable<Result<void>> delete_entries(Side side, const std::vector<PlannedDelete>& entries) {
  if (!side) {
    auto removing = run_blocking([entries]() -> Result<void> {
      for (const auto& entry : entries) {
        // Links below a folder go as themselves; what they name is not part of the copy.
        const std::filesystem::path path = path_from_utf8(entry.path);
        auto removed = entry.is_dir ? local_remove_tree(path) : local_remove_file(path);
        if (!removed) return fail(transfer_error("delete", nullptr, entry.path, removed.error().message));
      }
      return {};
    });
    co_return co_await std::move(removing);
  }
  std::string command = "rm -rf --";
  for (const auto& entry : entries) command += " " + shell_quote(entry.path);
  auto running = exec_capture(channel_source(side->connection), wrap_in_sh_c(command), {}, std::chrono::seconds(600),
                              false);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  if (!outcome->exit_status || *outcome->exit_status != 0) {
    co_return fail(ErrorCode::Remote, fmt::format("delete on {}: {}", side->alias, utf8::trim_space(outcome->stderr_bytes)));
  }
  co_return Result<void>{};
}

// "CCYYMMDDhhmm.SS" in UTC, the form `touch -t` takes everywhere (read with TZ=UTC0).
std::string touch_stamp(std::uint32_t secs) {
  const std::chrono::sys_seconds at{std::chrono::seconds(secs)};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  return fmt::format("{:04}{:02}{:02}{:02}{:02}.{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// Sets a link's own time on a host (never what it names); `touch -h` where the host has it.
std::string remote_link_time_command(const std::string& path, std::uint32_t secs) {
  return fmt::format("TZ=UTC0 touch -h -t {} -- {} 2>/dev/null", touch_stamp(secs), shell_quote(path));
}


asio::awaitable<Result<void>> set_link_time(Side side, const PlannedLink& link) {
  if (!link.mtime) co_return Result<void>{};
  if (!side) {
    auto setting = run_blocking([path = link.dest_path, time = *link.mtime]() -> Result<void> {
      if (auto set = local_set_times(path_from_utf8(path), time); !set) {
        return fail(transfer_error("utime", nullptr, path, set.error()));
      }
      return {};
    });
    co_return co_await std::move(setting);
  }
  std::string script = wrap_in_sh_c(remote_link_time_command(link.dest_path, *link.mtime));
  auto running = exec_capture(channel_source(side->connection), std::move(script), {}, std::chrono::seconds(60), false);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> make_link(Side side, const PlannedLink& link) {
  if (!side) {
#ifdef _WIN32
    co_return fail(ErrorCode::Io, fmt::format("cannot create symlink {} on Windows", link.dest_path));
#else
    // Made under the partial name and renamed over the entry, as `ln -sfn` would replace it; a
    // folder standing there is not replaced. It takes the source link's own time.
    auto making = run_blocking([link]() -> Result<void> {
      const std::string temp = part_path(link.dest_path);
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      std::filesystem::create_symlink(link.target, temp, ec);
      if (!ec) std::filesystem::rename(temp, link.dest_path, ec);
      if (!ec) {
        if (link.mtime) (void)local_set_times(path_from_utf8(link.dest_path), *link.mtime);
        return {};
      }
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      return fail(transfer_error("symlink", nullptr, link.dest_path, ec.message()));
    });
    co_return co_await std::move(making);
#endif
  }
  // Made under the partial name and put over the entry: a link there is replaced, a folder refused.
  const std::string temp = part_path(link.dest_path);
  std::string command = fmt::format("{}rm -f -- {}; ln -s -- {} {} && pelk_mv {} {} || {{ rm -f -- {}; exit 1; }}",
                                    kReplaceNameFunction, shell_quote(temp), shell_quote(link.target),
                                    shell_quote(temp), shell_quote(temp), shell_quote(link.dest_path),
                                    shell_quote(temp));
  if (link.mtime) command += "; " + remote_link_time_command(link.dest_path, *link.mtime) + "; exit 0";
  std::string script = wrap_in_sh_c(command);
  auto running = exec_capture(channel_source(side->connection), std::move(script), {}, std::chrono::seconds(60), false);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return fail(outcome.error());
  if (!outcome->exit_status || *outcome->exit_status != 0) {
    co_return fail(transfer_error("symlink", side, link.dest_path, utf8::trim_space(outcome->stderr_bytes)));
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> make_dirs(Side side, std::string path) {
  auto checking = stat_path(side, path);
  auto meta = co_await std::move(checking);
  if (!meta) co_return fail(meta.error());
  if (meta->kind == EntryKind::Dir) co_return Result<void>{};
  if (meta->kind == EntryKind::Missing) {
    const std::string parent = parent_path(path_rule(side), path);
    if (parent != path && parent != "." && parent != "/") {
      auto up = make_dirs(side, parent);
      if (auto made = co_await std::move(up); !made) co_return fail(made.error());
    }
  }
  auto making = make_dir(side, path);
  co_return co_await std::move(making);
}

asio::awaitable<Result<void>> apply_deletes(Side dest_side, const CopyPlan& plan) {
  DigestMemo& memo = digest_memo();
  if (!plan.deletes.empty()) {
    auto deleting = delete_entries(dest_side, plan.deletes);
    const auto deleted = co_await std::move(deleting);
    const std::string place = memo_place(dest_side);
    for (const auto& entry : plan.deletes) {
      if (entry.is_dir) {
        memo.forget_tree(place);
      } else {
        memo.forget_file(place, entry.path);
      }
    }
    if (!deleted) co_return fail(deleted.error());
  }
  co_return Result<void>{};
}

asio::awaitable<std::map<std::string, Error>> clear_ways(Side dest_side, const CopyPlan& plan) {
  std::map<std::string, Error> blocked;
  for (const std::string& path : plan.clears) {
    auto removing = remove_empty_dir(dest_side, path);
    if (auto removed = co_await std::move(removing); !removed) blocked.emplace(path, removed.error());
  }
  co_return blocked;
}

Error blocked_error(Side dest_side, const std::map<std::string, Error>& blocked) {
  const auto& [first, cause] = *blocked.begin();
  std::string message = fmt::format("{} was not replaced: it is a folder where the source has a file or a link ({})",
                                    side_label(dest_side, first), cause.message);
  if (blocked.size() > 1) {
    std::string others;
    std::size_t named = 0;
    for (auto it = std::next(blocked.begin()); it != blocked.end() && named < 10; ++it, ++named) {
      if (!others.empty()) others += ", ";
      others += side_label(dest_side, it->first);
    }
    message += fmt::format("; {} more: {}", blocked.size() - 1, others);
  }
  return error_with_hint(error_new(dest_side ? ErrorCode::Remote : ErrorCode::Io, std::move(message)),
                         "only --delete replaces a folder that holds anything: copy again with --delete");
}

asio::awaitable<Result<void>> make_planned_dirs(Side dest_side, const CopyPlan& plan,
                                                std::optional<std::uint32_t> mode) {
  for (const auto& dir : plan.dirs) {
    if (dir.existed) continue;
    // Never looser than the source folder while its contents arrive (a copy stopped halfway must
    // not leave a 700 folder open); writable by its owner until its own bits are set at the end.
    std::optional<std::uint32_t> perms;
    if (!mode && dir.mode) perms = (*dir.mode & 0777u) | 0700u;
    if (dir.replaces_entry) {
      auto replacing = remove_file(dest_side, dir.dest_path);
      if (auto removed = co_await std::move(replacing); !removed) co_return fail(removed.error());
    }
    auto making = make_dir(dest_side, dir.dest_path, perms);
    if (auto made = co_await std::move(making); !made) co_return fail(made.error());
  }

  co_return Result<void>{};
}

std::string link_change_line(Side dest_side, const PlannedLink& link) {
  return fmt::format("{} {} -> {}", link.replaces ? "~" : "+", side_label(dest_side, link.dest_path), link.target);
}

asio::awaitable<Result<void>> apply_links(Side dest_side, const CopyPlan& plan, CopyResult& result,
                                          std::vector<std::string>& changes) {
  for (const auto& link : plan.links) {
    if (link.retime_only) {
      // A time that cannot be set only costs this step again next time.
      auto retiming = set_link_time(dest_side, link);
      co_await std::move(retiming);
      continue;
    }
    auto making = make_link(dest_side, link);
    if (auto made = co_await std::move(making); !made) co_return fail(made.error());
    ++result.links;
    changes.push_back(link_change_line(dest_side, link));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> set_unchanged_modes(Side dest_side, const CopyPlan& plan, std::uint32_t mode) {
    for (const auto& file : plan.files) {
      if (file.decision != Decision::Unchanged) continue;
      auto chmod = set_attrs(dest_side, file.dest_path, mode & 07777u, std::nullopt);
      if (auto set = co_await std::move(chmod); !set) co_return fail(set.error());
    }
  co_return Result<void>{};
}

asio::awaitable<void> set_folder_attrs(Side dest_side, const CopyPlan& plan, std::optional<std::uint32_t> mode,
                                       const std::vector<std::size_t>& written) {
  std::set<std::string> touched;
  const PathRule dest_rule = path_rule(dest_side);
  for (std::size_t i : written) touched.insert(parent_path(dest_rule, plan.files[i].dest_path));
  for (const auto& link : plan.links) {
    if (!link.retime_only) touched.insert(parent_path(dest_rule, link.dest_path));
  }
  for (const auto& entry : plan.deletes) touched.insert(parent_path(dest_rule, entry.path));
  for (const auto& path : plan.clears) touched.insert(parent_path(dest_rule, path));
  // A folder made (or a file removed to make way for it) changes the folder it is in.
  for (const auto& dir : plan.dirs) {
    if (!dir.existed) touched.insert(parent_path(dest_rule, dir.dest_path));
  }
  for (auto it = plan.dirs.rbegin(); it != plan.dirs.rend(); ++it) {
    std::optional<std::uint32_t> dir_mode;
    if (!it->existed && !mode && it->mode) dir_mode = *it->mode;
    std::optional<std::uint32_t> time = it->mtime;
    if (it->existed && it->dest_mtime == it->mtime && !touched.contains(it->dest_path)) time.reset();
    if (!dir_mode && !time) continue;
    auto setting = set_attrs(dest_side, it->dest_path, dir_mode, time, it->followed);
    co_await std::move(setting);
  }
}

}  // namespace pelk::transfer
