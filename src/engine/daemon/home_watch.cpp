#include "engine/daemon/home_watch.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "core/text/utf8.h"
#include "engine/daemon_log.h"
#include "engine/session/registry.h"
#include "engine/session/session_calls.h"
#include "platform/file_status.h"
#include "platform/path_text.h"

namespace pelk {

std::optional<HomeMark> mark_home(const DataDir& dir) {
  auto status = file_status(dir.root);
  if (!status || status->kind != FileKind::Directory) return std::nullopt;
  return HomeMark{.device = status->device, .inode = status->inode};
}

std::optional<std::string> home_lost_reason(const DataDir& dir, const HomeMark& mark) {
  auto root = file_status(dir.root);
  if (!root) return std::nullopt;
  if (root->kind == FileKind::Missing) return "is gone";
  if (root->kind != FileKind::Directory || root->device != mark.device || root->inode != mark.inode) {
    return "is another folder than the one this daemon started in";
  }
  // A folder made again under the same name may be given the removed one's inode: the token file,
  // which only this daemon writes while it runs, tells them apart.
  auto token = file_status(dir.daemon_token_path());
  if (token && token->kind == FileKind::Missing) return "no longer holds this daemon's token file";
  return std::nullopt;
}

namespace {

asio::awaitable<void> cut_off_after(std::shared_ptr<Engine> engine, std::chrono::milliseconds grace) {
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  engine->cut_off.set(true);
}

}  // namespace

asio::awaitable<bool> leave_if_home_lost(std::shared_ptr<DaemonShared> daemon) {
  if (daemon->home_lost.load()) co_return true;
  if (!daemon->home_mark || daemon->engine->stop_begun()) co_return false;
  auto look = [dir = daemon->dir, mark = *daemon->home_mark] { return home_lost_reason(dir, mark); };
  auto looking = run_blocking(std::move(look));
  std::optional<std::string> reason = co_await std::move(looking);
  if (!reason) co_return false;
  if (daemon->home_lost.exchange(true)) co_return true;
  // Written where the folder's name now leads, if anywhere: a folder made again learns why the
  // daemon it had went.
  append_daemon_log(daemon->dir, fmt::format("leaving: the data folder {} {}",
                                             utf8::to_valid_lossy(path_utf8(daemon->dir.root)), *reason));
  Engine& engine = *daemon->engine;
  // Nothing more is admitted. What runs was admitted while the folder still looked its own (a
  // folder replaced by a copy of itself looks so to its clients too): it has a moment to finish and
  // answer, and what still runs then is cut off, not awaited, since the daemon holds the socket the
  // folder's next daemon needs.
  engine.stopping.store(true);
  asio::co_spawn(co_await asio::this_coro::executor, cut_off_after(daemon->engine, daemon->timing.leave_grace),
                 asio::detached);
  for (const auto& session : engine.sessions->list()) {
    auto detaching = session_detach(*session);
    co_await std::move(detaching);
  }
  engine.stop_notify.notify_all();
  co_return true;
}

}  // namespace pelk
