// Awaiting blocking work: run_blocking(f) runs f on the runtime's blocking
// pool and resumes the awaiting coroutine on its own executor with f's
// result. f must not throw.
//
// run_blocking_stoppable(f) is the same for work that is worth nothing
// once nobody waits for it (a search): f takes a std::stop_token, which
// is requested when the awaiting coroutine is cancelled (the call's
// client went away, its deadline passed) or the service begins to shut
// down (Runtime::stop_stoppable_work); f is expected to return soon after.
// The coroutine still waits for f's result, so whatever f borrows stays
// valid until f has returned.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "core/src/runtime/runtime.h"

namespace orvel::core {

template <typename F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  BlockingPool& pool = current_runtime().blocking();
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          pool.submit([fn = std::move(f), h = std::move(handler)]() mutable {
            fn();
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          });
        },
        asio::use_awaitable);
  } else {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [&](auto handler) {
          pool.submit([fn = std::move(f), h = std::move(handler)]() mutable {
            R result = fn();
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), r = std::move(result)]() mutable {
              std::move(h)(std::move(r));
            });
          });
        },
        asio::use_awaitable);
  }
}

// requires: the awaiting coroutine's cancellation is emitted on its own
// executor (as the RPC server does, on the call's strand).
template <typename F>
auto run_blocking_stoppable(F f) -> asio::awaitable<std::invoke_result_t<F&, std::stop_token>> {
  using R = std::invoke_result_t<F&, std::stop_token>;
  Runtime& runtime = current_runtime();
  auto source = std::make_shared<std::stop_source>();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([source](asio::cancellation_type) { source->request_stop(); });
        }
        runtime.blocking().submit(
            [fn = std::move(f), h = std::move(handler), source, stopping = runtime.stopping()]() mutable {
              // Runs at once when the shutdown has already begun.
              const std::stop_callback on_shutdown(stopping, [&source] { source->request_stop(); });
              R result = fn(source->get_token());
              auto ex = asio::get_associated_executor(h);
              asio::post(ex, [h = std::move(h), r = std::move(result)]() mutable {
                // Here, on the executor the cancellation is emitted on,
                // nothing can emit into the slot while it is cleared.
                auto done = asio::get_associated_cancellation_slot(h);
                if (done.is_connected()) done.clear();
                std::move(h)(std::move(r));
              });
            });
      },
      asio::use_awaitable);
}

}  // namespace orvel::core
