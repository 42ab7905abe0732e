// The SSH core on loopback against a local OpenSSH sshd: connect and log in, channel open +
// exec latency (first channel and later ones), eight parallel execs, output and upload
// throughput. For comparing changes, not for the test run.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "engine/ssh/connection.h"
#include "support/sshd.h"

namespace pelk::ssh {
namespace {

using namespace std::chrono_literals;

// One run time (4 I/O threads, as the program has) and one sshd for all benchmarks.
struct Env {
  // The members are complete before this body starts the threads. The work guard keeps io.run()
  // from returning while nothing is queued, so the four threads stay ready between runs.
  Env() : work(asio::make_work_guard(io)), sshd(test::Sshd::start()) {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  // stop() makes run() return even if handlers are still pending. The joins must come before the
  // members go, since destroying a joinable std::thread terminates the process.
  ~Env() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the caller until the coroutine ends and rethrows what it threw. Call it from outside
    // the I/O threads, or it ties up one of the four.
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  asio::awaitable<Result<std::shared_ptr<Connection>>> login() {
    auto tcp = co_await tcp_connect(sshd->host(), static_cast<std::uint16_t>(sshd->port()), async::Clock::now() + 10s);
    if (!tcp) co_return fail(tcp.error());
    ConnectOptions o;
    o.user = sshd->user();
    o.executor = io.get_executor();
    // Counted afresh after the TCP step, so the two steps together may take up to 20 s.
    o.deadline = async::Clock::now() + 10s;
    auto conn = co_await Connection::connect(std::move(*tcp), o);
    if (!conn) co_return conn;
    auto auth = co_await (*conn)->auth_publickey(key);
    if (!auth || *auth != AuthStatus::Success) co_return fail(ErrorCode::Auth, "key refused");
    co_return conn;
  }

  // Declaration order is construction order: the guard needs io, and the key's path comes from the
  // started sshd.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<test::Sshd> sshd;
  PrivateKey key = *load_private_key(sshd->user_key(), "");
  std::vector<std::thread> threads;
};

// Built on the first call and shared by all benchmarks until the process exits.
Env& env() {
  static Env e;
  return e;
}

// Runs `command` to its end; returns the stdout byte count.
asio::awaitable<std::size_t> drain(Connection& conn, std::string command, std::string upload = {}) {
  auto ch = co_await conn.exec(std::move(command));
  // A refused exec counts as zero bytes, the same as a command that printed nothing.
  if (!ch) co_return 0;
  if (!upload.empty()) {
    // Slices of 1 MiB, so 50 MiB takes 50 writes; substr shortens the last slice if the size is
    // uneven. The whole upload goes out before the first read, which suits commands that print
    // little until their input ends.
    for (std::size_t off = 0; off < upload.size(); off += 1 << 20) co_await ch->write(upload.substr(off, 1 << 20));
    // Commands such as `wc -c` answer only once their input ends; without this the loop below
    // would wait.
    co_await ch->send_eof();
  }
  std::size_t n = 0;
  for (;;) {
    auto ev = co_await ch->read();
    if (!ev || ev->kind == ChannelEvent::Kind::Closed) break;
    if (ev->kind == ChannelEvent::Kind::Stdout) n += ev->data.size();
  }
  co_return n;
}

void BM_ConnectAndLogin(benchmark::State& state) {
  for (auto _ : state) {
    auto conn = env().run(env().login());
    if (!conn) state.SkipWithError(conn.error().message.c_str());
  }
}
// Real time, because the calling thread mostly sleeps while the I/O threads work.
BENCHMARK(BM_ConnectAndLogin)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstExecOnNewConnection(benchmark::State& state) {
  for (auto _ : state) {
    // Login stays out of the measured time, which covers the exec until its channel closes.
    state.PauseTiming();
    auto conn = env().run(env().login());
    state.ResumeTiming();
    if (!conn) return state.SkipWithError(conn.error().message.c_str());
    env().run(drain(**conn, "true"));
  }
}
BENCHMARK(BM_FirstExecOnNewConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExecOnWarmConnection(benchmark::State& state) {
  auto conn = env().run(env().login());
  if (!conn) return state.SkipWithError(conn.error().message.c_str());
  for (auto _ : state) env().run(drain(**conn, "true"));
}
BENCHMARK(BM_ExecOnWarmConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EightParallelOneSecondExecs(benchmark::State& state) {
  auto conn = env().run(env().login());
  if (!conn) return state.SkipWithError(conn.error().message.c_str());
  for (auto _ : state) {
    std::vector<std::future<std::size_t>> runs;
    for (int i = 0; i < 8; ++i) {
      // All eight start before the first get(), so a round takes about 1 s if they overlap and 8 s
      // if they queue.
      runs.push_back(asio::co_spawn(env().io, drain(**conn, "sleep 1; echo done"), asio::use_future));
    }
    for (auto& r : runs) {
      // "done" and its line feed make 5 bytes.
      if (r.get() != 5) state.SkipWithError("a run lost its output");
    }
  }
}
BENCHMARK(BM_EightParallelOneSecondExecs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Output50MB(benchmark::State& state) {
  auto conn = env().run(env().login());
  if (!conn) return state.SkipWithError(conn.error().message.c_str());
  for (auto _ : state) {
    std::size_t n = env().run(drain(**conn, "head -c 52428800 /dev/zero"));
    if (n != 52428800) state.SkipWithError("short output");
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(n));
  }
}
BENCHMARK(BM_Output50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload50MB(benchmark::State& state) {
  auto conn = env().run(env().login());
  if (!conn) return state.SkipWithError(conn.error().message.c_str());
  std::string data(50u << 20, 'u');
  for (auto _ : state) {
    std::size_t n = env().run(drain(**conn, "wc -c", data));
    // n is the length of the printed count, not the bytes uploaded, so the rate uses data.size().
    if (n == 0) state.SkipWithError("no count");
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(data.size()));
  }
}
BENCHMARK(BM_Upload50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace pelk::ssh

BENCHMARK_MAIN();
