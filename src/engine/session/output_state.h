// Everything about one session that changes while it runs, behind the session's lock: the emulated
// screen and output decoder, the in-memory transcript and its log, the notes for agents, the prompt
// hook's reports, the command `session run` waits for, full-screen program tracking, the agents' read
// records and the flags that say whether the shell and its channel are still there. Offsets are
// absolute transcript byte offsets since the session began: they only grow.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/protocol/enums.h"
#include "core/text/output_decoder.h"
#include "core/text/regex.h"
#include "engine/session/screen.h"

namespace pelk {

using SessionClock = std::chrono::steady_clock;

inline constexpr std::size_t kTranscriptLimit = 2097152;  // trimmed to its last 1 MiB beyond this
inline constexpr std::size_t kTranscriptKeep = 1048576;
inline constexpr std::size_t kMaxAwaitedEndIds = 16;
inline constexpr std::size_t kMaxEchoSpans = 32;
inline constexpr std::size_t kMaxQueuedLines = 16;

struct PendingRun {
  std::string id;          // 8 characters
  std::string begin_text;  // "__PELK_B_" + id
  Regex end_pattern;       // "__PELK_E_{id}_(\d+)\r?\n"
  bool begun = false;
  std::uint64_t begin = 0;  // just after the begin-marker line
  bool ended = false;
  std::uint64_t end = 0;  // where its output ends
  std::int64_t exit_code = 0;
  std::string owner;  // only this agent closes the run by reading it
};

struct AgentReadState {
  std::vector<std::string> remembered_rows;
  std::optional<std::string> last_screen;
  std::set<std::string> hints_given;
  std::uint64_t read_offset = 0;
  std::uint64_t scrollback_mark = 0;
  std::uint64_t last_note = 0;
};

struct RedrawEvent {
  SessionClock::time_point at;
  std::uint8_t kind = 0;  // 1 full-screen redraw, 2 line redraw
};

struct TuiSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// A stretch of the transcript, [start, end) in absolute offsets.
struct TextSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// A line the session typed for itself (the prompt hook, the locale line, a run's marked command
// line). Once the shell has read it, its echo is taken off the screen again: from where it began to
// the end of the screen, and what a person would have typed (a run's command) is shown instead.
struct OwnLine {
  std::uint64_t typed_at = 0;     // the transcript's end when it was typed
  std::uint64_t origin_row = 0;   // the screen row of the echo's start, counted with scrolled_rows()
  std::uint16_t origin_col = 0;   // 0: the whole prompt row goes (the shell draws its prompt again)
  std::string prompt_text;        // that row's text before origin_col, painted again if it scrolled off
  bool until_mark = true;         // the echo ends at the next prompt mark, else at the run's begin marker
  std::string display;            // the agent's command, or nothing
  std::string tail;               // the typed line's last visible characters (input_echo.h), to know its echo
  std::string visible;            // a run's line: all its visible characters, to find its echo behind a prompt
  // Typed before the shell answered an earlier line of ours (a shell slow to start reads them late):
  // this echo begins with that line's, and both leave the screen together.
  std::uint32_t marks_due = 1;           // an until_mark line's prompt marks still to come, one per line
  bool carried = false;                  // a run's line that carries earlier lines
  std::optional<std::uint64_t> prompt_row;  // a carried run's: where the shell last drew its prompt
  std::string head;                      // a carried run's first typed characters, found after that prompt
};

// The echo of what an agent typed, looked for in the output that follows it, line by line.
struct InputEcho {
  std::vector<std::string> lines;  // still to come, squeezed (input_echo.h); the last may lack its Enter
  bool last_has_enter = true;
  std::uint64_t from = 0;          // where the next echoed line starts
};

struct ResponderEntry {
  std::string pattern_text;
  Regex pattern;
  std::string reply;
  bool enter = true;
};

// Closes the log file when the state goes.
struct LogFileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

struct SessionOutputState {
  SessionOutputState(std::uint16_t rows, std::uint16_t cols, const std::optional<std::string>& encoding);
  ~SessionOutputState();

  TerminalScreen emulator;
  OutputDecoder decoder;
  std::string splitter;  // carry of the prompt-mark splitter
  SessionClock::time_point last_output;
  std::uint64_t screen_hash = 0;
  SessionClock::time_point last_screen_change;

  std::string transcript;
  std::uint64_t transcript_base = 0;
  std::vector<std::string> known_secrets;
  std::uint64_t longest_secret = 0;
  std::unique_ptr<std::FILE, LogFileCloser> log_file;
  std::uint64_t logged_to = 0;

  std::vector<std::string> pending_notes;
  std::set<std::string> notes_given;
  std::deque<std::pair<std::uint64_t, std::string>> note_history;
  std::uint64_t note_counter = 0;

  struct PromptMark {
    std::uint64_t offset = 0;
    std::optional<std::int64_t> status;
  };
  std::optional<PromptMark> prompt_mark;
  bool prompt_mark_seen = false;
  bool input_since_mark = false;
  bool interrupt_sent = false;
  std::uint64_t last_input = 0;
  std::uint64_t expect_offset = 0;

  std::optional<PendingRun> pending_run;
  // The exit code of the command that ended last since the latest run began, which a wait reports
  // also when a send already saw the end: the run's own (its end marker), then that of each line
  // typed at the shell after it (the status of the prompt mark it brings). The prompt mark right
  // after a run's end reports the marker line's own status and is passed over. None before a run.
  struct EndSinceRun {
    std::optional<std::int64_t> exit_code;
    bool run_mark_due = false;  // the run ended and the prompt mark its line brings has not come yet
  };
  std::optional<EndSinceRun> end_since_run;
  std::deque<std::string> awaited_end_ids;
  std::string cmd;

