// Posting: the result page, file names and types, the saved identities,
// and the exact forms and cookies the forum receives.
#include "core/src/api/post.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>

#include "core/src/api/cookie_jar.h"
#include "core/src/api/userhash_cookie.h"
#include "core/tests/api/fake_bodies.h"
#include "core/tests/api/client_test_env.h"

namespace orvel::core::testing {
namespace {

using namespace std::string_literals;

// The first success paragraph with non-blank text wins, even after an error. Otherwise the first
// error paragraph gives the message, or 未知错误 when it is empty. Inner tags are dropped, and the
// text is trimmed, ideographic space included. With no usable paragraph of either class, and for
// div elements, the result is 无法解析服务端响应, and it is logged.
TEST(PostResult, reads_the_first_success_or_error_paragraph) {
  const struct {
    std::string page;
    bool success;
    std::string message;
    bool logged;
  } cases[] = {
      {"<html><body><p class=success>\n  回复成功 <a>返回</a>\n</p></body></html>", true, "回复成功 返回", false},
      {"<p class='success'>  </p><p class='error'> 没有饼干 </p>", false, "没有饼干", false},
      {"<p class=success> \u3000</p><p class=error></p>", false, "未知错误", false},
      {"<p class=error>first</p><p class=success>late</p>", true, "late", false},
      {"<p class=error>a</p><p class=error>b</p>", false, "a", false},
      {"<p class=success></p>", false, "无法解析服务端响应", true},
      {"<div class=success>not a paragraph</div>", false, "无法解析服务端响应", true},
      {"", false, "无法解析服务端响应", true},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    const auto [success, message] = api::parse_post_result(c.page);
    EXPECT_EQ(success, c.success) << c.page;
    EXPECT_EQ(message, c.message) << c.page;
    EXPECT_EQ(lines_with(log, R"("message":"无法解析服务端响应")").size(), c.logged ? 1u : 0u) << c.page;
  }
}

// The stem and extension come from the last path component, skipping trailing slashes and "."
// components, split at the last dot. A name that is only a leading dot has no extension, ".."
// gives nothing, and invalid UTF-8 bytes become U+FFFD. Only png, gif and webp get their own
// types, matched case-insensitively; every other name is sent as image/jpeg.
TEST(PostFiles, split_names_and_content_types) {
  const struct {
    std::string path;
    std::string stem;
    std::string extension;
    std::string_view type;
  } cases[] = {
      {"/home/u/Photo.PNG", "Photo", ".PNG", "image/png"},
      {"a.tar.gz", "a.tar", ".gz", "image/jpeg"},
      {"anim.GiF", "anim", ".GiF", "image/gif"},
      {"x.webp", "x", ".webp", "image/webp"},
      {"x.jpeg", "x", ".jpeg", "image/jpeg"},
      {"scan.bmp", "scan", ".bmp", "image/jpeg"},
      {"noext", "noext", "", "image/jpeg"},
      {".png", ".png", "", "image/jpeg"},
      {"dir/file.png/", "file", ".png", "image/png"},
      {"dir/./", "dir", "", "image/jpeg"},
      {"a/..", "", "", "image/jpeg"},
      {"..", "", "", "image/jpeg"},
      {"", "", "", "image/jpeg"},
      {"/", "", "", "image/jpeg"},
      {"\xFF.pn\xFE", "\xEF\xBF\xBD", ".pn\xEF\xBF\xBD", "image/jpeg"},
  };
  for (const auto& c : cases) {
    const auto [stem, extension] = api::split_file_name(c.path);
    EXPECT_EQ(stem, c.stem) << c.path;
    EXPECT_EQ(extension, c.extension) << c.path;
    EXPECT_EQ(api::image_content_type(c.path), c.type) << c.path;
  }
}

TEST(PostIdentity, names_the_user_hash_of_a_saved_cookie) {
  AppConfig config;
  // Both u1 and u3 hold "abc", so "abc" maps to the first, u1. An empty cookie names the active
  // hash. Matching is exact and case-sensitive, and a "userhash=" prefix prevents a match.
  config.cookies = {{"u1", "abc"}, {"u2", "xyz"}, {"u3", "abc"}};
  config.active_user_hash = "u2";
  set_global_settings(config);
  const struct {
    std::string cookie;
    std::string hash;
  } cases[] = {{"abc", "u1"}, {"xyz", "u2"}, {"", "u2"}, {"ab", ""}, {"ABC", ""}, {"userhash=abc", ""}};
  for (const auto& c : cases) EXPECT_EQ(api::user_hash_for_cookie(c.cookie), c.hash) << c.cookie;
}

// One part of a multipart body.
struct Part {
  std::string head;
  std::string data;
};

// Splits a multipart body at its boundary. Each part's head runs from after the boundary line's
// CRLF to the blank line, and its data from there to the CRLF before the next boundary. The loop
// ends at the boundary followed by "--".
std::vector<Part> multipart_parts(const std::string& content_type, const std::string& body) {
  // 9 is the length of "boundary=".
  const std::string boundary = "--" + content_type.substr(content_type.find("boundary=") + 9);
  std::vector<Part> parts;
  std::size_t at = body.find(boundary);
  while (at != std::string::npos && body.compare(at + boundary.size(), 2, "--") != 0) {
    const std::size_t head_start = at + boundary.size() + 2;
    const std::size_t head_end = body.find("\r\n\r\n", head_start);
    const std::size_t next = body.find("\r\n" + boundary, head_end);
    parts.push_back({body.substr(head_start, head_end - head_start), body.substr(head_end + 4, next - head_end - 4)});
    at = next + 2;
  }
  return parts;
}

constexpr std::string_view kSuccessPage = "<html><body><p class=\"success\">回复成功</p></body></html>";
// A last-post record for the reply's thread 12345, used as the default answer to the last-post
// query.
constexpr std::string_view kLastPost =
    R"({"id":999,"resto":12345,"now":"2024-05-06(一)07:08:09","user_hash":"u1","content":"hello"})";

// The posting pages need a forum host name (the jar keeps its cookies by
// site): the fake DoH server maps the second web host to loopback.
class PostTest : public ::testing::Test {
 protected:
  // Each test starts with the posting pages answering success and the last-post query answering
  // one record. u1 is active and its cookie is applied to the jar.
  void SetUp() override {
    forum().reset();
    forum().dns("web.kelmar.example", "127.0.0.1");
    forum().set_default("/Home/Forum/doReplyThread.html", body_answer(kSuccessPage));
    forum().set_default("/Home/Forum/doPostThread.html", body_answer(kSuccessPage));
    forum().set_default("/Api/getLastPost", body_answer(kLastPost));
    forum().set_default("/Api/ping", body_answer("pong"));
    config_ = config_with("u1");
    use_config(config_);
    api::apply_active_cookie();
  }

