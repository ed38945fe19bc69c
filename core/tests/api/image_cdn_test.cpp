// The image CDN host: the reply decoding, the choice among entries, and the
// probe against the fake forum.
#include "core/src/api/image_cdn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/tests/api/client_test_env.h"

namespace orvel::core::testing {
namespace {

using api::CdnPath;

// The exact text that every undecodable reply yields. A wrong field type, a missing or repeated
// field, an array of the wrong length and a bare null all give this one message, with no pointer
// to the part that failed.
constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum ApiResponse";

TEST(CdnReply, decodes_the_reply_wrapper) {
  // An entry may be an object with url and rate, where an unknown key such as extra is ignored, or
  // a two-element array of url and rate. Urls are kept as sent, trailing slash included, and the
  // space after the closing bracket is accepted.
  auto list = api::decode_cdn_reply(R"([{"url":"https://a/","rate":1,"extra":0},["https://b",2.5]] )");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->paths, (std::vector<CdnPath>{{"https://a/", 1.0f}, {"https://b", 2.5f}}));
  EXPECT_FALSE(list->api_error);

  const struct {
    std::string body;
    std::optional<std::string> api_error;  // else: the decoding error
    std::string error;
  } cases[] = {
      {R"("维护中")", "维护中", ""},
      {R"({"success":false,"error":"no","url":"x"})", "no", ""},
      {R"({"success":true,"error":""})", "", ""},
      {R"({"success":"no","error":"x"})", std::nullopt, std::string(kNoVariant)},
      {R"([{"url":"a"}])", std::nullopt, std::string(kNoVariant)},
      {R"([{"url":"a","rate":"1"}])", std::nullopt, std::string(kNoVariant)},
      {R"([{"url":"a","rate":1,"rate":2}])", std::nullopt, std::string(kNoVariant)},
      {R"([["a",1,2]])", std::nullopt, std::string(kNoVariant)},
      {R"(null)", std::nullopt, std::string(kNoVariant)},
      {R"([] x)", std::nullopt, "trailing characters at line 1 column 4"},
  };
  // A present api_error means the body decoded as an error reply, a bare string or a success/error
  // object, and carries that message even when it is empty. std::nullopt means decoding failed,
  // and the error text is compared exactly: text after the JSON value gives a position-based
  // message rather than kNoVariant.
  for (const auto& c : cases) {
    auto reply = api::decode_cdn_reply(c.body);
    if (c.api_error) {
      ASSERT_TRUE(reply) << c.body;
      EXPECT_EQ(reply->api_error, c.api_error) << c.body;
    } else {
      ASSERT_FALSE(reply) << c.body;
      EXPECT_EQ(reply.error(), c.error) << c.body;
    }
  }
}

// Rates are compared in a total order on floats, so +0 ranks above -0 and NaN ranks above 1e30.
// Among equal rates the later entry wins: "c" beats "b", both at 2.0. A lone entry is chosen even
// with a negative rate.
TEST(CdnReply, the_best_rate_by_total_order_and_the_last_of_equals) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<CdnPath> paths;
    std::string best;
  } cases[] = {
      {{{"a", 1.0f}, {"b", 2.0f}, {"c", 2.0f}}, "c"},
      {{{"plus", 0.0f}, {"minus", -0.0f}}, "plus"},
      {{{"nan", nan}, {"big", 1e30f}}, "nan"},
      {{{"only", -5.0f}}, "only"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::best_cdn_path(c.paths).url, c.best);
}

// Each test starts from a reset fake forum, an empty path cache, an API base pointing at the forum
// and the default host. This keeps cached results and the chosen host from carrying over between
// tests.
class ImageCdnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forum().reset();
    api::clear_cdn_path_cache_for_testing();
    AppConfig config;
    config.base_api_url = forum().url("");
    use_config(config);
    api::IMAGE_CDN_HOST.store(std::make_shared<const std::string>(api::default_image_cdn_host()));
  }

  // Drives one resolution to completion on the runtime; the int result only gives the coroutine
  // something to return.
  void resolve() {
    run_on_runtime([]() -> asio::awaitable<int> {
      co_await api::resolve_image_cdn_host();
      co_return 0;
    });
  }
  // The number of getCDNPath requests the forum has seen, that is how often resolution went to the
  // network.
  std::size_t probes() { return forum().requests("/api/getCDNPath").size(); }
};

