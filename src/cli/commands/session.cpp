/*
 * Turns each session subcommand into a daemon request, sends it and prints the answer as text or
 * JSON. run_session_arm drives it: the table row for the subcommand first builds the request, and
 * only if that succeeds does the row's coroutine run with a client context. Most coroutines use
 * client_connect_or_start, which can bring the daemon up. Listing and log reading use
 * client_request instead, where an empty answer means falling back to what is on disk. Errors
 * travel up as Result values, and the int is the exit code.
 */
#include "cli/commands/session.h"

#include <fmt/format.h>

#include "cli/async_arm.h"
#include "cli/commands/shared_args.h"
#include "cli/render/output.h"
#include "cli/render/session_list_text.h"
#include "cli/render/session_printer.h"
#include "core/json/value.h"
#include "core/protocol/result_codec.h"
#include "core/text/messages.h"
#include "core/text/regex.h"
#include "core/text/transcript.h"
#include "core/text/utf8.h"
#include "engine/session/persist_store.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace pelk::cli {
namespace {

using Cmd = SessionCmd;

// The id goes in twice, once to name the session and once inside a wait command that can be copied
// as it stands.
std::string bg_hint(const std::string& id) {
  return fmt::format(
      "started in the background of session {}; `session wait {} --timeout 10m` returns the rest of its output and its "
      "exit code",
      id, id);
}

// Shared by the screen and resize arms, whose answers are both a screen. An answer that does not
// decode returns its error before anything is printed.
Result<int> print_snapshot(bool json, JsonValue value) {
  auto snapshot = decode_result<ScreenSnapshot>(std::move(value));
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  print_screen_snapshot(json, *snapshot);
  return 0;
}

// Collects rows from the daemon if one answers, otherwise from the persistent records, then
// filters and prints them. The records are read in both cases, because a failure to read them must
// fail the command even when the daemon supplied rows.
asio::awaitable<Result<int>> run_list(const Cmd::List& list, ClientContext& client, bool json) {
  Request request{req::SessionList{}};
  // Sessions live in the daemon: without it there is nothing to list, which is not "none open".
  if (client.no_daemon) co_return fail(needs_daemon_error(request));
  // Two layers are unpacked here: the outer Result is a failed exchange and ends the command,
  // while an empty inner value is no answer at all and selects the fallback below.
  auto answer = co_await client_request(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::vector<SessionInfo> rows;
  // The sessions tmux holds are known only from persistent.json: one that does not read hides them,
  // so the list cannot be told complete.
  auto persisted = read_persistent_sessions(client.dir.root);
  if (*answer) {
    auto decoded = decode_result_list<SessionInfo>(std::move(**answer));
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    rows = std::move(*decoded);
  } else if (persisted) {
    // Without a daemon only the sessions held by tmux outlive it.
    for (const auto& record : *persisted) rows.push_back(session_info_from_persist_record(record));
  }
  // Filtering comes after both sources have had their turn, so --host treats daemon rows and
  // persisted rows alike.
  if (list.host) retain_sessions_on_host(rows, *list.host);
  if (!persisted) {
    // The sessions the daemon holds are still shown to a reader; a JSON answer stays the one error
    // value, as for every command that fails.
    if (!json && !rows.empty()) print_session_list(json, rows);
    // The exit is an error even when rows were just printed, so a caller that looks only at the
    // exit code does not take the list for complete.
    co_return std::unexpected(std::move(persisted.error()));
  }
  print_session_list(json, rows);
  co_return 0;
}

// Finds the transcript's path through the daemon's session list or, failing that, among the
// session folders, then prints its last lines. Unlike run_list, a failed exchange with the daemon
// is not returned: the files on disk can still answer.
asio::awaitable<Result<int>> run_log(const Cmd::Log& log, ClientContext& client, bool json) {
  Request request{req::SessionList{}};
  auto answer = co_await client_request(client, request);
  std::optional<std::filesystem::path> path;
  if (answer && *answer) {
    auto decoded = decode_result_list<SessionInfo>(std::move(**answer));
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    auto it = decoded->cbegin();
    // The row points into the decoded list, which ends with this block, so the path is copied out
    // here.
    if (const auto* row = find_session_by_id_or_name(it, decoded->cend(), log.id)) path = row->transcript;
  }
  if (!path) {
    // Reached when there was no answer or when the daemon's list has no session with this id or
    // name, as for one that is already closed.
    auto found = no_transcript_error(list_session_dirs(client.dir.sessions_dir(), log.id), log.id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    path = *found;
  }
  auto transcript = read_whole_file(*path);
  if (!transcript) co_return fail(ErrorCode::NotFound, fmt::format("no transcript for session '{}'", log.id));
  auto lines = render_transcript(*transcript);
  // Comparing before subtracting keeps the unsigned result from wrapping. With 100 lines and a
  // tail of 30 the start is 70; with 10 lines and a tail of 30 it is 0; a tail of 0 starts at the
  // end and selects nothing.
  std::size_t first = lines.size() >= log.tail ? lines.size() - log.tail : 0;
  std::string text;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) text += '\n';
    text += lines[i];
  }
  // JSON output carries the path and the text even when the text is empty, so its shape does not
  // depend on the transcript.
  if (json) {
    JsonValue value = JsonValue::object();
    value["path"] = path_utf8(*path);
    value["text"] = text;
    print_json_value(value);
  } else if (!text.empty()) {
    // No lines asked for (or none written yet): nothing printed, not an empty line.
    print_text(text + "\n");
  }
  co_return 0;
}

}  // namespace

