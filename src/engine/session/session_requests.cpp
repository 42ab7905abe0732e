/*
 * Carries out the session requests and turns their results into JSON. Most handlers first resolve
 * the session key, which may reconnect to the host and reattach a persistent session, then await
 * the session call and convert what it observed. Peek and close look only in the registry at
 * first, so they never reattach a shell. Opening connects, resolves autofill secrets, starts and
 * registers the session, then takes a first look at the login screen. Autofill secrets are copied
 * to where they are needed before the resolved set is wiped.
 */
#include "engine/session/session_requests.h"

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
#include "engine/named_host.h"
#include "engine/session/keys.h"
#include "engine/session/persist_store.h"
#include "engine/session/registry.h"
#include "engine/session/session_calls.h"
#include "engine/session/session_info.h"
#include "engine/session/tmux_gate.h"
#include "engine/session/transcript.h"
#include "store/host_operations.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {
namespace {

// A missing agent name and an empty one both count as "default".
std::string agent_or_default(const std::optional<std::string>& agent) {
  return agent && !agent->empty() ? *agent : std::string("default");
}

// Lines the login shell printed that look like errors; the rest of the login screen is a banner.
const Regex& shell_error_line() {
  // Compiled once, on first use. The match ignores case: "-bash: x: not set" is caught by its
  // shell prefix, while "0 errors found" is not, because `error` must stand as a whole word.
  static const Regex r =
      compile_fixed_regex(R"((?i)^-?\w*sh: |no such file or directory|command not found|permission denied|\berror\b)");
  return r;
}

// The login screen as the first look returns it: only the error lines stay, the rest is counted.
void screen_login_output(Observation& obs) {
  std::vector<std::string> errors;
  std::size_t banner = 0;
  std::size_t start = 0;
  const std::string& out = obs.output;
  // The bound includes out.size(), so text after the last line break is handled as well; the loop
  // leaves when no further break is found.
  while (start <= out.size()) {
    auto lf = out.find('\n', start);
    std::string line = out.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    // Blank lines and lines holding the session's own marker are neither errors nor banner, so
    // they do not raise the count.
    if (!utf8::trim_space(line).empty() && line.find("__pelk_p") == std::string::npos) {
      if (shell_error_line().is_match(line)) errors.push_back(line);
      else ++banner;
    }
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  // `out` refers to this same string. The error lines were copied out of it above, so it can be
  // cleared and rebuilt from them.
  obs.output.clear();
  for (const auto& e : errors) obs.output += e + "\n";
  if (!errors.empty()) {
    obs.events.emplace_back("the login shell printed the errors above while starting (e.g. ~/.bashrc / ~/.profile)");
  }
  // A single hidden line is dropped without a note; the count is told from two lines on.
  if (banner >= 2) obs.events.push_back(fmt::format("login banner hidden ({} lines; `session log` shows it)", banner));
}

// Looks in the registry alone and never reattaches, unlike resolve_session.
Result<SessionPtr> find_session(const Engine& engine, const std::string& key) { return engine.sessions->find(key); }

// Builds rules whose reply is the resolved text. They are copies, so wiping the autofill
// afterwards leaves them usable.
std::vector<ResponderRule> expanded_responders(const SessionAutofill& autofill) {
  std::vector<ResponderRule> out;
  for (const auto& r : autofill.responders) {
    ResponderRule rule = r.rule;
    rule.reply = r.reply_text;
    out.push_back(std::move(rule));
  }
  return out;
}

// Brings a persistent session back from its tmux session on the host.
asio::awaitable<Result<SessionPtr>> reattach(const std::shared_ptr<Engine>& engine, PersistRec record) {
  auto connecting = connect_named_host(engine, record.host);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // These names refer into `connected`, which must stay alive for as long as they are used.
  auto& [host, conn] = *connected;
  OpenParams params;
  params.host = record.host;
  params.no_autofill = record.no_autofill;
  // The lookup runs as blocking work away from this coroutine, so the lambda captures its own
  // copies of the host and the parameters.
  auto resolving = run_blocking([ctx = engine->ctx, host, params]() {
    return resolve_session_autofill(ctx->secrets, ctx->config.responders, host, params);
  });
  auto autofill = co_await std::move(resolving);
  if (!autofill) co_return std::unexpected(std::move(autofill.error()));
  // Held until the control client is attached (start_session waits for that).
  auto waiting_turn = take_tmux_turn(record.host);
  auto turn = co_await std::move(waiting_turn);
  auto checking = tmux_pane_check(conn, record);
  auto attached = co_await std::move(checking);
  if (!attached) {
    // The secrets are already resolved at this point, so this early return has to wipe them as
    // well.
    wipe_autofill(*autofill);
    // Only NotFound drops the stored record, since there is nothing left to attach to. After
    // another error, such as a failed connection, the record stays and a later request can try
    // again. The result of the removal is ignored, so the caller still gets the attach error.
    if (attached.error().code == ErrorCode::NotFound) {
      auto removed = remove_persistent_session(engine->ctx->home.root, record.id);
      (void)removed;
    }
    co_return std::unexpected(std::move(attached.error()));
  }
  auto caller = co_await asio::this_coro::executor;
  SessionStart start;
  start.channel = attached->channel;
  start.connection = conn;
  start.id = record.id;
  start.name = record.name;
  start.host = record.host;
  start.owner = record.owner;
  start.created_at = record.created_at;
  start.transcript = record.transcript;
  start.data_dir = engine->ctx->home.root;
  start.cols = record.cols;
  start.rows = record.rows;
  start.encoding = record.encoding;
  start.responders = expanded_responders(*autofill);
  start.busy_patterns = engine->ctx->config.busy_patterns;
  start.known_secrets = autofill->known_secrets;
  // A session opened without autofill does not get the sudo password when it comes back either.
  if (!record.no_autofill) start.sudo_password = autofill->sudo_password;
  start.output_limit = engine->ctx->config.max_output_bytes;
  start.persist_record = record;
  start.initial_screen = attached->restore;
  if (attached->pane_at_shell) start.initial_idle = true;
  start.executor = plain_io_executor(caller);
  // Everything needed has been copied into `start` by now. Wiping before the wait below keeps this
  // second copy of the secrets from lasting through the start.
  wipe_autofill(*autofill);
  auto starting = start_session(std::move(start));
  auto started = co_await std::move(starting);
  turn.guard.release();
  if (!started) co_return std::unexpected(std::move(started.error()));
  SessionPtr session = *started;
  {
    // The session lock is confined to this block, so it is released before the registry is called.
    auto lock = session->lock();
    write_session_log_note(*session->state, "reattached");
    session->state->pending_notes.push_back(fmt::format(
        "reattached to persistent session (tmux {}): the shell kept running while detached; the screen shows its "
        "current state",
        record.tmux));
  }
  // Registration comes last, so a reattach that failed at an earlier step leaves the registry
  // untouched.
  engine->sessions->register_reattached(session);
  co_return session;
}

// The session a request names: a live one from the registry, or a persistent one brought back.
asio::awaitable<Result<SessionPtr>> resolve_session(const std::shared_ptr<Engine>& engine, std::string key) {
  const auto& root = engine->ctx->home.root;
  auto found = engine->sessions->find(key);
  if (found) {
    // Returned without taking the reattach lock: a connected session, and also a disconnected one
    // that has no persistent record, as there is nothing to bring it back from.
    if (!session_is_disconnected(**found) || !(*found)->persist_record) co_return *found;
  } else {
    auto persisted = find_persistent_session(root, key);
    if (!persisted) co_return std::unexpected(std::move(persisted.error()));
    // When the stored list does not know the key either, the caller gets the registry's own error.
    if (!*persisted) co_return std::unexpected(std::move(found.error()));
  }
  // Reattaching goes one at a time across the whole registry. Two requests for the same lost
  // session would otherwise both attach to its tmux session.
  auto locking = engine->sessions->reattach_lock.lock();
  auto held = co_await std::move(locking);
  if (!held) co_return fail(ErrorCode::Busy, "session reattach was cancelled");
  std::optional<PersistRec> record;
  // The first lookup may be stale after the wait for the lock: another request can have reattached
  // the session meanwhile, and its result is then shared.
  auto again = engine->sessions->find(key);
  if (again) {
    if (!session_is_disconnected(**again) || !(*again)->persist_record) co_return *again;
    // Copied, because reattach takes over the record while the registry's session keeps its own.
    record = *(*again)->persist_record;
  } else {
    auto persisted = find_persistent_session(root, key);
    if (!persisted) co_return std::unexpected(std::move(persisted.error()));
    if (!*persisted) co_return std::unexpected(std::move(again.error()));
    record = std::move(*persisted);
  }
  // `held` stays in scope through this wait, so the session is registered before the next waiter
  // looks it up again.
  auto reattaching = reattach(engine, std::move(*record));
  co_return co_await std::move(reattaching);
}

}  // namespace

asio::awaitable<Result<JsonValue>> handle_session_open(const std::shared_ptr<Engine>& engine, OpenParams& params,
                                                       RequestScope& scope) {
  // Live names are checked here and detached persistent ones next, both before any connection is
  // made.
  if (auto free = engine->sessions->check_name_free(params.name); !free) co_return std::unexpected(free.error());
  // A list that does not read holds no name this open could be told apart from: saving a
  // persistent session then fails naming it, and any other session opens.
  if (params.name && find_persistent_session(engine->ctx->home.root, *params.name).value_or(std::nullopt)) {
    co_return std::unexpected(Error{
        ErrorCode::AlreadyExists, fmt::format("a persistent session named '{}' exists (detached)", *params.name),
        fmt::format("any `pelk session` command on '{}' reattaches it; `pelk session close {}` ends it", *params.name,
                    *params.name)});
  }
  auto connecting = connect_named_host(engine, params.host);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto& [host, conn] = *connected;

  const auto& config = engine->ctx->config;
  auto resolving = run_blocking([ctx = engine->ctx, host, params]() {
    return resolve_session_autofill(ctx->secrets, ctx->config.responders, host, params);
  });
  auto autofill = co_await std::move(resolving);
  if (!autofill) co_return std::unexpected(std::move(autofill.error()));

  // The encoding given in the request wins over the one set for the host.
  if (!params.encoding && host.encoding) params.encoding = host.encoding;
  // Patterns in the request replace the configured ones; the two lists are not merged.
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
  for (const auto& r : autofill->responders) {
    ResponderRule rule = r.rule;
    rule.reply = r.reply_text;
    ctx.responders.push_back(std::move(rule));
  }
  // The request's mask has to learn the secrets before the wipe on the next statement clears them.
  for (const auto& s : autofill->known_secrets) scope.mask->add(s);
  wipe_autofill(*autofill);

  auto opening = session_open(conn, params, std::move(ctx));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  SessionPtr session = *opened;
  // The name was checked before several waits, so registering can still be refused. The new
  // session is then ended rather than left running without an entry.
  if (auto registered = engine->sessions->register_session(session); !registered) {
    auto pending42 = end_session(*session);
    co_await std::move(pending42);
    co_return std::unexpected(registered.error());
  }

  // The saved record lets resolve_session find this session by its key once the registry no longer
  // holds it.
  if (session->persist_record) {
    if (auto saved = save_persistent_session(engine->ctx->home.root, *session->persist_record); !saved) {
      co_return std::unexpected(saved.error());
    }
  }

  std::optional<std::string> locale;
  // A host with a configured encoding keeps its locale; an override is looked for only when facts
  // about the host are known and no encoding is set.
  if (host.facts && !host.encoding) locale = utf8_locale_override(*host.facts);
  if (locale) {
    // For "C.UTF-8" this types " export LANG=C.UTF-8 LC_ALL=C.UTF-8". Shells set to ignore lines
    // that start with a blank keep it out of their history.
    auto line = fmt::format(" export LANG={} LC_ALL={}\n", *locale, *locale);
    auto writing = session_type_own_line(*session, std::move(line));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }

  // The first look uses the same wait as a session read, with 700 ms and 10 s in the places where
  // a read passes its wait_ms and timeout_ms.
  auto looking = session_wait_completion(*session, Millis(700), Millis(10000), agent, WaitSpec{}, true);
  auto first = co_await std::move(looking);
  if (!first) co_return std::unexpected(std::move(first.error()));
  Observation obs = std::move(*first);
  std::vector<std::string> notes;
  if (locale) notes.push_back(fmt::format("login locale is not UTF-8; session switched to {}", *locale));
  // A separate observation collects the notes about the login screen, so the locale note can go
  // before them. The final order is the events already observed, the locale note, then the login
  // notes.
  Observation screened;
  screened.output = obs.output;
  screen_login_output(screened);
  obs.output = screened.output;
  for (auto& n : screened.events) notes.push_back(std::move(n));
  for (auto& n : notes) obs.events.push_back(std::move(n));

  JsonValue value = result_to_value(obs);
  value["session"] = session->label();
  value["id"] = session->id;
  // `name` and `persistent` appear in the reply only when they apply; a client must read a missing
  // `persistent` as false.
  if (session->name) value["name"] = *session->name;
  if (session->persistent()) value["persistent"] = true;
  co_return value;
}

asio::awaitable<Result<JsonValue>> handle_session_run(const std::shared_ptr<Engine>& engine, req::SessionRun& params,
                                                      RequestScope& scope) {
  auto resolving = resolve_session(engine, params.id);
  auto session = co_await std::move(resolving);
  if (!session) co_return std::unexpected(std::move(session.error()));
  {
    // The audit line of the command masks what the session knows to be secret.
    auto lock = (*session)->lock();
    // Done before the command runs, so the mask is complete even when the run fails.
    for (const auto& secret : (*session)->state->known_secrets) scope.mask->add(secret);
  }
  auto running = session_run(**session, agent_or_default(params.agent), std::move(params.command),
                             Millis(static_cast<Millis::rep>(params.timeout_ms)));
  auto obs = co_await std::move(running);
  if (!obs) co_return std::unexpected(std::move(obs.error()));
  co_return result_to_value(*obs);
}

asio::awaitable<Result<JsonValue>> handle_session_send(const std::shared_ptr<Engine>& engine, req::SessionSend& params,
                                                       RequestScope& scope) {
  auto resolving = resolve_session(engine, params.id);
  auto found = co_await std::move(resolving);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto& session = **found;
  // Text and keys are moved out of params here; the code below must read them from `sent`.
  SentInput sent{std::move(params.text), params.paste, std::move(params.keys), params.enter};
  std::vector<std::string> pieces;
  // The pieces are built in the order they are to be typed: text, then keys, then Enter.
  if (sent.text) pieces.push_back(sent.paste ? encode_session_paste(session, *sent.text)
                                             : encode_session_text(session, *sent.text));
  if (sent.keys) {
    // Cursor keys have different byte sequences in application mode, so the session's current mode
    // is needed. All names are parsed before anything is sent, so one bad name stops the whole
    // request.
    auto keys = parse_key_names(*sent.keys, session_cursor_keys_mode(session));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    for (auto& k : *keys) pieces.push_back(std::move(k));
  }
  if (sent.enter) pieces.emplace_back("\r");
  bool any = false;
  // A piece can exist and still be empty: TEXT "" alone ends in the usage error, while TEXT ""
  // with --enter still sends the carriage return.
  for (const auto& p : pieces) any = any || !p.empty();
  if (!any) {
    note_nothing_sent(session, sent);
    co_return fail(ErrorCode::Usage, "nothing to send: give TEXT, --keys or --enter");
  }
  // `pieces` holds the encoded bytes and `sent` the input as it was given, so records can describe
  // what was asked for rather than raw escape sequences.
  auto sending = session_send(session, Millis(static_cast<Millis::rep>(params.wait_ms)),
                              Millis(static_cast<Millis::rep>(params.timeout_ms)), agent_or_default(params.agent),
                              std::move(pieces), params.wait, params.if_prompt, std::move(sent), scope.audit_input);
  auto obs = co_await std::move(sending);
  if (!obs) co_return std::unexpected(std::move(obs.error()));
  co_return result_to_value(*obs);
}

asio::awaitable<Result<JsonValue>> handle_session_read(const std::shared_ptr<Engine>& engine, req::SessionRead& params,
                                                       RequestScope&) {
  auto resolving = resolve_session(engine, params.id);
  auto session = co_await std::move(resolving);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // A read sends nothing; it waits under the caller's conditions and returns what was observed.
  auto reading = session_wait_completion(**session, Millis(static_cast<Millis::rep>(params.wait_ms)),
                                         Millis(static_cast<Millis::rep>(params.timeout_ms)),
                                         agent_or_default(params.agent), params.wait, true);
  auto obs = co_await std::move(reading);
  if (!obs) co_return std::unexpected(std::move(obs.error()));
  co_return result_to_value(*obs);
}

asio::awaitable<Result<JsonValue>> handle_session_expect(const std::shared_ptr<Engine>& engine,
                                                         req::SessionExpect& params, RequestScope&) {
  auto resolving = resolve_session(engine, params.id);
  auto session = co_await std::move(resolving);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto expecting = session_expect(**session, agent_or_default(params.agent), params.pattern,
                                  Millis(static_cast<Millis::rep>(params.timeout_ms)));
  auto outcome = co_await std::move(expecting);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  JsonValue value = result_to_value(outcome->observation);
  // Missing groups mean the pattern did not match. That is still a normal reply with the observed
  // output, not an error.
  append_expect_match(value, outcome->groups.has_value(), outcome->groups.value_or(std::vector<std::optional<std::string>>{}));
  co_return value;
}

asio::awaitable<Result<JsonValue>> handle_session_screen(const std::shared_ptr<Engine>& engine,
                                                         req::SessionScreen& params, RequestScope&) {
  auto resolving = resolve_session(engine, params.id);
  auto session = co_await std::move(resolving);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Looking through this request counts as activity and restarts the idle count that session_info
  // reports; peek leaves it alone.
  touch_session_activity(**session);
  co_return result_to_value(session_screen_text(**session));
}

asio::awaitable<Result<JsonValue>> handle_session_peek(const std::shared_ptr<Engine>& engine, req::SessionPeek& params,
                                                       RequestScope&) {
  // A registry lookup only: peeking at a detached persistent session returns an error instead of
  // reattaching it.
  auto session = find_session(*engine, params.id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return result_to_value(session_screen_text(**session));
}

asio::awaitable<Result<JsonValue>> handle_session_resize(const std::shared_ptr<Engine>& engine,
                                                         req::SessionResize& params, RequestScope&) {
  auto resolving = resolve_session(engine, params.id);
  auto session = co_await std::move(resolving);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // A size of 0 keeps the current one: `session resize S --cols 90` changes the width alone.
  std::uint16_t cols = params.cols;
  std::uint16_t rows = params.rows;
  {
    // The mutex is released at the end of this block, before the coroutine waits. With a current
    // size of 120 by 40, a request for 90 columns and 0 rows gives 90 by 40.
    std::lock_guard guard((*session)->small_mutex);
    if (cols == 0) cols = (*session)->cols;
    if (rows == 0) rows = (*session)->rows;
  }
  auto resizing = session_resize(**session, cols, rows);
  auto resized = co_await std::move(resizing);
  if (!resized) co_return std::unexpected(std::move(resized.error()));
  touch_session_activity(**session);
  // The reply shows the screen as it stands right after the resize, before the program has
  // necessarily redrawn it.
  co_return result_to_value(session_screen_text(**session));
}

asio::awaitable<Result<JsonValue>> handle_session_close(const std::shared_ptr<Engine>& engine,
                                                        req::SessionClose& params, RequestScope&) {
  auto session = find_session(*engine, params.id);
  if (!session) {
    // A detached persistent session is closed straight from its stored record, over a connection
    // to its host, without attaching to it first.
    auto persisted = find_persistent_session(engine->ctx->home.root, params.id);
    if (!persisted) co_return std::unexpected(std::move(persisted.error()));
    if (!*persisted) co_return std::unexpected(std::move(session.error()));
    // Points into `persisted`, which lives to the end of this block and so outlasts the waits
    // below.
    const PersistRec* record = &**persisted;
    auto connecting = connect_named_host(engine, record->host);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto closing = close_persistent_session(connected->second, *record, engine->ctx->home.root);
    auto closed = co_await std::move(closing);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    JsonValue value = JsonValue::object();
    value["session"] = record->id;
    value["closed"] = true;
    value["transcript"] = record->transcript;
    co_return value;
  }
  // The session's own connection is gone here, so its tmux session is closed over a new one. If
  // that fails, the registry entry stays and the close can be repeated.
  if ((*session)->persist_record && session_is_disconnected(**session)) {
    auto connecting = connect_named_host(engine, (*session)->persist_record->host);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto closing = close_persistent_session(connected->second, *(*session)->persist_record, engine->ctx->home.root);
    auto closed = co_await std::move(closing);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
  }
  // Both a connected session and a disconnected one handled above end here, which shuts down the
  // local side before the entry goes.
  auto pending43 = end_session(**session);
  co_await std::move(pending43);
  engine->sessions->remove((*session)->id);
  JsonValue value = JsonValue::object();
  // `session` still holds the object after its removal from the registry, so its fields can be
  // read for the reply.
  value["session"] = (*session)->id;
  value["closed"] = true;
  value["transcript"] = (*session)->transcript;
  co_return value;
}

asio::awaitable<Result<JsonValue>> handle_session_list(const std::shared_ptr<Engine>& engine, req::SessionList&,
                                                       RequestScope&) {
  auto rows = engine->sessions->infos();
  for (const auto& record : load_persistent_sessions(engine->ctx->home.root)) {
    // Matched by id, so a persistent session that is also in the registry appears once, with its
    // live state; stored records add only the detached ones, after the live rows.
    bool listed = std::any_of(rows.begin(), rows.end(), [&](const SessionInfo& r) { return r.id == record.id; });
    if (!listed) rows.push_back(session_info_from_persist_record(record));
  }
  co_return result_list_to_value(rows);
}

}  // namespace pelk
