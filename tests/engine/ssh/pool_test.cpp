/*
 * Runs the connection pool against a local sshd and checks which connection each acquire hands
 * out, what is logged and what is left in the pool. PoolBench supplies saved hosts, a connector
 * that counts its calls, and the captured log events. A test saves hosts, acquires by alias or by
 * user@address text, then compares connection pointers, the connect count and the "connect" and
 * "conn_drop" events in the order they were logged. Whether the test still holds a connection
 * pointer matters, because the idle sweep spares what is held. The last tests call the hint and
 * timestamp helpers directly, without a server.
 */
#include "engine/ssh/pool.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/ssh/pool_channel.h"
#include "engine/ssh/pool_test_util.h"
#include "engine/ssh/ssh_test_util.h"
#include "store/host_selector.h"
#include "support/held_port.h"

namespace pelk::test {
namespace {

// Keys of a "connect" event in the order they are logged. The tests compare whole vectors, so an
// added, missing or moved key fails them. A failed connect ends in error_code and error where a
// successful one has auth_ms and auth.
const std::vector<std::string> kSuccessFields = {"host", "via",   "target", "jump",    "proxy_command",
                                                 "replaced", "ok", "ms",  "auth_ms", "auth"};
const std::vector<std::string> kFailureFields = {"host", "via", "target", "jump", "proxy_command",
                                                 "replaced", "ok", "ms", "error_code", "error"};

// Eight acquires of one alias start before any connection exists. The first to reach the empty
// slot connects, and the others must end up with its result, so all eight pointers are equal while
// the connector runs once and one event is logged.
TEST(ConnectionPool, ConcurrentAcquiresShareOneConnect) {
  PoolBench bench;
  bench.save({bench.host("web")});
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto pool = bench.pool(io.get_executor());
    auto ex = co_await asio::this_coro::executor;
    std::vector<Result<PooledConnectionPtr>> got;
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(
          ex, [&, pool]() -> asio::awaitable<void> { got.push_back(co_await pool->acquire("web")); }, asio::detached);
    }
    // The eight coroutines are detached and push into got by reference, so the test waits for all
    // of them here before it reads the vector or lets it go out of scope.
    co_await eventually([&] { return got.size() >= 8; });
    EXPECT_EQ(got.size(), 8u);
    for (const auto& g : got) {
      EXPECT_TRUE(g) << (g ? "" : g.error().message);
      // The error is printed only for a failed result, and pointers are compared only when both
      // this result and the first succeeded, so one failure doesn't lead to reading a missing
      // value.
      if (g && got[0]) {
        EXPECT_EQ(g->get(), got[0]->get());
      }
    }
    EXPECT_EQ(bench.connects(), 1);
    auto connects = bench.events("connect");
    EXPECT_EQ(connects.size(), 1u);
    if (connects.size() == 1) {
      const auto& e = connects[0].fields;
      EXPECT_EQ(keys_of(e), kSuccessFields);
      EXPECT_EQ(e["host"], "web");
      EXPECT_TRUE(e["via"].is_null());
      EXPECT_EQ(e["target"], fmt::format("{}@127.0.0.1:{}", bench.sshd().user(), bench.sshd().port()));
      EXPECT_TRUE(e["jump"].is_null());
      EXPECT_EQ(e["proxy_command"], false);
      EXPECT_EQ(e["replaced"], false);
      EXPECT_EQ(e["ok"], true);
      EXPECT_EQ(e["auth"], "publickey");
    }
    // The success is remembered in the saved record.
    auto saved = find_host(open_host_store(bench.data_dir()), "web");
    EXPECT_TRUE(saved && saved->facts && saved->facts->last_addr);
    if (saved && saved->facts && saved->facts->last_addr) {
      // The address is stored as host:port text. The history hint compares this same form with the
      // host's current address to tell whether it has changed since the last success.
      EXPECT_EQ(*saved->facts->last_addr, fmt::format("127.0.0.1:{}", bench.sshd().port()));
    }
    co_return true;
  });
}

