// Connecting to real sshd servers through connect_host: the host key on record, changed or
// unknown under both policies; jump chains; ProxyCommand relays; many channels at once.
#include "engine/ssh/connect.h"

#include <fstream>

#include "engine/ssh/connect_test_util.h"
#include "engine/ssh/proxy_command.h"
#include "support/fifo.h"
#include "support/file_size_limit.h"
#include "support/held_port.h"
#include "support/openssh_word.h"
#include "support/process.h"

namespace pelk::test {
namespace {

using ssh::test::run;

// What a connection learned; the connection itself (and its hops) is closed before the
// run ends, so nothing outlives the test's io_context.
struct Connected {
  std::string auth;
  std::optional<HostKeyOutcome> host_key_outcome;
  std::optional<std::string> via;
  ssh::TransportKind transport = ssh::TransportKind::Tcp;
};

Result<Connected> connect_once(const ConnectFixture& f, const Host& host,
                               std::function<void(ConnectContext&)> adjust = {}) {
  return run_io<Result<Connected>>([&](asio::io_context& io) -> asio::awaitable<Result<Connected>> {
    auto ctx = f.context(io);
    if (adjust) adjust(ctx);
    auto conn = co_await connect_host(host, ctx);
    if (!conn) co_return fail(conn.error());
    auto r = co_await run(*conn->connection, "echo through");
    EXPECT_TRUE(r && r->out == "through\n");
    Connected out{conn->auth, conn->host_key_outcome, std::nullopt, conn->connection->transport_kind()};
    conn->connection->close();
    for (auto* hop = conn->via ? &*conn->via : nullptr; hop;) {
      if (!out.via) out.via = hop->alias;
      hop->connection->close();
      auto next = std::static_pointer_cast<const HostConnection>(hop->keep_alive);
      hop = next && next->via ? const_cast<JumpHop*>(&*next->via) : nullptr;
    }
    co_return out;
  });
}

std::string text_of(const Result<Connected>& r) {
  return r ? "connected" : r.error().message + " / hint: " + r.error().hint.value_or("-");
}

TEST(Connect, RecordsAFirstSeenHostKeyOnceAndThenFindsItOnRecord) {
  auto sshd = Sshd::start();
  ConnectFixture f;
  Host host = ConnectFixture::host_for(*sshd);
  auto first = connect_once(f, host);
  ASSERT_TRUE(first) << text_of(first);
  EXPECT_EQ(first->auth, "publickey");
  ASSERT_TRUE(first->host_key_outcome);
  EXPECT_EQ(first->host_key_outcome->kind, HostKeyOutcome::Kind::TrustedOnFirstUse);
  EXPECT_EQ(read_file(f.data.own_known_hosts_path()), sshd->known_hosts_line() + "\n");
  auto second = connect_once(f, host);
  ASSERT_TRUE(second) << text_of(second);
  EXPECT_FALSE(second->host_key_outcome);
  EXPECT_EQ(read_file(f.data.own_known_hosts_path()), sshd->known_hosts_line() + "\n");
}

TEST(Connect, AChangedOrUnknownHostKeyIsRefusedBeforeLogin) {
  auto sshd = Sshd::start();
  TempDir keys;
  auto other = generate_key(keys / "other_host");
  std::string other_pub = read_file(other.string() + ".pub");
  other_pub = other_pub.substr(0, other_pub.find(' ', other_pub.find(' ') + 1));
  const std::string recorded = "[" + sshd->host() + "]:" + std::to_string(sshd->port()) + " " + other_pub + "\n";
  struct Case {
    std::string policy;
    std::string known_hosts;  // empty: nothing on record
    std::string message_start;
  };
  const Case cases[] = {
      {"tofu", recorded, "HOST KEY CHANGED for 127.0.0.1:"},
      {"strict", recorded, "HOST KEY CHANGED for 127.0.0.1:"},
      {"strict", "", "unknown host key SHA256:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + (c.known_hosts.empty() ? " unknown" : " changed"));
    ConnectFixture f;
    f.config.host_key_policy = c.policy;
    if (!c.known_hosts.empty()) f.tmp.write("data/known_hosts", c.known_hosts);
    auto r = connect_once(f, ConnectFixture::host_for(*sshd));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::HostKeyMismatch);
    EXPECT_THAT(r.error().message, ::testing::StartsWith(c.message_start));
    EXPECT_THAT(r.error().hint.value_or(""), ::testing::HasSubstr("`pelk host trust web --fingerprint FP`"));
    EXPECT_EQ(read_file(f.data.own_known_hosts_path()), c.known_hosts);
  }
  // The server never saw a login attempt.
  EXPECT_THAT(sshd->log(), ::testing::Not(::testing::HasSubstr("publickey")));
}

// The server's own recorded line with one byte of its key damaged, as it is and under a hashed name:
// the host is refused before any login, the file and line are named, and nothing is appended (a
// key that could not be compared is never trusted as a first sighting).
TEST(Connect, ARecordedLineWhoseKeyCannotBeReadRefusesTheHost) {
  auto sshd = Sshd::start();
  std::string damaged = "# pinned by hand\n" + sshd->known_hosts_line() + "\n";
  damaged[damaged.size() - 12] = '\xff';
  TempDir scratch;
  auto to_hash = scratch.write("kh", sshd->known_hosts_line() + "\n");
  ASSERT_EQ(run_process({"ssh-keygen", "-H", "-f", to_hash.string()}).exit_code, 0);
  std::string hashed = read_file(to_hash);
  ASSERT_TRUE(hashed.starts_with("|1|")) << hashed;
  hashed[hashed.size() - 12] = '\xff';
  struct Case {
    std::string name, known_hosts;
    int line;
  };
  const Case cases[] = {{"plain", damaged, 2}, {"hashed", hashed, 1}};
  for (const auto& c : cases) {
    for (std::string policy : {"tofu", "strict"}) {
      SCOPED_TRACE(c.name + " under " + policy);
      ConnectFixture f;
      f.config.host_key_policy = policy;
      f.tmp.write("data/known_hosts", c.known_hosts);
      auto r = connect_once(f, ConnectFixture::host_for(*sshd));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ErrorCode::HostKeyMismatch);
      EXPECT_THAT(r.error().message, ::testing::HasSubstr("cannot be checked: line " + std::to_string(c.line) +
                                                          " of known_hosts file " +
                                                          f.data.own_known_hosts_path().string()));
      EXPECT_THAT(r.error().hint.value_or(""), ::testing::HasSubstr("repair or delete line"));
      EXPECT_EQ(read_file(f.data.own_known_hosts_path()), c.known_hosts);
    }
  }
  EXPECT_THAT(sshd->log(), ::testing::Not(::testing::HasSubstr("publickey")));
}

// known_hosts paths that hold no regular file: a named pipe is refused at once with a clear error
// (no reader or appender waits for a writer that never comes), and the host connects again as soon
// as a file stands there; the null device, OpenSSH's "nothing on record", reads as an empty file
// and never takes a key: ours there lets each connection use the key it is shown, unsaved.
TEST(Connect, KnownHostsPathsThatAreNotFilesNeverHang) {
  auto sshd = Sshd::start();
  struct Case {
    std::string name;
    bool own_pipe, host_file_pipe, host_file_null, own_null;
    std::string message;  // empty: connects
    bool saved = true;    // what a connection's outcome says of the first-seen key
  };
  const Case cases[] = {
      {"our file is a pipe", true, false, false, false,
       "known_hosts file {own} cannot be read (a named pipe, not a regular file)"},
      {"the host's file is a pipe", false, true, false, false,
       "known_hosts file {host} cannot be read (a named pipe, not a regular file)"},
      {"the host's file is /dev/null", false, false, true, false, ""},
      {"our file is /dev/null", false, false, false, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectFixture f;
    Host host = ConnectFixture::host_for(*sshd);
    const auto own = f.data.own_known_hosts_path();
    const auto host_file = f.tmp / "host_known_hosts";
    if (c.own_pipe) {
      ASSERT_TRUE(make_fifo(own));
    }
    if (c.own_null) std::filesystem::create_symlink("/dev/null", own);
    if (c.host_file_pipe) {
      ASSERT_TRUE(make_fifo(host_file));
    }
    host.known_hosts_files = {c.host_file_null ? "/dev/null" : host_file.string()};
    auto r = connect_once(f, host);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << text_of(r);
      ASSERT_TRUE(r->host_key_outcome);
      EXPECT_EQ(r->host_key_outcome->kind, HostKeyOutcome::Kind::TrustedOnFirstUse);
      EXPECT_EQ(r->host_key_outcome->saved, c.saved);
      EXPECT_EQ(read_file(own), c.saved ? sshd->known_hosts_line() + "\n" : "");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::HostKeyMismatch);
    std::string message = c.message;
    message.replace(message.find('{'), message.find('}') + 1 - message.find('{'),
                    message.find("{own}") != std::string::npos ? own.string() : host_file.string());
    EXPECT_THAT(r.error().message, ::testing::HasSubstr(message));
    // A file in the pipe's place, and the same host connects.
    std::filesystem::remove(own);
    std::filesystem::remove(host_file);
    auto again = connect_once(f, host);
    ASSERT_TRUE(again) << text_of(again);
    EXPECT_EQ(read_file(own), sshd->known_hosts_line() + "\n");
  }
}

TEST(Connect, AnOversizedKnownHostsFileIsRefusedBeforeTheHandshake) {
  auto sshd = Sshd::start();
  constexpr std::uint64_t kPastBound = 64ull * 1024 * 1024 + 1;
  struct Case {
    std::string name;
    bool own;  // else the host's own file
  };
  const Case cases[] = {{"our file", true}, {"the host's file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectFixture f;
    Host host = ConnectFixture::host_for(*sshd);
    const auto host_file = f.tmp / "host_known_hosts";
    host.known_hosts_files = {host_file.string()};
    const auto big = c.own ? f.data.own_known_hosts_path() : host_file;
    std::filesystem::create_directories(big.parent_path());
    std::ofstream(big).flush();
    std::filesystem::resize_file(big, kPastBound);  // sparse: no time or disk spent on it
    auto r = connect_once(f, host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::HostKeyMismatch);
    EXPECT_EQ(r.error().message,
              big.string() + " is 67108865 bytes, more than the 64 MiB a known_hosts file may have");
    EXPECT_THAT(r.error().hint.value_or(""), ::testing::HasSubstr("move " + big.string() + " away"));
    EXPECT_EQ(std::filesystem::file_size(big), kPastBound);
  }
}

// A first-seen key our file cannot take is used for that connection and said to be unsaved; the
// next connection finds it unknown again and does the same, until the file takes it.
TEST(Connect, AFirstSeenKeyThatCannotBeRecordedServesItsConnectionUnsaved) {
  auto sshd = Sshd::start();
  ConnectFixture f;
  // A full disk stops even root from appending.
  std::filesystem::create_directories(f.data.own_known_hosts_path().parent_path());
  std::ofstream(f.data.own_known_hosts_path()).flush();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Result<Connected> r = fail(ErrorCode::Internal, "not run");
    {
      FileSizeLimit full_disk(0);
      r = connect_once(f, ConnectFixture::host_for(*sshd));
    }
    ASSERT_TRUE(r) << text_of(r);
    ASSERT_TRUE(r->host_key_outcome);
    EXPECT_EQ(r->host_key_outcome->kind, HostKeyOutcome::Kind::TrustedOnFirstUse);
    EXPECT_FALSE(r->host_key_outcome->saved);
    EXPECT_EQ(read_file(f.data.own_known_hosts_path()), "");
  }
  // Under strict checking the same key is refused before the login.
  f.config.host_key_policy = "strict";
  auto strict = connect_once(f, ConnectFixture::host_for(*sshd));
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().code, ErrorCode::HostKeyMismatch);
  f.config.host_key_policy = "tofu";
  auto recorded = connect_once(f, ConnectFixture::host_for(*sshd));
  ASSERT_TRUE(recorded) << text_of(recorded);
  EXPECT_TRUE(recorded->host_key_outcome && recorded->host_key_outcome->saved);
  EXPECT_EQ(read_file(f.data.own_known_hosts_path()), sshd->known_hosts_line() + "\n");
}

