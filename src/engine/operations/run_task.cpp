/*
 * Carries one operation from running to its final state, as a coroutine on its own strand. The
 * body runs as a second coroutine on that strand and reports through a shared Ending, whose
 * handler cuts the tick timer short. Until then the loop copies the hosts' progress into the
 * record and saves it once per tick. At the end the state is chosen from the results or the error,
 * and the record is saved before the event and audit record are written.
 */
#include "engine/operations/run_task.h"

#include <exception>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/json/value.h"
#include "core/log/audit_log.h"
#include "core/log/event_log.h"
#include "core/time.h"
#include "engine/operations/operation_store.h"

namespace pelk {
namespace {

// Filled by the body's completion handler and read by the run task; it needs no lock because both
// run on the same strand.
struct Ending {
  bool done = false;
  bool panicked = false;
  Result<JsonValue> value;
};

// Call with the record lock held. A host absent from the progress map keeps what the record has
// for it.
void merge_progress(OperationEntry& entry) {
  for (auto& [host, p] : progress_copy(*entry.shared)) entry.record.hosts[host] = std::move(p);
}

// A failed save does not stop the command; the record carries the message instead, and nothing
// here clears it when a later save works.
void save_or_note(const DataDir& dir, OperationRecord& record, RecordSave mode) {
  if (auto saved = save_operation_record(dir, record, mode); !saved) record.persistence_error = error_display(saved.error());
}

// What the hosts' results make of the record.
void take_results(OperationRecord& record, JsonValue value) {
  std::vector<JsonValue> items;
  if (value.is_array()) {
    for (auto& v : value) items.push_back(std::move(v));
  }
  auto results = value.is_array() ? exec_results_from_values(std::move(items))
                                  : Result<std::vector<ExecResult>>(fail(ErrorCode::Internal,
                                                                         "invalid type: expected a sequence"));
  // The body has already returned, so the command may have run: unreadable results mean unknown,
  // not failed.
  if (!results) {
    record.state = std::string(kOperationUnknown);
    record.error = results.error();
    return;
  }
  for (const auto& r : *results) record.hosts[r.host].state = r.execution_state;
  record.state = std::string(operation_state_for_results(*results));
  record.result = std::move(*results);
}

// Needs the progress merged first. A host at kProgressSent outweighs the cancel flag: with one
// host sent and another not yet, a cancelled operation ends unknown, since the command may have
// taken effect.
std::string_view state_after_error(const OperationRecord& record, const Error& error, bool cancelled) {
  for (const auto& [host, p] : record.hosts) {
    if (p.state == kProgressSent) return kOperationUnknown;
  }
  if (error.code == ErrorCode::Remote) return kOperationUnknown;
  return cancelled ? kOperationCancelled : kOperationFailed;
}

bool clean_success(const OperationRecord& record) {
  if (record.state != kOperationCompleted || !record.result) return false;
  for (const auto& r : *record.result) {
    if (r.exit_code != 0 || r.error || r.timed_out || r.cancelled || r.stdout_.capture_error ||
        r.stderr_.capture_error) {
      return false;
    }
  }
  return true;
}

void log_finish(const OperationRecord& record, std::chrono::steady_clock::time_point submitted) {
  JsonValue fields = JsonValue::object();
  fields["id"] = record.id;
  fields["state"] = record.state;
  fields["hosts"] = record.hosts.size();
  fields["ms"] = ms_since(submitted);
  fields["error"] = record.error ? JsonValue(record.error->message) : JsonValue(nullptr);
  fields["persistence_error"] = record.persistence_error ? JsonValue(*record.persistence_error) : JsonValue(nullptr);
  log_event("operation", std::move(fields));
}

void audit_finish(const DataDir& dir, const OperationRecord& record) {
  AuditRecord audit = new_audit_record("operation_finish");
  audit.target = record.id;
  if (!clean_success(record)) {
    audit.ok = false;
    audit.error = fmt::format("state={}; inspect operation status for per-host results", record.state);
  }
  append_audit_record(dir.root, audit);
}

}  // namespace

asio::awaitable<void> run_operation_task(OperationTask task) {
  OperationEntry& entry = *task.entry;
  {
    // The block releases the lock before the first co_await: the coroutine may resume on another
    // thread, and a std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(entry.record_mutex);
    entry.record.state = std::string(kOperationRunning);
    if (auto saved = save_operation_record(task.dir, entry.record); !saved) {
      // Nothing ran; the file still says "queued", which a later load turns "unknown".
      entry.record.state = std::string(kOperationFailed);
      entry.record.error = saved.error();
      co_return;
    }
  }

  auto executor = co_await asio::this_coro::executor;
  auto ending = std::make_shared<Ending>();
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto finished = [ending, timer](std::exception_ptr error, Result<JsonValue> value) {
    ending->done = true;
    ending->panicked = error != nullptr;
    if (!error) ending->value = std::move(value);
    timer->cancel();
  };
  // An exception while launching the body counts like one thrown inside it. Without done set here
  // the loop below would never end.
  try {
    asio::co_spawn(executor, task.body(task.params, entry.shared), asio::bind_executor(executor, std::move(finished)));
  } catch (...) {
    ending->done = true;
    ending->panicked = true;
  }

  while (!ending->done) {
    {
      std::lock_guard lock(entry.record_mutex);
      merge_progress(entry);
      save_or_note(task.dir, entry.record, RecordSave::Progress);
    }
    timer->expires_after(task.tick);
    std::error_code ec;
    // Cancelling the timer completes the wait with an error, which would be thrown here without
    // redirect_error. The code is ignored because the loop tests done.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  std::lock_guard lock(entry.record_mutex);
  OperationRecord& record = entry.record;
  // The record may lag by a whole tick, and state_after_error decides by the hosts' states.
  merge_progress(entry);
  if (ending->panicked) {
    record.state = std::string(kOperationUnknown);
    record.error = error_new(ErrorCode::Internal, "execution task panicked; inspect command effects before retrying");
  } else if (ending->value) {
    take_results(record, std::move(*ending->value));
  } else {
    record.state = std::string(state_after_error(record, ending->value.error(), entry.shared->cancel.get()));
    record.error = ending->value.error();
  }
  // Saved before the event is logged, so that a failed save shows in its persistence_error.
  save_or_note(task.dir, record, RecordSave::Durable);
  log_finish(record, task.submitted);
  audit_finish(task.dir, record);
}

OperationStarter operation_starter(asio::any_io_executor executor, DataDir dir, OperationBody body,
                                   std::chrono::milliseconds tick) {
  return [executor, dir = std::move(dir), body = std::move(body), tick](std::shared_ptr<OperationEntry> entry,
                                                                          ExecParams params,
                                                                          std::chrono::steady_clock::time_point submitted) {
    // The starter can be called many times, so dir and body are copied into each task, not moved.
    OperationTask task{std::move(params), submitted, std::move(entry), dir, body, tick};
    asio::co_spawn(asio::make_strand(executor), run_operation_task(std::move(task)), asio::detached);
  };
}

}  // namespace pelk