// The saved record is read again at each acquire, so an edit takes effect without telling the
// pool. Tags, note, encoding and expiry don't affect the live session and keep the pointer.
// Compression is a property of the session, so changing it forces a new connect. The event count
// goes from 1 after the first edit to 2 after the compression edit, and to 3 once the closed
// session has been replaced.
TEST(ConnectionPool, EditingConnectionFieldsReplacesTheConnectionOtherFieldsKeepIt) {
  PoolBench bench;
  run_with_web(bench, [&](asio::any_io_executor, std::shared_ptr<ConnectionPool> pool,
                          PooledConnectionPtr first) -> asio::awaitable<void> {

    Host edited = bench.host("web");
    edited.tags = {"prod"};
    edited.note = "the web server";
    edited.encoding = "latin1";
    edited.expires = "2099-01-01T00:00:00Z";
    bench.save({edited});
    auto same = co_await pool->acquire("web");
    EXPECT_TRUE(same && same->get() == first.get());
    EXPECT_EQ(bench.events("connect").size(), 1u);

    edited.compression = true;
    bench.save({edited});
    auto replaced = co_await pool->acquire("web");
    EXPECT_TRUE(replaced && replaced->get() != first.get());
    // The replaced connection stays usable for whoever still holds it.
    EXPECT_FALSE(first->closed());

    // A connection whose session ended is replaced at the next acquire (close() only asks the
    // session's owner to end it: the acquire comes once it has).
    (*replaced)->handle->close();
    // Without this wait the next acquire could still find the session open and hand the same
    // connection out again.
    co_await (*replaced)->handle->wait_closed();
    auto fresh = co_await pool->acquire("web");
    EXPECT_TRUE(fresh && fresh->get() != replaced->get());

    auto connects = bench.events("connect");
    EXPECT_EQ(connects.size(), 3u);
    if (connects.size() == 3) {
      // Both later connects found an entry in the slot, first one made with outdated settings and
      // then one whose session had ended, so both are logged as replacing it.
      EXPECT_EQ(connects[1].fields["replaced"], true);
      EXPECT_EQ(connects[2].fields["replaced"], true);
    }
  });
}

