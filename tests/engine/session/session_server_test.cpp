// Sessions opened through the engine against a real server: detaching a persistent one, as the
// daemon's idle sweep and its shutdown do, leaves no control client attached to the tmux session on
// the host while the shell lives on; a responder without a pattern opens nothing.
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/server_engine.h"
#include "engine/session/registry.h"
#include "engine/session/session_calls.h"
#include "support/process.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

// Control-mode clients attached to a tmux session (the test server runs on this host).
std::size_t control_clients(const Sshd& sshd, const std::string& tmux) {
  auto r = run_process(sshd.tmux_argv({"list-clients", "-t", "=" + tmux, "-F", "#{client_control_mode}"}));
  std::size_t n = 0;
  for (std::size_t at = r.out.find("1\n"); at != std::string::npos; at = r.out.find("1\n", at + 2)) {
    if (at == 0 || r.out[at - 1] == '\n') ++n;
  }
  return n;
}

class SessionsOnServer : public ServerEngineTest {};

TEST_F(SessionsOnServer, DetachLeavesNoControlClientAndTheShellRuns) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  const std::string name = "det" + std::to_string(::getpid());
  const std::string tmux = "pelk-" + name;
  std::size_t attached = 0;
  run_io<bool>([&](asio::io_context&) -> asio::awaitable<bool> {
    OpenParams open;
    open.host = "web";
    open.name = name;
    open.persist = true;
    Request request{std::move(open)};
    auto opening = engine_handle_request(home_.engine, std::move(request), ClientInfo{});
    auto opened = co_await std::move(opening);
    EXPECT_TRUE(opened) << opened.error().message;
    auto found = home_.engine->sessions->find(name);
    if (found) {
      SessionPtr session = std::move(*found);
      attached = control_clients(*sshd_, tmux);
      auto detaching = session_detach(*session);
      co_await std::move(detaching);
      // Forgotten as the daemon's idle sweep forgets it. Its channel belongs to this run time: a
      // session left in the engine would close that channel from the engine's destructor, on a
      // strand whose io_context is gone by then.
      home_.engine->sessions->remove(session->id);
    }
    home_.engine->pool->close_all();
    co_return true;
  });
  EXPECT_TRUE(home_.engine->sessions->list().empty()) << "nothing of the run time outlives it";
  EXPECT_EQ(attached, 1u);
  EXPECT_TRUE(wait_until([&] { return control_clients(*sshd_, tmux) == 0; }, std::chrono::milliseconds(50)));
  EXPECT_EQ(run_process(sshd_->tmux_argv({"has-session", "-t", "=" + tmux})).exit_code, 0) << "the shell lives on";
  run_process(sshd_->tmux_argv({"kill-session", "-t", "=" + tmux}));
}

// A responder without a pattern (or of blanks only) would answer every line the session shows: no
// session opens with one, whoever sent the request.
TEST_F(SessionsOnServer, AResponderWithoutAPatternOpensNothing) {
  for (std::string pattern : {"", " ", " \t "}) {
    SCOPED_TRACE(testing::PrintToString(pattern));
    OpenParams open;
    open.host = "web";
    open.responders = {ResponderRule{pattern, "hello", true}};
    auto results = handle_all({RequestBody{std::move(open)}});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().code, ErrorCode::Usage);
    EXPECT_NE(results[0].error().message.find("responder pattern is empty or blank"), std::string::npos)
        << results[0].error().message;
    EXPECT_TRUE(home_.engine->sessions->list().empty());
  }
}

}  // namespace
}  // namespace pelk::test
