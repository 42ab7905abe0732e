// `pelk mcp` as a client drives it: the real binary with a scripted session on its standard input
// and the answers read from its standard output, against a real server for the tool calls.
#include <gtest/gtest.h>

#include "cli/remote_pelk.h"

namespace pelk::test {
namespace {

std::string lines(std::initializer_list<std::string_view> messages) {
  std::string out;
  for (auto m : messages) {
    out += m;
    out += '\n';
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The answer to the request with this id (tool answers come in any order).
Json answer_with_id(const std::string& out, const Json& id) {
  for (const auto& line : split_lines(out)) {
    Json v = Json::parse(line, nullptr, false);
    if (!v.is_discarded() && v.contains("id") && v["id"] == id) return v;
  }
  ADD_FAILURE() << "no answer for id " << id.dump() << " in\n" << out;
  return Json();
}

// Read through a value of its own, never a const one: a member an answer lacks then reads as null
// and fails the test, where a const lookup of a missing member would abort the whole program.
Json tool_result(const std::string& out, const Json& id) {
  Json a = answer_with_id(out, id);
  if (!a.contains("result")) return Json::object();
  Json r = a["result"];
  // The text block is the structured content written compactly.
  EXPECT_EQ(r["content"][0]["type"], "text");
  EXPECT_EQ(r["content"][0]["text"], r["structuredContent"].dump()) << a.dump();
  return r;
}

constexpr std::string_view kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";

TEST(McpServer, ProtocolAnswersAndBadLines) {
  PelkHome home;
  const std::string script = lines({
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","method":"initialize"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pelk_hosts"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
      R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":5}})",
      "this is not json",
      "",
      " \t\r",
      R"({"jsonrpc":"2.0","id":9,"result":{}})",
      R"({"jsonrpc":"2.0","id":"r","error":{"code":-32601,"message":"Method not found"}})",
      R"({"jsonrpc":"2.0","id":10,"result":null})",
      R"({"a":1} {"b":2})",
      R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])",
      R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":-3,"method":"resources/list"})",
      R"({"jsonrpc":"2.0","id":4,"method":5})",
      "{\"jsonrpc\":\"2.0\",\"id\":18446744073709551615,\"method\":\"ping\"}\r",
  });
  auto r = home.run({"mcp"}, script);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string server_info = R"("capabilities":{"tools":{}},"serverInfo":{"name":"pelk","version":"0.4.6"}})";
  const std::vector<std::string> expected{
      R"({"result":{},"jsonrpc":"2.0","id":1})",
      R"({"error":{"code":-32002,"message":"Initialize first"},"jsonrpc":"2.0","id":2})",
      R"({"error":{"code":-32002,"message":"Initialize first"},"jsonrpc":"2.0","id":2})",
      R"({"result":{"protocolVersion":"2025-03-26",)" + server_info + R"(,"jsonrpc":"2.0","id":"init"})",
      R"({"result":{"protocolVersion":"2025-11-25",)" + server_info + R"(,"jsonrpc":"2.0","id":3})",
      // Blank lines and the client's own responses get no answer.
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})",
      R"({"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0","id":-3})",
      R"({"error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0","id":4})",
      R"({"result":{},"jsonrpc":"2.0","id":18446744073709551615})",
  };
  EXPECT_EQ(split_lines(r.out), expected);
}