// Host t jumps through "a, b", so three connections are made in path order: a directly, b over a,
// then t over b. A hop after the first is pooled under its alias together with the hop before it,
// which keeps b over a apart from a directly reached b. The host ab is there to catch a drop that
// matches part of a key instead of the whole alias.
TEST(ConnectionPool, JumpHopsArePooledUnderTheirOwnKeys) {
  PoolBench bench;
  bench.save({bench.host("a"), bench.host("b"), bench.host("ab"), bench.host("t", "a, b")});
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto pool = bench.pool(io.get_executor());
    auto t = co_await pool->acquire("t");
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    // ASSERT macros use a plain return, which a coroutine doesn't allow. The tests therefore
    // record the failure with EXPECT and leave with co_return before using the missing value.
    if (!t) co_return false;
    auto r = co_await ssh::test::run(*(*t)->handle, "echo through");
    EXPECT_TRUE(r && r->out == "through\n");

    auto connects = bench.events("connect");
    EXPECT_EQ(connects.size(), 3u);
    if (connects.size() == 3) {
      EXPECT_EQ(connects[0].fields["host"], "a");
      EXPECT_TRUE(connects[0].fields["via"].is_null());
      EXPECT_EQ(connects[1].fields["host"], "b");
      // The via field names the previous hop only for an entry that is itself a hop reached
      // through another. For t it is null although t runs over b, because t is pooled under its
      // plain alias and its path shows in the jump field.
      EXPECT_EQ(connects[1].fields["via"], "a");
      EXPECT_EQ(connects[1].fields["jump"], "a");
      EXPECT_EQ(connects[2].fields["host"], "t");
      EXPECT_TRUE(connects[2].fields["via"].is_null());
      EXPECT_EQ(connects[2].fields["jump"], "a, b");
    }
    PooledConnectionPtr b_via_a = (*t)->via;
    EXPECT_TRUE(b_via_a && b_via_a->alias == "b" && b_via_a->via && b_via_a->via->alias == "a");

    // The plain b is another key: a connection of its own.
    auto b = co_await pool->acquire("b");
    EXPECT_TRUE(b && b->get() != b_via_a.get());
    auto ab = co_await pool->acquire("ab");
    EXPECT_TRUE(ab);

    auto rows = co_await pool->list();
    std::vector<std::string> aliases;
    for (const auto& row : rows) aliases.push_back(row.alias);
    // The rows come sorted by alias. b appears twice, once over a and once direct, while a appears
    // once because the first hop of t is pooled under the plain key a.
    EXPECT_EQ(aliases, (std::vector<std::string>{"a", "ab", "b", "b", "t"}));

    // Dropping b removes both of its entries, not ab's.
    co_await pool->disconnect("b");
    auto drops = bench.events("conn_drop");
    EXPECT_EQ(drops.size(), 2u);
    for (const auto& d : drops) {
      EXPECT_EQ(keys_of(d.fields), (std::vector<std::string>{"host", "reason", "age_secs", "idle_secs"}));
      EXPECT_EQ(d.fields["host"], "b");
      EXPECT_EQ(d.fields["reason"], "requested");
    }
    rows = co_await pool->list();
    aliases.clear();
    for (const auto& row : rows) aliases.push_back(row.alias);
    // t is still listed although its hop b has been dropped. The broken path is noticed at the
    // next acquire of t, not at the disconnect.
    EXPECT_EQ(aliases, (std::vector<std::string>{"a", "ab", "t"}));

    // t's hop is no longer b's pooled connection: t is made again over a new b.
    auto t2 = co_await pool->acquire("t");
    EXPECT_TRUE(t2 && t2->get() != t->get());
    // The events are read again because events() returns a copy taken at the time of the call. The
    // new b is logged before t, so the last event must be the one for t, marked as replacing the
    // old entry.
    connects = bench.events("connect");
    EXPECT_TRUE(connects.size() >= 2u && connects.back().fields["host"] == "t" &&
                connects.back().fields["replaced"] == true);
    co_return true;
  });
}

// The whole jump chain is resolved before the first hop is connected. That is why "gw, t" for host
// t is refused without reaching gw, although gw itself is a valid host.
TEST(ConnectionPool, JumpCyclesAreRefusedBeforeAnyConnect) {
  PoolBench bench;
  Host web = bench.host("web", "bastion");
  Host bastion = bench.host("bastion", "web");
  Host self = bench.host("h", "h");
  Host via_self = bench.host("t", "gw, t");
  Host blank = bench.host("blank", " , ,");
  bench.save({web, bastion, self, via_self, bench.host("gw"), blank});
  struct Case {
    // The cycle is reported from the host that was asked for, so web and bastion give the same
    // loop with different starting points. For t the message is "t -> t": gw comes earlier in the
    // jump list but is not part of the cycle.
    std::string name, message, hint_host;
  } cases[] = {
      {"web", "jump host cycle: web -> bastion -> web", "web"},
      {"bastion", "jump host cycle: bastion -> web -> bastion", "bastion"},
      {"h", "jump host cycle: h -> h", "h"},
      {"t", "jump host cycle: t -> t", "t"},
  };
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto pool = bench.pool(io.get_executor());
    for (const auto& c : cases) {
      auto r = co_await pool->acquire(c.name);
      EXPECT_FALSE(r);
      if (r) continue;
      EXPECT_EQ(r.error().code, ErrorCode::Usage);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().hint,
                fmt::format("fix the jump settings: `pelk host edit {} --no-jump` or point it at another host",
                            c.hint_host));
    }
    // The connector counts every call, including failed ones, so zero proves that none of the four
    // cases tried even a first hop.
    EXPECT_EQ(bench.connects(), 0);
    // A jump of only commas and blanks connects directly.
    auto direct = co_await pool->acquire("blank");
    EXPECT_TRUE(direct && !(*direct)->via);
    EXPECT_EQ(bench.connects(), 1);
    co_return true;
  });
}

