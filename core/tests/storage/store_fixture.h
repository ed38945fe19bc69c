// A fresh application directory with an opened store, for the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "base/log.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("orvel-store-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  base::Result<std::filesystem::path> app_dir() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Logs go nowhere unless a test captures them.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::LogCapture quiet;
    quiet.sink = [](std::string_view) {};
    base::install_logging_for_testing(std::move(quiet));
    auto opened = open_local_store(dir_.app_dir());
    ASSERT_TRUE(opened) << opened.error().chain_text();
    store_.emplace(std::move(*opened));
  }
  void TearDown() override { base::reset_logging_for_testing(); }

  LocalStore& store() { return *store_; }
  // Runs raw SQL that the test relies on.
  void sql(std::string_view text) {
    auto st = store_->execute(text);
    ASSERT_TRUE(st) << st.error().chain_text();
  }

  TempDir dir_;
  std::optional<LocalStore> store_;
};

}  // namespace orvel::core::storage::db::testing
