#include "engine/host/host_test_run.h"

#include <fmt/format.h>

#include "core/runtime.h"
#include "core/text/ascii_case.h"
#include "core/text/terminal_text.h"
#include "core/time.h"
#include "engine/engine.h"
#include "engine/engine_text.h"
#include "engine/exec/admitted_exec.h"
#include "engine/exec/exec_channel.h"
#include "engine/ssh/pool.h"
#include "store/host_operations.h"
#include "store/host_selector.h"
#include "store/host_store.h"

// Awaitables that take arguments are made in a statement of their own: g++ 12 destroys the arguments
// of a call inside a co_await expression twice.

namespace pelk {

const std::string_view kFactsScript =
    "uname -s; uname -r; uname -m; hostname; "
    "(grep '^PRETTY_NAME=' /etc/os-release 2>/dev/null | cut -d= -f2- | tr -d '\"') || "
    "(sw_vers -productName 2>/dev/null); "
    "echo \"CHARMAP=$(locale charmap 2>/dev/null)\"; "
    "echo \"UTF8LOC=$(locale -a 2>/dev/null | grep -i -m1 -E '^(C|en_US)\\.utf-?8$')\"";

namespace {

constexpr std::string_view kCharmapTag = "CHARMAP=";
constexpr std::string_view kUtf8LocaleTag = "UTF8LOC=";
constexpr std::chrono::seconds kFactsTimeout{20};

bool is_tagged(std::string_view line) {
  return line.size() >= 8 && (line.starts_with(kCharmapTag) || line.starts_with(kUtf8LocaleTag));
}

std::optional<std::string> host_key_note(const PooledConnection& conn) {
  if (!conn.host_key_outcome) return std::nullopt;
  const HostKeyOutcome& outcome = *conn.host_key_outcome;
  if (outcome.kind != HostKeyOutcome::Kind::TrustedOnFirstUse) return std::nullopt;
  return fmt::format("new host key trusted on first use: {}{}", outcome.fingerprint,
                     outcome.saved ? "" : " (NOT saved: known_hosts is not writable)");
}

}  // namespace

Facts parse_host_facts(std::string_view output) {
  std::vector<std::string> positional;
  std::size_t start = 0;
  while (start < output.size() && positional.size() < 5) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    // The server's own text goes into hosts.toml and every later listing: no escape or control
    // of its may reach a terminal from there.
    if (!is_tagged(line)) positional.push_back(clean_terminal_text(line));
    start = end + 1;
  }
  auto at = [&](std::size_t i) -> std::optional<std::string> {
    if (i < positional.size()) return positional[i];
    return std::nullopt;
  };
  Facts facts;
  facts.os = at(0);
  if (facts.os) facts.os = ascii_lower(*facts.os);
  facts.kernel = at(1);
  facts.arch = at(2);
  facts.hostname = at(3);
  facts.os_pretty = at(4);
  facts.charmap = tagged_line_value(output, kCharmapTag);
  facts.utf8_locale = tagged_line_value(output, kUtf8LocaleTag);
  return facts;
}

asio::awaitable<Result<HostTestResult>> run_host_test(std::shared_ptr<Engine> engine, std::string name) {
  auto drop = engine->pool->disconnect(name);
  co_await std::move(drop);
  auto acquire = engine->pool->acquire(name);
  auto connection = co_await std::move(acquire);
  if (!connection) co_return fail(connection.error());
  PooledConnectionPtr conn = std::move(*connection);

  auto capture = exec_capture_checked(channel_source(conn), std::string(kFactsScript), kFactsTimeout);
  auto output = co_await std::move(capture);
  Facts facts = parse_host_facts(output ? std::string_view(*output) : std::string_view());
  facts.last_ok = rfc3339_local_now();

  // The store is read and written under its lock file: on the blocking pool. Neither step can
  // fail the test.
  auto store_facts = [home = engine->ctx->home, name, facts]() mutable {
    HostStore store = open_host_store(home);
    if (auto host = find_host(store, name)) facts.last_addr = fmt::format("{}:{}", host->host, host->port);
    (void)store_host_facts(store, name, facts);
    return facts;
  };
  auto stored = run_blocking(std::move(store_facts));
  facts = co_await std::move(stored);

  HostTestResult result;
  result.host = name;
  result.ok = true;
  result.auth = conn->auth;
  result.connect_ms = conn->connect_ms;
  result.facts = std::move(facts);
  result.host_key = host_key_note(*conn);
  // The note is reported here; later exec results on this connection do not repeat it.
  (void)host_key_notice(*conn);
  result.banner = conn->banner;
  co_return result;
}

}  // namespace pelk
