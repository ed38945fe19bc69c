// Images: the parameter check, recognition by signature, the response
// check, and fetching, caching, sharing and streaming against the fake
// forum.
#include "core/src/api/image.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "core/src/api/image_cdn.h"
#include "core/src/api/image_signature.h"
#include "core/src/storage/memory/caches.h"
#include "core/tests/api/fake_bodies.h"
#include "core/tests/api/client_test_env.h"

namespace orvel::core::testing {
namespace {

using namespace std::string_literals;

// A PNG signature followed by the start of the IHDR chunk, sixteen bytes in all. The s suffix
// keeps the embedded zero bytes, which a plain C string would cut off.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
// Markup standing for an error page served under an image content type.
const std::string kHtml = "<!DOCTYPE html><html><body>nope</body></html>";

// Accepted names are made of ASCII letters, digits, dashes, underscores and single slashes between
// segments. A leading slash, dot, query or fragment mark, backslash, space, empty name or
// non-ASCII byte is refused. The extension must be a dot followed by alphanumerics only, in either
// case.
TEST(ImageParams, accepts_only_names_that_stay_in_their_place) {
  const struct {
    std::string img;
    std::string ext;
    bool valid;
  } cases[] = {
      {"2024-01-01/abc", ".jpg", true}, {"a_b/C-9", ".PNG", true},  {"a.b", ".jpg", false},
      {"/abc", ".jpg", false},          {"a//b", ".jpg", false},    {"a?b", ".jpg", false},
      {"a#b", ".jpg", false},           {"a\\b", ".jpg", false},    {"a/../b", ".jpg", false},
      {"a b", ".jpg", false},           {"", ".jpg", false},        {"abc", "", false},
      {"abc", "jpg", false},            {"abc", ".", false},        {"abc", ".j-g", false},
      {"abc", ".jp g", false},          {"ab\xC3\xA9", ".jpg", false},
  };
  // The pair is printed on failure so the failing case can be found among the others.
  for (const auto& c : cases) EXPECT_EQ(api::is_valid_image_params(c.img, c.ext), c.valid) << c.img << " " << c.ext;
}

TEST(ImageSignature, recognises_each_kind_by_its_first_bytes) {
  // An ISO base media box header: a four-byte big-endian size of 0x18 (24 bytes) and then the box
  // type. The major and compatible brands that follow decide between heif and avif.
  const std::string ftyp = "\0\0\0\x18" "ftyp"s;
  const struct {
    std::string bytes;
    std::optional<std::string_view> kind;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0"s, "jpeg"},
      {"\0\0\0\x0CjP  \r\n\x87\n\0"s, "jpeg2000"},
      {kPng, "png"},
      {"GIF89a", "gif"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "webp"},
      {"II*\0\x10\0\0\0CR\x02"s, "cr2"},
      {"II*\0\x08\0\0\0\x01\0"s, "tiff"},
      {"MM\0*\0\0\0\x08\0\x01"s, "tiff"},
      {"BM\x36\0"s, "bmp"},
      {"II\xBC\x01"s, "jxr"},
      {"8BPS\0\x01"s, "psd"},
      {"\0\0\x01\0\x01\0"s, "ico"},
      {ftyp + "heic\0\0\0\0mif1heic"s, "heif"},
      {ftyp + "avif\0\0\0\0avifmiaf"s, "avif"},
      {"\0\0\0\x1c" "ftypisom\0\0\0\0isomavif\0\0\0\0"s, "avif"},  // a compatible brand
      {"\xFF\x0A\x01"s, "jxl"},
      {"\0\0\0\x0CJXL \r\n\x87\n\0"s, "jxl"},
      {"PK\x03\x04"s + std::string(26, '\0') + "mimetypeimage/openraster" + std::string(4, '\0'), "ora"},
      {"AT&TFORM\0\0\0\0DJVU"s, "djvu"},
      {"AC1032\0"s, "dwg"},
      {"MC0.0\0"s, "dwg"},
      // Too short, or close but not quite.
      {"\xFF\xD8"s, std::nullopt},
      {"\xFF\x0A"s, std::nullopt},
      {"II*\0\x08\0\0\0CR"s, std::nullopt},
      {"\0\0\0\x0C" "ftypmp42\0\0\0\0"s, std::nullopt},
      {"\0\0\0\x0C" "ftypisom\0\0\0\0avif"s, std::nullopt},  // the brand lies past the box
      {"PK\x03\x04"s + std::string(54, '\0'), std::nullopt},
      {"AC9999", std::nullopt},
      {kHtml, std::nullopt},
      {"", std::nullopt},
  };
  // The box size bounds where brands are looked for. With size 0x1c the compatible avif brand lies
  // inside the box and counts; with 0x0C the same brand lies past it and is ignored. Inputs that
  // stop just before their distinguishing bytes, such as two JPEG bytes, give nullopt, as does an
  // empty string.
  for (const auto& c : cases) {
    // The bytes are printed as base64 since many cases hold unprintable bytes.
    EXPECT_EQ(api::sniff_image_kind(c.bytes), c.kind) << base64_encode(c.bytes);
  }
}

// One optional leading plus followed by decimal digits is accepted, up to the uint64 maximum. One
// more overflows and gives nullopt, as do a sign alone, a minus, an inner space, byte 0x7F, empty
// text and a missing header.
TEST(ImageResponse, header_values_are_read_only_when_visible_ascii) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"12", 12},       {"+12", 12},           {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  {"+", std::nullopt},
      {"-", std::nullopt},                     {"-1", std::nullopt},
      {"1 2", std::nullopt},                   {"12\x7F", std::nullopt},
      {"", std::nullopt},                      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::parse_content_length(c.value ? &*c.value : nullptr), c.length) << c.value.value_or("(none)");
  }
  // The value comes back unchanged when every byte is visible ASCII, spaces and semicolons
  // included. The two UTF-8 bytes of é make it nullopt.
  const std::string visible = "image/png; q=1";
  const std::string hidden = "image/p\xC3\xA9ng";
  EXPECT_EQ(api::visible_header(&visible), visible);
  EXPECT_EQ(api::visible_header(&hidden), std::nullopt);
}

