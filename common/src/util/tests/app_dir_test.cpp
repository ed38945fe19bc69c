/*
 * Tests get_app_dir against a fresh temporary root per test, steering it through XDG_CONFIG_HOME
 * and HOME set on the fixture's env_ member. The cases cover creation of missing parents with mode
 * 0700, the fallback when XDG_CONFIG_HOME is relative, acceptance of a regular file at the path,
 * and the operating system's error when creation fails.
 */
#include "common/src/util/app_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/env.h"

namespace orvel::common {
namespace {

namespace fs = std::filesystem;

using EnvGuard = base::testing::ScopedEnv;

class AppDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the roots of separate runs and tests apart. remove_all
    // first clears anything left by an earlier run.
    root_ = fs::temp_directory_path() /
            ("orvel_app_dir_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  EnvGuard env_;
};

TEST_F(AppDirTest, uses_absolute_xdg_config_home_and_creates_it_owner_only) {
  const auto xdg = root_ / "a" / "b";
  env_.set("XDG_CONFIG_HOME", xdg.c_str());
  auto dir = get_app_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, (xdg / "orvel").string());
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call finds it and changes nothing.
  EXPECT_EQ(get_app_dir().value(), *dir);
}

TEST_F(AppDirTest, relative_xdg_config_home_falls_back_to_home) {
  env_.set("XDG_CONFIG_HOME", "relative/dir");
  env_.set("HOME", root_.c_str());
  EXPECT_EQ(get_app_dir().value(), (root_ / ".config" / "orvel").string());
  env_.set("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(get_app_dir().value(), (root_ / ".config" / "orvel").string());
}

TEST_F(AppDirTest, accepts_a_regular_file_at_the_path) {
  env_.set("XDG_CONFIG_HOME", root_.c_str());
  // stat succeeds on the file, so get_app_dir returns the path without creating anything.
  std::ofstream(root_ / "orvel") << "x";
  EXPECT_EQ(get_app_dir().value(), (root_ / "orvel").string());
  EXPECT_TRUE(fs::is_regular_file(root_ / "orvel"));
}

TEST_F(AppDirTest, reports_the_os_error_when_creation_fails) {
  std::ofstream(root_ / "file") << "x";
  // Creation reaches mkdir of "file/sub" under a regular file, which fails with ENOTDIR, error 20
  // on Linux.
  env_.set("XDG_CONFIG_HOME", (root_ / "file" / "sub").c_str());
  auto dir = get_app_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace orvel::common
