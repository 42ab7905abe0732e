// The ProxyCommand transport's pieces: the word split, the stderr tail, and starting the child
// without a shell.
#include "engine/ssh/proxy_command.h"

#include <asio/io_context.hpp>

#include "support/async_run.h"

namespace pelk {
namespace {

// Double quotes only group and are removed, even in the middle of a word: a"b c"d gives "ab cd".
// They also make an empty word possible, so "" yields one word where blanks alone yield none.
// Single quotes and backslashes are ordinary characters, which keeps Windows paths intact. The
// no-break and ideographic spaces split like a blank, and an unclosed quote runs to the end.
TEST(ProxyCommandWords, SplitOnBlanksGroupByDoubleQuotesOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"ssh -W 10.1.2.3:2222 jumpbox", {"ssh", "-W", "10.1.2.3:2222", "jumpbox"}},
      {R"("C:\Program Files\nc.exe" -x proxy %h)", {R"(C:\Program Files\nc.exe)", "-x", "proxy", "%h"}},
      {R"(a""b)", {"ab"}},
      {R"(x "" y)", {"x", "", "y"}},
      {R"("")", {""}},
      {"   ", {}},
      {"it's a\\ b", {"it's", "a\\", "b"}},
      {"tab\tand\u00a0nbsp\u3000ideographic", {"tab", "and", "nbsp", "ideographic"}},
      {R"(say "two words" and "an unclosed one)", {"say", "two words", "and", "an unclosed one"}},
      {R"(a"b c"d)", {"ab cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_words(c.text), c.words) << c.text;
}

TEST(ProxyCommandStderr, KeepsTheLastWholeCharactersOnly) {
  ProxyStderrTail tail;
  tail.start_generation();
  tail.append(std::string(3000, 'a'));
  tail.append(std::string(2000, 'b') + "\n");
  // The tail keeps 2,048 bytes: 47 a's, 2,000 b's and the newline, which text() leaves out.
  std::string expected = std::string(47, 'a') + std::string(2000, 'b');
  EXPECT_EQ(tail.text(), expected);

  // A cut through a three-byte character starts at the next whole one.
  tail.start_generation();
  std::string euros;
  for (int i = 0; i < 700; ++i) euros += "\u20ac";  // 2,100 bytes
  tail.append("x" + euros);
  // Of 2,101 bytes the last 2,048 start at offset 53, inside a character. Characters start at 1,
  // 4, 7 and so on, so the next whole one is at 55, which leaves 2,046 bytes.
  EXPECT_EQ(tail.text().size(), 2046u);
  EXPECT_TRUE(tail.text().starts_with("\u20ac"));

  // Invalid bytes are repaired chunk by chunk; a new start empties the tail.
  tail.append(std::string("\xe2\x82", 2));
  EXPECT_TRUE(tail.text().ends_with("\ufffd"));
  tail.start_generation();
  EXPECT_EQ(tail.text(), "");
}

// Blanks give no word at all and are a usage error, while a quoted empty word is a program name
// that can't be started. The message shows the command with %h and %p already filled in.
TEST(ProxyCommandSpawn, RefusesAnEmptyOrUnstartableCommand) {
  struct Case {
    std::string command;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"   ", ErrorCode::Usage, "empty ProxyCommand"},
      {"/nonexistent/relay %h %p", ErrorCode::Connect,
       "cannot start ProxyCommand `/nonexistent/relay 10.0.0.5 2222`: No such file or directory"},
      {"\"\"", ErrorCode::Connect, "cannot start ProxyCommand `\"\"`: No such file or directory"},
      {"nc %h; rm -rf ~", ErrorCode::Usage, ""},  // the host name is checked, not the command
  };
  Host host;
  host.alias = "db";
  host.host = "10.0.0.5";
  host.port = 2222;
  host.user = "deploy";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    host.proxy_command = c.command;
    // The changed host name stays set for later rounds, so this case has to come last in the
    // table.
    if (c.command.starts_with("nc")) host.host = "a;b";
    asio::io_context io;
    auto r = spawn_proxy_command(host, io.get_executor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    if (c.code == ErrorCode::Connect) {
      EXPECT_EQ(r.error().hint, "fix the ProxyCommand (program on PATH?)");
    }
  }
}

// The inner script prints each argument followed by a bar. It can't quote $@, since a double quote
// would end the outer word, so it turns off globbing and empties IFS to keep the arguments whole.
// A literal $HOME and * in the output then prove that no shell came before it.
TEST(ProxyCommandSpawn, RunsWithoutAShellAndDrainsStderr) {
  Host host;
  host.alias = "db";
  host.host = "10.0.0.5";
  host.port = 2222;
  host.user = "deploy";
  // The words reach the program as they are: no shell expands the $ or the *.
  host.proxy_command = R"(sh -c "set -f; IFS=; printf '%s|' $@; echo to-stderr >&2" sh $HOME * %h:%p "two words")";
  auto out = test::run_async<std::string>([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto t = spawn_proxy_command(host, ex);
    EXPECT_TRUE(t) << t.error().message;
    if (!t) co_return "";
    std::string got;
    std::array<char, 256> buf;
    for (;;) {
      auto n = co_await (*t)->read_some(buf);
      if (!n || *n == 0) break;
      got.append(buf.data(), *n);
    }
    // The end of stdout doesn't mean that stderr has been read too, so wait for it before the tail
    // is checked below.
    co_await settle_proxy_stderr(std::chrono::milliseconds(test::kHangLimit));
    (*t)->close();
    co_return got;
  });
  EXPECT_EQ(out, "$HOME|*|10.0.0.5:2222|two words|");
  EXPECT_EQ(proxy_stderr_text(), "to-stderr");
}

}  // namespace
}  // namespace pelk