// Validity depends on the body's signature. A PNG passes under any Content-Type. A type not
// starting with lowercase image/ only adds one warning, while an empty or missing type adds none.
// A body longer than its Content-Length passes. One shorter fails as truncated, quoting both
// counts: 100 announced against the 16 bytes of kPng.
TEST(ImageResponse, the_signature_decides_and_the_header_is_only_reported) {
  const std::string url = "https://img.test/image/a.png";
  const struct {
    std::string body;
    std::optional<std::uint64_t> length;
    std::optional<std::string> type;
    std::string error;  // empty: valid
    std::size_t type_warnings;
  } cases[] = {
      {kPng, std::nullopt, "image/png", "", 0},
      {kPng, std::nullopt, std::nullopt, "", 0},
      {kPng, std::nullopt, "", "", 0},
      {kPng, std::nullopt, "text/plain", "", 1},
      {kPng, std::nullopt, "Image/png", "", 1},  // compared byte for byte
      {kPng, 4, "image/png", "", 0},             // longer than announced passes
      {"", std::nullopt, "image/png", "获取图片失败 (" + url + "): 响应体为空", 0},
      {kPng, 100, "image/png", "获取图片失败 (" + url + "): 响应被截断 (期望 100 字节，实际收到 16 字节)", 0},
      {kHtml, std::nullopt, "image/jpeg",
       "获取图片失败 (" + url + "): Content-Type 不是图片 (image/jpeg), 文件头: 3C 21 44 4F 43 54 59 50 45 20 68 74 6D 6C 3E 3C",
       0},
      {"abc", std::nullopt, std::nullopt, "获取图片失败 (" + url + "): Content-Type 不是图片 ((无)), 文件头: 61 62 63", 0},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    // A refused body's message quotes the content type, or (无) when there is none, and the hex of
    // its first bytes: up to sixteen, or just three for "abc".
    auto valid = api::validate_image_response(c.body, url, c.length, c.type);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().message();
    } else {
      ASSERT_FALSE(valid) << c.error;
      EXPECT_EQ(valid.error().message(), c.error);
    }
    EXPECT_EQ(lines_with(log, "图片响应的 Content-Type 非 image/*，以内容魔数为准").size(), c.type_warnings) << c.error;
  }
}

