// What the guide says the program does, held to the program itself: the MCP tools it serves and the
// commands it has no tool for, the Match criteria the OpenSSH config reader takes, what `--sudo`
// does with and without a stored password, and what an edit does when its file changed since its
// read. Behaviour that needs a server is proven end to end where the comment of a claim says.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/guide/manual.h"
#include "cli/mcp/catalogue.h"
#include "cli/mcp/server.h"
#include "cli/mcp/translate.h"
#include "cli/render/exec_text.h"
#include "cli/render/session_printer.h"
#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/protocol/enums.h"
#include "core/protocol/result_codec.h"
#include "core/protocol/session_records.h"
#include "engine/exec/remote_command.h"
#include "engine/transfer/copy_paths.h"
#include "store/ssh_config_reader.h"

namespace pelk::cli::test {
namespace {

// The body of a "## " section of the manual or of a topic.
std::string section(std::string_view heading) {
  for (std::string_view text : {guide::kGuideText, guide::kGuideTopicsText}) {
    if (auto body = guide::find_guide_topic(text, heading)) return std::string(*body);
  }
  ADD_FAILURE() << "no section " << heading;
  return {};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The one line of a section that starts with `prefix`.
std::string line_starting(std::string_view heading, std::string_view prefix) {
  std::vector<std::string> found;
  for (auto& line : lines_of(section(heading))) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  EXPECT_EQ(found.size(), 1u) << heading << ": lines starting " << prefix;
  return found.empty() ? std::string() : found.front();
}

// The backticked words of a line that start with `prefix`, in order.
std::vector<std::string> backticked(const std::string& line, std::string_view prefix) {
  std::vector<std::string> out;
  for (std::size_t open = line.find('`'); open != std::string::npos;) {
    std::size_t close = line.find('`', open + 1);
    if (close == std::string::npos) break;
    std::string word = line.substr(open + 1, close - open - 1);
    if (word.starts_with(prefix)) out.push_back(word);
    open = line.find('`', close + 1);
  }
  return out;
}

// "a, b and c" as its words.
std::vector<std::string> listed(std::string text) {
  std::vector<std::string> out;
  if (auto last = text.rfind(" and "); last != std::string::npos) text.replace(last, 5, ", ");
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(", ", start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

std::vector<std::string> tool_names() {
  std::vector<std::string> names;
  for (const auto& tool : mcp::mcp_tool_catalogue()) names.push_back(tool["name"].get<std::string>());
  return names;
}

std::vector<std::string> tool_actions(const JsonValue& tool) {
  std::vector<std::string> out;
  const auto& properties = tool["inputSchema"]["properties"];
  if (!properties.contains("action")) return out;
  for (const auto& a : properties["action"]["enum"]) out.push_back(a.get<std::string>());
  return out;
}

// Every daemon method an MCP call can reach: each tool with each of its actions and the few
// arguments it needs.
std::set<std::string> methods_mcp_reaches() {
  std::set<std::string> methods;
  const char* const argument_sets[] = {
      R"({})", R"({"id":"x"})", R"({"id":"x","command":"c"})", R"({"host":"h"})", R"({"host":"h","command":"c"})",
      R"({"host":"h","path":"/p"})", R"({"host":"h","path":"/p","content":"c"})",
      R"({"host":"h","path":"/p","old":"a","new":"b"})"};
  for (const auto& tool : mcp::mcp_tool_catalogue()) {
    const std::string name = tool["name"].get<std::string>();
    std::vector<std::string> actions = tool_actions(tool);
    if (actions.empty()) actions.push_back("");
    for (const auto& action : actions) {
      bool planned = false;
      for (const char* set : argument_sets) {
        auto parsed = parse_json_value(set);
        EXPECT_TRUE(parsed) << set;
        if (!parsed) continue;
        JsonValue args = std::move(*parsed);
        if (!action.empty()) args["action"] = action;
        auto plan = mcp::plan_mcp_tool(name, args, [] { return std::string("id1"); });
        if (!plan) continue;
        planned = true;
        if (const auto* request = std::get_if<Request>(&*plan)) methods.insert(std::string(request->method_name()));
      }
      EXPECT_TRUE(planned) << name << " " << action;
    }
  }
  return methods;
}

TEST(GuideClaims, TheMcpToolsAreTheCataloguesAndTheCommandsWithoutOneHaveNone) {
  const std::vector<std::string> names = tool_names();
  // The manual names every tool, in the catalogue's order.
  const std::string served = line_starting("Forwards & misc", "- `pelk mcp`");
  EXPECT_EQ(backticked(served, "pelk_"), names) << served;

  // The topic gives each tool with actions those actions, in the catalogue's order.
  const std::string tools = line_starting("mcp", "- Tools: ");
  EXPECT_EQ(backticked(tools, "pelk_"), names) << tools;
  for (const auto& tool : mcp::mcp_tool_catalogue()) {
    const std::string name = tool["name"].get<std::string>();
    const auto actions = tool_actions(tool);
    if (actions.empty()) continue;
    const std::size_t at = tools.find("`" + name + "` (");
    ASSERT_NE(at, std::string::npos) << name;
    const std::size_t from = at + name.size() + 4;
    EXPECT_EQ(listed(tools.substr(from, tools.find(')', from) - from)), actions) << name;
  }

  // What the manual says has no tool is reached by no call.
  const std::set<std::string> reached = methods_mcp_reaches();
  struct Family {
    std::string_view words;  // as the manual's line names them
    std::vector<std::string_view> methods;
  };
  const Family without_tool[] = {
      {"copies", {"copy"}},
      {"jobs", {"job_start", "job_status", "job_logs", "job_wait", "job_kill", "job_rm", "job_list", "job_prune"}},
      {"forwards", {"forward_add", "forward_list", "forward_stop"}},
      {"health checks", {"status", "perf", "diag", "logs"}},
  };
  for (const auto& family : without_tool) {
    EXPECT_NE(served.find(family.words), std::string::npos) << family.words << ": " << served;
    for (auto method : family.methods) EXPECT_FALSE(reached.contains(std::string(method))) << method;
  }
  // And what it says is served is.
  for (const char* method : {"exec_start", "operation_read", "session_run", "file_edit"}) {
    EXPECT_TRUE(reached.contains(method)) << method;
  }
}

// The criteria `Match` takes: those the reader holds a line to without calling them unsupported.
std::vector<std::string> match_criteria_read() {
  // Every criterion OpenSSH's client knows; the first three take no argument.
  const char* const openssh[] = {"all",  "canonical",    "final", "host",    "originalhost", "user",        "localuser",
                                 "exec", "localnetwork", "tagged", "command", "version",      "sessiontype"};
  std::vector<std::string> taken;
  for (std::string_view criterion : openssh) {
    const bool bare = criterion == "all" || criterion == "canonical" || criterion == "final";
    const std::string text = "Match " + std::string(criterion) + (bare ? "" : " x") + "\n  Port 2222\n";
    auto resolved = resolve_ssh_host(text, {}, "h");
    EXPECT_TRUE(resolved) << text;
    if (!resolved) continue;
    const bool refused = std::find(resolved->warnings.begin(), resolved->warnings.end(),
                                   "Match " + std::string(criterion)) != resolved->warnings.end();
    if (!refused) taken.emplace_back(criterion);
  }
  return taken;
}

TEST(GuideClaims, TheMatchCriteriaAreThoseTheConfigReaderTakes) {
  const std::string text = section("ssh-config");
  const std::string head = "`Match` with ";
  const std::size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos);
  const std::size_t from = at + head.size();
  std::string list = text.substr(from, text.find_first_of("(;", from) - from);
  while (list.ends_with(' ')) list.pop_back();
  const std::vector<std::string> named = listed(list);
  const std::vector<std::string> taken = match_criteria_read();
  EXPECT_EQ(std::set<std::string>(named.begin(), named.end()), std::set<std::string>(taken.begin(), taken.end()))
      << list;
  EXPECT_EQ(named.size(), taken.size()) << list;
  // Both hold only in OpenSSH's second reading, which the topic says `Match final` asks for.
  EXPECT_NE(text.find("`Match final`"), std::string::npos);
}

// `--sudo` sends the stored sudo password (else the login one) to a prelude that stops with 126 when
// sudo refuses it; with neither stored it runs `sudo -n`, which exits 1 where sudo wants a password
// (SudoEndToEnd.ExecWithoutAStoredPasswordRunsSudoN runs all three against a real sudo).
TEST(GuideClaims, SudoIsDescribedAsItRunsWithAndWithoutAStoredPassword) {
  auto without = build_remote_command({.command = "id -u", .sudo = {.on = true}});
  ASSERT_TRUE(without);
  EXPECT_NE(without->script.find("sudo -n -- "), std::string::npos);
  EXPECT_EQ(without->script.find("exit 126"), std::string::npos);
  auto with = build_remote_command({.command = "id -u", .sudo = {.on = true, .password = "pw"}});
  ASSERT_TRUE(with);
  EXPECT_NE(with->script.find("exit 126"), std::string::npos);

  const std::string exec = section("exec");
  const std::string sudo = line_starting("exec", "- `--sudo`");
  EXPECT_NE(sudo.find("exits 126"), std::string::npos) << sudo;
  EXPECT_NE(sudo.find("runs `sudo -n`"), std::string::npos) << sudo;
  EXPECT_NE(sudo.find("exits 1 "), std::string::npos) << sudo;
  const std::string row = line_starting("Exit codes", "- 126 ");
  EXPECT_NE(row.find("stored"), std::string::npos) << row;
  EXPECT_NE(row.find("`sudo -n`"), std::string::npos) << row;
  // No line says a missing password makes 126.
  for (const auto& line : lines_of(exec + "\n" + section("Exit codes"))) {
    if (line.find("126") == std::string::npos) continue;
    EXPECT_EQ(line.find("none is stored"), std::string::npos) << line;
  }
}

// An edit writes only over what it read: a file changed since then is BUSY, exit 75, even when
// the old text is still there (FileRequests.AnEditRefusesAFileChangedSinceItsRead).
TEST(GuideClaims, AnEditOfAFileChangedSinceItsReadIsRefused) {
  EXPECT_EQ(error_exit_code(ErrorCode::Busy), 75);
  const std::string edit = line_starting("Files", "- `edit`");
  EXPECT_NE(edit.find("exits 75"), std::string::npos) << edit;
  EXPECT_EQ(edit.find("whenever"), std::string::npos) << edit;
  const std::string row = line_starting("Exit codes", "- 75 ");
  EXPECT_NE(row.find("`file edit`"), std::string::npos) << row;
}

// A command a signal ended exits 128 + its number; a name SSH does not give, as OpenSSH reports
// XCPU or BUS, counts as KILL (ExecEndToEnd.SignalsUndeclaredBytesAndWaits runs them).
TEST(GuideClaims, SignalExitCodesAreThoseTheRowNames) {
  const std::string row = line_starting("Exit codes", "- 128+N ");
  EXPECT_NE(row.find("137 = KILL, 143 = TERM"), std::string::npos) << row;
  EXPECT_NE(row.find("counts as KILL (137)"), std::string::npos) << row;
  EXPECT_EQ(128 + signal_number("KILL"), 137);
  EXPECT_EQ(128 + signal_number("TERM"), 143);
  EXPECT_EQ(128 + signal_number("Custom(\"SIG@openssh.com\")"), 137);
}

// A source's trailing slash changes nothing, as it does in rsync: `SRC/` is copied whole into DST and
// only `SRC/.` copies what it holds (LocalCopy.FilesGoIntoAFolderNamedWithATrailingSeparator copies
// each way).
TEST(GuideClaims, ASourcesTrailingSlashIsSaidAsTheCopyReadsIt) {
  EXPECT_FALSE(transfer::is_contents_only("SRC/"));
  EXPECT_TRUE(transfer::is_contents_only("SRC/."));
  const std::string line = line_starting("cp (rsync-like)", "- Unlike rsync");
  EXPECT_NE(line.find("`SRC/` copies the folder itself into `DST/SRC`"), std::string::npos) << line;
  EXPECT_NE(line.find("only `SRC/.` copies its contents"), std::string::npos) << line;
}

// The MCP server runs at most kMaxCallsInFlight calls at once and refuses the next with -32000
// (McpServer.ThirtyTwoCallsInFlightAtMost sends 33); a session's `id` takes its id or its name, and
// `name` belongs to open alone (SessionEndToEnd.RunAnswerExpectScreenListClose runs by name).
TEST(GuideClaims, TheMcpLimitAndTheSessionIdAreSaidAsTheServerHasThem) {
  const std::string limit = line_starting("mcp", "- At most ");
  EXPECT_NE(limit.find(fmt::format("At most {} tool calls run at once", mcp::kMaxCallsInFlight)), std::string::npos)
      << limit;
  EXPECT_NE(limit.find(fmt::format("the {}rd", mcp::kMaxCallsInFlight + 1)), std::string::npos) << limit;
  EXPECT_NE(limit.find("-32000 \"MCP concurrency limit reached; request was not dispatched\""), std::string::npos)
      << limit;

  const std::string id = line_starting("mcp", "- `pelk_session` takes");
  std::vector<std::string> refusing;
  for (const char* action : {"open", "run", "send", "read", "screen", "list", "close"}) {
    JsonValue args = JsonValue::object();
    args["action"] = action;
    args["name"] = "work";
    auto plan = mcp::plan_mcp_tool("pelk_session", std::move(args), [] { return std::string("id1"); });
    if (!plan && plan.error().message == fmt::format("'name' does not apply to action '{}'", action)) {
      refusing.push_back(action);
    }
  }
  EXPECT_EQ(refusing, (std::vector<std::string>{"run", "send", "read", "screen", "list", "close"}));
  EXPECT_NE(id.find("(run, send, read, screen and close refuse it)"), std::string::npos) << id;
  EXPECT_NE(id.find("its name (the `name` given at open)"), std::string::npos) << id;
}

// The text between `from` and the next `to` after it.
std::string between(const std::string& text, std::string_view from, std::string_view to) {
  std::size_t a = text.find(from);
  EXPECT_NE(a, std::string::npos) << from << " in " << text;
  if (a == std::string::npos) return {};
  a += from.size();
  return text.substr(a, text.find(to, a) - a);
}

// A run that returned while its command still waits exits by the prompt it waits at: 124 at every
// kind the guide lists for it, 0 at a REPL's own prompt and in a full-screen program, whose result
// says `unfinished` (SessionEndToEnd.ARunLeftAtAPromptExitsAsItsPromptSays runs `read -p` and
// `python3 -q` against a real shell).
TEST(GuideClaims, TheRunsExitAtAPromptIsSaidForEachKind) {
  const std::string line = line_starting("session", "- `session run` exits");
  const std::string at_124 = between(line, "It exits 124 when", ". It exits");
  const std::string at_0 = between(line, "It exits 0 when", ". It exits");
  const std::vector<std::string> listed = backticked(between(at_124, "at a prompt of kind ", " (state"), "");
  auto shown = [](const Observation& o) {
    auto out = render_observation(result_to_value(o), false, true);
    EXPECT_TRUE(out);
    return out ? *out : ObservationOutput{};
  };
  std::vector<std::string> giving_124;
  const auto kinds = json_enum_names(std::type_identity<PromptKind>{});
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::string_view name = kinds[i];
    SCOPED_TRACE(std::string(name));
    Observation waiting{.session = "s", .state = SessionState::WaitingInput, .unfinished = true};
    waiting.prompt = static_cast<PromptKind>(i);
    const int code = shown(waiting).exit_code;
    if (code == 124) {
      giving_124.emplace_back(name);
      continue;
    }
    EXPECT_EQ(code, 0);
    EXPECT_NE(at_0.find(fmt::format("`prompt={}`", name)), std::string::npos) << at_0;
  }
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            std::set<std::string>(giving_124.begin(), giving_124.end()))
      << at_124;
  EXPECT_NE(at_124.find("state `waiting`"), std::string::npos) << at_124;
  // A full-screen program: state `tui` in the footer, exit 0, `unfinished` in the JSON result.
  const Observation tui{.session = "s", .state = SessionState::WaitingInput, .alt_screen = true, .unfinished = true};
  const auto out = shown(tui);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.text.find("[pelk s tui]"), std::string::npos) << out.text;
  EXPECT_TRUE(result_to_value(tui).value("unfinished", false));
  EXPECT_NE(at_0.find("state `tui`"), std::string::npos) << at_0;
  EXPECT_NE(at_0.find("`unfinished: true` under `--json`"), std::string::npos) << at_0;
  // The exit code list says the same.
  const std::string row = line_starting("Exit codes", "- 124 ");
  EXPECT_NE(row.find("not at a REPL's prompt or in a full-screen program"), std::string::npos) << row;
}

// Only a person records a host key: without a terminal or a dialog the recording refuses with 64 and
// hints that the user runs it (HostConnectionTest.TrustRecordsOnlyWhatAPersonConfirmed).
TEST(GuideClaims, TheUserRunsTheTrustThatRecordsAKey) {
  EXPECT_EQ(error_exit_code(ErrorCode::Usage), 64);
  const std::string rule = line_starting("Rules", "- Exit 78 ");
  EXPECT_NE(rule.find("the user runs `pelk host trust H --fingerprint SHA256:...` in their own terminal"),
            std::string::npos)
      << rule;
  EXPECT_NE(rule.find("exits 64"), std::string::npos) << rule;
  EXPECT_EQ(rule.find("confirms the fingerprint run `pelk host trust"), std::string::npos) << rule;
}

}  // namespace
}  // namespace pelk::cli::test
