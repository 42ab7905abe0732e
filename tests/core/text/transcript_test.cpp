/*
 * Builds raw session recordings by hand and checks the readable lines made from them, then checks
 * how a recording is found by id or name. Event lines start with a private-use marker, and the
 * typed wrapper prints begin and end markers around the command's output. The renderer uses both
 * to show the command, its output and its exit code without the wrapper itself.
 */
#include "core/text/transcript.h"

#include <chrono>

#include "support/temp_dir.h"

namespace pelk {
namespace {

const std::string E = "\xEE\x80\x8F";  // starts an event line

// The line breaks on both sides put the marker at the start of a line even when the text before it
// did not end one.
std::string event(const std::string& text) { return "\r\n" + E + text + "\r\n"; }

// The echo of the wrapper a session types, as the shell shows it after the prompt.
std::string wrapper(const std::string& quoted, const std::string& id = "ab12cd34") {
  // In the echo a space separates __PELK_B from the id; printf joins them with "_" when it runs.
  // The typed line therefore does not contain the finished marker that the output has.
  return " printf '%s_%s\\n' __PELK_B " + id + "; eval " + quoted + "; printf '\\n%s_%s_%s\\n' __PELK_E " + id +
         " \"$?\"";
}

using Lines = std::vector<std::string>;

TEST(RenderTranscript, WithRunEventsShowsTheCommandOnce) {
  // The run event already names the command, so the echoed prompt line is left out. The blank line
  // before the end marker remains in the result.
  std::string raw = event("run ls -la") + "user@h:~$ " + wrapper("'ls -la'") + "\r\n__PELK_B_ab12cd34\r\n" +
                    "total 0\r\nfile.txt\r\n\r\n__PELK_E_ab12cd34_0\r\nuser@h:~$ ";
  EXPECT_EQ(render_transcript(raw), (Lines{"$ ls -la", "total 0", "file.txt", "", "[exit 0]", "user@h:~$"}));
}

TEST(RenderTranscript, WithoutRunEventsTheWrapperReadsAsTheTypedCommand) {
  // With no run event the echoed line is the source of the command: the wrapper is removed and the
  // shell quoting undone, leaving the prompt as it was.
  std::string raw = "user@h:~$" + wrapper("'echo it'\\''s'") + "\r\n__PELK_B_ab12cd34\r\nit's\r\n" +
                    "__PELK_E_ab12cd34_3\r\n";
  EXPECT_EQ(render_transcript(raw), (Lines{"user@h:~$echo it's", "it's", "[exit 3]"}));
  std::string bare = "$" + wrapper("uptime") + "\n";
  EXPECT_EQ(render_transcript(bare), (Lines{"$uptime"}));
}

TEST(RenderTranscript, EventsRepeatsAndBlankLines) {
  // Five equal lines become one plus a count of the other 4, while two equal lines stay. Blank
  // lines at the start go, and three in a row become one.
  std::string raw = "\n\n\nfirst\n\n\n\nsame\nsame\nsame\nsame\nsame\ntwo\ntwo\n" + E + "resize 80x24\n" + E + "\n" +
                    E + "input y\n" + "__pelk_p 1\n\x1B]6973;P\n" + "kept  \t\n";
  EXPECT_EQ(render_transcript(raw), (Lines{"first", "", "same", "[x 4 identical lines]", "two", "two",
                                           "[resize 80x24]", "[]", "[input] y", "kept"}));
}

TEST(RenderTranscript, FullScreenProgramsShowOnlyCapturedScreens) {
  // Between tui-begin and tui-end, text outside a captured screen is dropped, but an end marker
  // there still yields its exit code.
  std::string raw = "$ top\n" + E + "tui-begin\n" + "drawn noise\nmore noise\n" + E + "screen\n" + "CPU 3%\nMEM 40%\n" +
                    E + "screen-end\n" + "noise after\n__PELK_E_x1_0\n" + E + "tui-end\n" + "back\n";
  EXPECT_EQ(render_transcript(raw),
            (Lines{"$ top", "[full-screen program started; screens below are what was returned]", "--- screen ---",
                   "CPU 3%", "MEM 40%", "--- end screen ---", "[exit 0]", "[full-screen program ended]", "back"}));
}

TEST(RenderTranscript, TerminalEditsComeFirst) {
  EXPECT_EQ(render_transcript("10%\r50%\r100%\r\nab\bc\n"), (Lines{"100%", "ac"}));
}

TEST(ListSessionDirs, MatchesByIdOrNameNewestWins) {
  test::TempDir dir;
  auto touch = [&](const std::string& name, int age_secs) {
    auto p = dir.write(name, "x");
    // Times are set explicitly because files written one after another could otherwise get the
    // same time.
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() -
                                            std::chrono::seconds(age_secs));
    return p;
  };
  auto id_only = touch("k3v9.log", 30);
  auto id_named = touch("k3v9-build.log", 20);
  touch("zz11-other.log", 10);
  touch("k3v9-build.txt", 0);  // not a transcript
  // Newer than the real matches, so accepting a mere prefix of the id would return this file.
  touch("k3v9x.log", 0);

  EXPECT_EQ(list_session_dirs(dir.path(), "build"), id_named);
  EXPECT_EQ(list_session_dirs(dir.path(), "k3v9"), id_named);  // both match; the newer wins
  // Making the older file the newest flips the answer, which shows that time decides and not the
  // name.
  std::filesystem::last_write_time(id_only, std::filesystem::file_time_type::clock::now());
  EXPECT_EQ(list_session_dirs(dir.path(), "k3v9"), id_only);
  EXPECT_EQ(list_session_dirs(dir.path(), "Build"), std::nullopt);
  EXPECT_EQ(list_session_dirs(dir.path(), "nope"), std::nullopt);
  EXPECT_EQ(list_session_dirs(dir / "missing", "k3v9"), std::nullopt);
}

}  // namespace
}  // namespace pelk
