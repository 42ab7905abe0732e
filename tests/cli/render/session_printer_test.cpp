// The session result printer: text view, footer line, --json passthrough and exit codes.
#include "cli/render/session_printer.h"

#include "core/json/parse.h"
#include "core/json/value.h"

namespace pelk {
namespace {

// One observation and what the printer should make of it.
struct Case {
  std::string name;
  std::string fields;  // members after session, output, state, current_line
  // A JSON value with its quotes and escapes, pasted in as it stands; state and current_line are
  // bare text that observation() puts between quotes.
  std::string output;
  std::string state;
  std::string current_line;
  // True for a run, which should end with a finished command, and false for a plain read. The same
  // password prompt gives 124 in the first case and 0 in the second.
  bool expect_completion;
  std::string text;
  int exit_code;
};

std::string observation(const Case& c) {
  // Doubled braces are literal ones for fmt. The comma comes with the extra members, since a
  // trailing comma would make the JSON invalid.
  return fmt::format(R"({{"session":"N","output":{},"state":"{}","current_line":"{}"{}}})", c.output, c.state,
                     c.current_line, c.fields.empty() ? "" : "," + c.fields);
}

// An exit code in the observation wins even over a timeout: completed, timed out and exit 1 gives
// 1. A lost connection gives 69, also when timed out. Other timeouts and unfinished results give
// 124, as does a session that exited without a code while a run was expected. A repl or a
// full-screen program waiting for input counts as success.
TEST(SessionPrinter, TextViewFooterAndExitCodes) {
  // The [line] row appears when the current line adds something. It is left out for a shell
  // prompt, and when the output already ends with it: "Password: " matches "Password:" despite the
  // space. Output of blank space alone is dropped before a screen, and the screen text loses its
  // trailing blanks and empty lines.
  const Case cases[] = {
      {"finished run", R"("completed":true,"exit_code":2,"prompt":"shell")", R"("make\nok\n")", "waiting_input", "$ ", true,
       "make\nok\n[pelk N done exit=2]\n", 2},
      {"password prompt during run", R"("prompt":"password")", R"("")", "waiting_input", "Password:", true,
       "[pelk N waiting prompt=password]\n[line] Password:\n", 124},
      {"password prompt during read", R"("prompt":"password")", R"("")", "waiting_input", "Password:", false,
       "[pelk N waiting prompt=password]\n[line] Password:\n", 0},
      {"output already ends with the prompt line", R"("prompt":"password")", R"("sudo x\nPassword: ")", "waiting_input",
       "Password:", true, "sudo x\nPassword: \n[pelk N waiting prompt=password]\n", 124},
      {"repl", R"("prompt":"repl")", R"(">>> ")", "waiting_input", ">>>", true, ">>> \n[pelk N waiting prompt=repl]\n", 0},
      {"full-screen program", R"("alt_screen":true,"screen":"top  \n x\n\n","prompt":"input")", R"("  \n")", "waiting_input",
       "x", true, "--- screen ---\ntop  \n x\n--------------\n[pelk N tui]\n", 0},
      {"full-screen program with output", R"("alt_screen":true,"screen_unchanged":true,"timed_out":true)", R"("scrolled \n")",
       "running", "", false, "scrolled\n--- screen unchanged ---\n[pelk N tui timeout]\n", 124},
      {"full-screen program unchanged", R"("alt_screen":true,"screen_unchanged":true)", R"(" \t")", "running", "", false,
       "--- screen unchanged ---\n[pelk N tui]\n", 0},
      {"exited with a code", R"("exit_code":7)", R"("")", "exited", "", false, "[pelk N exited exit=7]\n", 7},
      {"exited without a code", "", R"("")", "exited", "", false, "[pelk N exited]\n", 0},
      {"exited without a code during run", "", R"("")", "exited", "", true, "[pelk N exited]\n", 124},
      {"disconnected", R"("timed_out":true)", R"("")", "disconnected", "", true, "[pelk N disconnected timeout]\n", 69},
      {"done but timed out", R"("completed":true,"timed_out":true,"prompt":"shell")", R"("")", "waiting_input", "$ ", true,
       "[pelk N done timeout]\n", 124},
      {"footer order", R"("completed":true,"busy":true,"timed_out":true,"exit_code":1)", R"("")", "running", "", false,
       "[pelk N done busy timeout exit=1]\n", 1},
      {"no final newline", "", R"("abc")", "running", "", false, "abc\n[pelk N running]\n", 0},
      {"unfinished", R"("unfinished":true)", R"("")", "running", "", false, "[pelk N running]\n", 124},
      {"quiet line, events, saved output and hint",
       R"("events":["tui-end","auto-responded to prompt matching x"],"truncated_output_path":"/s/o.txt","hint":"use `pelk session read N`")",
       R"("out\n")", "quiet", "Continue?", false,
       "out\n[pelk N quiet]\n[line] Continue?\n[event] tui-end\n[event] auto-responded to prompt matching x\n"
       "[truncated; full output: /s/o.txt]\n[hint] use `pelk session read N`\n",
       0},
      {"shell prompt line is not repeated", R"("prompt":"shell")", R"("")", "waiting_input", "$ ", false,
       "[pelk N waiting prompt=shell]\n", 0},
      {"negative exit code keeps its low 32 bits", R"("completed":true,"exit_code":-1)", R"("")", "waiting_input", "", true,
       "[pelk N done exit=-1]\n", -1},
  };
  for (const auto& c : cases) {
    auto out = render_observation(*parse_json_value(observation(c)), false, c.expect_completion);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message;
    // The name is attached because these cases share one loop and many differ in a single field.
    EXPECT_EQ(out->text, c.text) << c.name;
    EXPECT_EQ(out->exit_code, c.exit_code) << c.name;
  }
}

// The unknown member "newer" and the order of b before a must survive, so the received value is
// printed rather than one rebuilt from known fields. The exit code is still worked out from it.
TEST(SessionPrinter, JsonPrintsTheResultAsReceived) {
  const std::string received =
      R"({"session":"N","newer":{"b":1,"a":2},"output":"x","state":"waiting_input","current_line":"","completed":true,"exit_code":3})";
  auto out = render_observation(*parse_json_value(received), true, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, received + "\n");
  EXPECT_EQ(out->exit_code, 3);
}

TEST(SessionPrinter, ResultThatIsNoObservation) {
  auto out = render_observation(JsonValue("oops"), false, false);
  ASSERT_FALSE(out);
  // The whole error is compared, so the wording of the type mismatch is fixed along with its code,
  // which maps to 125.
  EXPECT_EQ(out.error(), error_new(ErrorCode::Internal, R"(unexpected response: invalid type: string "oops", expected struct Observation)"));
  EXPECT_EQ(error_exit_code(out.error().code), 125);
  // JSON mode does not skip the check: an object with the session name alone is refused as well.
  EXPECT_FALSE(render_observation(*parse_json_value(R"({"session":"N"})"), true, false));
}

}  // namespace
}  // namespace pelk