TEST_F(ImageCdnTest, the_highest_rate_wins_and_is_cached_for_a_day) {
  // img2 and img3 share the top rate 2.0, so the later img3 is chosen. Its trailing slashes are
  // all stripped while the inner "/x" stays.
  forum().script("/api/getCDNPath", R"([{"body":"[{\"url\":\"https://img1.test/\",\"rate\":1.0},
      {\"url\":\"https://img2.test//\",\"rate\":2.0},{\"url\":\"https://img3.test/x//\",\"rate\":2.0}]"}])");
  CapturedLog log;
  resolve();
  EXPECT_EQ(api::current_image_cdn_host(), "https://img3.test/x");
  EXPECT_EQ(lines_with(log, "生效的图片 CDN 主机").size(), 1u);
  // The host is set back to the default before resolving again. The second resolve restores img3
  // from the cache, and the single probe shows that no second request went out.
  api::IMAGE_CDN_HOST.store(std::make_shared<const std::string>(api::default_image_cdn_host()));
  resolve();
  EXPECT_EQ(api::current_image_cdn_host(), "https://img3.test/x");
  EXPECT_EQ(probes(), 1u);
}

// Each case must leave the host unchanged and log its one warning. The cases are an empty list, a
// url made only of slashes (empty once trimmed), a plain http url, an error string, and an HTTP
// 404.
TEST_F(ImageCdnTest, fallbacks_keep_the_current_host) {
  const struct {
    std::string reply;
    std::string warning;
  } cases[] = {
      {R"({"body":"[]"})", "getCDNPath 返回空列表，回退默认图片 CDN"},
      {R"({"body":"[{\"url\":\"///\",\"rate\":9}]"})", "getCDNPath 返回空 URL，回退默认图片 CDN"},
      {R"({"body":"[{\"url\":\"http://plain.test\",\"rate\":9}]"})", "获取图片 CDN 路径失败，回退默认"},
      {R"({"body":"\"服务维护\""})", "获取图片 CDN 路径失败，回退默认"},
      {R"({"status":404,"body":"no"})", "获取图片 CDN 路径失败，回退默认"},
  };
  for (const auto& c : cases) {
    // Forum and cache are reset per case so that each case makes its own probe instead of reusing
    // the cached outcome of the one before.
    forum().reset();
    api::clear_cdn_path_cache_for_testing();
    forum().script("/api/getCDNPath", "[" + c.reply + "]");
    // A host other than the default is set, so that a fallback is shown to keep the current host
    // rather than reset it.
    api::IMAGE_CDN_HOST.store(std::make_shared<const std::string>("https://before.test"));
    CapturedLog log;
    resolve();
    EXPECT_EQ(api::current_image_cdn_host(), "https://before.test") << c.reply;
    EXPECT_EQ(lines_with(log, c.warning).size(), 1u) << c.reply;
  }
}

// The empty result is cached too. The second resolve makes no request but still warns again; the
// log captures only that second call.
TEST_F(ImageCdnTest, an_empty_list_is_cached_and_warned_about_again) {
  forum().script("/api/getCDNPath", R"([{"body":"[]"}])");
  resolve();
  CapturedLog log;
  resolve();
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(lines_with(log, "getCDNPath 返回空列表，回退默认图片 CDN").size(), 1u);
}

TEST_F(ImageCdnTest, a_configured_host_is_used_without_a_request) {
  AppConfig config;
  config.base_api_url = forum().url("");
  // Surrounding spaces and the trailing slash are trimmed, and the configured host is used with no
  // getCDNPath request. It is logged as an image_cdn field.
  config.image_cdn_url = " https://my.img.test/ ";
  set_global_settings(config);
  CapturedLog log;
  resolve();
  EXPECT_EQ(api::current_image_cdn_host(), "https://my.img.test");
  EXPECT_EQ(probes(), 0u);
  EXPECT_EQ(lines_with(log, R"("image_cdn":"https://my.img.test")").size(), 1u);
}

TEST_F(ImageCdnTest, clearing_the_setting_restores_the_default_and_probes_again) {
  CapturedLog log;
  // A trailing slash is stripped from an https host.
  api::set_image_cdn_host("https://custom.test/");
  EXPECT_EQ(api::current_image_cdn_host(), "https://custom.test");
  forum().script("/api/getCDNPath", R"([{"body":"[]"}])");
  // A value that is not https restores the default host and starts a detached probe. The test
  // waits for that probe by its request and then by its log line.
  api::set_image_cdn_host("http://not-https.test");
  EXPECT_EQ(api::current_image_cdn_host(), api::default_image_cdn_host());
  EXPECT_EQ(forum().wait_requests("/api/getCDNPath", 1), 1u);
  // The probe runs detached: it is over once it said what it did, and it
  // must not log into the next test's capture or fill its cache.
  EXPECT_EQ(wait_lines_with(log, "getCDNPath 返回空列表，回退默认图片 CDN").size(), 1u);
  EXPECT_EQ(api::current_image_cdn_host(), api::default_image_cdn_host());
}

}  // namespace
}  // namespace orvel::core::testing