  bool modes_seen = false;
  std::deque<RedrawEvent> redraws;
  bool inline_tui = false;
  bool tui_active = false;
  std::uint64_t tui_start = 0;
  std::deque<TuiSpan> tui_spans;

  std::optional<std::string> sudo_password;
  bool sudo_typed = false;
  bool autofill_disabled = false;
  // One prompt occurrence answered: where the transcript ended, and the prompt's line and row.
  struct Answer {
    std::uint64_t offset = 0;
    std::string kind;  // "sudo" or "rule"
    std::string line;
    std::uint64_t row = 0;
  };
  std::optional<Answer> last_answer;
  // An answer found at the end of a block, typed only once the output pauses (autofill.h).
  struct PendingAnswer {
    std::uint64_t offset = 0;  // the transcript's end when it was found
    std::string kind;
    std::string line;
    std::uint64_t row = 0;
    std::string bytes;
    std::string note;
    std::optional<std::size_t> rule;  // the responder's place in `responders`; none for the sudo password
  };
  std::optional<PendingAnswer> pending_answer;
  std::vector<ResponderEntry> responders;
  // Lines and keys agents typed (runs and sends): what comes after an automatic answer and before the
  // next of them is what that answer brought. Per responder, the count when it answered last.
  std::uint64_t inputs_typed = 0;
  std::map<std::size_t, std::uint64_t> rule_answered_at_input;
  std::vector<Regex> busy_patterns;

  std::map<std::string, AgentReadState> agent_reads;

  // What the terminal shows of typed input, kept away from agents (input_echo.h, own_line.h).
  std::optional<OwnLine> own_line;
  std::deque<TextSpan> echo_spans;        // echoes of typed lines and the prompts they were typed at, oldest first
  std::deque<TextSpan> log_echo_spans;    // the echoes alone, without those prompts: what the log leaves out
  InputEcho input_echo;                   // the latest sent lines while their echo is awaited
  std::deque<std::string> queued_lines;   // sent while a program other than the shell had the terminal
  std::optional<std::uint64_t> after_mark_from;  // where the lines after the last prompt mark start
  std::uint32_t after_mark_lines = 0;     // lines after that mark already looked at
  std::string known_prompt;               // the prompt's last row as a line was last typed at it, squeezed
  std::optional<std::uint64_t> input_row;  // the screen row where the latest input's output begins
  // Text an agent typed at the shell's idle prompt without Enter: the shell's line holds it until a
  // line break, Ctrl-C, Ctrl-U or Ctrl-D, or the next prompt. Where its echo began on the screen, and
  // whether only plain text was typed there since (a run then clears the line with Ctrl-U first).
  struct UnsentLine {
    std::uint64_t row = 0;  // counted with scrolled_rows()
    std::uint16_t col = 0;
    bool placed = true;      // row and col are known: the shell had drawn its prompt when it was typed
    std::size_t chars = 0;   // characters typed on it
    bool plain = true;
  };
  std::optional<UnsentLine> unsent_line;
  std::string marker_head;                // a possible marker line cut off at the end of the last piece
  // The screen row a line break fed at a row's start moved to, while nothing but a marker's head came
  // after it: an end marker's own break, cut off from its marker, would leave that row blank.
  std::optional<std::uint64_t> blank_break_row;
  bool hook_pending = false;              // the prompt hook was typed and has not reported yet
  SessionClock::time_point hook_typed_at;

  // What the reader task learns of the channel.
  std::optional<std::uint32_t> exit_status;
  bool shell_exited = false;
  bool exit_was_disconnect = false;
  bool channel_gone = false;
  bool tmux_exited = false;
  bool tmux_attached = false;  // tmux said the control client is attached to the session
  SessionClock::time_point last_activity;

  std::uint64_t transcript_end() const { return transcript_base + transcript.size(); }
  bool at_prompt() const { return prompt_mark_seen && !input_since_mark; }
  // The in-memory index of an absolute offset: clamped to the kept text, moved forward to a character start.
  std::size_t transcript_pos(std::uint64_t offset) const;
  bool run_unfinished() const { return pending_run && !pending_run->ended; }
  // Notes the end of the pending run with its exit code; `mark_due` when the shell's prompt mark
  // for the run's line is still to come.
  void note_run_end(std::int64_t exit_code, bool mark_due) {
    end_since_run = EndSinceRun{exit_code, mark_due};
  }
  // At the shell's prompt: the exit code of the command that ended last, the run's while no line was
  // typed after it, else what the prompt mark reports.
  std::optional<std::int64_t> status_at_prompt() const {
    if (end_since_run && end_since_run->exit_code) return end_since_run->exit_code;
    return prompt_mark ? prompt_mark->status : std::nullopt;
  }
};

// Recomputes the hash of the screen text with digits and spinner glyphs folded, so counters and
// spinners alone never count as a change; stamps `last_screen_change` when it moved.
void note_screen_change(SessionOutputState& state);

// The visible screen, one line per row, cells in a style other than the screen's dominant one
// wrapped in « and ».
std::string render_screen_text(const TerminalScreen& screen);

// The smallest raw prefix length whose terminal-edited form is at least `target` bytes long.
std::size_t raw_offset_for_rendered_len(std::string_view raw, std::size_t target);

}  // namespace pelk