// A failure is not kept in the slot: each acquire of dead tries again, so two attempts give two
// connect events. The hint about past successes is added for a saved host only, and the logged
// error text leaves the hint out.
TEST(ConnectionPool, AFailedConnectLeavesTheSlotEmptyAndGetsAHistoryHint) {
  PoolBench bench;
  Host dead = bench.host("dead");
  HeldClosedPort closed;
  dead.port = static_cast<std::uint16_t>(closed.port());
  Host hop_dead = bench.host("inner", "dead");
  bench.save({dead, hop_dead});
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto pool = bench.pool(io.get_executor());
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = co_await pool->acquire("dead");
      EXPECT_FALSE(r);
      if (r) continue;
      EXPECT_EQ(r.error().code, ErrorCode::Connect);
      EXPECT_TRUE(r.error().hint && r.error().hint->ends_with("no successful connection recorded: check address/port"))
          << r.error().hint.value_or("(none)");
    }
    auto connects = bench.events("connect");
    EXPECT_EQ(connects.size(), 2u);
    if (!connects.empty()) {
      const auto& e = connects[0].fields;
      EXPECT_EQ(keys_of(e), kFailureFields);
      EXPECT_EQ(e["ok"], false);
      EXPECT_EQ(e["error_code"], "CONNECT");
      // The hint goes to the caller in its own field of the error, so it must not be folded into
      // the logged message.
      EXPECT_EQ(e["error"].get<std::string>().find("hint"), std::string::npos);
    }
    // A failing hop is named; the target is not attempted.
    auto inner = co_await pool->acquire("inner");
    EXPECT_FALSE(inner);
    if (!inner) {
      EXPECT_TRUE(inner.error().message.starts_with("jump host 'dead': ")) << inner.error().message;
    }
    // The two attempts on dead made two events, and acquiring inner adds one more for its hop
    // dead. An event for inner itself would make it four.
    EXPECT_EQ(bench.events("connect").size(), 3u);

    // An unsaved target gets no history hint and writes nothing to hosts.toml.
    std::string target = fmt::format("{}@127.0.0.1:{}", bench.sshd().user(), dead.port);
    auto unsaved = co_await pool->acquire(target);
    EXPECT_FALSE(unsaved);
    if (!unsaved) {
      EXPECT_FALSE(unsaved.error().hint && unsaved.error().hint->find("no successful") != std::string::npos);
    }
    co_return true;
  });
}

// Nothing is saved first, so the data folder starts without a hosts file. The target text serves
// as the pool key, which lets the second acquire share the connection, and a successful login must
// not create the file.
TEST(ConnectionPool, AnUnsavedTargetIsPooledUnderItsTextAndNotRecorded) {
  PoolBench bench;
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto pool = bench.pool(io.get_executor());
    std::string target = fmt::format("{}@127.0.0.1:{}", bench.sshd().user(), bench.sshd().port());
    auto first = co_await pool->acquire(target);
    EXPECT_TRUE(first) << (first ? "" : first.error().message);
    auto again = co_await pool->acquire(target);
    EXPECT_TRUE(first && again && first->get() == again->get());
    EXPECT_FALSE(std::filesystem::exists(bench.data_dir().hosts_file_path()));
    co_return true;
  });
}

