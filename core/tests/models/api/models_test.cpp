/*
 * Tests the decoders for forum API answer bodies. Bodies are built as ordered JsonObjects from a
 * minimal post with `with` and `without`, written out compactly, and fed to a parse_* function.
 * `data_of` reduces the resulting Decoded<ApiResponse<T>> to the payload (alternative 2) or to an
 * error text, and `run` checks each Case against either a check function or an exact error. The
 * tests cover how the wrapper picks between a message, an error object and a payload, along with
 * reader failures and nesting limits. They also check that the reply-by-reply and whole-tree
 * thread page decoders agree, and the key rules of each model.
 */
#include "core/src/models/api/models.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvel::core::models::api {
namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

// Error text when a body is none of message, error object or payload; it is the default `error` of
// a Case.
const std::string kNoMatch = "data did not match any variant of untagged enum ApiResponse";
// A post time in the accepted form; the variant with full-width parentheses is rejected in "a bad
// time".
constexpr const char* kNow = "2024-03-05(二)21:07:09";

// ---- building bodies ----

JsonObject with(JsonObject o, const std::string& key, JsonValue value) {
  // Replaces the first member with that key in place, keeping its position; it appends only when
  // the key is absent, so the key order of base_post is kept.
  for (auto& [k, v] : o) {
    if (k == key) {
      v = std::move(value);
      return o;
    }
  }
  o.emplace_back(key, std::move(value));
  return o;
}

JsonObject without(JsonObject o, const std::string& key) {
  // Removes every member with that key, duplicates included.
  std::erase_if(o, [&](const auto& m) { return m.first == key; });
  return o;
}

// A post with only the keys a post must have.
JsonObject base_post(int id = 1) {
  // No fid. On a thread page this makes the object a tip, and as a reply in a thread list it fails
  // the list.
  return {{"id", id},       {"user_hash", "abc"}, {"name", "无名氏"},  {"title", "无标题"},
          {"content", "hi"}, {"now", kNow},        {"img", ""},        {"ext", ""},
          {"admin", 0}};
}
// Adds fid, which the head post, list threads and page replies all need.
JsonObject post(int id = 1, int fid = 4) { return with(base_post(id), "fid", fid); }
JsonObject thread(int id, JsonArray replies) { return with(post(id), "Replies", std::move(replies)); }

// Compact text of a built value, used as the body passed to a decoder.
std::string text(const JsonValue& v) { return base::to_json_compact(v); }

// The payload of a decoded body, or the failure text.
template <typename T>
std::variant<T, std::string> data_of(const Decoded<ApiResponse<T>>& r) {
  // A reader or choice failure becomes its error text.
  if (!r) return r.error();
  // Alternative 0 is the message and 1 the error object; both become "not data", so a check case
  // that gets one fails with that text.
  if (const T* d = std::get_if<2>(&*r)) return *d;
  return std::string("not data");
}

// One case: a body and either a check of the payload or the exact error.
template <typename T>
struct Case {
  std::string name;
  std::string body;
  std::function<void(const T&)> check;  // empty: the body must fail with `error`
  // Only compared when `check` is empty.
  std::string error = kNoMatch;
};

// `parse` must match this exact signature, so each parse_* function passed must return
// Decoded<ApiResponse<T>> for T.
template <typename T>
void run(const std::vector<Case<T>>& cases, Decoded<ApiResponse<T>> (*parse)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = data_of(parse(c.body));
    if (c.check) {
      // An ASSERT here returns from `run`, so a case that should decode but fails stops the table
      // and prints the failure text.
      ASSERT_TRUE(std::holds_alternative<T>(got)) << std::get<std::string>(got);
      c.check(std::get<T>(got));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.error);
    }
  }
}

// ---- the answer wrapper ----

