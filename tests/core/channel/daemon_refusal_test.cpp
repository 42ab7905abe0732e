// The daemon's refusals keep the texts clients of every build read, and are told apart from
// other errors by code and text together.
#include "core/channel/daemon_refusal.h"

#include <gtest/gtest.h>

namespace pelk {
namespace {

// Whole messages are compared, so even a small rewording of a refusal fails here. The version
// error takes the daemon's version first and the client's second; swapping the arguments would
// blame the wrong side.
TEST(DaemonRefusal, TextsOnTheWireStayAsOlderClientsReadThem) {
  const Error mismatch = version_mismatch_error("0.4.6+1/2", "0.4.7+3/4");
  EXPECT_EQ(mismatch.code, ErrorCode::Daemon);
  EXPECT_EQ(mismatch.message, "version mismatch: daemon 0.4.6+1/2 vs client 0.4.7+3/4");
  const Error token = invalid_token_error();
  EXPECT_EQ(token.code, ErrorCode::Daemon);
  EXPECT_EQ(token.message, "invalid daemon token");
  const Error stopping = daemon_stopping_error();
  // Stopping carries Busy where the two refusals above carry Daemon, and it has no hint.
  EXPECT_EQ(stopping.code, ErrorCode::Busy);
  EXPECT_EQ(stopping.message, "daemon is stopping; request was not dispatched");
  EXPECT_EQ(stopping.hint, std::nullopt);
}

TEST(DaemonRefusal, OnlyTheDaemonsOwnRefusalsAreRecognised) {
  struct Case {
    Error error;
    DaemonRefusal refusal;
  };
  // A version mismatch is recognised by less than its full text, so "version mismatch persists"
  // counts under Daemon but not under Remote. The token text must match whole: "invalid daemon
  // token (stale)" gives None. The home-lost and stopping texts also give None once their codes
  // are exchanged.
  const Case cases[] = {
      {version_mismatch_error("a", "b"), DaemonRefusal::VersionMismatch},
      {invalid_token_error(), DaemonRefusal::InvalidToken},
      {home_lost_error(), DaemonRefusal::HomeLost},
      {error_new(ErrorCode::Busy, home_lost_error().message), DaemonRefusal::None},
      {daemon_stopping_error(), DaemonRefusal::Stopping},
      {error_new(ErrorCode::Daemon, daemon_stopping_error().message), DaemonRefusal::None},
      {error_new(ErrorCode::Busy, "daemon is stopping"), DaemonRefusal::None},
      {error_new(ErrorCode::Daemon, "version mismatch persists"), DaemonRefusal::VersionMismatch},
      {error_new(ErrorCode::Remote, "version mismatch: daemon a vs client b"), DaemonRefusal::None},
      {error_new(ErrorCode::Busy, "invalid daemon token"), DaemonRefusal::None},
      {error_new(ErrorCode::Daemon, "invalid daemon token (stale)"), DaemonRefusal::None},
      {error_new(ErrorCode::Daemon, "daemon closed the connection without replying"), DaemonRefusal::None},
  };
  // The rows have no names, so the message identifies a failing one.
  for (const auto& c : cases) EXPECT_EQ(daemon_refusal_of(c.error), c.refusal) << c.error.message;
}

}  // namespace
}  // namespace pelk