// The sweep takes the current time as an argument, so the test moves the clock forward instead of
// waiting. later is 2000 seconds ahead, well past the 900 second limit.
TEST(ConnectionPool, TheSweepDropsIdleConnectionsNothingHoldsAndClosedOnes) {
  PoolBench bench;
  bench.save({bench.host("a"), bench.host("t", "a"), bench.host("db")});
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto pool = bench.pool(io.get_executor());
    const auto limit = std::chrono::seconds(900);
    // No connection was used before this: sweeps timed from here do not depend on how long the
    // connects and the sweeps below take on a slow machine.
    const auto before = PoolClock::now();
    auto t = co_await pool->acquire("t");
    auto db = co_await pool->acquire("db");
    EXPECT_TRUE(t && db);
    if (!t || !db) co_return false;

    // Held by a request: never idle, however long.
    auto later = PoolClock::now() + 2000s;
    // t and db are held by the test, and a is held by t as its hop, so nothing is dropped however
    // late the sweep claims to be.
    co_await pool->sweep_idle(later, limit);
    EXPECT_TRUE(bench.events("conn_drop").empty());

    // A dead connection goes even while held.
    co_await end_session(*db);
    co_await pool->sweep_idle(PoolClock::now(), limit);
    auto drops = bench.events("conn_drop");
    EXPECT_EQ(drops.size(), 1u);
    if (!drops.empty()) {
      EXPECT_EQ(drops[0].fields["host"], "db");
      EXPECT_EQ(drops[0].fields["reason"], "closed");
    }

    // Let go: t is idle past the limit; a carries t and stays until t is gone.
    t = fail(ErrorCode::Internal, "released");
    // Assigning an error to t released the test's pointer, so only the pool holds it now. No use
    // is older than before, so at 899 seconds after it the idle time is at most 899 and stays
    // under the limit of 900.
    co_await pool->sweep_idle(before + 899s, limit);
    EXPECT_EQ(bench.events("conn_drop").size(), 1u);
    co_await pool->sweep_idle(later, limit);
    drops = bench.events("conn_drop");
    EXPECT_EQ(drops.size(), 2u);
    if (drops.size() == 2) {
      EXPECT_EQ(drops[1].fields["host"], "t");
      EXPECT_EQ(drops[1].fields["reason"], "idle");
      // The idle time is measured to the time given to the sweep. The last use came before later
      // was computed as now plus 2000 seconds, so at least 2000 must be reported.
      EXPECT_GE(drops[1].fields["idle_secs"].get<std::uint64_t>(), 2000u);
      EXPECT_GE(drops[1].fields["age_secs"].get<std::uint64_t>(), 2000u);
    }
    // Dropping t released its hold on a, but the sweep that dropped t left a in place. A chain of
    // hops therefore needs one sweep per level, here a second one with the same time.
    co_await pool->sweep_idle(later, limit);
    drops = bench.events("conn_drop");
    EXPECT_EQ(drops.size(), 3u);
    if (drops.size() == 3) {
      EXPECT_EQ(drops[2].fields["host"], "a");
    }
    auto rows = co_await pool->list();
    EXPECT_TRUE(rows.empty());
    co_return true;
  });
}

// A retired connection (its server once left a channel open unanswered) is handed to no new call,
// is left open for those that hold it, and goes as soon as nothing but the pool holds it.
TEST(ConnectionPool, ARetiredConnectionServesOnlyItsHoldersAndGoesWhenTheyLetGo) {
  PoolBench bench;
  bench.save({bench.host("web")});
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto pool = bench.pool(io.get_executor());
    const auto limit = std::chrono::seconds(900);
    auto held = co_await pool->acquire("web");
    EXPECT_TRUE(held);
    if (!held) co_return false;
    (*held)->retired = true;

    // Its holder keeps it, and may open channels on it.
    co_await pool->sweep_idle(PoolClock::now(), limit);
    EXPECT_TRUE(bench.events("conn_drop").empty());
    auto ch = co_await open_session_channel(*held);
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().message);
    if (!ch) co_return false;
    auto started = co_await ch->exec("echo held");
    EXPECT_TRUE(started);
    auto ran = co_await ssh::test::collect(*ch);
    EXPECT_TRUE(ran && ran->out == "held\n");
    EXPECT_EQ(bench.connects(), 1);

    // Let go: the sweep drops it now, long before the idle limit, and it closes.
    std::weak_ptr<PooledConnection> retired = *held;
    // Overwriting the result with an error gives up the test's shared pointer. The weak pointer
    // taken just before can then show whether the pool gave up the last one.
    held = fail(ErrorCode::Internal, "released");
    co_await pool->sweep_idle(PoolClock::now(), limit);
    auto drops = bench.events("conn_drop");
    EXPECT_EQ(drops.size(), 1u);
    if (drops.size() == 1) {
      EXPECT_EQ(drops[0].fields["host"], "web");
      EXPECT_EQ(drops[0].fields["reason"], "idle");
    }
    // The channel ch is still in scope here, so this also shows that a finished channel doesn't
    // keep the pooled connection alive.
    EXPECT_TRUE(retired.expired());

    // One retired while held: the next acquire connects anew and replaces it; it stays open.
    auto second = co_await pool->acquire("web");
    EXPECT_TRUE(second);
    if (!second) co_return false;
    (*second)->retired = true;
    auto third = co_await pool->acquire("web");
    EXPECT_TRUE(third && third->get() != second->get());
    EXPECT_FALSE((*second)->closed());
    auto connects = bench.events("connect");
    EXPECT_EQ(connects.size(), 3u);
    if (connects.size() == 3) {
      // The sweep had emptied the slot before the second connect, so that one replaces nothing.
      // The third finds the retired entry still in the slot and is logged as replacing it.
      EXPECT_EQ(connects[1].fields["replaced"], false);
      EXPECT_EQ(connects[2].fields["replaced"], true);
    }
    auto listed = co_await pool->list();
    EXPECT_EQ(listed.size(), 1u);
    co_return true;
  });
}

