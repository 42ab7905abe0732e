/*
 * Checks two halves of keeping a shell alive in tmux: the text exchanged with tmux, and the JSON
 * list of sessions to reattach to. The tmux half is pure string work: names and shell commands go
 * out, control-mode lines and a captured pane come in, and no tmux runs. The record half goes
 * through a real folder, where saving, finding and removing all work on sessions/persistent.json.
 * Each of those tests creates the sessions folder first. Reading is forgiving and gives an empty
 * list for a damaged file, while changing such a file is an error.
 */
#include "engine/session/tmux.h"

#include <gtest/gtest.h>

#include "engine/session/persist_store.h"
#include "support/temp_dir.h"

namespace pelk {
namespace {

// Characters outside the accepted set become one underscore each, counted by character: the
// two-byte é in "a b/é" adds a single one.
TEST(TmuxText, SessionNamesAndCommands) {
  EXPECT_EQ(tmux_session_name("build.1"), "pelk-build_1");
  EXPECT_EQ(tmux_session_name("a b/é"), "pelk-a_b__");
  EXPECT_EQ(tmux_session_name("x-y_z"), "pelk-x-y_z");
  EXPECT_EQ(tmux_new_session_command("pelk-s1", 200, 50, "bash -l"), "tmux new-session -d -s pelk-s1 -x 200 -y 50 'bash -l'");
  EXPECT_EQ(tmux_new_session_command("pelk-s1", 200, 50, std::nullopt), "tmux new-session -d -s pelk-s1 -x 200 -y 50");
  // Control-mode clients are detached and hung up before the session is killed. The equals sign
  // makes tmux match the exact name, so pelk-a cannot hit pelk-ab by prefix.
  EXPECT_EQ(tmux_kill_session_command("pelk-a"),
            "tmux list-clients -t =pelk-a -F '#{client_control_mode} #{client_pid} #{client_name}' 2>/dev/null | while "
            "read -r c p n; do [ \"$c\" = 1 ] && { tmux detach-client -t \"$n\"; kill -HUP \"$p\"; } 2>/dev/null; "
            "done; true; tmux kill-session -t =pelk-a");
}

// Output bytes arrive as three-digit octal escapes, so \015\012 decodes to a carriage return and a
// line feed. A notification must match as a whole word, which is why %exited is not an exit, and a
// trailing carriage return is dropped.
TEST(TmuxText, ControlLines) {
  auto out = parse_control_line("%output %3 ab\\015\\012c");
  EXPECT_EQ(out.kind, ControlLine::Kind::Output);
  EXPECT_EQ(out.bytes, "ab\r\nc");
  // A pane with no data is still output, with empty bytes; without a pane the line is not output
  // at all.
  EXPECT_EQ(parse_control_line("%output %3").kind, ControlLine::Kind::Output);
  EXPECT_EQ(parse_control_line("%output %3").bytes, "");
  EXPECT_EQ(parse_control_line("%output").kind, ControlLine::Kind::Other);
  EXPECT_EQ(parse_control_line("%exit").kind, ControlLine::Kind::Exit);
  EXPECT_EQ(parse_control_line("%exit server exited\r").kind, ControlLine::Kind::Exit);
  EXPECT_EQ(parse_control_line("%exited").kind, ControlLine::Kind::Other);
  EXPECT_EQ(parse_control_line("%begin 1 2 0").kind, ControlLine::Kind::Other);
  auto attached = parse_control_line("%session-changed $81 pelk-cc1\r");
  EXPECT_EQ(attached.kind, ControlLine::Kind::SessionChanged);
  EXPECT_EQ(attached.bytes, "pelk-cc1");
  // This notification tells of another client's switch, so it must not pass for our own attach.
  EXPECT_EQ(parse_control_line("%client-session-changed client-9 $81 pelk-cc1").kind, ControlLine::Kind::Other);
  EXPECT_EQ(parse_control_line("%session-changed $81").kind, ControlLine::Kind::Other);
  EXPECT_EQ(control_unescape("a\\\\b"), "a\\b");
  // Fewer than three octal digits, or a digit above 7, leaves the backslash text as it stands.
  EXPECT_EQ(control_unescape("x\\12"), "x\\12");
  EXPECT_EQ(control_unescape("\\8"), "\\8");
  EXPECT_EQ(control_unescape("\\101"), "A");
}

// Input travels as hex, so a newline in it becomes 0a and cannot end the tmux command early. Long
// input is split: 450 bytes give three line ends.
TEST(TmuxText, SendKeysAndPaneRepaint) {
  std::string input(450, 'a');
  input[0] = '\n';
  auto lines = send_keys_lines("=pelk-a:", input);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
  EXPECT_TRUE(lines.starts_with("send-keys -t =pelk-a: -H 0a 61 ")) << lines.substr(0, 40);
  EXPECT_EQ(send_keys_lines("=x:", ""), "");

  // The header's first two numbers are the cursor's column and row counted from zero, while the
  // escape counts from one, row first: 4 2 becomes 3;5. Blank rows at the end are not redrawn.
  EXPECT_EQ(pane_restore_sequence("PELK 4 2 0 0\na\nb\n\n"), "\x1b[H\x1b[2Ja\r\nb\x1b[0m\x1b[3;5H");
  // A third number of 1 enters the alternate screen before anything is drawn.
  EXPECT_EQ(pane_restore_sequence("PELK 4 2 1 0\n"), "\x1b[?1049h\x1b[H\x1b[2J\x1b[0m\x1b[3;5H");
  EXPECT_FALSE(pane_restore_sequence("PELK x 2 1 0\n"));
  EXPECT_FALSE(pane_restore_sequence("PELK 4\n"));
  EXPECT_FALSE(pane_restore_sequence("XPELK 4 2\n"));
}

PersistRec record(std::string id, std::optional<std::string> name, std::string host = "web") {
  return PersistRec{id, name, host, "pelk-" + id, "agent", "2026-01-01T00:00:00Z", "/t/" + id + ".log", 200, 50,
                    std::nullopt, false};
}

// Saving replaces a record with the same name and host and puts the new one last; the same name on
// another host is a separate session.
TEST(PersistentRecords, SaveFindRemoveAndTheFileForm) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sessions");
  EXPECT_TRUE(load_persistent_sessions(dir.path()).empty());
  // Removing from a missing file succeeds and does not create it.
  EXPECT_TRUE(remove_persistent_session(dir.path(), "s1"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sessions" / "persistent.json"));

  ASSERT_TRUE(save_persistent_session(dir.path(), record("s1", "build")));
  ASSERT_TRUE(save_persistent_session(dir.path(), record("s2", "build", "other")));
  ASSERT_TRUE(save_persistent_session(dir.path(), record("s3", "build")));  // replaces s1: same name and host
  auto all = load_persistent_sessions(dir.path());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "s2");
  EXPECT_EQ(all[1].id, "s3");
  // Two records are named build, and the earlier in the list wins; an id finds its record too.
  EXPECT_EQ((*find_persistent_session(dir.path(), "build"))->id, "s2");
  EXPECT_EQ((*find_persistent_session(dir.path(), "s3"))->host, "web");

  std::string text = persistent_sessions_text({record("s9", std::nullopt)});
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"s9\",\n    \"name\": null,\n")) << text;
  EXPECT_TRUE(text.ends_with("    \"no_autofill\": false\n  }\n]")) << text;

