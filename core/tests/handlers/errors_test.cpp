// The error-to-status frame: which chains answer 14 and which 13, the short
// and the long message form, and the image variant.
#include "core/src/handlers/errors.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace orvel::core::handlers {
namespace {

using base::Error;
using base::ErrorKind;

TEST(StatusFromError, code_and_message_by_chain) {
  // The message is the context, a fullwidth bar and the outermost entry, then a newline and the
  // root entry only when the root differs from it in any byte, case and blanks included; entries
  // between them are left out. An empty top leaves the prefix and bar alone, and an empty root
  // adds no second line. In these rows a timeout or connect kind answers 14, while a plain network
  // failure and a 404 answer 13.
  const struct {
    std::string name;
    Error error;
    int code;
    std::string message;
  } cases[] = {
      {"one entry, short form", Error("API error: 没有权限"), 13, "API 请求出错｜API error: 没有权限"},
      {"empty top, short form", Error(""), 13, "API 请求出错｜"},
      {"root equal to top", Error("同").context("同"), 13, "API 请求出错｜同"},
      {"empty root", Error("").context("外层"), 13, "API 请求出错｜外层"},
      {"root differs in case only: long form", Error("Reset").context("reset"), 13,
       "API 请求出错｜reset\nReset"},
      {"root differs by a blank: long form", Error("x ").context("x"), 13, "API 请求出错｜x\nx "},
      {"timeout deep in the chain", Error("operation timed out", ErrorKind::kTimeout).context("网络请求异常：").context("调用 /showf 接口失败"),
       14, "API 请求出错｜调用 /showf 接口失败\noperation timed out"},
      {"no connection came about", Error("Couldn't connect", ErrorKind::kConnect | ErrorKind::kNetwork).context("a").context("b"),
       14, "API 请求出错｜b\nCouldn't connect"},
      {"a connection that broke mid-body", Error("Recv failure: Connection reset by peer", ErrorKind::kNetwork).context("读取响应体异常"),
       13, "API 请求出错｜读取响应体异常\nRecv failure: Connection reset by peer"},
      {"a 404", Error("HTTP 404", ErrorKind::kNotFound).context("调用 /thread 接口失败"), 13,
       "API 请求出错｜调用 /thread 接口失败\nHTTP 404"},
  };
  for (const auto& c : cases) {
    const rpc::RpcStatus status = format_error_chain(c.error, kApiContext);
    EXPECT_EQ(status.code, c.code) << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
    EXPECT_TRUE(status.metadata.empty()) << c.name;
  }
}

TEST(StatusFromError, logs_one_warning_with_the_full_chain_and_keeps_a_context_ending_in_failure) {
  base::testing::CapturedLog log;
  // The given context is used as it stands, and exactly one warning is logged, holding the root
  // text and the context as a quoted ctx field.
  const rpc::RpcStatus status = status_from_error(Error("磁盘已满").context("写入失败"), "保存配置失败");
  EXPECT_EQ(status.code, 13);
  EXPECT_EQ(status.message, "保存配置失败｜写入失败\n磁盘已满");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("gRPC 处理出错"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("orvel_core::grpc::error"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("磁盘已满"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"ctx\":\"保存配置失败\""), std::string::npos) << lines[0];
}

TEST(ImageStatusFromError, not_found_answers_5_and_the_rest_follow_the_chain_rule) {
  base::testing::CapturedLog log;
  // The label gets the failure suffix appended; a not-found error answers 5 with a fixed text in
  // place of the chain, and other errors follow the chain rule, each call logging one line.
  const rpc::RpcStatus missing =
      image_status_from_error("图片获取", Error("HTTP 404", ErrorKind::kNotFound).context("获取图片失败"));
  EXPECT_EQ(missing.code, 5);
  EXPECT_EQ(missing.message, "图片获取失败｜资源不存在（404）");
  const rpc::RpcStatus timed_out =
      image_status_from_error("随机封面图获取", Error("timed out", ErrorKind::kTimeout).context("图片请求异常"));
  EXPECT_EQ(timed_out.code, 14);
  EXPECT_EQ(timed_out.message, "随机封面图获取失败｜图片请求异常\ntimed out");
  EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
}  // namespace orvel::core::handlers
