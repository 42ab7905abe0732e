// Refusals that call for different next steps, as a real sshd gives them: a server that takes no new
// connections for now (retry later, or fewer at once; no port to fix) and a server that takes keys
// only (a key to configure; no password can help).
#include <functional>

#include <gtest/gtest.h>

#include "cli/remote_pelk.h"
#include "support/tcp_peers.h"
#include "support/wait.h"

namespace pelk::test {
namespace {

constexpr std::string_view kBusyHint =
    "retry in a minute, or lower --parallel so fewer connections log in at once (sshd MaxStartups); not a port or "
    "credential problem";

// A connection that sits in the server's login stage: its banner has come, so the server counts it.
bool hold_login_slot(Sshd& sshd, TcpClient& held) {
  const auto limit = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kHangLimit).count());
  return held.connect(sshd.port(), limit) && held.read_exact(4) == "SSH-";
}

TEST(ConnectRefusal, EachRefusalGetsTheCodeAndHintOfItsNextStep) {
  struct Case {
    std::string what;
    std::vector<std::string> sshd_config;
    SshdVersion since;  // the server release the row needs
    // Brings the server into the state of the row, given the fixture and a connection it may hold.
    std::function<bool(RemotePelk&, TcpClient&)> setup;
    std::string alias;
    int exit_code;
    std::string code;
    std::string message;  // what the message holds after "connect to {user}@{host}:{port}: "
    std::string hint;     // {alias} stands for the host's alias
  };
  const Case cases[] = {
      {"too many connections logging in at once (MaxStartups)",
       {"MaxStartups 1", "LoginGraceTime 0"},
       {},
       [](RemotePelk& p, TcpClient& held) { return hold_login_slot(p.sshd(), held); },
       "web",
       75,
       "BUSY",
       "the server refused new connections for now: ",
       std::string(kBusyHint)},
      {"this address held off after an abandoned login (PerSourcePenalties)",
       {"PerSourcePenalties noauth:300s min:1s"},
       {9, 8},
       [](RemotePelk& p, TcpClient& held) {
         if (!hold_login_slot(p.sshd(), held)) return false;
         held.close();
         return wait_until([&] { return p.sshd().log().find("active penalty") != std::string::npos; });
       },
       "web",
       75,
       "BUSY",
       "the server refused new connections for now: ",
       std::string(kBusyHint)},
      {"a server that takes keys only, a host saved with a password only",
       {"AuthenticationMethods publickey"},
       {},
       [](RemotePelk& p, TcpClient&) {
         auto added = p.run({"host", "add", "pw", "--host", p.sshd().host(), "--port", std::to_string(p.sshd().port()),
                             "--user", p.sshd().user(), "--password-stdin", "--no-test"},
                            "not-what-the-server-wants\n");
         return added.exit_code == 0;
       },
       "pw",
       77,
       "AUTH",
       "",
       "the server accepts only keys (no password): configure the key it knows with `pelk host edit {alias} --key "
       "<path>` (ask the user which), or add it to ssh-agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SshdOptions options{.extra_config = c.sshd_config};
    if (sshd_version(test_sshd_program()) < c.since) {
      std::cout << "skipped row \"" << c.what << "\": the test sshd is older than " << c.since.major << "."
                << c.since.minor << "\n";
      continue;
    }
    RemotePelk p("", options);
    TcpClient held;
    ASSERT_TRUE(c.setup(p, held));

    auto r = p.run({"--json", "exec", c.alias, "--", "true"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    auto error = Json::parse(r.out, nullptr, false)["error"];
    ASSERT_TRUE(error.is_object()) << r.out << r.err;
    EXPECT_EQ(error.value("code", ""), c.code);
    const std::string message = error.value("message", "");
    if (c.code == "BUSY") {
      const std::string target = fmt::format("{}@{}:{}", p.sshd().user(), p.sshd().host(), p.sshd().port());
      EXPECT_NE(message.find("connect to " + target + ": " + c.message), std::string::npos) << message;
      EXPECT_TRUE(message.ends_with("; command was not sent")) << message;
    } else {
      EXPECT_NE(message.find("server allows: PublicKey"), std::string::npos) << message;
    }
    std::string hint = c.hint;
    if (auto at = hint.find("{alias}"); at != std::string::npos) hint.replace(at, 7, c.alias);
    EXPECT_EQ(error.value("hint", ""), hint);
  }
}

}  // namespace
}  // namespace pelk::test
