#pragma once

// Coroutine plumbing of the server's display work (inside host/server only).

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "host/server/session.h"

namespace velloro {

// A finished-or-not signal that later display work waits on. Main thread.
struct Session::DisplayTask {
  explicit DisplayTask(asio::io_context& io) : signal(io, Clock::time_point::max()) {}
  void finish() {
    finished = true;
    signal.cancel();
  }
  asio::steady_timer signal;
  bool finished = false;
};

namespace displaywork {

template <class Task>
asio::awaitable<void> waitFor(std::shared_ptr<Task> task) {
  while (task && !task->finished) {
    std::error_code ignored;
    co_await task->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Like a newly created task, display work begins after the current handler returns.
inline asio::awaitable<void> later() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

inline asio::awaitable<void> pause(ServerTimings::Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Waits for a completion-callback operation. The callback runs at most once; when
// it never runs, the waiting coroutine is destroyed with it.
template <class... Args, class Start>
auto awaitCallback(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Args...)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
        start([shared](Args... args) {
          if (!*shared) return;
          auto executor = asio::get_associated_executor(**shared);
          asio::post(executor, [shared, args...]() mutable {
            if (!*shared) return;
            auto handler = std::move(**shared);
            shared->reset();
            std::move(handler)(std::move(args)...);
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace displaywork
}  // namespace velloro