TEST(McpServer, ListsToolsAndAnswersCallsOnAnEmptyStore) {
  PelkHome home;
  auto r = home.run({"mcp"}, lines({
                                 kInit,
                                 R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                                 R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})",
                                 R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"pelk_hosts"}})",
                                 R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
                             }));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Json list = answer_with_id(r.out, 1);
  ASSERT_TRUE(list["result"].contains("tools"));
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) names.push_back(t["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"pelk_hosts", "pelk_exec", "pelk_operation", "pelk_session", "pelk_file"}));

  Json nameless = tool_result(r.out, 2);
  EXPECT_EQ(nameless["structuredContent"].dump(), R"({"error":{"code":"USAGE","message":"tool name is required"}})");
  EXPECT_EQ(nameless["isError"], true);
  // The answer of a tool call lists jsonrpc and id before the result.
  EXPECT_NE(r.out.find(R"({"jsonrpc":"2.0","id":2,"result":{"content":)"), std::string::npos) << r.out;

  Json hosts = tool_result(r.out, 3);
  EXPECT_EQ(hosts["structuredContent"].dump(), R"({"hosts":[]})");
  EXPECT_EQ(hosts["isError"], false);

  Json unknown = tool_result(r.out, 4);
  EXPECT_EQ(unknown["structuredContent"]["error"]["message"], "unknown tool");
}

TEST(McpServer, InputEndings) {
  PelkHome home;
  auto empty = home.run({"mcp"}, "");
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  // A last line without its line feed is not answered, even when it is a whole request or only
  // white space, and ends the server with a usage error.
  const std::string no_newline = "error[USAGE]: MCP message exceeds 8 MiB or has no newline\n";
  const std::string first = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + "\n";
  for (const std::string tail : {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", " \r", "{\"jsonrpc\""}) {
    SCOPED_TRACE(tail);
    auto cut = home.run({"mcp"}, first + tail);
    EXPECT_EQ(cut.exit_code, 64);
    EXPECT_EQ(cut.out, "{\"result\":{},\"jsonrpc\":\"2.0\",\"id\":1}\n");
    EXPECT_EQ(cut.err, no_newline);
  }

  // The line limit counts the line feed: 8 MiB - 1 bytes of JSON pass, one more byte does not.
  auto padded = [](std::size_t total) {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")";
    line.append(total - line.size() - 2, 'x');
    line += "\"}";
    return line;
  };
  auto fits = home.run({"mcp"}, padded(8388607) + "\n");
  EXPECT_EQ(fits.exit_code, 0) << fits.err;
  EXPECT_EQ(fits.out, "{\"result\":{},\"jsonrpc\":\"2.0\",\"id\":1}\n");
  // One byte more, however long the line (here twice the limit), and the framing is lost: the
  // server ends with the usage error, and nothing after that line is read or answered.
  for (const std::size_t total : {std::size_t{8388608}, std::size_t{16777216}}) {
    SCOPED_TRACE(total);
    auto over = home.run({"mcp"}, first + padded(total) + "\n" + R"({"jsonrpc":"2.0","id":3,"method":"ping"})" + "\n");
    EXPECT_EQ(over.exit_code, 64);
    EXPECT_EQ(over.out, "{\"result\":{},\"jsonrpc\":\"2.0\",\"id\":1}\n");
    EXPECT_EQ(over.err, no_newline);
  }
  // An over-long message the input ends inside ends it the same way.
  auto over_at_end = home.run({"mcp"}, padded(8388608 + 10));
  EXPECT_EQ(over_at_end.exit_code, 64);
  EXPECT_EQ(over_at_end.out, "");
  EXPECT_EQ(over_at_end.err, no_newline);
}

// A server that lost its framing says nothing more: a call still in flight then writes no answer.
TEST(McpServer, ALostFramingLeavesTheCallsInFlightUnanswered) {
  RemotePelk p;
  TempDir marks;
  const std::string release = (marks / "release").string();
  auto started = p.run({"mcp"}, lines({
                                    kInit,
                                    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pelk_exec","arguments":{"id":"held1","host":"web","command":"while [ ! -e ')" +
                                        release + R"(' ]; do sleep 0.05; done"}}})",
                                }));
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_EQ(tool_result(started.out, 1)["structuredContent"]["id"], "held1") << started.out;

  // The wait runs until the command ends, which it does only once the test lets it (or for the
  // longest wait the tool takes).
  const std::string wait =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pelk_operation","arguments":{"action":"wait","id":"held1","timeout_ms":90000}}})";
  auto cut = p.run({"mcp"}, lines({kInit, wait}) + R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  marks.write("release", "");
  EXPECT_EQ(cut.exit_code, 64);
  EXPECT_EQ(cut.err, "error[USAGE]: MCP message exceeds 8 MiB or has no newline\n");
  const auto answers = split_lines(cut.out);
  ASSERT_EQ(answers.size(), 1u) << cut.out;
  EXPECT_EQ(Json::parse(answers[0])["id"], 0) << cut.out;
}