TEST(Connect, AFailedLoginStillKeepsTheFirstSeenHostKey) {
  auto sshd = Sshd::start();
  ConnectFixture f;
  f.config.use_agent = false;
  f.config.use_default_keys = false;
  Host host = ConnectFixture::host_for(*sshd);
  host.key = generate_key(f.tmp / "stranger").string();
  auto r = connect_once(f, host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Auth);
  EXPECT_EQ(read_file(f.data.own_known_hosts_path()), sshd->known_hosts_line() + "\n");
}

// OpenSSH 10's default key exchange, and nothing else on offer.
TEST(Connect, ReachesAServerThatAllowsOnlyMlKem) {
  const SshdOptions options{.extra_config = {"KexAlgorithms mlkem768x25519-sha256"}};
  if (sshd_version(test_sshd_program()) < SshdVersion{9, 9}) {
    GTEST_SKIP() << test_sshd_program() << " predates mlkem768x25519-sha256 (OpenSSH 9.9)";
  }
  auto sshd = Sshd::start(options);
  struct Case {
    std::string what;
    std::map<std::string, std::string> algorithms;
    bool reached;
  };
  const Case cases[] = {
      {"built-in lists", {}, true},
      {"ML-KEM alone", {{"kexalgorithms", "mlkem768x25519-sha256"}}, true},
      {"ML-KEM left out", {{"kexalgorithms", "-mlkem768x25519-sha256"}}, false},
  };
  for (const auto& c : cases) {
    ConnectFixture f;
    Host host = ConnectFixture::host_for(*sshd);
    host.algorithms = c.algorithms;
    auto r = connect_once(f, host);
    EXPECT_EQ(bool(r), c.reached) << c.what << ": " << text_of(r);
    if (!c.reached && !r) {
      EXPECT_EQ(r.error().code, ErrorCode::Connect) << c.what;
      EXPECT_THAT(r.error().message, ::testing::HasSubstr("no match for method kex algos")) << c.what;
    }
  }
}