// Splits each value at its first "=>", so a=>b=>c has the pattern a and the reply b=>c. One bad
// value discards the rules gathered before it, so a session is not opened with half of its
// responders.
Result<std::vector<ResponderRule>> parse_respond_rules(const std::vector<std::string>& values) {
  std::vector<ResponderRule> rules;
  for (const auto& value : values) {
    auto sep = value.find("=>");
    if (sep == std::string::npos) {
      return fail(ErrorCode::Usage, fmt::format("--respond must be 'REGEX=>TEXT': '{}'", value));
    }
    std::string pattern = value.substr(0, sep);
    // An empty pattern matches every line, and one of blanks nearly every line, so the reply would be
    // typed again after each answer.
    if (utf8::trim_space(pattern).empty()) {
      return fail(ErrorCode::Usage,
                  fmt::format("--respond needs a pattern before '=>' (an empty or blank one answers every line): '{}'",
                              value));
    }
    // Compiled only to reject a bad pattern early; the rule carries the pattern as text. The
    // trimming above serves the blank test alone, so blanks around a pattern remain part of it.
    auto compiled = Regex::compile(pattern);
    if (!compiled) return fail(ErrorCode::Usage, fmt::format("invalid regex: {}", compiled.error().message));
    // Skipping two characters steps over "=>". With nothing after it, substr starts exactly at the
    // end and gives an empty reply, which is accepted.
    rules.push_back(ResponderRule{pattern, value.substr(sep + 2), true});
  }
  return rules;
}

// Checks the regex before filling anything in, then copies the conditions across as text. The
// run_end argument is a default the caller proposes, not a setting that is always honoured.
Result<WaitSpec> build_wait_spec(const WaitArgs& args, bool run_end) {
  if (args.until || args.gone) {
    auto compiled = Regex::compile(args.until ? *args.until : *args.gone);
    if (!compiled) return fail(ErrorCode::Usage, fmt::format("invalid regex: {}", compiled.error().message));
  }
  WaitSpec spec;
  spec.until = args.until;
  spec.gone = args.gone;
  if (args.stable) {
    auto ms = parse_duration_ms(*args.stable);
    if (!ms) return std::unexpected(std::move(ms.error()));
    spec.stable_ms = *ms;
  }
  // An explicit condition replaces the default of waiting for the run to end. `session wait`
  // passes true, so it waits for the run's end when given no condition, but with --stable alone
  // only the quiet period counts. Send and read pass false and never set this.
  spec.run_end = run_end && !args.until && !args.gone && !args.stable;
  return spec;
}

// The rules are parsed first because they are the only part that can fail here; the other fields
// are handed over as given.
Result<Request> session_open_request(const Cmd::Open& o, const std::optional<std::string>& agent) {
  auto rules = parse_respond_rules(o.respond);
  if (!rules) return std::unexpected(std::move(rules.error()));
  OpenParams p;
  p.host = o.host;
  p.name = o.name;
  p.cols = o.cols;
  p.rows = o.rows;
  p.responders = std::move(*rules);
  p.encoding = o.encoding;
  p.no_autofill = o.no_autofill;
  p.persist = o.persist;
  p.agent = agent;
  return Request{std::move(p)};
}

