// For the handlers that talk to the forum: a store on disk, the fake forum
// and the clients' runtime (started once for the suite), and the context
// the handlers receive.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/src/handlers/context.h"
#include "core/tests/api/client_test_env.h"
#include "core/tests/storage/db/store_fixture.h"

namespace orvel::core::handlers::testing {

class ForumHandlerTest : public storage::db::testing::StoreTest {
 protected:
  static void SetUpTestSuite() {
    client_env_ = new core::testing::ClientTestEnv;
    core::testing::ClientTestEnv::install(client_env_);
    client_env_->SetUp();
  }
  static void TearDownTestSuite() {
    client_env_->TearDown();
    core::testing::ClientTestEnv::install(nullptr);
    delete client_env_;
    client_env_ = nullptr;
  }

  void SetUp() override {
    StoreTest::SetUp();
    core::testing::use_fake_forum();
    context_.store = std::shared_ptr<storage::db::LocalStore>(&store(), [](storage::db::LocalStore*) {});
  }

  HandlerContext context_;
  static inline core::testing::ClientTestEnv* client_env_ = nullptr;
};

}  // namespace orvel::core::handlers::testing