TEST(Connect, GoesThroughAChainOfTwoJumpHosts) {
  auto first = Sshd::start();
  auto second = Sshd::start();
  second->authorize(read_file(first->user_key().string() + ".pub"));
  ConnectFixture f;
  Host j1 = ConnectFixture::host_for(*first, "j1");
  Host j2 = ConnectFixture::host_for(*second, "j2");
  Host target = ConnectFixture::host_for(*first, "target");
  target.host = "localhost";  // resolved by the last jump host, not here
  target.jump = "j1, j2";
  target.proxy_command = "/nonexistent/never-started";  // a hop wins over a ProxyCommand
  std::vector<std::string> looked_up;
  auto r = connect_once(f, target, [&](ConnectContext& ctx) {
    ctx.find_host = [&](std::string_view name) -> Result<Host> {
      looked_up.emplace_back(name);
      if (name == "j1") return j1;
      if (name == "j2") return j2;
      return fail(ErrorCode::NotFound, fmt::format("unknown host alias '{}'", name));
    };
  });
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(looked_up, (std::vector<std::string>{"j2", "j1"}));
  EXPECT_EQ(r->via, "j2");
  EXPECT_EQ(r->transport, ssh::TransportKind::Channel);
  // The second hop saw the channel open, the first served two channels (to j2 and the target).
  EXPECT_THAT(second->log(), ::testing::HasSubstr("Accepted publickey"));

  // A jump host that refuses the channel names itself; a loop is refused before connecting.
  Host refused = target;
  refused.jump = "j1";
  HeldClosedPort closed;
  refused.port = static_cast<std::uint16_t>(closed.port());
  auto failed = connect_once(f, refused, [&](ConnectContext& ctx) {
    ctx.find_host = [&](std::string_view) -> Result<Host> { return j1; };
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::Connect);
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr(fmt::format("jump via 'j1' to localhost:{} failed: ", refused.port)));

  Host loop = target;
  loop.jump = "j1";
  Host j1_loop = j1;
  j1_loop.jump = "target";
  auto cycled = connect_once(f, loop, [&](ConnectContext& ctx) {
    ctx.find_host = [&](std::string_view name) -> Result<Host> { return name == "j1" ? j1_loop : loop; };
  });
  ASSERT_FALSE(cycled);
  EXPECT_EQ(cycled.error().code, ErrorCode::Usage);
  EXPECT_EQ(cycled.error().message, "jump host cycle: target -> j1 -> target");
}