// The refusal is also logged as one line carrying the content type, the hex head, the start of the
// body text and the logger target.
TEST(ImageResponse, a_refused_body_is_logged_with_its_head_and_cut_text) {
  CapturedLog log;
  ASSERT_FALSE(api::validate_image_response(kHtml, "https://i.test/x", std::nullopt, "image/jpeg"));
  const auto lines = lines_with(log, "图片响应非图片 (Content-Type 非 image/*); 响应正文(已截断)见 body 字段");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("content_type":"image/jpeg")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("head":"3C 21 44 4F)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("body":"<!DOCTYPE html>)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("target":"orvel_core::api::image")"), std::string::npos) << lines[0];
}

// Builds a fake forum answer with a Content-Type header and a base64 body, so binary bytes survive
// JSON. Extra fields such as a hold key are spliced in before the closing brace, so extra must
// begin with a comma.
std::string answer(const std::string& bytes, std::string_view type, std::string_view extra = "") {
  return R"({"headers":{"Content-Type":")" + std::string(type) + R"("},"body_b64":")" + base64_encode(bytes) + "\"" +
         std::string(extra) + "}";
}

class ImageFetchTest : public ::testing::Test {
 protected:
  // The image CDN host is pointed at the forum's /cdn path, so image URLs resolve to the fake
  // forum.
  void SetUp() override {
    forum().reset();
    // The forum is on loopback, so redirects may stay there.
    AppConfig config;
    config.base_api_url = forum().url("");
    use_config(config);
    host_ = forum().url("/cdn");
    api::IMAGE_CDN_HOST.store(std::make_shared<const std::string>(host_));
    // Every case starts from a cold cache, whatever ran before it.
    storage::memory::image_cache().remove_if([](const std::string&) { return true; });
  }
  // Puts the default host back so later tests reading IMAGE_CDN_HOST do not see the forum address.
  void TearDown() override {
    api::IMAGE_CDN_HOST.store(std::make_shared<const std::string>(api::default_image_cdn_host()));
  }

  // thumb chooses the /thumb/ path under the host rather than /image/, as the request paths below
  // show.
  static base::Result<api::ImageBytes> fetch(std::string img, std::string ext, bool thumb) {
    return run_on_runtime([&]() -> asio::awaitable<base::Result<api::ImageBytes>> {
      co_return co_await api::fetch_image_cached(img, ext, thumb);
    });
  }

  // Sends a plain GET through the general request gate and returns the body or the error chain
  // text. This shows API traffic still passes while image permits are exhausted.
  static std::string fetch_text(std::string path) {
    return run_on_runtime([&]() -> asio::awaitable<std::string> {
      api::HttpRequest request;
      request.url = forum().url(path);
      auto response = co_await api::send_gated_request(api::REQUEST_PERMITS, std::move(request));
      if (!response) co_return response.error().chain_text();
      auto body = co_await response->text();
      co_return body ? *body : body.error().chain_text();
    });
  }

  std::string host_;
};