TEST(ApiResponseDecoding, tells_message_error_and_payload_apart) {
  // A bare string is always the message, for every payload.
  for (auto parse : {+[](std::string_view b) { return parse_thread_list_response(b).value().index(); },
                     +[](std::string_view b) { return parse_thread_page_response(b).value().index(); },
                     +[](std::string_view b) { return parse_reference_response(b).value().index(); },
                     +[](std::string_view b) { return parse_feed_response(b).value().index(); }}) {
    // Index 0 is the message alternative.
    EXPECT_EQ(parse(R"("该串不存在")"), 0u);
    // An error object decodes as index 1 even with success false.
    EXPECT_EQ(parse(R"({"success":false,"error":"x"})"), 1u);
  }
  // White space around the string is skipped.
  auto m = parse_timelines_response(R"( "该串不存在" )");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<ApiMessage>(*m).text, "该串不存在");

  auto e = parse_timelines_response(R"({"success":false,"error":"板块不存在","code":3})");
  ASSERT_TRUE(e.has_value());
  // The extra "code" key does not stop the object from decoding as ApiError.
  EXPECT_EQ(std::get<ApiError>(*e), (ApiError{false, "板块不存在"}));

  // The error object wins over a payload that would also decode.
  JsonObject page = with(with(thread(9, {}), "success", true), "error", "");
  // This body is a valid thread page with success and error added. Because it decodes as ApiError,
  // the error object is tried before the payload, and success keeps its true value.
  auto p = parse_thread_page_response(text(page));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(std::get<ApiError>(*p), (ApiError{true, ""}));
}