TEST(McpServer, ExecThroughTheDaemonAgainstARealServer) {
  RemotePelk p;
  auto started = p.run({"mcp"}, lines({
                                    kInit,
                                    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"pelk_exec","arguments":{"id":"m1","host":"web","command":"echo out; echo err >&2; exit 3"}}})",
                                    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pelk_hosts","arguments":{}}})",
                                    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"pelk_exec","arguments":{"host":"web","command":"true","shell":"bash"}}})",
                                    R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"pelk_session","arguments":{"action":"list"}}})",
                                }));
  EXPECT_EQ(started.exit_code, 0) << started.err;
  Json start = tool_result(started.out, 1);
  EXPECT_EQ(start["structuredContent"]["id"], "m1") << start.dump();

  Json hosts = tool_result(started.out, 2);
  ASSERT_EQ(hosts["structuredContent"]["hosts"].size(), 1u) << hosts.dump();
  EXPECT_EQ(hosts["structuredContent"]["hosts"][0]["alias"], "web");
  EXPECT_EQ(hosts["structuredContent"]["hosts"][0]["group"], "default");
  EXPECT_EQ(hosts["isError"], false);

  Json bad = tool_result(started.out, 3);
  EXPECT_EQ(bad["isError"], true);
  EXPECT_EQ(bad["structuredContent"].dump(), R"({"error":{"code":"USAGE","message":"unknown argument 'shell'"}})");

  // The session tool reaches the daemon's session list (no session is open).
  Json sessions = tool_result(started.out, 4);
  EXPECT_EQ(sessions["isError"], false) << sessions.dump();

  // A second client picks the operation up by its id from the same daemon.
  auto waited = p.run({"mcp"}, lines({
                                   kInit,
                                   R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"pelk_operation","arguments":{"action":"wait","id":"m1","timeout_ms":60000}}})",
                               }));
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  Json done = tool_result(waited.out, 5);
  Json record = done["structuredContent"];
  EXPECT_EQ(record["state"], "completed") << record.dump();
  ASSERT_EQ(record["result"].size(), 1u) << record.dump();
  EXPECT_EQ(record["result"][0]["exit_code"], 3);
  EXPECT_EQ(done["isError"], true);  // the remote command failed

  auto read = p.run({"mcp"}, lines({
                                 kInit,
                                 R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"pelk_operation","arguments":{"action":"read","id":"m1"}}})",
                                 R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"pelk_operation","arguments":{"action":"read","id":"m1","stream":"stderr"}}})",
                             }));
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(tool_result(read.out, 6)["structuredContent"]["text"], "out\n");
  EXPECT_EQ(tool_result(read.out, 7)["structuredContent"]["text"], "err\n");
}