// Compares the two ways to drop by alias. drop_if_closed removes an entry only when its session
// has ended, while disconnect removes it in either case. Neither ends a session that somebody
// still uses.
TEST(ConnectionPool, AnErrorDrivenDropLeavesALiveConnectionAndItsChannels) {
  PoolBench bench;
  run_with_web(bench, [&](asio::any_io_executor, std::shared_ptr<ConnectionPool> pool,
                          PooledConnectionPtr conn) -> asio::awaitable<void> {
    auto ch = co_await open_session_channel(conn);
    EXPECT_TRUE(ch);
    if (!ch) co_return;
    // The command blocks in read until the test writes a line, so it is still running on the
    // server during both drops. Its output "got hi" then proves that the channel survived them.
    auto started = co_await ch->exec("read x; echo got $x");
    EXPECT_TRUE(started);

    // Another request saw an error: the live connection stays pooled.
    co_await pool->drop_if_closed("web");
    auto same = co_await pool->acquire("web");
    EXPECT_TRUE(same && same->get() == conn.get());
    EXPECT_TRUE(bench.events("conn_drop").empty());

    // An explicit drop empties the slot but sends no disconnect: the running channel goes on.
    co_await pool->disconnect("web");
    EXPECT_EQ(bench.events("conn_drop").size(), 1u);
    auto wrote = co_await ch->write("hi\n");
    EXPECT_TRUE(wrote);
    auto ran = co_await ssh::test::collect(*ch);
    EXPECT_TRUE(ran && ran->out == "got hi\n");

    // A dead connection is dropped by the error-driven drop.
    auto fresh = co_await pool->acquire("web");
    EXPECT_TRUE(fresh && fresh->get() != conn.get());
    if (!fresh) co_return;
    co_await end_session(*fresh);
    co_await pool->drop_if_closed("web");
    auto drops = bench.events("conn_drop");
    EXPECT_EQ(drops.size(), 2u);
    if (drops.size() == 2) {
      EXPECT_EQ(drops[1].fields["reason"], "closed");
    }
  });
}

// Unlike disconnect, close_all ends the sessions themselves: a and b are still held here, yet both
// must close. It returns without waiting, so the test waits on each handle before it lists the
// pool.
TEST(ConnectionPool, CloseAllEndsEveryPooledConnection) {
  PoolBench bench;
  bench.save({bench.host("a"), bench.host("b")});
  run_io<bool>([&](asio::io_context& io) -> asio::awaitable<bool> {
    auto pool = bench.pool(io.get_executor());
    auto a = co_await pool->acquire("a");
    auto b = co_await pool->acquire("b");
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return false;
    pool->close_all();
    co_await (*a)->handle->wait_closed();
    co_await (*b)->handle->wait_closed();
    auto rows = co_await pool->list();
    EXPECT_TRUE(rows.empty());
    co_return true;
  });
}