// Joins the words with single blanks and adds no quoting, so the two words echo and "a b" become
// the line echo a b.
Result<Request> session_run_request(const Cmd::Run& r, const std::optional<std::string>& agent) {
  std::string command;
  for (std::size_t i = 0; i < r.command.size(); ++i) command += (i ? " " : "") + r.command[i];
  // With --no-wait the request keeps this one second, enough to bring back early output, and the
  // timeout option is not parsed at all. Otherwise the parsed timeout replaces it.
  std::uint64_t timeout = 1000;
  if (!r.no_wait) {
    auto ms = parse_duration_ms(r.timeout);
    if (!ms) return std::unexpected(std::move(ms.error()));
    timeout = *ms;
  }
  return Request{req::SessionRun{r.id, std::move(command), timeout, agent}};
}

// Parses wait, timeout and wait conditions in that order, so with several bad values the error
// names the first of them.
Result<Request> session_send_request(const Cmd::Send& s, const std::optional<std::string>& agent) {
  auto wait = parse_duration_ms(s.wait);
  if (!wait) return std::unexpected(std::move(wait.error()));
  auto timeout = parse_duration_ms(s.timeout);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  auto spec = build_wait_spec(s.wait_args, false);
  if (!spec) return std::unexpected(std::move(spec.error()));
  return Request{req::SessionSend{s.id, s.text, s.keys, s.enter, *wait, *timeout, s.if_prompt, s.paste,
                                  std::move(*spec), agent}};
}

Result<Request> session_read_request(const Cmd::Read& r, const std::optional<std::string>& agent) {
  auto wait = parse_duration_ms(r.wait);
  if (!wait) return std::unexpected(std::move(wait.error()));
  auto timeout = parse_duration_ms(r.timeout);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  auto spec = build_wait_spec(r.wait_args, false);
  if (!spec) return std::unexpected(std::move(spec.error()));
  return Request{req::SessionRead{r.id, *wait, *timeout, std::move(*spec), agent}};
}

// Waiting is a read with other defaults: the same request type with a fixed 500 ms where read puts
// its own wait value, and true for run_end so that the end of the run is the default condition.
Result<Request> session_wait_request(const Cmd::Wait& w, const std::optional<std::string>& agent) {
  auto timeout = parse_duration_ms(w.timeout);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  auto spec = build_wait_spec(w.wait_args, true);
  if (!spec) return std::unexpected(std::move(spec.error()));
  return Request{req::SessionRead{w.id, 500, *timeout, std::move(*spec), agent}};
}

Result<Request> session_expect_request(const Cmd::Expect& e, const std::optional<std::string>& agent) {
  // The pattern can come by position or by flag, and the positional one wins when both are
  // present.
  std::string pattern = e.pattern ? *e.pattern : e.pattern_flag.value_or("");
  auto timeout = parse_duration_ms(e.timeout);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  return Request{req::SessionExpect{e.id, std::move(pattern), *timeout, agent}};
}

Result<Request> session_screen_request(const Cmd::Screen& s, const std::optional<std::string>&) {
  return Request{req::SessionScreen{s.id}};
}

Result<Request> session_resize_request(const Cmd::Resize& r, const std::optional<std::string>&) {
  // Columns and rows are settled separately, each preferring its positional value over its flag,
  // so one may come from either form. A size given neither way is sent as 0.
  return Request{req::SessionResize{r.id, r.cols ? *r.cols : r.cols_flag.value_or(0),
                                    r.rows ? *r.rows : r.rows_flag.value_or(0)}};
}

// Fills the request slot that every table row must have. run_session_list ignores it, and run_list
// builds its own.
Result<Request> session_list_request(const Cmd::List&, const std::optional<std::string>&) {
  return Request{req::SessionList{}};
}

Result<Request> session_close_request(const Cmd::Close& c, const std::optional<std::string>&) {
  return Request{req::SessionClose{c.id}};
}

// A list request, not a log request: the daemon is only asked where the transcript is, and run_log
// reads the file itself. Like the one for list, this value is ignored by its run function.
Result<Request> session_log_request(const Cmd::Log&, const std::optional<std::string>&) {
  return Request{req::SessionList{}};
}

asio::awaitable<Result<int>> run_session_open(const Cmd::Open&, Request request, ClientContext& client, bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return print_observation(json, *answer, false);
}