  AppConfig config_with(std::string active) const {
    AppConfig config;
    // Encrypted DNS goes to the forum's own DoH endpoint, which resolves the posting host to
    // loopback.
    config.encrypted_dns_url = "https://127.0.0.1:" + std::to_string(forum().https_port) + "/dns-query";
    config.post_api_url = site("");
    // Two saved identities with distinct values, so that a cookie header shows which one was sent.
    config.cookies = {{"u1", "active-one"}, {"u2", "other-one"}};
    config.active_user_hash = std::move(active);
    return config;
  }
  static std::string site(std::string_view path) {
    return "https://web.kelmar.example:" + std::to_string(forum().https_port) + std::string(path);
  }

  static base::Result<api::PostOutcome> reply(std::optional<std::string> cookie, bool water = false,
                                              std::optional<api::PostImage> image = std::nullopt) {
    return run_on_runtime([&]() -> asio::awaitable<base::Result<api::PostOutcome>> {
      co_return co_await api::post_reply(12345, "无名氏", "无标题", "正文 a&b=c", cookie, water, image);
    });
  }

  // A missing header reads as an empty string.
  static std::string header(const base::JsonValue& record, std::string_view name) {
    const auto* value = record.find("headers")->find(name);
    return value ? value->as_string() : "";
  }
  // The userhash the jar sends to the posting host now.
  static std::string jar_cookie() {
    fetch(get(site("/Api/ping")));
    return header(forum().requests("/Api/ping").back(), "cookie");
  }