TEST_F(ImageFetchTest, a_thumbnail_is_fetched_once_and_then_served_from_the_cache) {
  forum().set_default("/cdn/thumb/2024-01-01/once.jpg", answer(kPng, "image/png"));
  forum().set_default("/cdn/image/2024-01-01/once.jpg", answer(kPng, "image/png"));
  // The second pass must come from the cache, as the single thumbnail request counted below
  // confirms.
  for (int i = 0; i < 2; ++i) {
    auto bytes = fetch("2024-01-01/once", ".jpg", true);
    ASSERT_TRUE(bytes) << bytes.error().chain_text();
    EXPECT_EQ(**bytes, kPng);
  }
  EXPECT_EQ(forum().requests("/cdn/thumb/2024-01-01/once.jpg").size(), 1u);
  // The full image is an entry of its own.
  ASSERT_TRUE(fetch("2024-01-01/once", ".jpg", false));
  EXPECT_EQ(forum().requests("/cdn/image/2024-01-01/once.jpg").size(), 1u);
  EXPECT_TRUE(storage::memory::image_cache().get(api::image_cache_key(host_, "2024-01-01/once", ".jpg", false)));
  // The key is "thumb:" or the full-image form, then the host, then img and ext, so the same name
  // under two hosts gives two keys.
  EXPECT_EQ(api::image_cache_key(host_, "2024-01-01/once", ".jpg", true), "thumb:" + host_ + ":2024-01-01/once.jpg");
}

TEST_F(ImageFetchTest, a_png_served_as_text_is_taken_with_one_warning) {
  forum().script("/cdn/image/plain.png", "[" + answer(kPng, "text/plain") + "]");
  CapturedLog log;
  // A PNG body under text/plain is accepted on its signature.
  auto bytes = fetch("plain", ".png", false);
  ASSERT_TRUE(bytes) << bytes.error().chain_text();
  const auto warns = lines_with(log, "图片响应的 Content-Type 非 image/*，以内容魔数为准");
  ASSERT_EQ(warns.size(), 1u);
  // The warning records the content type the server sent.
  EXPECT_NE(warns[0].find(R"("server_content_type":"text/plain")"), std::string::npos) << warns[0];
}

TEST_F(ImageFetchTest, html_served_as_an_image_is_refused_and_not_cached) {
  // A 404 page is judged by its bytes like any other: the status plays no part.
  forum().script("/cdn/image/page.jpg", R"([{"status":404,"headers":{"Content-Type":"image/jpeg"},"body":")" + kHtml +
                                            R"("}])");
  // Once the one scripted answer is used up, later requests get this real PNG, which lets the
  // retry below succeed.
  forum().set_default("/cdn/image/page.jpg", answer(kPng, "image/png"));
  auto refused = fetch("page", ".jpg", false);
  ASSERT_FALSE(refused);
  const std::string url = host_ + "/image/page.jpg";
  // The outer error names the validation step, while root_cause keeps the content-type refusal
  // underneath it.
  EXPECT_EQ(refused.error().message(), "图片数据校验失败 (" + url + "): 数据可能已损坏或被截断");
  EXPECT_EQ(refused.error().root_cause(),
            "获取图片失败 (" + url + "): Content-Type 不是图片 (image/jpeg), 文件头: 3C 21 44 4F 43 54 59 50 45 20 68 74 6D 6C 3E 3C");
  EXPECT_FALSE(refused.error().is_not_found());
  // The failure was not kept: the next call asks again.
  ASSERT_TRUE(fetch("page", ".jpg", false));
  EXPECT_EQ(forum().requests("/cdn/image/page.jpg").size(), 2u);
}

TEST_F(ImageFetchTest, a_send_failure_names_the_image) {
  // Nothing is expected to listen on port 1 of loopback, so the send fails without reaching any
  // server.
  api::IMAGE_CDN_HOST.store(std::make_shared<const std::string>("https://127.0.0.1:1"));
  auto failed = fetch("gone", ".jpg", true);
  ASSERT_FALSE(failed);
  // The message names the full thumbnail URL built from the host.
  EXPECT_EQ(failed.error().message(), "图片请求异常 (https://127.0.0.1:1/thumb/gone.jpg)");
  EXPECT_TRUE(failed.error().is_network() || failed.error().is_timeout()) << failed.error().report();
}

