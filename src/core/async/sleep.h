// A pause in a coroutine that holds no thread. A cancelled wait ends the pause early and quietly:
// the caller looks at its own state afterwards, as it would after a full pause.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

namespace pelk::async {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace pelk::async
