// For the handlers that work on the local store alone: a store on disk, a
// runtime of its own and the context the handlers receive; no forum.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/src/handlers/context.h"
#include "core/src/runtime/runtime.h"
#include "core/tests/api/fake_forum_process.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::handlers::testing {

class LocalHandlerTest : public storage::db::testing::StoreTest {
 protected:
  static void SetUpTestSuite() { runtime_ = new Runtime(2); }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }

  void SetUp() override {
    StoreTest::SetUp();
    context_.store = std::shared_ptr<storage::db::LocalStore>(&store(), [](storage::db::LocalStore*) {});
  }

  // Runs one handler call to its answer.
  template <typename Response, typename Request>
  rpc::Reply<Response> call(asio::awaitable<rpc::Reply<Response>> (*method)(HandlerContext, Request),
                            Request request) {
    return core::testing::run_on_runtime([&]() -> asio::awaitable<rpc::Reply<Response>> {
      co_return co_await method(context_, std::move(request));
    });
  }

  HandlerContext context_;
  static inline Runtime* runtime_ = nullptr;
};

}  // namespace orvel::core::handlers::testing