// With --no-wait, a command still running after the short wait counts as a success: the answer
// gains a hint on how to collect the rest, and the timeout exit code is turned into 0.
asio::awaitable<Result<int>> run_session_run(const Cmd::Run& run, Request request, ClientContext& client, bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  JsonValue& value = *answer;
  // The shape is tested before the value is read, so an answer without a boolean "unfinished"
  // simply gets no hint. The hint must be added before printing to appear in the output.
  if (run.no_wait && value.is_object() && value.contains("unfinished") && value["unfinished"].is_boolean() &&
      value["unfinished"].get<bool>()) {
    value["hint"] = bg_hint(run.id);
  }
  auto code = print_observation(json, value, true);
  if (!code) co_return std::unexpected(std::move(code.error()));
  // The condition covers both tests: with --no-wait, 124 becomes 0 but 3 stays 3, and without it
  // 124 is returned unchanged.
  co_return run.no_wait && *code == 124 ? 0 : *code;
}

asio::awaitable<Result<int>> run_session_send(const Cmd::Send&, Request request, ClientContext& client, bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return print_observation(json, *answer, false);
}

asio::awaitable<Result<int>> run_session_read(const Cmd::Read&, Request request, ClientContext& client, bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return print_observation(json, *answer, false);
}

// Needs no waiting loop of its own: the conditions travel in the request, and the coroutine is
// suspended until the answer arrives.
asio::awaitable<Result<int>> run_session_wait(const Cmd::Wait&, Request request, ClientContext& client, bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return print_observation(json, *answer, false);
}

// The exit code says whether the pattern matched, 0 or 124, so a script can branch on it without
// reading the output.
asio::awaitable<Result<int>> run_session_expect(const Cmd::Expect&, Request request, ClientContext& client,
                                                bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  JsonValue& value = *answer;
  bool matched = value.is_object() && value.contains("matched") && value["matched"].is_boolean() &&
                 value["matched"].get<bool>();
  // This code is used only to notice a printing failure; its value is dropped in favour of the
  // match result. Matched is worked out beforehand, from the answer as it arrived.
  auto code = print_observation(json, value, false);
  if (!code) co_return std::unexpected(std::move(code.error()));
  co_return matched ? 0 : 124;
}

asio::awaitable<Result<int>> run_session_screen(const Cmd::Screen&, Request request, ClientContext& client,
                                                bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return print_snapshot(json, std::move(*answer));
}

// The daemon answers a resize with a screen, so the result is decoded and printed just as for the
// screen subcommand.
asio::awaitable<Result<int>> run_session_resize(const Cmd::Resize&, Request request, ClientContext& client,
                                                bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return print_snapshot(json, std::move(*answer));
}

// The coroutine object is named and then moved into co_await. Its reference parameters stay valid
// because this frame is suspended, not finished, while it runs.
asio::awaitable<Result<int>> run_session_list(const Cmd::List& list, Request, ClientContext& client, bool json) {
  auto listing = run_list(list, client, json);
  co_return co_await std::move(listing);
}

// JSON passes the daemon's answer through unchanged. The text form picks out the transcript path,
// and an answer without one still prints the closing line, with that place left blank.
asio::awaitable<Result<int>> run_session_close(const Cmd::Close& close, Request request, ClientContext& client,
                                               bool json) {
  auto answer = co_await client_connect_or_start(client, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  JsonValue& value = *answer;
  if (json) {
    print_json_value(value);
  } else {
    std::string transcript;
    if (value.is_object() && value.contains("transcript") && value["transcript"].is_string()) {
      transcript = value["transcript"].get<std::string>();
    }
    print_text(fmt::format("session {} closed (transcript: {})\n", close.id, transcript));
  }
  co_return 0;
}

asio::awaitable<Result<int>> run_session_log(const Cmd::Log& log, Request, ClientContext& client, bool json) {
  auto reading = run_log(log, client, json);
  co_return co_await std::move(reading);
}

// The row is chosen by which subcommand the arguments hold. run_session_arm looks up the same
// table again, so the request and the coroutine that receives it come from one row.
Result<Request> session_request(const SessionArgs& args) {
  return row_of(kSessionRows, args.cmd).arm.request(args.cmd, args.agent);
}

// The command's entry from synchronous code. The client context is a local that the coroutine
// holds by reference, so run_async_arm has to finish the coroutine before this function returns,
// which it does by handing back the exit code.
Result<int> run_session_arm(SessionArgs& args, CommandContext& ctx) {
  // Bad arguments fail before the run time starts or anything is sent.
  auto request = session_request(args);
  if (!request) return std::unexpected(std::move(request.error()));
  ClientContext client{.dir = ctx.dir, .no_daemon = ctx.no_daemon};
  return run_async_arm(row_of(kSessionRows, args.cmd).arm.run(args.cmd, std::move(*request), client, ctx.json));
}

}  // namespace pelk::cli
