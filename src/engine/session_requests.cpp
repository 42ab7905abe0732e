/*
 * Turns session requests into calls on live shell sessions and their results into JSON. Most
 * handlers take their own alternative out of request.body, look the session up in
 * engine->sessions, await a session call and convert what it observed; a failed step returns its
 * error at once. Opening is the long path: it connects the host, resolves credentials, opens and
 * registers the session, then takes a first look whose login output is screened. The registry is
 * the state the handlers share: opening adds to it, closing removes from it, and the rest find
 * their session there.
 */
#include "engine/session_requests.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/json/value.h"
#include "core/protocol/result_codec.h"
#include "core/runtime.h"
#include "core/text/fixed_regex.h"
#include "core/text/utf8.h"
#include "engine/credentials.h"
#include "engine/engine.h"
#include "engine/engine_connector.h"
#include "engine/host_test.h"
#include "engine/session/keys.h"
#include "engine/session/registry.h"
#include "engine/session/session_calls.h"
#include "engine/session/session_info.h"
#include "store/host_operations.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

std::string agent_or_default(const std::optional<std::string>& agent) {
  // An empty name counts as missing, so nullopt and "" both give "default".
  return agent && !agent->empty() ? *agent : std::string("default");
}

// Lines the login shell printed that look like errors; the rest of the login screen is a banner.
const Regex& shell_error_line() {
  // Compiled once, on first use. Case is ignored, and `^-?\w*sh: ` takes a shell's own prefix at
  // the line start: "-bash: foo: command not found" matches, while "0 errors" does not, because
  // `\berror\b` needs the whole word.
  static const Regex r =
      compile_fixed_regex(R"((?i)^-?\w*sh: |no such file or directory|command not found|permission denied|\berror\b)");
  return r;
}

