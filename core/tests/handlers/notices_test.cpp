// The notice handlers against a store on disk and the fake forum as the
// notice mirror: when a notice is shown, and the user's silencing of it.
#include "core/src/handlers/notices.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/src/api/forum.h"
#include "core/tests/handlers/forum_handler_fixture.h"

namespace orvel::core::handlers {
namespace {

using core::testing::forum;

std::string notice_answer(std::int64_t date, bool enable) {
  std::string body = R"({"content":"公告)" + std::to_string(date) + R"(","date":)" + std::to_string(date) +
                     R"(,"enable":)" + (enable ? "true" : "false") + "}";
  std::string out = R"({"status":200,"body":)";
  base::append_json_string(out, body);
  return out + "}";
}

class NoticeHandlersTest : public testing::ForumHandlerTest {
 protected:
  void SetUp() override {
    ForumHandlerTest::SetUp();
    api::set_notice_mirror_base_for_testing(forum().url(""));
  }

  rpc::Reply<v1::NoticeResponse> notice(std::int64_t date, bool enable) {
    forum().script("/tolva-notice.json", "[" + notice_answer(date, enable) + "]");
    return core::testing::run_on_runtime([&]() -> asio::awaitable<rpc::Reply<v1::NoticeResponse>> {
      co_return co_await get_tolva_notice(context_, v1::EmptyRequest{});
    });
  }
  rpc::Reply<v1::NoticeDismissResponse> dismiss(std::int64_t date, bool dismissed) {
    v1::SetNoticeDismissRequest request;
    request.set_date(date);
    request.set_dismissed(dismissed);
    return core::testing::run_on_runtime([&]() -> asio::awaitable<rpc::Reply<v1::NoticeDismissResponse>> {
      co_return co_await set_notice_dismiss(context_, request);
    });
  }

};

TEST_F(NoticeHandlersTest, a_notice_shows_until_silenced_and_a_newer_one_shows_again) {
  // Nothing stored: date 0 finds nothing to silence.
  auto none = dismiss(0, true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->success());
  EXPECT_EQ(none->date(), 0);

  // A switched-off notice is never shown, and is still stored.
  auto off = notice(5, false);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_FALSE(off->show());
  EXPECT_FALSE(off->enable());

  auto first = notice(7, true);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->show());
  EXPECT_EQ(first->content(), "公告7");

  auto silenced = dismiss(0, true);  // the newest stored notice
  ASSERT_TRUE(silenced);
  EXPECT_TRUE(silenced->success());
  EXPECT_EQ(silenced->date(), 7);
  auto again = dismiss(7, true);  // the same flag again: found, nothing written
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success());

  auto quiet = notice(7, true);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->dismissed());
  EXPECT_FALSE(quiet->show());

  // A newer notice is shown whatever the older one's flag.
  auto newer = notice(9, true);
  ASSERT_TRUE(newer);
  EXPECT_TRUE(newer->show());
  EXPECT_FALSE(newer->dismissed());

  auto unknown = dismiss(123, true);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->success());
}

TEST_F(NoticeHandlersTest, an_unreachable_mirror_answers_a_status) {
  api::set_notice_mirror_base_for_testing("https://127.0.0.1:" + std::to_string(core::testing::refused_port()));
  auto r = core::testing::run_on_runtime([&]() -> asio::awaitable<rpc::Reply<v1::NoticeResponse>> {
    co_return co_await get_tolva_notice(context_, v1::EmptyRequest{});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 14);
  EXPECT_TRUE(r.error().message.starts_with("获取匿名版公告失败｜")) << r.error().message;
  api::set_notice_mirror_base_for_testing(forum().url(""));
}

}  // namespace
}  // namespace orvel::core::handlers