  AppConfig config_;
};

TEST_F(PostTest, a_text_reply_sends_exactly_the_form_fields) {
  auto outcome = reply(std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().chain_text();
  EXPECT_TRUE(outcome->success);
  EXPECT_EQ(outcome->message, "回复成功");
  ASSERT_TRUE(outcome->last_post);
  EXPECT_EQ(outcome->last_post->id, 999);
  EXPECT_EQ(outcome->last_post->resto, 12345);

  const auto sent = forum().requests("/Home/Forum/doReplyThread.html");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("method")->as_string(), "POST");
  EXPECT_EQ(header(sent[0], "content-type"), "application/x-www-form-urlencoded");
  // The fields are form-urlencoded in the order name, title, content, resto. UTF-8 is
  // percent-encoded, a space becomes "+", and & and = are escaped so the content stays one field.
  EXPECT_EQ(sent[0].find("body")->as_string(),
            "name=%E6%97%A0%E5%90%8D%E6%B0%8F&title=%E6%97%A0%E6%A0%87%E9%A2%98"
            "&content=%E6%AD%A3%E6%96%87+a%26b%3Dc&resto=12345");
  // With no cookie given, the jar's active identity is sent.
  EXPECT_EQ(header(sent[0], "cookie"), "userhash=active-one");

  // water=true is appended after resto only when it is set.
  ASSERT_TRUE(reply(std::nullopt, true));
  EXPECT_TRUE(forum().requests("/Home/Forum/doReplyThread.html")[1].find("body")->as_string().ends_with(
      "&resto=12345&water=true"));
}

TEST_F(PostTest, a_new_thread_names_its_forum_and_no_thread) {
  auto outcome = run_on_runtime([&]() -> asio::awaitable<base::Result<api::PostOutcome>> {
    co_return co_await api::post_thread(4, "", "", "x", std::nullopt, false, std::nullopt);
  });
  ASSERT_TRUE(outcome) << outcome.error().chain_text();
  const auto sent = forum().requests("/Home/Forum/doPostThread.html");
  ASSERT_EQ(sent.size(), 1u);
  // A new thread sends fid in place of resto, and an empty name and title still go out as empty
  // fields.
  EXPECT_EQ(sent[0].find("body")->as_string(), "name=&title=&content=x&fid=4");
}

TEST_F(PostTest, a_picture_goes_as_the_last_part_of_a_multipart_form) {
  // The picture bytes contain "--" and a CRLF. It is read back from body_b64 so the binary bytes
  // survive the JSON record.
  const std::string bytes = "\x89PNG\r\n\x1a\n\0\0--\r\n binary"s;
  auto outcome = reply(std::nullopt, true, api::PostImage{bytes, "My \"Photo\".PNG"});
  ASSERT_TRUE(outcome) << outcome.error().chain_text();
  const auto sent = forum().requests("/Home/Forum/doReplyThread.html");
  ASSERT_EQ(sent.size(), 1u);
  const std::string type = header(sent[0], "content-type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  const auto parts = multipart_parts(type, base64_decode(sent[0].find("body_b64")->as_string()));
  const struct {
    std::string head;
    std::string data;
  } expected[] = {
      {R"(Content-Disposition: form-data; name="name")", "无名氏"},
      {R"(Content-Disposition: form-data; name="title")", "无标题"},
      {R"(Content-Disposition: form-data; name="content")", "正文 a&b=c"},
      {R"(Content-Disposition: form-data; name="resto")", "12345"},
      {R"(Content-Disposition: form-data; name="water")", "true"},
      {"Content-Disposition: form-data; name=\"image\"; filename=\"My %22Photo%22.PNG\"\r\nContent-Type: image/png",
       bytes},
  };
  // The image is the last part. The quotes in its file name are percent-encoded as %22, and its
  // type comes from the .PNG extension.
  ASSERT_EQ(parts.size(), std::size(expected));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].head, expected[i].head) << i;
    EXPECT_EQ(parts[i].data, expected[i].data) << i;
  }
}

TEST_F(PostTest, another_identity_travels_on_its_own_requests_only) {
  // While the post waits for its page, another request goes out: it carries
  // the active identity, never the post's.
  forum().script("/Home/Forum/doReplyThread.html", "[" + body_answer(kSuccessPage).insert(1, R"("hold":"page",)") + "]");
  std::promise<base::Result<api::PostOutcome>> posted;
  auto result = posted.get_future();
  asio::co_spawn(current_runtime().executor(), [&]() -> asio::awaitable<void> {
    auto outcome = co_await api::post_reply(1, "", "", "x", std::string("other-one"), false, std::nullopt);
    posted.set_value(std::move(outcome));
  }, asio::detached);
  forum().wait_requests("/Home/Forum/doReplyThread.html", 1);
  // While the post waits, a separate request still carries the active identity.
  EXPECT_EQ(jar_cookie(), "userhash=active-one");
  forum().release("page", 1);
  auto outcome = result.get();
  ASSERT_TRUE(outcome) << outcome.error().chain_text();

  EXPECT_EQ(header(forum().requests("/Home/Forum/doReplyThread.html")[0], "cookie"), "userhash=other-one");
  // The last post is asked for under the post's identity too.
  EXPECT_EQ(header(forum().requests("/Api/getLastPost")[0], "cookie"), "userhash=other-one");
  EXPECT_EQ(jar_cookie(), "userhash=active-one");
}