TEST_F(ImageFetchTest, concurrent_misses_of_one_image_make_one_request) {
  // The hold key makes the forum keep this reply until released, so both fetches are in flight at
  // once.
  forum().script("/cdn/image/shared.gif", "[" + answer("GIF89a..", "image/gif", R"(,"hold":"shared")") + "]");
  auto results = run_on_runtime([&]() -> asio::awaitable<std::vector<base::Result<api::ImageBytes>>> {
    using namespace asio::experimental::awaitable_operators;
    // The third branch waits for the first request to reach the forum and only then releases the
    // held reply. Its own result is discarded.
    auto release = [&]() -> asio::awaitable<base::Result<api::ImageBytes>> {
      forum().wait_requests("/cdn/image/shared.gif", 1);
      forum().release("shared", 1);
      co_return base::make_error("unused");
    };
    // The && operator runs all three coroutines concurrently and resumes when every one has
    // finished.
    auto [a, b, c] = co_await (api::fetch_image_cached("shared", ".gif", false) &&
                               api::fetch_image_cached("shared", ".gif", false) && release());
    co_return std::vector<base::Result<api::ImageBytes>>{a, b};
  });
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(**r, "GIF89a..");
  }
  // Equal pointers show both callers got the same buffer, not two copies.
  EXPECT_EQ(results[0]->get(), results[1]->get());  // one shared buffer
  EXPECT_EQ(forum().requests("/cdn/image/shared.gif").size(), 1u);
}

TEST_F(ImageFetchTest, image_requests_have_their_own_gate_of_sixteen) {
  // Seventeen images whose heads are held: sixteen reach the forum, the
  // seventeenth waits for a permit, and API requests still go through.
  constexpr int kImages = 17;
  for (int i = 0; i < kImages; ++i) {
    forum().script("/cdn/image/g" + std::to_string(i) + ".png", "[" + answer(kPng, "image/png", R"(,"hold":"gate")") + "]");
  }
  forum().set_default("/api/ping", R"({"body":"pong"})");
  std::atomic<int> fetched{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kImages; ++i) {
    // The counters are atomics because the spawned coroutines run on the runtime's executor while
    // this thread polls them.
    asio::co_spawn(current_runtime().executor(), [&fetched, &finished, i]() -> asio::awaitable<void> {
      auto r = co_await api::fetch_image_cached("g" + std::to_string(i), ".png", false);
      if (r) ++fetched;
      ++finished;
    }, asio::detached);
  }
  // Polls for up to 2000 × 10 ms, about twenty seconds, until the seventeenth fetch is queued on
  // IMAGE_PERMITS.
  for (int spins = 0; spins < 2000 && api::IMAGE_PERMITS.waiting() < 1; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // All sixteen image permits are taken and one fetch waits, while the general gate still has
  // every permit and a ping through it answers.
  EXPECT_EQ(api::IMAGE_PERMITS.available(), 0u);
  EXPECT_EQ(api::IMAGE_PERMITS.waiting(), 1u);
  EXPECT_EQ(api::REQUEST_PERMITS.available(), api::kRequestPermits);
  EXPECT_EQ(fetch_text("/api/ping"), "pong");

  // Releasing every hold lets all seventeen fetches finish. Each must succeed and return its
  // permit.
  forum().release("gate", kImages);
  for (int spins = 0; spins < 2000 && finished < kImages; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fetched, kImages);
  EXPECT_EQ(api::IMAGE_PERMITS.available(), api::kImagePermits);
}

TEST_F(ImageFetchTest, the_random_cover_is_named_after_the_final_address) {
  // The first call redirects to sea.webp with a query, and the name is the final path's last
  // segment without it. The second ends at a path with no file name, so the name falls back to
  // cover.jpg.
  forum().script("/h.php", R"([{"status":302,"headers":{"Location":"/covers/sea.webp?v=2"}},
                               {"status":302,"headers":{"Location":"/covers/"}}])");
  forum().set_default("/covers/sea.webp", answer("RIFF\0\0\0\0WEBPVP8 "s, "image/webp"));
  forum().set_default("/covers/", answer(kPng, "image/png"));
  const std::string names[] = {"sea.webp", "cover.jpg"};
  for (const auto& name : names) {
    auto cover = run_on_runtime([&]() -> asio::awaitable<base::Result<api::CoverImage>> {
      co_return co_await api::fetch_random_cover(forum().url("/h.php"));
    });
    ASSERT_TRUE(cover) << cover.error().chain_text();
    EXPECT_EQ(cover->name, name);
  }
  // The default cover address is a fixed value, not derived from the configured forum.
  EXPECT_EQ(api::random_cover_url(), "https://notice.forum.example/h.php");
}