  ASSERT_TRUE(remove_persistent_session(dir.path(), "s2"));
  ASSERT_TRUE(remove_persistent_session(dir.path(), "s3"));
  // Removing the last record leaves an empty list in the file, not a missing file.
  EXPECT_EQ(test::read_file(dir.path() / "sessions" / "persistent.json"), "[]");
}

TEST(PersistentRecords, AnythingButAWholeListReadsAsEmpty) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sessions");
  // Unknown keys are ignored and a record may also be a plain array in field order. A missing or
  // mistyped required field, a repeated key, a null owner or no_autofill, or a size of 65536 gives
  // nothing.
  const std::pair<const char*, std::size_t> cases[] = {
      {"{}", 0},
      {"[1]", 0},
      {"[] x", 0},
      {R"([{"id":"a","host":"h","tmux":"t","created_at":"c","transcript":"p","cols":1,"rows":2,"extra":1}])", 1},
      {R"([{"id":"a","host":"h","tmux":"t","created_at":"c","transcript":"p","rows":2}])", 0},
      {R"([{"id":"a","host":"h","tmux":"t","created_at":"c","transcript":"p","cols":"1","rows":2}])", 0},
      {R"([{"id":"a","host":"h","tmux":"t","created_at":"c","transcript":"p","cols":1,"rows":2,"owner":null}])", 0},
      {R"([{"id":"a","host":"h","tmux":"t","created_at":"c","transcript":"p","cols":1,"rows":2,"cols":3}])", 0},
      {R"([{"id":"a","id":"b","host":"h","tmux":"t","created_at":"c","transcript":"p","cols":1,"rows":2}])", 0},
      {R"([{"id":"a","host":"h","tmux":"t","created_at":"c","transcript":"p","cols":65536,"rows":2}])", 0},
      {R"([{"id":"a","host":"h","tmux":"t","created_at":"c","transcript":"p","cols":1,"rows":2,"no_autofill":null}])", 0},
      {R"([["a",null,"h","t","","c","p",1,2,null,false]])", 1},
  };
  for (const auto& [text, count] : cases) {
    dir.write("sessions/persistent.json", text);
    auto loaded = load_persistent_sessions(dir.path());
    EXPECT_EQ(loaded.size(), count) << text;
    if (count == 1) {
      // Fields the object form left out take these defaults.
      EXPECT_EQ(loaded[0].owner, "");
      EXPECT_FALSE(loaded[0].name);
      EXPECT_FALSE(loaded[0].no_autofill);
    }
  }
}

// The sessions a damaged file lists still run in tmux on their hosts: a change never writes the file
// anew with only its own record, which would leave them with nothing to reattach by.
TEST(PersistentRecords, ADamagedFileIsNeverRewrittenWithOnlyTheChange) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sessions");
  const auto path = dir.path() / "sessions" / "persistent.json";
  for (std::string text : {"{}", "[1]", "[] x", R"([{"id":"a","id":"b"}])", "["}) {
    dir.write("sessions/persistent.json", text);
    // Removal must refuse as well, though loading the same text merely gives an empty list.
    for (bool save : {true, false}) {
      auto changed = save ? save_persistent_session(dir.path(), record("s1", "build"))
                          : remove_persistent_session(dir.path(), "a");
      ASSERT_FALSE(changed) << text << " save=" << save;
      EXPECT_EQ(changed.error().code, ErrorCode::Io);
      EXPECT_EQ(changed.error().message,
                path.string() + " does not read as a list of persistent sessions; it was not rewritten");
      EXPECT_EQ(test::read_file(path), text);
    }
  }
}

}  // namespace
}  // namespace pelk
