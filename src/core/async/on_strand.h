// Runs a coroutine on a strand of its own and hands its value back to the caller, with the caller's
// cancellation delivered on that strand.
//
// An Asio cancellation slot is not thread-safe: the coroutine installs a handler in it at each wait
// and takes it out when the wait ends, and whoever emits a cancellation runs that handler. So the
// cancellation must come from the coroutine's own strand. co_spawn with use_awaitable (in the Asio
// we build with) emits it on the thread that cancels the caller, at the same time as the body's
// strand installs or clears its handler.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace pelk::async {
namespace detail {

// The body's completion: the caller's own handler (its executor goes with it, so the caller goes
// on where it was) and the signal the body's cancellation state is built on, kept until the body
// has ended.
template <class Handler>
struct StrandReturn {
  Handler handler;
  std::shared_ptr<asio::cancellation_signal> signal;

  using executor_type = asio::associated_executor_t<Handler>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return signal->slot(); }

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
};

template <class T>
struct StrandSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct StrandSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

// Runs `body` on `strand` (a strand: the body's steps and its cancellation never run at once) and
// resumes the caller on its own executor with the body's value, or rethrows its exception there.
template <class T>
asio::awaitable<T> on_strand(asio::any_io_executor strand, asio::awaitable<T> body) {
  using Signature = typename detail::StrandSignature<T>::type;
  auto initiate = [strand](auto handler, asio::awaitable<T> body) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto caller_slot = asio::get_associated_cancellation_slot(handler);
    // The body takes its place in the signal's slot before anything can emit on it.
    detail::StrandReturn<decltype(handler)> done{std::move(handler), signal};
    asio::co_spawn(strand, std::move(body), std::move(done));
    if (caller_slot.is_connected()) {
      caller_slot.assign([signal, strand](asio::cancellation_type type) {
        asio::post(strand, [signal, type] { signal->emit(type); });
      });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(initiate), asio::use_awaitable,
                                                                         std::move(body));
}

}  // namespace pelk::async
