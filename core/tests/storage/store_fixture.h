// A fresh application directory with an opened store, for the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db::testing {

// A scratch directory that serves as the application directory.
class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("orvel-store") {}
  base::Result<std::filesystem::path> app_dir() const { return path(); }
};

// Logs go nowhere unless a test captures them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_local_store(dir_.app_dir());
    ASSERT_TRUE(opened) << opened.error().chain_text();
    store_.emplace(std::move(*opened));
  }

  LocalStore& store() { return *store_; }
  // Runs raw SQL that the test relies on.
  void sql(std::string_view text) {
    auto st = store_->execute(text);
    ASSERT_TRUE(st) << st.error().chain_text();
  }

  base::testing::SilencedLog quiet_;
  TempDir dir_;
  std::optional<LocalStore> store_;
};

}  // namespace orvel::core::storage::db::testing