// Failures come either from the reader, as text with line and column, or from the choice, as
// kNoMatch. "{"a":1} x" gets kNoMatch rather than the trailing text because the value is rejected
// before the reader looks past it.
TEST(ApiResponseDecoding, reports_reader_and_choice_failures) {
  struct Failing {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"success":"false","error":"x"})", kNoMatch},  // not an error object, not a list
      {R"({"success":false,"success":false,"error":"x"})", kNoMatch},
      {"[] []", "trailing characters at line 1 column 4"},
      {"[] x", "trailing characters at line 1 column 4"},
      {R"({"a":1} x)", kNoMatch},  // the value is decided before the bytes after it
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 2"},
      {"null", kNoMatch},
      {"{}", kNoMatch},
  };
  for (const auto& c : cases) {
    auto r = parse_timelines_response(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Empty lists and white space around the value are fine.
  auto empty = parse_timelines_response(" \t[]\r\n");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(std::get<2>(*empty).empty());
}

TEST(ApiResponseDecoding, refuses_deep_nesting_without_crashing) {
  // Both depths fail at the same column, so reading stops at the 129th '[' however deep the input
  // goes and never walks the rest.
  for (std::size_t depth : {129u, 100000u}) {
    std::string body(depth, '[');
    body += std::string(depth, ']');
    auto r = parse_thread_list_response(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 129");
  }
  // Unclosed braces only have to fail without crashing; the text is not checked.
  std::string body = std::string(100000, '{') ;
  EXPECT_FALSE(parse_thread_page_response(body).has_value());
}

// Each body must give the same Decoded, value or error text, from both decoders. Bodies include
// trailing bytes, duplicate Replies keys, non-object elements, an error object mixed into a page,
// and nesting on either side of the limit, both in an unknown key and inside Replies.
TEST(ApiResponseDecoding, a_thread_page_decodes_reply_by_reply_as_from_one_tree) {
  const std::string reply = R"({"id":2,"user_hash":"u","name":"n","title":"t","content":"c","now":"2024-03-05(二)21:07:09","img":"","ext":"","admin":0,"fid":4})";
  // No fid, so this element is a tip.
  const std::string tip = R"({"id":9,"user_hash":"u","name":"n","title":"t","content":"tip","now":"2024-03-05(二)21:07:09","img":"","ext":"","admin":0})";
  // admin is the string "1", read leniently as true.
  const std::string head = R"("id":1,"user_hash":"u","name":"n","title":"t","content":"head","now":"2024-03-05(二)21:07:09","img":"","ext":"","admin":"1","fid":4)";
  // deep_ok and deep_over differ by one bracket, so the two decoders must agree on exactly where
  // the depth limit falls inside a page.
  std::string deep_ok = std::string(125, '[') + std::string(125, ']');
  std::string deep_over = std::string(126, '[') + std::string(126, ']');
  const std::string bodies[] = {
      "{" + head + R"(,"Replies":[)" + reply + "," + tip + "," + reply + "]}",
      " {" + head + R"(, "Replies" : [ ] } )",
      "{" + head + R"(,"Replies":[)" + reply + "]} x",
      "{" + head + R"(,"Replies":[)" + reply + "],\"Replies\":[]}",
      "{" + head + R"(,"Replies":[1]})",
      "{" + head + R"(,"Replies":{}})",
      "{" + head + R"(,"Replies":[)" + reply + ",]}",
      "{" + head + R"(,"success":false,"error":"no","Replies":[)" + reply + "]}",
      "{" + head + R"(,"Replies":[],"extra":)" + deep_ok + "}",
      "{" + head + R"(,"Replies":[],"extra":)" + deep_over + "}",
      "{" + head + R"(,"Replies":[)" + deep_ok.substr(1, deep_ok.size() - 2) + "]}",
      "{" + head + R"(,"Replies":[)" + reply + "]",
      "{" + head + "}",
      R"("维护中")",
      "\xEF\xBB\xBF{}",
  };
  for (const auto& body : bodies) {
    EXPECT_EQ(parse_thread_page_response(body), parse_thread_page_response_as_tree(body)) << body.substr(0, 200);
  }
  // The first body holds reply, tip, reply: the two replies stay in the thread and the tip goes
  // apart.
  auto page = parse_thread_page_response(bodies[0]);
  ASSERT_TRUE(page.has_value()) << page.error();
  const auto& decoded = std::get<2>(*page);
  EXPECT_EQ(decoded.thread.replies.size(), 2u);
  EXPECT_EQ(decoded.tips.size(), 1u);
  EXPECT_TRUE(decoded.thread.admin);
}

// ---- posts and thread lists ----

TEST(ThreadListDecoding, applies_the_post_rules) {
  using L = std::vector<Thread>;
  // Wraps one thread in a one-element list body.
  auto one = [](JsonObject t) { return text(JsonArray{std::move(t)}); };
  std::vector<Case<L>> cases = {
      {"defaults of the optional keys", one(thread(1, {})),
       [](const L& l) {
         // With no sage, Hide, ReplyCount or RemainReplies keys, the flags are false, the count is
         // 0 and remain_replies is empty.
         ASSERT_EQ(l.size(), 1u);
         EXPECT_FALSE(l[0].sage);
         EXPECT_FALSE(l[0].hide);
         EXPECT_EQ(l[0].reply_count, 0u);
         EXPECT_EQ(l[0].fid, 4);
         EXPECT_EQ(l[0].name, "无名氏");
         EXPECT_FALSE(l[0].remain_replies.has_value());
       }},
      {"every key given",
       one(with(with(with(with(with(thread(7, {post(8)}), "sage", "1"), "Hide", true), "ReplyCount", 3),
                     "RemainReplies", 3),
                "admin", 1.0)),
       [](const L& l) {
         // sage "1" and admin 1.0 are read leniently as true, Hide is a bool, and ReplyCount and
         // RemainReplies are unsigned integers.
         ASSERT_EQ(l.size(), 1u);
         EXPECT_TRUE(l[0].sage);
         EXPECT_TRUE(l[0].hide);
         EXPECT_TRUE(l[0].admin);
         EXPECT_EQ(l[0].reply_count, 3u);
         EXPECT_EQ(l[0].remain_replies, 3u);
         ASSERT_EQ(l[0].replies.size(), 1u);
         EXPECT_EQ(l[0].replies[0].id, 8);
       }},
      {"RemainReplies null", one(with(thread(1, {}), "RemainReplies", nullptr)),
       [](const L& l) { EXPECT_FALSE(l[0].remain_replies.has_value()); }},
      {"a key in another case is not the key", one(with(thread(1, {}), "hide", true)),
       [](const L& l) { EXPECT_FALSE(l[0].hide); }},
      {"unknown keys of any kind are skipped",
       one(with(with(thread(1, {}), "extra", JsonArray{JsonObject{{"deep", nullptr}}}), "email", 5)),
       [](const L& l) { EXPECT_EQ(l.size(), 1u); }},
      {"an unknown key given twice is fine",
       R"([{"x":1,"x":2,)" + text(thread(1, {})).substr(1) + "]", [](const L& l) { EXPECT_EQ(l.size(), 1u); }},
      {"one thread without admin fails the list",
       text(JsonArray{thread(1, {}), without(thread(2, {}), "admin")}), nullptr},
      {"a bad flag fails the list with the choice text", one(with(thread(1, {}), "sage", "yes")), nullptr},
      {"img is required", one(without(thread(1, {}), "img")), nullptr},
      {"ReplyCount -1", one(with(thread(1, {}), "ReplyCount", -1)), nullptr},
      {"ReplyCount 1.0", one(with(thread(1, {}), "ReplyCount", 1.0)), nullptr},
      {"id as a string", one(with(thread(1, {}), "id", "5")), nullptr},
      {"id beyond i32", one(with(thread(1, {}), "id", 2147483648u)), nullptr},
      {"id -0 is a float", R"([{"id":-0,)" + text(without(thread(1, {}), "id")).substr(1) + "]", nullptr},
      {"ReplyCount -0 is a float", R"([{"ReplyCount":-0,)" + text(thread(1, {})).substr(1) + "]", nullptr},
      {"a table key given twice", R"([{"id":1,)" + text(thread(1, {})).substr(1) + "]", nullptr},
      {"a reply without fid", one(thread(1, {base_post(2)})), nullptr},
      {"a null text", one(with(thread(1, {}), "title", nullptr)), nullptr},
      {"a bad time", one(with(thread(1, {}), "now", "2024-03-05（二）21:07:09")), nullptr},
      {"a thread as an array", text(JsonArray{JsonArray{1, 2}}), nullptr},
  };
  // The failing cases show that one bad thread fails the whole list. ReplyCount must be a
  // non-negative integer (-1, 1.0 and -0 fail), id must be an integer within i32, and any known
  // key given twice fails. Key names are case-sensitive: "hide" is skipped as unknown.
  run(cases, parse_thread_list_response);
}

// ---- thread pages ----

TEST(ThreadPageDecoding, sets_tips_apart_from_replies) {
  using P = ThreadPage;
  // The nine required values of a post in key-table order.
  JsonArray tip_array{3, "abc", "n", "t", "c", kNow, "", "", false};
  // Drops the last value, the admin flag, leaving eight.
  JsonArray short_array(tip_array.begin(), tip_array.end() - 1);
  std::vector<Case<P>> cases = {
      {"replies and tips in page order",
       text(with(thread(1, {post(2), base_post(3), post(4)}), "RemainReplies", 9)),
       [](const P& p) {
         EXPECT_EQ(p.thread.id, 1);
         EXPECT_EQ(p.thread.fid, 4);
         ASSERT_EQ(p.thread.replies.size(), 2u);
         EXPECT_EQ(p.thread.replies[0].id, 2);
         EXPECT_EQ(p.thread.replies[1].id, 4);
         ASSERT_EQ(p.tips.size(), 1u);
         EXPECT_EQ(p.tips[0].id, 3);
         EXPECT_FALSE(p.thread.remain_replies.has_value());  // skipped on a page
         // text and number are not in the body and stay at their empty values.
         EXPECT_EQ(p.text, "");
         EXPECT_EQ(p.number, 0u);
       }},
      {"a string fid makes a tip", text(thread(1, {with(base_post(3), "fid", "4")})),
       [](const P& p) {
         EXPECT_TRUE(p.thread.replies.empty());
         EXPECT_EQ(p.tips.size(), 1u);
       }},
      {"a tip in array form", text(thread(1, {tip_array})),
       [](const P& p) {
         // An array-form tip has no values for sage, hide or the reply count, so they take their
         // defaults.
         ASSERT_EQ(p.tips.size(), 1u);
         EXPECT_EQ(p.tips[0].id, 3);
         EXPECT_FALSE(p.tips[0].sage);
         EXPECT_FALSE(p.tips[0].hide);
         EXPECT_EQ(p.tips[0].reply_count, 0u);
       }},
      {"a tip array one value short", text(thread(1, {short_array})), nullptr},
      {"a tip array with a value too many",
       text(thread(1, {[&] {
              // Appends four values to the nine, giving thirteen, which fails just as eight values
              // do.
              JsonArray a = tip_array;
              for (JsonValue v : {JsonValue(false), JsonValue(false), JsonValue(0), JsonValue(1)})
                a.push_back(v);
              return a;
            }()})),
       nullptr},
      {"an element neither reply nor tip", text(thread(1, {without(base_post(3), "admin")})), nullptr},
      {"the head post needs fid", text(without(thread(1, {}), "fid")), nullptr},
      {"the page as an array", "[]", nullptr},
  };
  // An element that is neither a reply nor a tip fails the page, and a head post without fid fails
  // it too.
  run(cases, parse_thread_page_response);
}

// ---- references ----

TEST(ReferenceDecoding, needs_status_and_a_post) {
  using R = Reference;
  std::vector<Case<R>> cases = {
      {"valid", text(with(base_post(5), "status", "n")),
       [](const R& r) {
         // status is read together with the post keys.
         EXPECT_EQ(r.id, 5);
         EXPECT_EQ(r.status, "n");
       }},
      {"without status", text(base_post(5)), nullptr},
      {"without img", text(without(with(base_post(5), "status", "n"), "img")), nullptr},
      {"as an array", text(JsonArray{5, "abc"}), nullptr},
  };
  // A reference needs status and every required post key, and an array body fails.
  run(cases, parse_reference_response);
}

// ---- forum groups ----

JsonObject forum(JsonValue id) {
  // Number-like fields are given as strings ("1", "30", "123"), so forum reading is lenient for
  // them.
  return {{"id", std::move(id)}, {"fgroup", "1"},   {"sort", 2},          {"name", "综合版1"},
          {"showName", ""},      {"msg", "<p></p>"}, {"interval", "30"},  {"safe_mode", "0"},
          {"auto_delete", 0},    {"thread_count", "123"}, {"permission_level", "0"},
          {"forum_fuse_id", "0"}, {"createdAt", "2022-06-18 20:31:15"}, {"updateAt", "0000-00-00 00:00:00"},
          {"status", "n"}};
}
// The group id is the string "4" and decodes to 4.
JsonObject group(JsonArray forums) {
  return {{"id", "4"}, {"sort", 1}, {"name", "综合"}, {"status", "n"}, {"forums", std::move(forums)}};
}

TEST(ForumGroupDecoding, drops_placeholder_forums_only) {
  using G = std::vector<ForumGroup>;
  auto one = [](JsonObject g) { return text(JsonArray{std::move(g)}); };
  std::vector<Case<G>> cases = {
      {"placeholders -1 and \"-1\" are dropped unread",
       one(group({forum(-1), JsonObject{{"id", "-1"}}, forum(12)})),
       [](const G& g) {
         // Both placeholder forms are dropped before being read, which is why the object holding
         // only id "-1" does not fail the group.
         ASSERT_EQ(g.size(), 1u);
         EXPECT_EQ(g[0].id, 4);
         ASSERT_EQ(g[0].forums.size(), 1u);
         EXPECT_EQ(g[0].forums[0].id, 12);
         EXPECT_EQ(g[0].forums[0].fgroup, 1);
         EXPECT_EQ(g[0].forums[0].interval, 30u);
         EXPECT_EQ(g[0].forums[0].thread_count, 123u);
         // The all-zero date text gives a default Timestamp.
         EXPECT_EQ(g[0].forums[0].update_at, Timestamp{});
       }},
      {"-1.0 is not a placeholder", one(group({forum(-1.0), forum(12)})), nullptr},
      {"a forum in array form",
       one(group({[] {
         // Takes the values of forum("12") in key order, so the array form follows the object's
         // key order.
         JsonArray a;
         for (auto& m : forum("12")) a.push_back(m.second);
         return a;
       }()})),
       [](const G& g) { EXPECT_EQ(g[0].forums[0].id, 12); }},
      {"a forum missing a key fails the group", one(group({without(forum(12), "status")})), nullptr},
      {"a bad lenient number fails the group", one(group({with(forum(12), "interval", "-1")})), nullptr},
      {"forums not an array", one(with(group({}), "forums", JsonObject{})), nullptr},
      {"id as a string in a group", one(with(group({}), "id", "x")), nullptr},
  };
  // A forum that fails to read, such as one missing status or one with interval "-1", fails its
  // whole group, while a string group id that is not a number fails the list.
  run(cases, parse_forum_groups_response);
}

// ---- timelines, CDN paths, feeds ----

TEST(TimelineDecoding, reads_object_and_array_forms) {
  using T = std::vector<Timeline>;
  JsonObject tl{{"id", 1}, {"name", "综合线"}, {"display_name", "综合线"}, {"notice", ""}, {"max_page", 20}};
  std::vector<Case<T>> cases = {
      {"object", text(JsonArray{tl}),
       [](const T& t) {
         ASSERT_EQ(t.size(), 1u);
         // max_page decodes as unsigned from a JSON integer.
         EXPECT_EQ(t[0].max_page, 20u);
       }},
      {"array", R"([[2,"a","b","c",3]])", [](const T& t) { EXPECT_EQ(t[0].id, 2); }},
      {"array too short", R"([[2,"a","b","c"]])", nullptr},
      {"array too long", R"([[2,"a","b","c",3,4]])", nullptr},
      {"max_page as a string", text(JsonArray{with(tl, "max_page", "20")}), nullptr},
      {"id as a string", text(JsonArray{with(tl, "id", "1")}), nullptr},
  };
  // Timelines are strict: string id or max_page fails, and the array form needs exactly five
  // values (four and six fail).
  run(cases, parse_timelines_response);
}

TEST(CdnPathDecoding, takes_any_number_as_the_rate) {
  using C = std::vector<CdnPath>;
  std::vector<Case<C>> cases = {
      {"integer rate", R"([{"url":"https://a.example/","rate":1}])",
       [](const C& c) { EXPECT_EQ(c[0].rate, 1.0f); }},
      {"float rate", R"([{"url":"u","rate":0.5},["v",2.5]])",
       [](const C& c) {
         // The second element is in array form, url then rate.
         ASSERT_EQ(c.size(), 2u);
         EXPECT_EQ(c[1].url, "v");
         EXPECT_EQ(c[1].rate, 2.5f);
       }},
      {"string rate", R"([{"url":"u","rate":"1"}])", nullptr},
      {"no rate", R"([{"url":"u"}])", nullptr},
  };
  // Any JSON number is taken as the float rate, but a string rate or a missing rate fails.
  run(cases, parse_cdn_paths_response);
}

TEST(FeedDecoding, reads_lenient_ids) {
  using F = std::vector<FeedThread>;
  // id is a string and name, title and admin are absent.
  JsonObject feed{{"id", "5"}, {"fid", 4}, {"img", ""}, {"ext", ""}, {"now", kNow},
                  {"user_hash", "u"}, {"content", "c"}};
  std::vector<Case<F>> cases = {
      {"string id and defaults", text(JsonArray{feed}),
       [](const F& f) {
         // A string id is read as an integer; the missing keys default to empty text and false.
         EXPECT_EQ(f[0].id, 5);
         EXPECT_EQ(f[0].name, "");
         EXPECT_EQ(f[0].title, "");
         EXPECT_FALSE(f[0].admin);
       }},
      {"admin as a string", text(JsonArray{with(feed, "admin", "1")}), [](const F& f) { EXPECT_TRUE(f[0].admin); }},
      {"content is required", text(JsonArray{without(feed, "content")}), nullptr},
      {"id beyond i32", text(JsonArray{with(feed, "id", "2147483648")}), nullptr},
  };
  // A string id too large for i32 fails, and content is required.
  run(cases, parse_feed_response);
}

// ---- last post ----

TEST(LastPostDecoding, list_else_single) {
  const std::string kLast = R"({"id":1,"resto":0,"now":"2024-03-05(二)21:07:09","user_hash":"u","content":"c"})";
  auto list = parse_last_post_response("[]");
  ASSERT_TRUE(list.has_value());
  // An empty list decodes as List, so List is tried before Single.
  EXPECT_TRUE(std::get<LastPostResponse::List>(list->value).empty());

  auto single = parse_last_post_response(kLast);
  ASSERT_TRUE(single.has_value()) << single.error();
  const auto& s = std::get<LastPostResponse::Single>(single->value);
  // A record without sage and email keys gets 0 and "".
  EXPECT_EQ(s.sage, 0);
  EXPECT_EQ(s.email, "");

  auto two = parse_last_post_response("[" + kLast + "," + kLast + "]");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(std::get<LastPostResponse::List>(two->value).size(), 2u);

  // An array of values is tried once more as the fields of one record.
  auto fields = parse_last_post_response(R"([1,0,"2024-03-05 21:07:09","u","","","","c"])");
  // Eight positional values that do not decode as a list of records are read as one record.
  ASSERT_TRUE(fields.has_value()) << fields.error();
  EXPECT_EQ(std::get<LastPostResponse::Single>(fields->value).content, "c");

  // Exact choice text for bodies that are neither a list nor one record; a bool sage fails this
  // way.
  const std::string kNoLast = "data did not match any variant of untagged enum LastPostResponse";
  struct Failing {
    std::string body, error;
  } failing[] = {
      {"{}", kNoLast},
      {kLast.substr(0, kLast.size() - 1) + R"(,"sage":true})", kNoLast},
      {kLast + "x", "trailing characters at line 1 column " + std::to_string(kLast.size() + 1)},
  };
  // The trailing case expects column kLast.size() + 1, counting bytes, so the multi-byte character
  // in "now" moves the column.
  for (const auto& c : failing) {
    auto r = parse_last_post_response(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

// ---- notice ----

TEST(NoticeDecoding, reads_strictly_with_exact_errors) {
  struct Case {
    std::string body;
    std::optional<TolvaNotice> want;
    std::string error;
  } cases[] = {
      {R"({"content":"c","date":7})", TolvaNotice{"c", 7, false}, ""},
      {R"({"content":"c","date":7,"enable":true,"x":[{}]})", TolvaNotice{"c", 7, true}, ""},
      {R"(["c",7,true])", TolvaNotice{"c", 7, true}, ""},
      {R"(["c",-7])", TolvaNotice{"c", -7, false}, ""},
      {R"({})", std::nullopt, "missing field `content` at line 1 column 1"},
      {R"({"date":1})", std::nullopt, "missing field `content` at line 1 column 1"},
      {R"({"content":"c"})", std::nullopt, "missing field `date` at line 1 column 1"},
      {R"({"content":"c","date":"7"})", std::nullopt,
       R"(invalid type: string "7", expected i64 at line 1 column 23)"},
      {R"({"content":"c","date":-0})", std::nullopt,
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 23"},
      {R"({"content":"c","date":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected i64 at line 1 column 23"},
      {R"({"content":"c","date":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 23"},
      {R"({"content":"c","content":"d","date":1})", std::nullopt,
       "duplicate field `content` at line 1 column 26"},
      {R"({"content":"c","date":1,"enable":1})", std::nullopt,
       "invalid type: integer `1`, expected a boolean at line 1 column 34"},
      {R"(["c"])", std::nullopt, "invalid length 1, expected struct TolvaNotice with 3 elements at line 1 column 1"},
      {R"(["c",1,true,4])", std::nullopt, "trailing characters at line 1 column 13"},
      {R"("c")", std::nullopt, R"(invalid type: string "c", expected struct TolvaNotice at line 1 column 1)"},
      {R"({"content":"c","date":1} x)", std::nullopt, "trailing characters at line 1 column 26"},
  };
  // Notices are read strictly with exact positional errors. enable defaults to false when missing,
  // and unknown keys are skipped. A two-value array is accepted, one value is too few, and a
  // fourth value is reported as trailing characters. -0 counts as a float and cannot be an i64.
  for (const auto& c : cases) {
    auto r = parse_tolva_notice(c.body);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace orvel::core::models::api
