/*
 * Collects the entries of a whole directory tree in one background pass, from a find command on a
 * host or a blocking job here, and hands them out by folder path. start() spawns a detached
 * coroutine that shares one State with the TreeListing handle; the coroutine stores its folders
 * under the mutex and raises `finished` last. Until then folder() answers with nothing. stop()
 * raises the flag, ends the command if there is one and waits for `finished`, so it must complete
 * before the side that the coroutine refers to goes away. given() instead builds an already
 * finished State from records the side holds.
 */
#include "engine/transfer/tree_listing.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/async/watched.h"
#include "core/runtime.h"
#include "core/text/shell_quote.h"
#include "engine/ssh/channel.h"
#include "engine/transfer/copy_paths.h"
#include "engine/transfer/copy_tuning.h"
#include "engine/transfer/side_ops.h"
#include "engine/transfer/watched_channel.h"
#include "platform/path_text.h"

namespace pelk::transfer {

struct TreeListing::State {
  std::atomic<bool> stop_now{false};
  async::Watched<bool> finished{false};
  std::mutex mutex;  // the channel and the folders
  // Set only while a host's command can be stopped; a listing made here leaves it null.
  std::shared_ptr<WatchedChannel> channel;
  // Empty both while the listing runs and after it failed; folder() treats the two alike.
  std::optional<TreeFolders> folders;
};

namespace {

template <class T>
bool parse_number(std::string_view text, T& value, int base = 10) {
  // from_chars reports overflow and empty text as errors, and the end check refuses leftovers, so
  // "12x" is no number.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The whole seconds of find's "%T@" ("1700000000.1234567890"), when SFTP gives the same number.
std::optional<std::uint32_t> whole_seconds(std::string_view text) {
  text = text.substr(0, text.find('.'));
  std::uint64_t secs = 0;
  // A time before 1970 fails to parse because of its minus sign, and 4294967296 is one past the
  // largest value that fits.
  if (text.empty() || !parse_number(text, secs) || secs > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(secs);
}

// Lists the tree into `state`; a host that goes silent for the copy's stall time once find's
// answer has begun, a stop, or anything short of that whole answer leaves the walk to list every
// folder itself.
asio::awaitable<void> run_listing(std::shared_ptr<TreeListing::State> state, RemoteSide& side, std::string root) {
  // Each way out of the coroutine goes through here, since stop() would otherwise wait on
  // `finished` forever.
  const auto finish = [&](std::optional<TreeFolders> folders) {
    {
      std::lock_guard lock(state->mutex);
      state->folders = std::move(folders);
      state->channel = nullptr;
    }
    state->finished.set(true);
  };
  auto starting = WatchedChannel::start(side, wrap_in_sh_c(tree_listing_script(root)));
  auto started = co_await std::move(starting);
  bool stopped = !started;
  if (started) {
    // Under the lock: a stop either sees the channel to stop or is seen here.
    std::lock_guard lock(state->mutex);
    stopped = state->stop_now.load();
    if (!stopped) state->channel = *started;
  }
  if (stopped) {
    // The stop came before the channel was stored, so stop() found none to end and it has to be
    // ended here.
    if (started) {
      auto stopping = (*started)->stop();
      co_await std::move(stopping);
    }
    finish(std::nullopt);
    co_return;
  }
  const std::shared_ptr<WatchedChannel> channel = *started;
  std::string output;
  std::optional<std::uint32_t> status;
  bool complete = false;
  for (;;) {
    auto reading = channel->read();
    auto event = co_await std::move(reading);
    if (!event) break;
    if (event->kind == ssh::ChannelEvent::Kind::Closed) {
      complete = true;
      break;
    }
    // The status alone does not end the loop: only Closed marks the output as complete.
    if (event->kind == ssh::ChannelEvent::Kind::ExitStatus) status = event->exit_status;
    if (event->kind != ssh::ChannelEvent::Kind::Stdout) continue;
    // find's first record: the shell has started, and a find that goes silent now has stalled.
    if (output.empty()) channel->begin();
    output += event->data;
    // Leaves `complete` false, so a tree past the bound is dropped whole instead of being parsed
    // in part.
    if (output.size() > kTreeListingMaxBytes) break;
  }
  auto stopping = channel->stop();
  co_await std::move(stopping);
  // A missing status counts as failure too, and find also ends with a nonzero status when it could
  // not read some folder.
  if (!complete || status != 0u) {
    finish(std::nullopt);
    co_return;
  }
  auto parsing = run_blocking([output = std::move(output), root] { return parse_tree_listing(output, root, PathRule::Posix); });
  finish(co_await std::move(parsing));
}

asio::awaitable<void> run_listing_here(std::shared_ptr<TreeListing::State> state, std::string root,
                                       std::vector<std::string> exclude) {
  // The job holds `state` itself, which keeps the `stop_now` it polls alive while it runs.
  auto listing = run_blocking([state, root = std::move(root), exclude = std::move(exclude)] {
    return list_tree_here(root, exclude, &state->stop_now);
  });
  auto folders = co_await std::move(listing);
  {
    std::lock_guard lock(state->mutex);
    state->folders = std::move(folders);
  }
  state->finished.set(true);
}

}  // namespace

std::string tree_listing_script(const std::string& root) {
  // GNU find's -printf; elsewhere the command fails and the walk lists every folder over SFTP.
  return fmt::format("cd -- {} && exec find . -mindepth 1 -printf '%y %m %s %T@ %P\\0'", shell_quote(root));
}

std::optional<TreeFolders> parse_tree_listing(std::string_view output, const std::string& root, PathRule rule) {
  TreeFolders folders;
  std::unordered_map<std::string, std::string> keys;  // a folder's path below the root -> its key
  std::unordered_set<std::string> inexact;            // keys of folders left out
  keys.emplace("", root);
  // Entered up front, so empty output means an empty root and not a failure.
  folders.emplace(root, FolderEntries{});
  while (!output.empty()) {
    const auto end = output.find('\0');
    if (end == std::string_view::npos) return std::nullopt;  // cut off
    std::string_view record = output.substr(0, end);
    output.remove_prefix(end + 1);
    std::string_view fields[4];
    // Only the first four spaces split: "f 644 12 1700000000.5 a b" leaves "a b" as the path.
    for (auto& field : fields) {
      const auto space = record.find(' ');
      if (space == std::string_view::npos) return std::nullopt;
      field = record.substr(0, space);
      record.remove_prefix(space + 1);
    }
    const std::string_view rel = record;
    if (rel.empty() || fields[0].size() != 1) return std::nullopt;
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    if (!parse_number(fields[1], mode, 8) || !parse_number(fields[2], size)) return std::nullopt;
    // For "src/lib" the parent is "src", which an earlier record must have entered in `keys`; for
    // "src" it is "", the root.
    const auto slash = rel.rfind('/');
    const std::string parent(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    const auto parent_key = keys.find(parent);
    if (parent_key == keys.end() || name.empty()) return std::nullopt;  // find lists a folder before its entries
    PathMeta meta;
    // Keeps the permission, setuid, setgid and sticky bits; the kind comes from the type letter.
    meta.mode = mode & 07777u;
    meta.size = size;
    meta.mtime = whole_seconds(fields[3]);
    switch (fields[0][0]) {
      case 'f': meta.kind = EntryKind::File; break;
      case 'd': meta.kind = EntryKind::Dir; break;
      case 'l': meta.kind = EntryKind::Symlink; break;
      default: meta.kind = EntryKind::Special; break;
    }
    meta.is_link = meta.kind == EntryKind::Symlink;
    if (!meta.mtime) inexact.insert(parent_key->second);
    folders[parent_key->second].emplace_back(std::string(name), meta);
    if (meta.kind == EntryKind::Dir) {
      std::string key = join_path(rule, parent_key->second, name);
      // Entered even before it has entries, so an empty folder is known to be empty and not merely
      // absent.
      folders.emplace(key, FolderEntries{});
      keys.emplace(std::string(rel), std::move(key));
    }
  }
  // Erased only now: done in the loop, a later entry of the same folder would create it again with
  // part of its entries. Its subfolders stay.
  for (const auto& key : inexact) folders.erase(key);
  return folders;
}

std::optional<TreeFolders> list_tree_here(const std::string& root, const std::vector<std::string>& exclude,
                                          const std::atomic<bool>* stop_now) {
  const PathRule rule = path_rule(nullptr);
  TreeFolders folders;
  std::size_t entries = 0;
  std::vector<std::pair<std::string, std::string>> pending{{root, ""}};  // path, path below the root
  while (!pending.empty()) {
    // Checked once a folder, so a stop takes effect after the listing in progress.
    if (stop_now && stop_now->load()) return std::nullopt;
    auto [path, rel] = std::move(pending.back());
    pending.pop_back();
    auto listed = local_side::list_now(path);
    // If this is the root, the result is an empty map, not nullopt.
    if (!listed) continue;
    for (const auto& [name, meta] : *listed) {
      if (meta.kind != EntryKind::Dir) continue;
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      // An excluded folder still stands among its parent's entries; only its own listing is
      // missing.
      if (!is_excluded(exclude, child_rel, true)) pending.emplace_back(join_path(rule, path, name), std::move(child_rel));
    }
    // The same bound as a host's listing, at about 64 bytes an entry.
    entries += listed->size();
    if (entries * 64 > kTreeListingMaxBytes) return std::nullopt;
    folders.emplace(std::move(path), std::move(*listed));
  }
  return folders;
}

asio::awaitable<std::shared_ptr<TreeListing>> TreeListing::start(Side side, std::string root,
                                                                std::vector<std::string> exclude) {
  auto state = std::make_shared<State>();
  auto executor = co_await asio::this_coro::executor;
  if (side) {
    asio::co_spawn(executor, run_listing(state, *side, std::move(root)), asio::detached);
  } else {
    asio::co_spawn(executor, run_listing_here(state, std::move(root), std::move(exclude)), asio::detached);
  }
  co_return std::make_shared<TreeListing>(state);
}

Result<std::shared_ptr<TreeListing>> TreeListing::given(Side side, const std::string& root) {
  if (!side || side->listed_sources.empty()) return std::shared_ptr<TreeListing>();
  // Trailing slashes are cut for the lookup only, "/srv/a//" becoming "/srv/a"; parsing takes
  // `root` as given, so the keys match the caller's spelling.
  std::string plain = root;
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  const auto found = side->listed_sources.find(plain);
  if (found == side->listed_sources.end()) return std::shared_ptr<TreeListing>();
  auto folders = parse_tree_listing(*found->second, root, PathRule::Posix);
  // The root is absent from a parsed result when one of its own entries had a time that does not
  // fit.
  if (!folders || !folders->contains(root)) {
    return fail(ErrorCode::Internal, fmt::format("the listing of {} did not read whole", side_label(side, plain)));
  }
  auto state = std::make_shared<State>();
  state->folders = std::move(*folders);
  // Already raised, so stop() returns without waiting.
  state->finished.set(true);
  return std::make_shared<TreeListing>(state);
}

std::optional<FolderEntries> TreeListing::folder(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  if (!state_->folders) return std::nullopt;
  const auto found = state_->folders->find(path);
  if (found == state_->folders->end()) return std::nullopt;
  // A copy, so the caller can use it after the lock is released.
  return found->second;
}

asio::awaitable<void> TreeListing::stop() {
  std::shared_ptr<WatchedChannel> channel;
  {
    std::lock_guard lock(state_->mutex);
    // Raised under the lock that run_listing takes to store its channel, so one of the two sees
    // the other.
    state_->stop_now.store(true);
    channel = state_->channel;
  }
  // Awaited outside the lock, which the coroutine needs in order to finish.
  if (channel) {
    auto stopping = channel->stop();
    co_await std::move(stopping);
  }
  // Needed without a channel too: the command may still be starting, or the job here may be inside
  // a folder.
  auto finishing = state_->finished.wait_until([](bool finished) { return finished; });
  co_await std::move(finishing);
}

}  // namespace pelk::transfer