// Only connect and timeout errors of saved hosts gain a hint. The parts are joined with "; " in a
// fixed order: the hint already there, then the expiry notice, then what the record says of the
// last success. Message and code must come back unchanged.
TEST(ConnectionPoolHistory, TheHintTellsWhatTheRecordKnows) {
  auto now = std::chrono::system_clock::now();
  auto host = [](std::optional<std::string> last_ok, std::optional<std::string> last_addr,
                 std::optional<std::string> expires) {
    Host h;
    h.alias = "web";
    h.host = "10.0.0.5";
    h.port = 22;
    h.user = "u";
    if (last_ok || last_addr) h.facts = Facts{.last_ok = last_ok, .last_addr = last_addr};
    h.expires = std::move(expires);
    return h;
  };
  const std::string at_this_address =
      "last ok 2026-10-30 11:39 at this address: server down, address changed (cloud IP, released machine) or "
      "firewall changed; ask the user for the current address, then `pelk host edit web --host NEW`";
  Error refused{ErrorCode::Connect, "tcp connect to 10.0.0.5:22: Connection refused", "is sshd running?"};
  Error plain{ErrorCode::Timeout, "timed out", std::nullopt};
  Host unsaved = host(std::nullopt, std::nullopt, std::nullopt);
  unsaved.unsaved = true;
  struct Case {
    Error error;
    Host host;
    std::optional<std::string> hint;
  } cases[] = {
      {plain, host(std::nullopt, std::nullopt, std::nullopt), "no successful connection recorded: check address/port"},
      {refused, host("2026-10-30T11:39:08.123+01:00", "10.0.0.5:22", std::nullopt),
       "is sshd running?; " + at_this_address},
      {plain, host("2026-10-30T11:39:08+01:00", "10.0.0.9:22", std::nullopt),
       "last ok 2026-10-30 11:39 at 10.0.0.9:22 (address since changed: verify it)"},
      {plain, host("2026-10-30T11:39:08+01:00", std::nullopt, std::nullopt), at_this_address},
      {refused, host("2026-10-30T11:39:08+01:00", "10.0.0.5:22", "2020-01-02T03:04:05Z"),
       "is sshd running?; host expired 2020-01-02 03:04 (probably released; `pelk host rm web`); " + at_this_address},
      {plain, host(std::nullopt, std::nullopt, "2999-01-01T00:00:00Z"),
       "no successful connection recorded: check address/port"},
      {plain, host(std::nullopt, std::nullopt, "someday"), "no successful connection recorded: check address/port"},
      // Left alone: other codes, a local proxy already diagnosed, unsaved targets.
      {Error{ErrorCode::Auth, "denied", std::nullopt}, host(std::nullopt, std::nullopt, std::nullopt), std::nullopt},
      {Error{ErrorCode::Connect, "x", "a local proxy intercepts TCP (TUN)"}, host(std::nullopt, std::nullopt, std::nullopt),
       "a local proxy intercepts TCP (TUN)"},
      {plain, unsaved, std::nullopt},
  };
  for (const auto& c : cases) {
    // The current time is passed in and matters only for the expiry: 2020 has passed and adds the
    // notice, 2999 has not, and "someday" can't be parsed and is ignored.
    Error out = add_history_hint(c.error, c.host, now);
    EXPECT_EQ(out.hint, c.hint);
    EXPECT_EQ(out.message, c.error.message);
    EXPECT_EQ(out.code, c.error.code);
  }
}

// The first 16 characters are kept and the T becomes a space. A text of 15 bytes is too short and
// comes back as it was. In the last case byte 16 is the first half of a two-byte character, so
// cutting there would leave invalid UTF-8, and the text is returned whole.
TEST(ConnectionPoolHistory, ShortTimestampsCutAtTheMinute) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-10-30T11:39:08+01:00", "2026-10-30 11:39"},
      {"2026-10-30T11:39", "2026-10-30 11:39"},
      {"2026-10-30T11:3", "2026-10-30T11:3"},
      {"2026-10-30T11:3\xc3\xa9", "2026-10-30T11:3\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_timestamp(c.in), c.out);
}

}  // namespace
}  // namespace pelk::test
