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
  std::vector<ResponderEntry> responders;
  std::vector<Regex> busy_patterns;

  std::map<std::string, AgentReadState> agent_reads;

  // What the reader task learns of the channel.
  std::optional<std::uint32_t> exit_status;
  bool shell_exited = false;
  bool exit_was_disconnect = false;
  bool channel_gone = false;
  bool tmux_exited = false;
  SessionClock::time_point last_activity;

  std::uint64_t transcript_end() const { return transcript_base + transcript.size(); }
  bool at_prompt() const { return prompt_mark_seen && !input_since_mark; }
  // The in-memory index of an absolute offset: clamped to the kept text, moved forward to a character start.
  std::size_t transcript_pos(std::uint64_t offset) const;
  bool run_unfinished() const { return pending_run && !pending_run->ended; }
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