// A cover fetch reports the bare validation or network error, without the context messages the
// image-fetch path wraps around its errors.
TEST_F(ImageFetchTest, a_cover_failure_carries_no_image_step_context) {
  forum().set_default("/h.php", R"({"status":200,"headers":{"Content-Type":"image/jpeg"},"body":")" + kHtml + R"("})");
  const struct {
    std::string url;
    std::string message_start;
  } cases[] = {
      {forum().url("/h.php"), "获取图片失败 (" + forum().url("/h.php") + "): Content-Type 不是图片"},
      {"https://127.0.0.1:1/h.php", "网络请求异常："},
  };
  for (const auto& c : cases) {
    auto cover = run_on_runtime([&]() -> asio::awaitable<base::Result<api::CoverImage>> {
      co_return co_await api::fetch_random_cover(c.url);
    });
    ASSERT_FALSE(cover) << c.url;
    EXPECT_TRUE(cover.error().message().starts_with(c.message_start)) << cover.error().chain_text();
    for (const char* context : {"图片请求异常", "读取图片响应字节异常", "图片数据校验失败"}) {
      EXPECT_EQ(cover.error().chain_text().find(context), std::string::npos) << cover.error().chain_text();
    }
  }
}

// Drains the stream and checks that each chunk names the file and holds the slice of the shared
// body at its offset. The offset is the chunk's index times kImageChunkBytes, so chunks must
// arrive in order.
std::vector<std::size_t> chunk_sizes(api::ImageChunkStream stream) {
  return run_on_runtime([&]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> sizes;
    while (true) {
      auto chunk = co_await stream.next();
      if (!chunk) break;
      EXPECT_EQ(chunk->name, "n.png");
      EXPECT_EQ(chunk->data(), std::string_view(*chunk->bytes).substr(sizes.size() * api::kImageChunkBytes, chunk->size));
      sizes.push_back(chunk->size);
    }
    co_return sizes;
  });
}

TEST(ImageStream, a_body_goes_out_in_chunks_of_half_a_mebibyte) {
  auto bytes = std::make_shared<const std::string>(1048577, 'x');
  // 1048577 bytes make two full 524288-byte chunks plus a one-byte tail. A two-byte body goes out
  // as a single chunk.
  EXPECT_EQ(chunk_sizes(api::spawn_image_fetch(bytes, "n.png")), (std::vector<std::size_t>{524288, 524288, 1}));
  EXPECT_EQ(chunk_sizes(api::spawn_image_fetch(std::make_shared<const std::string>("ab"), "n.png")),
            (std::vector<std::size_t>{2}));
}

TEST(ImageStream, a_receiver_that_goes_away_mid_stream_stops_the_producer) {
  // Eight chunks' worth of bytes, more than the queue holds, so the producer is still blocked when
  // the receiver goes away.
  auto bytes = std::make_shared<const std::string>(8 * api::kImageChunkBytes, 'x');
  const bool got_first = run_on_runtime([&]() -> asio::awaitable<bool> {
    auto stream = std::make_unique<api::ImageChunkStream>(api::spawn_image_fetch(bytes, ""));
    auto first = co_await stream->next();
    // The queue is full and the producer waits on it: it must end when the
    // receiver is dropped, not after sending the rest into nothing.
    stream.reset();
    co_return first.has_value();
  });
  EXPECT_TRUE(got_first);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to ten seconds until no producer is left running.
  while (api::image_producers_running() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(api::image_producers_running(), 0u);
}

}  // namespace
}  // namespace orvel::core::testing
