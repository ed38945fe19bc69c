// Awaiting blocking work: run_blocking(f) runs f on the runtime's blocking
// pool and resumes the awaiting coroutine on its own executor with f's
// result. f must not throw.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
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

}  // namespace orvel::core
