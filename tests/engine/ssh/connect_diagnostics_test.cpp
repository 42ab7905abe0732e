// Connect diagnostics: the quoted first bytes, the handshake-failure and time-out texts by
// transport and evidence, and the ProxyCommand and TUN hints.
#include "engine/ssh/connect_diagnostics.h"

#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

using namespace std::string_literals;

namespace pelk {
namespace {

// The user@host:port form that connect_target builds from the Host in EvidenceHelpers; the
// time-out texts carry it unchanged.
const std::string kTarget = "deploy@db.test:2222";

// Bytes from an unknown server end up in an error message, so nothing in them may act on the
// terminal or break the quoting.
TEST(ConnectDiagnostics, QuotesReceivedBytesReadably) {
  struct Case {
    std::string bytes, quoted;
  };
  const Case cases[] = {
      {"HTTP/1.1 400 Bad Request\r\n", R"("HTTP/1.1 400 Bad Request\r\n")"},
      {"a\tb\0c"s, R"("a\tb\0c")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\x1b[31mred\x7f", R"("\u{1b}[31mred\u{7f}")"},
      {"caf\xc3\xa9 \xff\xfe!", "\"caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd!\""},
      {"\xe2\x80\xae" "evil", R"("\u{202e}evil")"},
      {"\xc2\x85", R"("\u{85}")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_received_bytes(c.bytes), c.quoted) << c.quoted;
}

// The received bytes decide the diagnosis: none at all, an SSH banner somewhere, or something
// else, which is quoted back to the user.
TEST(ConnectDiagnostics, HandshakeFailureOverTcpByWhatArrived) {
  const std::string firewall(kFirewallHint), fix_port(kFixPortHint);
  // Puts the banner 40 characters in with no line break before it, so it must be found anywhere in
  // the input and not just at the start.
  const std::string banner_late = std::string(40, '-') + "SSH-2.0-OpenSSH_9.2";
  struct Case {
    std::string what, received;
    Error error;
  };
  // "SSH" alone is too short to count as a banner and is treated like HTTP: quoted, with the hint
  // about the port.
  const Case cases[] = {
      {"nothing",
       "",
       {ErrorCode::Connect, "TCP accepted, then closed/reset before any SSH banner (Socket error: disconnected)",
        firewall}},
      {"SSH banner",
       "SSH-2.0-OpenSSH_9.2\r\n",
       {ErrorCode::Connect, "ssh: the server closed the connection during the SSH handshake",
        "usually no common kex/cipher/host-key algorithm, or an IDS cutting the session; compare with `ssh -v`"}},
      {"SSH banner after other lines",
       banner_late,
       {ErrorCode::Connect, "ssh: the server closed the connection during the SSH handshake",
        "usually no common kex/cipher/host-key algorithm, or an IDS cutting the session; compare with `ssh -v`"}},
      {"three bytes", "SSH", {ErrorCode::Connect, R"(not an SSH server; it sent "SSH")", fix_port}},
      {"HTTP",
       "HTTP/1.1 400 Bad Request\r\n",
       {ErrorCode::Connect, R"(not an SSH server; it sent "HTTP/1.1 400 Bad Request\r\n")", fix_port}},
  };
  // The library's error text is the same for every row but appears only in the message for the
  // empty input; once bytes have arrived, they are the better evidence.
  for (const auto& c : cases) {
    EXPECT_EQ(diagnose_tcp_handshake_failure("Socket error: disconnected", c.received), c.error) << c.what;
  }
}

// The transport is looked at first: a hop or a ProxyCommand has its own text, and only plain TCP
// goes on to weigh what was received.
TEST(ConnectDiagnostics, TimeoutsByTransportAndEvidence) {
  const std::string http = "HTTP/1.1 200 OK\r\n";
  using T = ConnectTransport;
  struct Case {
    std::string what;
    T transport;
    // Unset and empty mean different things: unset is a TCP connection that never came up, empty
    // is one that came up and stayed silent.
    std::optional<std::string> received;
    bool tun;
    std::string proxy_stderr;
    std::string message, hint;
  };
  // The TUN row differs from the one before it only in its flag, and only the hint changes. A
  // silent proxy still gets "it printed: " with nothing after it. A banner over TCP gives the same
  // text as a hop, since in both the handshake was too slow.
  const Case cases[] = {
      {"hop", T::Hop, std::nullopt, false, "", "SSH handshake with " + kTarget + " timed out after 7s",
       std::string(kSlowPathHint)},
      {"proxy", T::Proxy, std::nullopt, false, "nc: connection refused",
       "no SSH handshake through the ProxyCommand to " + kTarget + " within 7s",
       "check the ProxyCommand; it printed: nc: connection refused"},
      {"proxy, silent", T::Proxy, std::nullopt, false, "",
       "no SSH handshake through the ProxyCommand to " + kTarget + " within 7s", "check the ProxyCommand; it printed: "},
      {"tcp never came up", T::Tcp, std::nullopt, false, "", "tcp connect to " + kTarget + " timed out after 7s",
       std::string(kUnreachableHint)},
      {"nothing received", T::Tcp, "", false, "", "connected to " + kTarget + " but no SSH banner within 7s",
       std::string(kNoBannerHint)},
      {"nothing received, TUN answers", T::Tcp, "", true, "",
       "connected to " + kTarget + " but no SSH banner within 7s", std::string(kTunHint)},
      {"SSH banner", T::Tcp, "SSH-2.0-x\r\n", false, "", "SSH handshake with " + kTarget + " timed out after 7s",
       std::string(kSlowPathHint)},
      {"three bytes", T::Tcp, "SSH", false, "", kTarget + R"( is not an SSH server; it sent "SSH")",
       std::string(kFixPortHint)},
      {"HTTP", T::Tcp, http, false, "", kTarget + R"( is not an SSH server; it sent "HTTP/1.1 200 OK\r\n")",
       std::string(kFixPortHint)},
  };
  // The 7 passed here is the limit in seconds that the messages quote as "7s".
  for (const auto& c : cases) {
    EXPECT_EQ(diagnose_connect_timeout(c.transport, c.received, c.tun, kTarget, 7, c.proxy_stderr),
              (Error{ErrorCode::Timeout, c.message, c.hint}))
        << c.what;
  }
}

// An sshd that takes no new connections for now sends one line in place of its banner and closes
// (before 9.8 "Exceeded MaxStartups", from 9.8 "Not allowed at this time", which also stands for an
// address it holds off after failed logins): a retry later helps, a new port does not.
TEST(ConnectDiagnostics, AServerThatRefusesNewConnectionsForNowIsBusy) {
  const std::string hint =
      "retry in a minute, or lower --parallel so fewer connections log in at once (sshd MaxStartups); not a port or "
      "credential problem";
  struct Case {
    std::string what, received, message;
  };
  // The newer line does not say which of its two causes applies, so its message names both. The
  // last row leaves out the CR LF, as when the connection ends mid-line, and must be recognised
  // all the same.
  const Case cases[] = {
      {"MaxStartups before 9.8", "Exceeded MaxStartups\r\n",
       "the server refused new connections for now: too many logins at once (it said \"Exceeded MaxStartups\"); "
       "command was not sent"},
      {"MaxStartups or a penalty from 9.8", "Not allowed at this time\r\n",
       "the server refused new connections for now: too many logins at once, or this address is held off after "
       "failed logins (it said \"Not allowed at this time\"); command was not sent"},
      {"the line without its end", "Exceeded MaxStartups",
       "the server refused new connections for now: too many logins at once (it said \"Exceeded MaxStartups\"); "
       "command was not sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Error busy{ErrorCode::Busy, c.message, hint};
    EXPECT_EQ(diagnose_tcp_handshake_failure("Socket error: disconnected", c.received), busy);
    // The same when the close did not come before the handshake's limit, named as a failed connect is.
    Error named = busy;
    named.message = fmt::format("connect to {}: {}", kTarget, busy.message);
    EXPECT_EQ(diagnose_connect_timeout(ConnectTransport::Tcp, c.received, false, kTarget, 7, ""), named);
  }
  // Only the whole line is a refusal: a server that merely mentions it is still not SSH.
  EXPECT_EQ(diagnose_tcp_handshake_failure("x", "Exceeded MaxStartups soon\r\n").code, ErrorCode::Connect);
  // Here the phrase ends the line instead of starting it, so neither a prefix nor a suffix match
  // is enough.
  EXPECT_EQ(diagnose_tcp_handshake_failure("x", "HTTP/1.1 503 Exceeded MaxStartups\r\n").code, ErrorCode::Connect);
}

TEST(ConnectDiagnostics, EvidenceHelpers) {
  Host host;
  host.host = "db.test";
  host.port = 2222;
  host.user = "deploy";
  EXPECT_EQ(connect_target(host), kTarget);
  // The flag stands for a connection through a hop. It outranks a ProxyCommand: the last of these
  // checks has both set and still expects Hop.
  EXPECT_EQ(connect_transport_of(host, false), ConnectTransport::Tcp);
  host.proxy_command = "nc %h %p";
  EXPECT_EQ(connect_transport_of(host, false), ConnectTransport::Proxy);
  EXPECT_EQ(connect_transport_of(host, true), ConnectTransport::Hop);

  Config config;
  // The default is 15 seconds. A configured 0 is raised to 1, so the handshake still gets some
  // time.
  EXPECT_EQ(handshake_limit_secs(config), 15u);
  config.connect_timeout_secs = 0;
  EXPECT_EQ(handshake_limit_secs(config), 1u);

  // A probe makes sense only for a connection that came up and stayed silent. Without a
  // connection, or once a byte has arrived, a TUN answering locally would not explain the failure.
  EXPECT_FALSE(should_probe_local_tun(std::nullopt));
  EXPECT_TRUE(should_probe_local_tun(std::string()));
  EXPECT_FALSE(should_probe_local_tun(std::string("x")));

  Error failed{ErrorCode::Connect, "TCP accepted, then closed/reset before any SSH banner (x)", std::string(kFirewallHint)};
  EXPECT_FALSE(is_tun_diagnosis(failed));
  // Only the hint is replaced; code and message stay those of the original failure, and the result
  // is then recognised by is_tun_diagnosis.
  auto tun = with_tun_hint(failed);
  EXPECT_EQ(tun.message, failed.message);
  EXPECT_EQ(tun.code, failed.code);
  EXPECT_TRUE(is_tun_diagnosis(tun));
  // These hints must stay free of "(TUN)", so that the text can tell a TUN diagnosis from the
  // others.
  for (auto hint : {kNoBannerHint, kSlowPathHint, kUnreachableHint, kFixPortHint, kFirewallHint}) {
    EXPECT_EQ(hint.find("(TUN)"), std::string_view::npos);
  }

  Error proxied{ErrorCode::Connect, "ssh: x", std::string("old")};
  // The old hint is replaced, not extended. With no stderr the "it printed" part is dropped,
  // unlike in the time-out text, which keeps it.
  EXPECT_EQ(with_proxy_command_hint(proxied, "nc %h %p", "bad port").hint,
            "check the ProxyCommand `nc %h %p`; it printed: bad port");
  EXPECT_EQ(with_proxy_command_hint(proxied, "nc %h %p", "").hint, "check the ProxyCommand `nc %h %p`");
  EXPECT_EQ(with_proxy_command_hint(proxied, "nc %h %p", "").message, "ssh: x");
}

// A port that accepts and closes at once, as a firewall or a saturated sshd does, read by
// libssh: its own error text goes into the diagnosis.
TEST(ConnectDiagnostics, AcceptThenCloseWithLibsshsText) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the zero-initialised struct, so the system picks one and getsockname
  // reads it back below.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening starts before the thread and the client do, so the connect is queued by the kernel
  // even when accept runs late.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  // Takes one connection and closes it without sending a byte, the case where no banner is ever
  // seen.
  std::thread server([&] { ::close(::accept(listener, nullptr, nullptr)); });

  ssh_session session = ssh_new();
  int no = 0;
  // Keeps libssh from reading the user's and the system's ssh configuration, which could change
  // the host, port or proxy on a developer's machine. The /dev/null known-hosts files below shut
  // out local state in the same way.
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  EXPECT_NE(ssh_connect(session), SSH_OK);
  // The error text belongs to the session, so the diagnosis must be built before ssh_free.
  auto diagnosis = diagnose_tcp_handshake_failure(ssh_get_error(session), "");
  ssh_free(session);
  // The thread uses `listener` by reference, so it has to finish before the socket is closed.
  server.join();
  ::close(listener);
  EXPECT_EQ(diagnosis.code, ErrorCode::Connect);
  // Only the start is compared, because what libssh writes after "Socket error: " is its own
  // wording and can depend on how the close is noticed.
  EXPECT_TRUE(diagnosis.message.starts_with("TCP accepted, then closed/reset before any SSH banner (Socket error: "))
      << diagnosis.message;
  EXPECT_EQ(diagnosis.hint, std::string(kFirewallHint));
}

}  // namespace
}  // namespace pelk