// The daemon's errors and hints reach the agent as the daemon wrote them.
TEST(McpServer, DaemonErrorsPassThroughUnchanged) {
  RemotePelk p;
  TempDir remote;
  const std::string file = (remote / "f.txt").string();
  const std::string twice = (remote / "twice.txt").string();
  remote.write("f.txt", "one\ntwo\n");
  remote.write("twice.txt", "a\na\n");
  const std::string missing = (remote / "none" / "f.txt").string();
  struct Case {
    std::string tool;
    Json arguments;
    std::string message;  // of the error; empty for an answer that is no error
    std::string hint;
  };
  const Case cases[] = {
      {"pelk_file",
       {{"action", "write"}, {"host", "web"}, {"path", file}, {"content", "x"}, {"expect_sha256", "abc"}},
       "--expect-sha256 'abc' is not a sha256 hex digest",
       ""},
      {"pelk_file",
       {{"action", "write"}, {"host", "web"}, {"path", missing}, {"content", "x"}},
       missing + ": parent directory does not exist; nothing was written",
       "add --mkdirs to create it"},
      {"pelk_file",
       {{"action", "edit"}, {"host", "web"}, {"path", file}, {"old", "one"}, {"new", "one"}},
       "--old and --new are identical",
       ""},
      {"pelk_file",
       {{"action", "edit"}, {"host", "web"}, {"path", file}, {"old", "three"}, {"new", "3"}},
       "--old text not found in " + file,
       "the match must be exact (including whitespace/indentation); view the file with `pelk file read`"},
      {"pelk_file",
       {{"action", "edit"}, {"host", "web"}, {"path", twice}, {"old", "a"}, {"new", "b"}},
       "--old text occurs 2 times in " + twice,
       "add surrounding lines to make it unique, or pass --replace-all"},
      {"pelk_file",
       {{"action", "read"}, {"host", "web"}, {"path", file}, {"offset", 5}},
       "",
       "--offset 5 is past the end: the file has 2 lines"},
      {"pelk_session", {{"action", "send"}, {"id", "mcp-s"}}, "nothing to send: give TEXT, --keys or --enter", ""},
  };
  // Calls of one client run at once: the session is opened by a client before them.
  auto opened = p.run({"mcp"}, lines({kInit, R"({"jsonrpc":"2.0","id":"open","method":"tools/call","params":{"name":"pelk_session","arguments":{"action":"open","host":"web","name":"mcp-s"}}})"}));
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  ASSERT_EQ(tool_result(opened.out, "open")["isError"], false) << opened.out;
  std::string script = std::string(kInit) + "\n";
  int id = 0;
  for (const Case& c : cases) {
    Json call = {{"jsonrpc", "2.0"},
                 {"id", ++id},
                 {"method", "tools/call"},
                 {"params", {{"name", c.tool}, {"arguments", c.arguments}}}};
    script += call.dump() + "\n";
  }
  auto r = p.run({"mcp"}, script);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    Json result = tool_result(r.out, ++id)["structuredContent"];
    if (c.message.empty()) {
      EXPECT_FALSE(result.contains("error")) << result.dump();
      EXPECT_EQ(result.value("hint", ""), c.hint) << result.dump();
      continue;
    }
    EXPECT_EQ(result["error"].value("message", ""), c.message) << result.dump();
    EXPECT_EQ(result["error"].value("hint", ""), c.hint) << result.dump();
  }
}

}  // namespace
}  // namespace pelk::test

namespace pelk::test {
namespace {

TEST(McpServer, ThirtyTwoCallsInFlightAtMost) {
  RemotePelk p;
  // The server runs on this machine: the operation runs until the test makes the release file.
  TempDir remote;
  const std::string slow_call =
      R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"pelk_exec","arguments":{"id":"slow","host":"web","command":"while [ ! -e )" +
      (remote / "release").string() + R"( ]; do sleep 0.05; done"}}})";
  auto started = p.run({"mcp"}, lines({kInit, slow_call}));
  ASSERT_EQ(started.exit_code, 0) << started.err;
  ASSERT_EQ(tool_result(started.out, "s")["structuredContent"]["id"], "slow");

  std::string script(kInit);
  script += '\n';
  for (int i = 1; i <= 33; ++i) {
    script += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
              R"(,"method":"tools/call","params":{"name":"pelk_operation","arguments":{"action":"wait","id":"slow","timeout_ms":60000}}})" +
              "\n";
  }
  ProcessResult waits;
  std::thread client([&] { waits = p.run({"mcp"}, script); });
  // The operation ends only once the daemon holds the 32 accepted waits.
  const bool all_waiting = wait_until(
      [&] {
        auto status = Json::parse(p.run({"--json", "daemon", "status"}).out, nullptr, false);
        return status.is_object() && status.value("requests_in_flight", 0) >= 32;
      },
      std::chrono::milliseconds(50));
  remote.write("release", "");
  client.join();
  EXPECT_TRUE(all_waiting);
  EXPECT_EQ(waits.exit_code, 0) << waits.err;
  EXPECT_EQ(answer_with_id(waits.out, 33).dump(),
            R"({"error":{"code":-32000,"message":"MCP concurrency limit reached; request was not dispatched"},"jsonrpc":"2.0","id":33})");
  // The loop answered the refusal while the calls were still waiting: answers come as calls end.
  const auto refused = waits.out.find(R"("id":33})");
  const auto first_done = waits.out.find(R"({"jsonrpc":"2.0","id":)");
  EXPECT_LT(refused, first_done) << waits.out.substr(0, 400);
  // Every accepted call still answers after the input ended.
  for (int i = 1; i <= 32; ++i) EXPECT_EQ(tool_result(waits.out, i)["structuredContent"]["state"], "completed") << i;
}

}  // namespace
}  // namespace pelk::test
