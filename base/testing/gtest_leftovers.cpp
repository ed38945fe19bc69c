// Linked into every test executable: a scratch directory that a test could
// not remove fails that test, instead of staying behind unnoticed.
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace {

const bool kLeftoversFailTheTest = [] {
  orvel::base::testing::set_leftover_handler([](const std::filesystem::path& path, const std::string& why) {
    ADD_FAILURE() << "scratch directory left behind: " << path.string() << ": " << why;
  });
  return true;
}();

}  // namespace