TEST_F(PostTest, an_empty_cookie_posts_with_the_jar_and_the_active_identity_is_restored) {
  // The jar is given a value that no saved identity holds, so the header shows where the post's
  // cookie came from.
  api::set_userhash_cookie("", "left-over");
  // An empty cookie posts with whatever the jar holds. Afterwards the active identity's cookie is
  // put back.
  ASSERT_TRUE(reply(std::string()));
  EXPECT_EQ(header(forum().requests("/Home/Forum/doReplyThread.html")[0], "cookie"), "userhash=left-over");
  EXPECT_EQ(jar_cookie(), "userhash=active-one");

  // Without an active cookie the jar's is expired after the post.
  use_config(config_with("nobody"));
  api::set_userhash_cookie("", "left-over");
  ASSERT_TRUE(reply(std::nullopt));
  EXPECT_EQ(header(forum().requests("/Home/Forum/doReplyThread.html")[1], "cookie"), "userhash=left-over");
  // The expired cookie leaves no cookie header at all, read here as an empty string.
  EXPECT_EQ(jar_cookie(), "");
}

TEST_F(PostTest, a_post_is_sent_once_whatever_the_page_says) {
  // A 503 page with no result paragraph still counts as an answer.
  forum().set_default("/Home/Forum/doReplyThread.html", R"({"status":503,"body":"<p>busy</p>"})");
  auto outcome = reply(std::nullopt);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->message, "无法解析服务端响应");
  // The post is not retried, and since it did not succeed, the last post is not asked for.
  EXPECT_EQ(forum().requests("/Home/Forum/doReplyThread.html").size(), 1u);
  EXPECT_TRUE(forum().requests("/Api/getLastPost").empty());
}

TEST_F(PostTest, a_failed_last_post_query_keeps_the_success) {
  // A body that is not JSON leaves last_post empty while the success stands.
  forum().set_default("/Api/getLastPost", body_answer("not json"));
  auto outcome = reply(std::nullopt);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->success);
  EXPECT_FALSE(outcome->last_post);
  // A list reply is no error, and no record either.
  forum().set_default("/Api/getLastPost", body_answer("[]"));
  EXPECT_FALSE(reply(std::nullopt)->last_post);
}

TEST_F(PostTest, a_send_failure_names_the_page_and_restores_the_jar) {
  AppConfig config = config_;
  // Port 1 on the posting host makes the send fail.
  config.post_api_url = "https://web.kelmar.example:1";
  use_config(config);
  auto outcome = reply(std::string("other-one"));
  ASSERT_FALSE(outcome);
  // The message names the full reply page URL.
  EXPECT_EQ(outcome.error().message(), "发串/回复请求异常 (https://web.kelmar.example:1/Home/Forum/doReplyThread.html)");
  // The working config is restored before jar_cookie so its ping reaches the forum; the jar must
  // already hold the active identity again.
  use_config(config_);
  EXPECT_EQ(jar_cookie(), "userhash=active-one");
}

TEST_F(PostTest, the_last_post_query_reports_its_failures) {
  forum().set_default("/Api/getLastPost", body_answer("{oops"));
  auto last = run_on_runtime([]() -> asio::awaitable<base::Result<std::optional<models::api::LastPost>>> {
    co_return co_await api::fetch_last_post();
  });
  ASSERT_FALSE(last);
  // The parse error quotes the whole body when it is short.
  EXPECT_EQ(last.error().message(), "getLastPost JSON 解析失败: {oops");

  // A long body is quoted cut.
  forum().set_default("/Api/getLastPost", body_answer("{" + std::string(3000, 'x')));
  last = run_on_runtime([]() -> asio::awaitable<base::Result<std::optional<models::api::LastPost>>> {
    co_return co_await api::fetch_last_post();
  });
  ASSERT_FALSE(last);
  // A body of 3001 characters is quoted to its first 2000, the brace plus 1999 x, followed by a
  // marker giving the full length.
  EXPECT_EQ(last.error().message(), "getLastPost JSON 解析失败: {" + std::string(1999, 'x') + "…(已截断，共 3001 字符)");
}

}  // namespace
}  // namespace orvel::core::testing
