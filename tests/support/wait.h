// Waiting in tests. A test waits for an event (a state, a line of output, a file, an answer), never
// for a fixed time: a machine with two busy cores runs everything many times slower than a quiet one.
// The limit only bounds a hang, so reaching it means something never happened, not that it was late.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace pelk::test {

// How long a test waits for something that is bound to happen.
inline constexpr std::chrono::seconds kHangLimit{60};

// The hang limit in whole seconds as text, for a limit a test gives the program in a config line
// or a variable ("60"); with "s" after it, as a command's duration.
inline std::string hang_limit_secs() { return std::to_string(kHangLimit.count()); }

// Asks `ready` every `poll` until it holds or `limit` has passed; its last answer.
template <class Ready>
bool wait_until(Ready&& ready, std::chrono::milliseconds poll = std::chrono::milliseconds(10),
                std::chrono::steady_clock::duration limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(poll);
  }
}

// Runs `work` on a thread of its own; whether it ended within the hang limit. One that did not is
// left running (give it only values and shared state), so the test fails instead of hanging.
template <class Work>
bool ends_within_hang_limit(Work work) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([done, work = std::move(work)]() mutable {
    // What the work holds goes before the test hears it ended: else the test, and with it the
    // program, may end first and leave the last holder of a folder running until the exit.
    std::optional<Work> held(std::move(work));
    (*held)();
    held.reset();
    done->set_value();
  }).detach();
  return ended.wait_for(kHangLimit) == std::future_status::ready;
}

}  // namespace pelk::test