TEST(Connect, RunsOverAProxyCommandRelay) {
  auto relay = Sshd::start();
  auto target = Sshd::start();
  ConnectFixture f;
  Host host = ConnectFixture::host_for(*target);
  auto argv = relay->ssh_argv({});
  argv.insert(argv.end() - 3, {"-W", "%h:%p"});
  // Started without a shell: double quotes keep a word with a blank whole.
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + openssh_word(a);
  host.proxy_command = command;
  auto r = connect_once(f, host);
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(r->transport, ssh::TransportKind::Process);

  // A relay that cannot reach the target: its complaint ends up in the hint, secrets masked.
  HeldClosedPort closed;
  host.port = static_cast<std::uint16_t>(closed.port());
  host.proxy_command = "sh -c \"echo 'cannot reach target; password=hunter2secret' >&2\" --password=Zq9xLm2pQ";
  r = connect_once(f, host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Connect);
  EXPECT_THAT(r.error().hint.value_or(""), ::testing::StartsWith("check the ProxyCommand `sh -c"));
  EXPECT_THAT(r.error().hint.value_or(""), ::testing::HasSubstr("; it printed: cannot reach target; password="));
  EXPECT_THAT(r.error().hint.value_or(""), ::testing::Not(::testing::HasSubstr("hunter2secret")));
  EXPECT_THAT(r.error().hint.value_or(""), ::testing::Not(::testing::HasSubstr("Zq9xLm2pQ")));

  host.proxy_command = "/nonexistent/relay --token=Zq9xLm2pQ %h";
  r = connect_once(f, host);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("cannot start ProxyCommand `/nonexistent/relay --token="));
  EXPECT_THAT(r.error().message, ::testing::Not(::testing::HasSubstr("Zq9xLm2pQ")));
  EXPECT_EQ(r.error().hint, "fix the ProxyCommand (program on PATH?)");
}

TEST(Connect, EightExecsRunAtOnceOnOneConnection) {
  auto sshd = Sshd::start();
  ConnectFixture f;
  Host host = ConnectFixture::host_for(*sshd);
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto conn = co_await connect_host(host, f.context(io));
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    if (!conn) co_return false;
    constexpr int kRuns = 8;
    TempDir started;
    std::vector<std::string> commands;
    // Each command waits until all have started: they finish only when they ran at once.
    for (int i = 0; i < kRuns; ++i) {
      commands.push_back(fmt::format("{}; exit {}", ssh::test::barrier_command(started.path(), i, kRuns), i));
    }
    auto results = co_await ssh::test::run_side_by_side(*conn->connection, commands);
    for (int i = 0; i < kRuns; ++i) {
      const auto& r = results[i];
      EXPECT_TRUE(r);
      if (!r) continue;
      EXPECT_EQ(r->status, static_cast<std::uint32_t>(i));
      EXPECT_EQ(r->out, fmt::format("{}\n", kRuns)) << "run " << i;
    }
    co_return true;
  });
}

}  // namespace
}  // namespace pelk::test