// The login screen as the first look returns it: only the error lines stay, the rest is counted.
void screen_login_output(Observation& obs) {
  // Example: "Welcome\nLast login\n-bash: x: command not found\n" leaves only the third line as
  // output and adds two events, one about the errors and one that says 2 lines are hidden.
  std::vector<std::string> errors;
  std::size_t banner = 0;
  std::size_t start = 0;
  const std::string& out = obs.output;
  // `<=` lets start equal the size, which happens after a final newline and for empty output;
  // substr then returns an empty line, which the blank check drops. "a\nb\n" runs with start 0, 2
  // and 4.
  while (start <= out.size()) {
    auto lf = out.find('\n', start);
    std::string line = out.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    // Blank lines and lines holding this marker are neither kept nor counted, so they do not raise
    // the number in the banner event.
    if (!utf8::trim_space(line).empty() && line.find("__pelk_p") == std::string::npos) {
      if (shell_error_line().is_match(line)) errors.push_back(line);
      else ++banner;
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  obs.output.clear();
  for (const auto& e : errors) obs.output += e + "\n";
  if (!errors.empty()) {
    obs.events.emplace_back("the login shell printed the errors above while starting (e.g. ~/.bashrc / ~/.profile)");
  }
  // A single banner line is dropped without an event; the notice starts at two.
  if (banner >= 2) obs.events.push_back(fmt::format("login banner hidden ({} lines; `session log` shows it)", banner));
}

Result<SessionPtr> find_session(const Engine& engine, const std::string& key) { return engine.sessions->find(key); }

}  // namespace

asio::awaitable<Result<JsonValue>> handle_session_open(const std::shared_ptr<Engine>& engine, Request& request,
                                                       RequestScope& scope) {
  // Moved out of the request because the encoding and busy patterns are filled in below;
  // request.body must not be read for them afterwards.
  auto params = std::move(std::get<OpenParams>(request.body));
  // Checked before connecting, so a taken name fails early. The name can still be taken during the
  // awaits that follow, which is why the result of register_session is checked as well.
  if (auto free = engine->sessions->check_name_free(params.name); !free) co_return std::unexpected(free.error());
  auto connecting = connect_named_host(engine, params.host);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto& [host, conn] = *connected;

  const auto& config = engine->ctx->config;
  // The lambda captures copies, so the blocking work does not lean on this coroutine's locals. Its
  // params are as the request gave them, before the defaults below are applied.
  auto resolving = run_blocking([ctx = engine->ctx, host, params]() {
    return resolve_session_autofill(ctx->secrets, ctx->config.responders, host, params);
  });
  auto autofill = co_await std::move(resolving);
  if (!autofill) co_return std::unexpected(std::move(autofill.error()));

  // The request's encoding wins over the host's. For busy patterns an empty list means the
  // configured ones, so a request cannot ask for none.
  if (!params.encoding && host.encoding) params.encoding = host.encoding;
  if (params.busy_patterns.empty()) params.busy_patterns = config.busy_patterns;
  std::string agent = params.agent ? *params.agent : std::string("default");

  auto caller = co_await asio::this_coro::executor;
  SessionOpenContext ctx;
  ctx.executor = plain_io_executor(caller);
  ctx.data_dir = engine->ctx->home.root;
  ctx.owner = agent;
  ctx.default_cols = config.session_cols;
  ctx.default_rows = config.session_rows;
  ctx.output_limit = config.max_output_bytes;
  ctx.known_secrets = autofill->known_secrets;
  ctx.sudo_password = autofill->sudo_password;
  // Each rule is copied and given its resolved reply text, so the session gets rules that are
  // ready to answer with.
  for (const auto& r : autofill->responders) {
    ResponderRule rule = r.rule;
    rule.reply = r.reply_text;
    ctx.responders.push_back(std::move(rule));
  }
  for (const auto& s : autofill->known_secrets) scope.secret_values.push_back(s);
  // Has to come after the lines above: ctx and the scope take their secrets, password and replies
  // from autofill until here.
  wipe_autofill(*autofill);

  auto opening = session_open(conn, params, std::move(ctx));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  SessionPtr session = *opened;
  // The session is already open at this point, so a refused registration ends it first; otherwise
  // it would stay open with no registry entry to find or close it by.
  if (auto registered = engine->sessions->register_session(session); !registered) {
    co_await end_session(*session);
    co_return std::unexpected(registered.error());
  }

  std::optional<std::string> locale;
  // Considered only when the host's facts are known and no encoding is set for the host; a
  // configured encoding leaves the login locale alone.
  if (host.facts && !host.encoding) locale = utf8_locale_override(*host.facts);
  if (locale) {
    // With "C.UTF-8" this types " export LANG=C.UTF-8 LC_ALL=C.UTF-8" and a newline. LC_ALL
    // overrides the other locale variables, and the leading space keeps the line out of the
    // history of shells set to ignore such lines.
    auto line = fmt::format(" export LANG={} LC_ALL={}\n", *locale, *locale);
    auto writing = session_write(*session, std::move(line));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }

  // The durations stand where handle_session_read passes wait_ms and timeout_ms: 0.7 s and 10 s.
  auto looking = session_wait_completion(*session, Millis(700), Millis(10000), agent, WaitSpec{}, true);
  auto first = co_await std::move(looking);
  if (!first) co_return std::unexpected(std::move(first.error()));
  Observation obs = std::move(*first);
  std::vector<std::string> notes;
  if (locale) notes.push_back(fmt::format("login locale is not UTF-8; session switched to {}", *locale));
  // Screening runs on a scratch observation because it appends events itself. The final order is
  // the look's own events, the locale note, then the screening events.
  Observation screened;
  screened.output = obs.output;
  screen_login_output(screened);
  obs.output = screened.output;
  for (auto& n : screened.events) notes.push_back(std::move(n));
  for (auto& n : notes) obs.events.push_back(std::move(n));

  JsonValue value = result_to_value(obs);
  value["session"] = session->label();
  value["id"] = session->id;
  // Both keys are left out when they do not apply, so a reader has to take a missing key as "no
  // name" or "not persistent".
  if (session->name) value["name"] = *session->name;
  if (session->persistent()) value["persistent"] = true;
  co_return value;
}

asio::awaitable<Result<JsonValue>> handle_session_run(const std::shared_ptr<Engine>& engine, Request& request,
                                                      RequestScope&) {
  auto& params = std::get<req::SessionRun>(request.body);
  auto session = find_session(*engine, params.id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The first star opens the Result, the second the SessionPtr, which this coroutine's frame holds
  // across the await. The command is moved out of the request.
  auto running = session_run(**session, agent_or_default(params.agent), std::move(params.command),
                             Millis(static_cast<Millis::rep>(params.timeout_ms)));
  auto obs = co_await std::move(running);
  if (!obs) co_return std::unexpected(std::move(obs.error()));
  co_return result_to_value(*obs);
}

asio::awaitable<Result<JsonValue>> handle_session_send(const std::shared_ptr<Engine>& engine, Request& request,
                                                       RequestScope&) {
  auto& params = std::get<req::SessionSend>(request.body);
  auto found = find_session(*engine, params.id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto& session = **found;
  // Describes the input as the request gave it, not the encoded bytes, and is logged before
  // session_send starts.
  auto description = describe_session_input(session, params.text, params.paste, params.keys, params.enter);
  set_session_last_command(session, description);
  log_session_input(session, description);
  std::vector<std::string> pieces;
  // The order is fixed as text, keys, Enter, however the request listed them. `paste` affects only
  // the text.
  if (params.text) pieces.push_back(params.paste ? encode_session_paste(session, *params.text)
                                                 : encode_session_text(session, *params.text));
  if (params.keys) {
    // Terminals have two encodings for cursor keys (Up is ESC [ A or ESC O A), so the session's
    // current mode is needed. A name that fails to parse ends the request before any piece is
    // sent.
    auto keys = parse_key_names(*params.keys, session_cursor_keys_mode(session));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    for (auto& k : *keys) pieces.push_back(std::move(k));
  }
  if (params.enter) pieces.emplace_back("\r");
  bool any = false;
  // Looks at the contents, not the count, since an empty text can still add an empty piece. Enter
  // alone passes as "\r".
  for (const auto& p : pieces) any = any || !p.empty();
  if (!any) co_return fail(ErrorCode::Usage, "nothing to send: give TEXT, --keys or --enter");
  // wait_ms goes before timeout_ms; both are Millis, so swapping them would still compile.
  auto sending = session_send(session, Millis(static_cast<Millis::rep>(params.wait_ms)),
                              Millis(static_cast<Millis::rep>(params.timeout_ms)), agent_or_default(params.agent),
                              std::move(pieces), params.wait, params.if_prompt);
  auto obs = co_await std::move(sending);
  if (!obs) co_return std::unexpected(std::move(obs.error()));
  co_return result_to_value(*obs);
}

asio::awaitable<Result<JsonValue>> handle_session_read(const std::shared_ptr<Engine>& engine, Request& request,
                                                       RequestScope&) {
  auto& params = std::get<req::SessionRead>(request.body);
  auto session = find_session(*engine, params.id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Sends nothing; it is the same wait as the first look in handle_session_open, but with the
  // caller's times and WaitSpec.
  auto reading = session_wait_completion(**session, Millis(static_cast<Millis::rep>(params.wait_ms)),
                                         Millis(static_cast<Millis::rep>(params.timeout_ms)),
                                         agent_or_default(params.agent), params.wait, true);
  auto obs = co_await std::move(reading);
  if (!obs) co_return std::unexpected(std::move(obs.error()));
  co_return result_to_value(*obs);
}

asio::awaitable<Result<JsonValue>> handle_session_expect(const std::shared_ptr<Engine>& engine, Request& request,
                                                         RequestScope&) {
  auto& params = std::get<req::SessionExpect>(request.body);
  auto session = find_session(*engine, params.id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto expecting = session_expect(**session, agent_or_default(params.agent), params.pattern,
                                  Millis(static_cast<Millis::rep>(params.timeout_ms)));
  auto outcome = co_await std::move(expecting);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  JsonValue value = result_to_value(outcome->observation);
  // Missing groups are not an error: the flag is then false, the list empty, and the observation
  // is still returned.
  append_expect_match(value, outcome->groups.has_value(), outcome->groups.value_or(std::vector<std::optional<std::string>>{}));
  co_return value;
}

asio::awaitable<Result<JsonValue>> handle_session_screen(const std::shared_ptr<Engine>& engine, Request& request,
                                                         RequestScope&) {
  auto& params = std::get<req::SessionScreen>(request.body);
  auto session = find_session(*engine, params.id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Marks the session as used; handle_session_peek returns the same screen without this.
  touch_session_activity(**session);
  co_return result_to_value(session_screen_text(**session));
}

asio::awaitable<Result<JsonValue>> handle_session_peek(const std::shared_ptr<Engine>& engine, Request& request,
                                                       RequestScope&) {
  auto& params = std::get<req::SessionPeek>(request.body);
  auto session = find_session(*engine, params.id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return result_to_value(session_screen_text(**session));
}

asio::awaitable<Result<JsonValue>> handle_session_resize(const std::shared_ptr<Engine>& engine, Request& request,
                                                         RequestScope&) {
  auto& params = std::get<req::SessionResize>(request.body);
  auto session = find_session(*engine, params.id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto resizing = session_resize(**session, params.cols, params.rows);
  auto resized = co_await std::move(resizing);
  if (!resized) co_return std::unexpected(std::move(resized.error()));
  // Reached only after a successful resize, so a failed one does not count as activity, and the
  // screen returned is read after the change.
  touch_session_activity(**session);
  co_return result_to_value(session_screen_text(**session));
}

asio::awaitable<Result<JsonValue>> handle_session_close(const std::shared_ptr<Engine>& engine, Request& request,
                                                        RequestScope&) {
  auto& params = std::get<req::SessionClose>(request.body);
  auto session = find_session(*engine, params.id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Ended before it is removed, so the registry still lists the session while this await runs.
  co_await end_session(**session);
  engine->sessions->remove((*session)->id);
  JsonValue value = JsonValue::object();
  // Still readable after the removal, because the local SessionPtr is used and not the registry.
  value["session"] = (*session)->id;
  value["closed"] = true;
  value["transcript"] = (*session)->transcript;
  co_return value;
}

asio::awaitable<Result<JsonValue>> handle_session_list(const std::shared_ptr<Engine>& engine, Request&,
                                                       RequestScope&) {
  // Needs no lookup or await; co_return alone makes it a coroutine with the same signature as the
  // other handlers.
  co_return result_list_to_value(engine->sessions->infos());
}

}  // namespace pelk
