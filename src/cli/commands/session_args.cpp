// The session subcommands in help order. `run` takes its command words as a trailing list, `send`
// takes a TEXT that may begin with '-', and `--until`/`--gone` take any following word as their
// regular expression; `--as` is accepted before or after the subcommand.
#include "cli/commands/session_args.h"

#include <array>

#include "cli/commands/read_util.h"
#include "cli/commands/session.h"
#include "cli/commands/subcommand_table.h"

namespace pelk::cli {
namespace {

// The positional session id shared by the subcommands that act on an existing session. It has no
// long name, so it is filled by place and has to stand first in each list.
constexpr ArgSpec kId{.id = "id", .value_name = "ID", .required = true};

// Appended to the argument lists of `send`, `read` and `wait`. The ids here are the keys
// `wait_args_from_matches` asks for, so a renamed id must change in both places. None has a
// default: an option not given reaches the record as an empty optional.
constexpr std::array<ArgSpec, 3> kWaitArgs{{
    {.id = "until", .long_name = "until", .help = "Return as soon as this regex is on screen (or in new output)",
     .hyphen_values = true},
    {.id = "gone", .long_name = "gone", .help = "Return once this regex is no longer on screen", .hyphen_values = true},
    {.id = "stable", .long_name = "stable",
     .help = "Return once the screen is unchanged for this long (spinners/counters ignored) and no busy marker such "
             "as \"esc to interrupt\" is visible"},
}};

// Each id is the key `read_open` looks up. The array size is written by hand: too small a number
// does not compile, but too large a one leaves default-made specs at the end, so change it
// together with the entries.
constexpr std::array<ArgSpec, 8> kOpenArgs{{
    {.id = "host", .value_name = "HOST", .required = true},
    {.id = "name", .long_name = "name"},
    {.id = "cols", .long_name = "cols", .kind = ValueKind::U16},
    {.id = "rows", .long_name = "rows", .kind = ValueKind::U16},
    {.id = "respond", .long_name = "respond",
     .help = "Auto-responder 'REGEX=>TEXT' (TEXT may contain {password}, {sudo_password}, {secret:NAME})",
     .multiple = true},
    {.id = "no_autofill", .long_name = "no-autofill", .help = "Do not auto-fill sudo passwords", .kind = ValueKind::Flag},
    {.id = "encoding", .long_name = "encoding"},
    {.id = "persist", .long_name = "persist",
     .help = "Keep the shell in tmux on the host: it and its programs survive network drops and daemon restarts; the "
             "next call reattaches (needs tmux on the host)",
     .kind = ValueKind::Flag},
}};

// The id has to come before the command, because the trailing list takes the words that follow:
// `run 3 ls -la` gives id "3" and the command words "ls" and "-la". The default for `timeout` is
// what lets `read_run` store it as a plain string, not an optional.
constexpr std::array<ArgSpec, 4> kRunArgs{{
    kId,
    {.id = "command", .value_name = "COMMAND", .required = true, .multiple = true, .trailing = true,
     .hyphen_values = true},
    {.id = "timeout", .long_name = "timeout", .default_value = "90s"},
    {.id = "no_wait", .long_name = "no-wait",
     .help = "Start it and return after ~1s (exit 0 while it runs); later `session wait`/`read` collect the rest of "
             "the output and the exit code",
     .kind = ValueKind::Flag},
}};

// TEXT is not marked required, so keys alone or Enter alone can be sent. `wait` is the quiet
// period of line mode, while the appended conditions look at the screen; both kinds live in one
// list and are read from the same matches.
constexpr auto kSendArgs = concat_args(
    std::array<ArgSpec, 8>{{
        kId,
        {.id = "text", .value_name = "TEXT", .hyphen_values = true},
        {.id = "keys", .long_name = "keys", .help = "Named keys, comma separated: enter,tab,esc,up,ctrl-c,f2,down*3 ..."},
        {.id = "enter", .long_name = "enter", .help = "Press Enter after the text", .kind = ValueKind::Flag},
        {.id = "paste", .long_name = "paste",
         .help = "Send TEXT as a bracketed paste (multi-line input for TUIs without submitting each line)",
         .kind = ValueKind::Flag},
        {.id = "wait", .long_name = "wait", .help = "Quiet period that ends the wait (line mode)",
         .default_value = "500ms"},
        {.id = "timeout", .long_name = "timeout", .default_value = "15s"},
        {.id = "if_prompt", .long_name = "if-prompt",
         .help = "Only send if the current prompt is of this kind: shell|password|confirm|input|repl|pager|any|screen"},
    }},
    kWaitArgs);

// The same quiet period as `send` but a shorter limit, 10s against 15s.
constexpr auto kReadArgs = concat_args(std::array<ArgSpec, 3>{{
                                           kId,
                                           {.id = "wait", .long_name = "wait", .default_value = "500ms"},
                                           {.id = "timeout", .long_name = "timeout", .default_value = "10s"},
                                       }},
                                       kWaitArgs);

// The arguments of the `wait` subcommand, not to be confused with the shared `kWaitArgs` it ends
// with. It has no quiet period, only the overall limit.
constexpr auto kWaitCmdArgs = concat_args(std::array<ArgSpec, 2>{{
                                              kId,
                                              {.id = "timeout", .long_name = "timeout", .default_value = "60s"},
                                          }},
                                          kWaitArgs);

// The pattern can be given by place or by the hidden `--pattern`, under two ids. `expect 3 foo`
// fills `pattern` and `expect 3 --pattern foo` fills `pattern_flag`; `required_unless` refuses
// neither and `conflicts_with` refuses both.
constexpr std::array<ArgSpec, 4> kExpectArgs{{
    kId,
    {.id = "pattern", .value_name = "PATTERN", .required_unless = "pattern_flag"},
    {.id = "pattern_flag", .long_name = "pattern", .hidden = true, .conflicts_with = "pattern"},
    {.id = "timeout", .long_name = "timeout", .default_value = "30s"},
}};

constexpr std::array<ArgSpec, 1> kIdOnly{{kId}};

// The options need ids of their own because `cols` and `rows` already name the positionals.
// `resize 3 100 40` fills `cols` and `rows`; `resize 3 --cols 100` fills `cols_flag` alone.
constexpr std::array<ArgSpec, 5> kResizeArgs{{
    kId,
    // One size given by its option is enough: the one not given keeps its value. A positional
    // width needs its height (`resize N --cols 100 40` lacks ROWS: the 40 is the width). A size
    // and its option may both be given; nothing at all is refused.
    {.id = "cols", .value_name = "COLS", .kind = ValueKind::U16, .requires_args = "rows|rows_flag",
     .required_unless = "cols_flag rows_flag"},
    {.id = "rows", .value_name = "ROWS", .kind = ValueKind::U16, .required_unless = "rows_flag cols_flag"},
    {.id = "cols_flag", .long_name = "cols", .kind = ValueKind::U16, .hidden = true},
    {.id = "rows_flag", .long_name = "rows", .kind = ValueKind::U16, .hidden = true},
}};

constexpr std::array<ArgSpec, 1> kListArgs{{{.id = "host", .value_name = "HOST"}}};

// The default is written as text, like one typed by the user, and comes out as the number 200 in
// `read_log`.
constexpr std::array<ArgSpec, 2> kLogArgs{{
    kId,
    {.id = "tail", .long_name = "tail", .kind = ValueKind::U64, .default_value = "200"},
}};

// The table rows keep the address of these definitions, not a copy, so each must stay a named
// constant with static storage; a temporary passed to `subcommand` would leave a dangling pointer.
constexpr CommandSpec kOpen{
    .name = "open",
    .about = "Open an interactive shell; the footer shows its --name (or generated id) to use in later calls",
    .args = kOpenArgs};
constexpr CommandSpec kRun{.name = "run", .about = "Run a shell command and return its exact output and exit code",
                           .args = kRunArgs};
constexpr CommandSpec kSend{
    .name = "send",
    .about = "Type text and/or keys (sent in that order, Enter last), then wait and return what changed",
    .args = kSendArgs};
constexpr CommandSpec kRead{.name = "read", .about = "Return output produced since the last read", .args = kReadArgs};
constexpr CommandSpec kWait{.name = "wait",
                            .about = "Wait for the running command to finish and return its exit code (default); with "
                                     "--until / --gone / --stable, wait for that screen condition instead",
                            .args = kWaitCmdArgs};
constexpr CommandSpec kExpect{.name = "expect", .about = "Wait for a regex to appear in the output", .args = kExpectArgs};
constexpr CommandSpec kScreen{.name = "screen", .about = "Render the current terminal screen (for TUI programs)",
                              .args = kIdOnly};
constexpr CommandSpec kResize{.name = "resize", .args = kResizeArgs};
constexpr CommandSpec kList{.name = "list", .about = "Open sessions (all agents share them); optional host filter",
                            .args = kListArgs};
constexpr CommandSpec kClose{.name = "close", .args = kIdOnly};
constexpr CommandSpec kLog{.name = "log", .about = "Print the session transcript", .args = kLogArgs};

// The id is `agent` although the option is spelled `--as`; the reader must ask for the id.
constexpr std::array<ArgSpec, 1> kSessionArgs{{
    {.id = "agent", .long_name = "as", .value_name = "NAME",
     .help = "Who is calling: each agent gets its own read position and is shown as the owner of the sessions it "
             "opens. Default: $PELK_AGENT, else the agent CLI's session id, else \"default\"",
     .global = true, .env = "PELK_AGENT"},
}};

// In these readers PELK_READ unwraps a take that returns a Result into the field, while the
// optional and list takes are assigned directly because an absent value is a valid answer for
// them. The strings must match the ids of the subcommand's own argument list.
Result<SessionCmd::Open> read_open(Matches& m) {
  SessionCmd::Open o;
  PELK_READ(o.host, m.take_text("host"));
  o.name = m.take_optional_text("name");
  o.cols = m.take_optional_u16("cols");
  o.rows = m.take_optional_u16("rows");
  o.respond = m.take_list("respond");
  PELK_READ(o.no_autofill, m.take_flag("no_autofill"));
  o.encoding = m.take_optional_text("encoding");
  PELK_READ(o.persist, m.take_flag("persist"));
  return o;
}

// The command words stay a list and the timeout stays text: joining the words and reading the
// duration are not done here.
Result<SessionCmd::Run> read_run(Matches& m) {
  SessionCmd::Run r;
  PELK_READ(r.id, m.take_text("id"));
  r.command = m.take_list("command");
  PELK_READ(r.timeout, m.take_text("timeout"));
  PELK_READ(r.no_wait, m.take_flag("no_wait"));
  return r;
}

// Only the id and the values with defaults are plain strings; text, keys and the prompt kind stay
// empty when not given, so later steps can tell "not given" from an empty TEXT.
Result<SessionCmd::Send> read_send(Matches& m) {
  SessionCmd::Send s;
  PELK_READ(s.id, m.take_text("id"));
  s.text = m.take_optional_text("text");
  s.keys = m.take_optional_text("keys");
  PELK_READ(s.enter, m.take_flag("enter"));
  PELK_READ(s.paste, m.take_flag("paste"));
  PELK_READ(s.wait, m.take_text("wait"));
  PELK_READ(s.timeout, m.take_text("timeout"));
  s.if_prompt = m.take_optional_text("if_prompt");
  // Works on the same matches as the lines above, since `concat_args` made the conditions part of
  // this subcommand's own arguments.
  PELK_READ(s.wait_args, wait_args_from_matches(m));
  return s;
}

Result<SessionCmd::Read> read_read(Matches& m) {
  SessionCmd::Read r;
  PELK_READ(r.id, m.take_text("id"));
  PELK_READ(r.wait, m.take_text("wait"));
  PELK_READ(r.timeout, m.take_text("timeout"));
  PELK_READ(r.wait_args, wait_args_from_matches(m));
  return r;
}

Result<SessionCmd::Wait> read_wait(Matches& m) {
  SessionCmd::Wait w;
  PELK_READ(w.id, m.take_text("id"));
  PELK_READ(w.timeout, m.take_text("timeout"));
  PELK_READ(w.wait_args, wait_args_from_matches(m));
  return w;
}

// Carries both spellings of the pattern without merging them; the argument list has already seen
// to it that exactly one is set.
Result<SessionCmd::Expect> read_expect(Matches& m) {
  SessionCmd::Expect e;
  PELK_READ(e.id, m.take_text("id"));
  e.pattern = m.take_optional_text("pattern");
  e.pattern_flag = m.take_optional_text("pattern_flag");
  PELK_READ(e.timeout, m.take_text("timeout"));
  return e;
}

Result<SessionCmd::Screen> read_screen(Matches& m) {
  SessionCmd::Screen s;
  PELK_READ(s.id, m.take_text("id"));
  return s;
}

// Keeps positional sizes and option sizes apart, since both may be given. No choice between them
// is made here.
Result<SessionCmd::Resize> read_resize(Matches& m) {
  SessionCmd::Resize r;
  PELK_READ(r.id, m.take_text("id"));
  r.cols = m.take_optional_u16("cols");
  r.rows = m.take_optional_u16("rows");
  r.cols_flag = m.take_optional_u16("cols_flag");
  r.rows_flag = m.take_optional_u16("rows_flag");
  return r;
}

// Without HOST the optional stays empty, which means no filter.
Result<SessionCmd::List> read_list(Matches& m) { return SessionCmd::List{m.take_optional_text("host")}; }

Result<SessionCmd::Close> read_close(Matches& m) {
  SessionCmd::Close c;
  PELK_READ(c.id, m.take_text("id"));
  return c;
}

Result<SessionCmd::Log> read_log(Matches& m) {
  SessionCmd::Log l;
  PELK_READ(l.id, m.take_text("id"));
  PELK_READ(l.tail, m.take_u64("tail"));
  return l;
}

// Fixes the family and arm types so that a table line names only what differs. `BuildRequest` and
// `Run` become the two members of `SessionArm` in that order. Both must take the record as `const
// Record&` first, or `OnRecord` stops the build.
template <class Record, Result<Record> (*Read)(Matches&), auto BuildRequest, auto Run>
constexpr SubcommandRow<SessionCmd, SessionArm> subcommand(const CommandSpec& spec) {
  return subcommand_row<SessionCmd, SessionArm, Record, Read, BuildRequest, Run>(spec);
}

// The order is that of the variant in `SessionCmd` and also the order in help. `Wait`, for
// example, is alternative 4 and so must be the fifth line. A new subcommand needs a record, an
// entry in the variant and a row here, all at the same place.
constexpr SubcommandTable<SessionCmd, SessionArm> kTable{{
    subcommand<SessionCmd::Open, read_open, session_open_request, run_session_open>(kOpen),
    subcommand<SessionCmd::Run, read_run, session_run_request, run_session_run>(kRun),
    subcommand<SessionCmd::Send, read_send, session_send_request, run_session_send>(kSend),
    subcommand<SessionCmd::Read, read_read, session_read_request, run_session_read>(kRead),
    subcommand<SessionCmd::Wait, read_wait, session_wait_request, run_session_wait>(kWait),
    subcommand<SessionCmd::Expect, read_expect, session_expect_request, run_session_expect>(kExpect),
    subcommand<SessionCmd::Screen, read_screen, session_screen_request, run_session_screen>(kScreen),
    subcommand<SessionCmd::Resize, read_resize, session_resize_request, run_session_resize>(kResize),
    subcommand<SessionCmd::List, read_list, session_list_request, run_session_list>(kList),
    subcommand<SessionCmd::Close, read_close, session_close_request, run_session_close>(kClose),
    subcommand<SessionCmd::Log, read_log, session_log_request, run_session_log>(kLog),
}};
// Each row carries the index of its record's alternative, which is compared with its position.
// Swapping `run` and `send` would put index 2 at position 1 and stop the build; a row left out at
// the end keeps the default index and fails too.
static_assert(rows_follow_alternatives(kTable), "one row per session subcommand, in the order of SessionCmd");

// Derived from the table, so the family definition below cannot list other subcommands than the
// table can read and run.
constexpr auto kSessionSubcommands = row_specs(kTable);

}  // namespace

// `constinit` makes the compiler build it before any code runs, so other files' static
// initialisers may refer to it.
constinit const CommandSpec kSessionCommand{
    .name = "session",
    .about = "Persistent interactive PTY sessions (state, prompts, TUIs)",
    .args = kSessionArgs,
    .subcommands = kSessionSubcommands,
    .subcommand_required = true,
    .help_when_empty = true,
};

// Copies the conditions as typed: the regular expressions are not compiled and the `stable`
// duration is not parsed here, so a bad one is not reported from this place.
Result<WaitArgs> wait_args_from_matches(Matches& m) {
  WaitArgs w;
  w.until = m.take_optional_text("until");
  w.gone = m.take_optional_text("gone");
  w.stable = m.take_optional_text("stable");
  return w;
}

// The table for use at run time, outside the unnamed namespace. The reader and the lookup below
// both go through it.
constinit const SubcommandTable<SessionCmd, SessionArm> kSessionRows = kTable;

// The agent belongs to `session` itself and is taken from the outer matches; the rest comes from
// the nested matches of the chosen subcommand, whose row is found by name and whose reader fills
// the record. With neither `--as` nor PELK_AGENT the agent stays empty, and the further defaults
// named in its help are not applied here.
Result<SessionArgs> session_cmd_from_arg_matches(Matches& m) {
  SessionArgs args;
  args.agent = m.take_optional_text("agent");
  PELK_READ(args.cmd, read_chosen_subcommand(kSessionRows, m));
  return args;
}

// Uses the variant's index as the row number, which is right only because the table order is
// checked at build time. A default-made `SessionArgs` holds `Open` and so gives the `open`
// definition.
const CommandSpec* subcommand_spec(const SessionArgs& args) { return row_of(kSessionRows, args.cmd).spec; }

}  // namespace pelk::cli
