/*
 * Tests Error's context chain. Each context() call wraps the error in a new outermost message:
 * message() gives the outermost text, root_cause() the innermost, and chain_text() and report()
 * render the whole chain. A kind set on the root is still seen through later contexts, and
 * with_context wraps only failed Results.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace orvel::base {
namespace {

TEST(Error, ChainRendersOutermostFirst) {
  Error e = Error("connection refused", ErrorKind::kNetwork).context("无法获取数据库路径").context("本地数据库初始化失败");
  EXPECT_EQ(e.message(), "本地数据库初始化失败");
  EXPECT_EQ(e.root_cause(), "connection refused");
  EXPECT_EQ(e.chain_text(), "本地数据库初始化失败: 无法获取数据库路径: connection refused");
}

TEST(Error, ReportListsCausesNumberedOnlyWhenSeveral) {
  struct Case {
    Error error;
    const char* report;
  };
  // With a single cause, report() prints it unnumbered. With two or more, it numbers them from 0,
  // outermost cause first.
  const Case cases[] = {
      {Error("alone"), "alone"},
      {Error("root").context("top"), "top\n\nCaused by:\n    root"},
      {Error("root").context("mid").context("top"), "top\n\nCaused by:\n    0: mid\n    1: root"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(Error, KindsAreFoundAnywhereInTheChain) {
  Error timeout = Error("deadline", ErrorKind::kTimeout).context("a").context("b");
  EXPECT_TRUE(timeout.is_timeout());
  EXPECT_FALSE(timeout.is_network());
  EXPECT_FALSE(timeout.is_not_found());
  Error nf = Error("404", ErrorKind::kNotFound | ErrorKind::kNetwork);
  EXPECT_TRUE(nf.is_not_found());
  EXPECT_TRUE(nf.is_network());
  EXPECT_FALSE(Error("plain").context("ctx").is_timeout());
}

TEST(Error, WithContextWrapsFailuresAndPassesSuccess) {
  Result<int> ok = 5;
  EXPECT_EQ(*with_context(ok, "ctx"), 5);
  Result<int> bad = make_error("inner");
  auto wrapped = with_context(bad, "outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().chain_text(), "outer: inner");
}

}  // namespace
}  // namespace orvel::base
