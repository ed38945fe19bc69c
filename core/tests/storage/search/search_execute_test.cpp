/*
 * Runs search_execute against a real on-disk index built once per suite. The index holds a fixed
 * set of threads, replies and own posts plus 520 filler replies, and is committed in two halves.
 * An in-memory Model searches the same posts by brute force, so every scope and sort can be
 * compared with it. The fixture also records each post's segment and document address, which lets
 * tie order be checked. The remaining tests cover request corners, refused syntax, repeated field
 * codes, stop tokens and history thread lists. They also cover highlight terms and debug events,
 * and the error contexts from a second index whose title characters lack positions.
 */
#include "core/src/storage/search/search_execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "core/src/storage/search/query_prep.h"
#include "core/src/storage/index/tokenizers.h"
#include "search/src/indexer/index_writer.h"
#include "search/src/schema/doc_binary.h"

namespace orvel::core::storage::search {
namespace {

using namespace index;  // the schema, the documents, the open index

using enum SearchField;
using enum SearchScope;
using enum SearchSortOrder;

// A thread's thread_id is its own id, so a thread-number search finds the thread along with its
// replies.
SearchPost thread_post(std::int32_t id, std::string hash, std::string name, std::string title, std::string content,
                       std::int64_t at) {
  return {DocKind::Thread, id, id, std::move(hash), std::move(name), std::move(title), std::move(content), at};
}
// Replies carry no title; only their content and name can match text.
SearchPost reply_post(std::int32_t id, std::int32_t thread, std::string hash, std::string name, std::string content,
                      std::int64_t at) {
  return {DocKind::Reply, id, thread, std::move(hash), std::move(name), "", std::move(content), at};
}
// The id is the negated local id, so own posts never share an id with forum posts. For example,
// own_post(1, 123, ...) gets id -1 in thread 123, and that is the hit expected when MyPosts is
// searched for 123.
SearchPost own_post(std::int32_t local_id, std::int32_t thread, std::string content, std::int64_t at) {
  return {DocKind::MyPost, -local_id, thread, "me", "", "", std::move(content), at};
}

// Threads, their replies and own posts, Chinese and Latin, with ties in
// time inside a thread and across kinds.
std::vector<SearchPost> fixture_posts() {
  return {
      thread_post(100, "aaa", "", "苹果发布会", "今天苹果发布了新手机", 1000),
      reply_post(101, 100, "bbb", "", "苹果手机太贵了", 1100),
      reply_post(102, 100, "ccc", "", "我更喜欢华为手机", 1100),
      reply_post(103, 100, "aaa", "", "Apple iPhone is expensive", 1200),
      thread_post(123, "bbb", "", "Hello World", "hello from the forum 你好世界", 2000),
      reply_post(124, 123, "ccc", "", "hello again", 2100),
      reply_post(125, 123, "ddd", "", "回复 123 号串", 2100),
      reply_post(126, 123, "aaa", "", "世界和平", 2200),
      thread_post(200, "ccc", "", "", "天气很好 我们去公园", 2000),
      reply_post(201, 200, "ddd", "", "公园里有很多人", 2300),
      reply_post(202, 200, "eee", "", "天气预报说明天下雨", 2300),
      reply_post(203, 200, "bbb", "", "第123楼 占座", 2400),
      thread_post(300, "aaa", "", "Rust and Memory", "memory safety 内存安全", 3000),
      reply_post(301, 300, "bbb", "", "内存泄漏怎么办", 3100),
      reply_post(302, 300, "ccc", "", "use after free is bad for memory", 3200),
      thread_post(400, "ddd", "", "美食分享", "红烧肉的做法 apple pie", 1500),
      reply_post(401, 400, "eee", "", "红烧肉好吃", 1600),
      reply_post(402, 400, "aaa", "", "apple pie with cream", 1600),
      thread_post(500, "eee", "", "", "无标题的帖子", 500),
      thread_post(600, "fff", "管理员", "公告", "请遵守版规", 4000),
      reply_post(601, 600, "ggg", "无名氏", "收到", 4000),
      reply_post(602, 600, "fff", "管理员", "违规将被删除", 4100),
      reply_post(603, 600, "hhh", "无名氏", "管理员辛苦了", 4200),
      thread_post(700, "iii", "", "abc 标题", "def here", 5000),
      thread_post(710, "iii", "", "abc", "nothing", 5000),
      reply_post(711, 710, "iii", "", "def", 5100),
      thread_post(720, "jjj", "", "xyz", "abc def", 5200),
      thread_post(730, "jjj", "", "abc def", "", 5300),
      own_post(1, 123, "我的回复 hello", 2500),
      own_post(2, 0, "我发的新串 苹果", 900),
      own_post(3, 100, "苹果 更新", 1100),
      own_post(4, 300, "内存安全很重要", 3000),
      own_post(5, 600, "管理员你好", 4000),
  };
}

// Enough documents of one word to pass the page cap.
constexpr int kFillerCount = 520;
// All fillers sit in thread 9000, which has no thread post. The times 6000 + i % 7 take only seven
// values, so the time sorts must break many ties by address. There are 520 fillers, which is more
// than the 500-hit page cap.
std::vector<SearchPost> filler_posts() {
  std::vector<SearchPost> posts;
  for (int i = 0; i < kFillerCount; ++i) {
    posts.push_back(reply_post(10'000 + i, 9'000, "zzz", "", "填充内容 filler", 6000 + i % 7));
  }
  return posts;
}

// Lowers ASCII only and drops plain spaces only. Bytes of multi-byte UTF-8 never fall in 'A'..'Z',
// so CJK text passes through unchanged.
std::string lowered_without_spaces(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// The brute-force search: the characters of a word or phrase found in a
// chosen text field (case and spaces ignored, as the character fields
// index them), a number that is the post's own or thread number, a hash
// that is the poster's.
struct Model {
  // Points at the suite's post list and does not own it.
  const std::vector<SearchPost>* posts;

  // A substring test after normalizing both sides. For example, the phrase "苹果手机" matches content
  // "苹果手机太贵了", and "hello world" matches the title "Hello World".
  static bool text_has(std::string_view field_text, std::string_view needle) {
    return lowered_without_spaces(field_text).find(lowered_without_spaces(needle)) != std::string::npos;
  }
  // Accepts only digit strings of 1 to 9 characters, which always fit an int32. Anything else,
  // such as "abc", can never match a number field.
  static std::optional<std::int64_t> number(std::string_view word) {
    if (word.empty() || word.size() > 9) return std::nullopt;
    std::int64_t n = 0;
    for (const char c : word) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  static bool in_text_fields(const SearchPost& p, std::span<const SearchField> fields, std::string_view needle) {
    for (const auto f : fields) {
      if (f == Title && text_has(p.title, needle)) return true;
      if (f == Name && text_has(p.name, needle)) return true;
      if (f == Content && text_has(p.content, needle)) return true;
    }
    return false;
  }
  // A number matches a post whose own id or thread id equals it. For example, "123" under ThreadId
  // matches 123, its replies 124 to 126, and own post -1. A hash must equal user_hash exactly.
  static bool word_matches(const SearchPost& p, std::span<const SearchField> fields, std::string_view word) {
    if (in_text_fields(p, fields, word)) return true;
    for (const auto f : fields) {
      const auto n = number(word);
      if (f == ThreadId && n && (p.id == *n || p.thread_id == *n)) return true;
      if (f == Cookie && p.user_hash == word) return true;
    }
    return false;
  }
  // All leaves out own posts. History keeps the non-own posts whose thread is in the list, so
  // duplicates or unknown ids in the list change nothing.
  static bool in_scope(const SearchPost& p, SearchScope scope, const std::vector<std::int32_t>& thread_ids) {
    switch (scope) {
      case ThreadsOnly:
        return p.kind == DocKind::Thread;
      case All:
        return p.kind != DocKind::MyPost;
      case MyPosts:
        return p.kind == DocKind::MyPost;
      case History:
        return p.kind != DocKind::MyPost &&
               std::find(thread_ids.begin(), thread_ids.end(), p.thread_id) != thread_ids.end();
    }
    // Reached only for a value outside the four handled scopes.
    return false;
  }

  // All words must match (AND). Phrases are checked only when some text field is chosen, and every
  // check ignores case and spaces.
  std::vector<const SearchPost*> matches(const std::vector<std::string>& words,
                                         const std::vector<std::string>& phrases, std::vector<SearchField> fields,
                                         SearchScope scope, const std::vector<std::int32_t>& thread_ids) const {
    // An empty field list stands for all five codes, which matches what search_execute does with
    // no fields.
    if (fields.empty()) fields = {Title, Name, Content, ThreadId, Cookie};
    const bool phrase_fields = std::any_of(fields.begin(), fields.end(),
                                           [](SearchField f) { return f == Title || f == Name || f == Content; });
    // A phrase without a chosen text field adds no condition.
    const bool any_clause = !words.empty() || (!phrases.empty() && phrase_fields);
    std::vector<const SearchPost*> out;
    // A request with no word and no applicable phrase finds nothing, not everything.
    if (!any_clause) return out;
    for (const auto& p : *posts) {
      if (!in_scope(p, scope, thread_ids)) continue;
      bool ok = true;
      for (const auto& w : words) ok = ok && word_matches(p, fields, w);
      if (phrase_fields) {
        for (const auto& ph : phrases) ok = ok && in_text_fields(p, fields, ph);
      }
      if (ok) out.push_back(&p);
    }
    return out;
  }
};

class SearchExecuteTest : public ::testing::Test {
 protected:
  // The suite builds the index, the post list and the address map once and keeps them behind
  // static pointers. TearDownTestSuite frees them, with the directory last.
  static void SetUpTestSuite() {
    dir_ = new base::testing::TempDir("search-execute");
    posts_ = new std::vector<SearchPost>(fixture_posts());
    for (auto& p : filler_posts()) posts_->push_back(std::move(p));

    SearchFields fields = build_search_schema();
    auto index = sorvik::Index::create_in_dir(dir_->path().string(), fields.schema);
    ASSERT_TRUE(index) << index.error().display();
    // The search analyzers are registered here, before the writer is opened and any document is
    // written.
    sorvik::TokenizerManager tokenizers = index->tokenizers();
    register_search_tokenizers(tokenizers, {});
    {
      // The writer lives in its own scope, so it is destroyed before the reader is opened.
      auto writer = index->writer_with_budget(kWriterMemoryBudget);
      ASSERT_TRUE(writer) << writer.error().display();
      // Two commits: the hits come from more than one segment.
      const std::size_t half = posts_->size() / 2;
      for (std::size_t i = 0; i < posts_->size(); ++i) {
        ASSERT_TRUE(writer->add_document(build_post_search_document(fields, (*posts_)[i])));
        if (i + 1 == half) {
          ASSERT_TRUE(writer->commit());
        }
      }
      ASSERT_TRUE(writer->commit());
      writer->wait_merging_threads();
    }
    auto reader = index->reader();
    ASSERT_TRUE(reader) << reader.error().display();
    index_ = new std::shared_ptr<const SearchIndex>(std::make_shared<const SearchIndex>(
        std::move(*index), std::move(*reader), std::move(fields), std::nullopt, dir_->path().string()));

    // Where each post landed: ties in time order go by segment, then
    // document number.
    addresses_ = new std::map<std::int32_t, sorvik::DocAddress>();
    const auto searcher = (*index_)->reader.searcher();
    const auto& segments = searcher->segment_readers();
    // The ties checked below go by segment order, so the index must still hold at least two
    // segments after merging.
    ASSERT_GE(segments.size(), 2u);
    for (std::uint32_t ord = 0; ord < segments.size(); ++ord) {
      const auto& store = searcher->store_reader(ord);
      for (std::uint32_t doc = 0; doc < segments[ord].max_doc(); ++doc) {
        auto bytes = store.get_document_bytes(doc);
        ASSERT_TRUE(bytes);
        auto stored = sorvik::deserialize_document(bytes->as_slice(), store.doc_store_version());
        ASSERT_TRUE(stored);
        // The id is stored as a 64-bit integer and narrowed back to the post's int32 id.
        const auto id = static_cast<std::int32_t>(stored->get_first((*index_)->fields.id)->as_i64());
        (*addresses_)[id] = sorvik::DocAddress{ord, doc};
      }
    }
    // Equal sizes show that every post was found and that no two stored documents share an id.
    ASSERT_EQ(addresses_->size(), posts_->size());
  }
  static void TearDownTestSuite() {
    delete addresses_;
    delete index_;
    delete posts_;
    delete dir_;
  }

  // The default limit of 500 equals the page cap, so one page normally holds every hit. Only the
  // shared_ptr to the index goes into the job.
  static SearchJob params(std::string query, std::vector<SearchField> fields, SearchScope scope = All,
                          SearchSortOrder sort = Relevance, std::uint64_t limit = 500, std::uint64_t offset = 0) {
    SearchJob job;
    job.params.query = std::move(query);
    job.params.fields = std::move(fields);
    job.params.scope = scope;
    job.params.sort = sort;
    job.params.limit = limit;
    job.params.offset = offset;
    job.index = *index_;
    return job;
  }

  // On failure it records the error and returns an empty outcome, so the caller's remaining checks
  // still run.
  static SearchOutcome run(SearchJob p) {
    auto outcome = search_execute(std::move(p));
    EXPECT_TRUE(outcome) << outcome.error().chain_text();
    return outcome ? std::move(*outcome) : SearchOutcome{};
  }

  static std::vector<std::int32_t> ids(const SearchOutcome& outcome) {
    std::vector<std::int32_t> out;
    for (const auto& hit : outcome.hits) out.push_back(hit.id);
    return out;
  }
  static std::vector<std::int32_t> sorted_ids(const SearchOutcome& outcome) {
    auto out = ids(outcome);
    std::sort(out.begin(), out.end());
    return out;
  }

  static const SearchPost& post(std::int32_t id) {
    return *std::find_if(posts_->begin(), posts_->end(), [&](const SearchPost& p) { return p.id == id; });
  }

  // The expected order of the time sorts: by time, ties by address.
  static std::vector<std::int32_t> time_order(std::vector<const SearchPost*> found, bool desc) {
    std::sort(found.begin(), found.end(), [&](const SearchPost* a, const SearchPost* b) {
      if (a->published_at != b->published_at) {
        return desc ? a->published_at > b->published_at : a->published_at < b->published_at;
      }
      const auto& x = addresses_->at(a->id);
      const auto& y = addresses_->at(b->id);
      return std::tie(x.segment_ord, x.doc_id) < std::tie(y.segment_ord, y.doc_id);
    });
    std::vector<std::int32_t> out;
    for (const auto* p : found) out.push_back(p->id);
    return out;
  }

  static base::testing::TempDir* dir_;
  static std::vector<SearchPost>* posts_;
  static std::shared_ptr<const SearchIndex>* index_;
  static std::map<std::int32_t, sorvik::DocAddress>* addresses_;
};
base::testing::TempDir* SearchExecuteTest::dir_ = nullptr;
std::vector<SearchPost>* SearchExecuteTest::posts_ = nullptr;
std::shared_ptr<const SearchIndex>* SearchExecuteTest::index_ = nullptr;
std::map<std::int32_t, sorvik::DocAddress>* SearchExecuteTest::addresses_ = nullptr;

// Every scope and sort against the brute-force search of the fixture: the
// same hits and count; in time order the exact order; in relevance order
// the scores never rise and equal scores keep address order; any page is
// the matching slice of the whole list.
TEST_F(SearchExecuteTest, every_scope_and_sort_agrees_with_a_brute_force_search) {
  struct Case {
    std::string query;
    std::vector<SearchField> fields;
  } cases[] = {
      {"苹果", {}},
      {"苹果", {Title}},
      {"苹果 手机", {}},
      {"手机", {Content}},
      {"hello", {}},
      {"HELLO", {Title, Content}},
      {"世界", {Content}},
      {"内存", {}},
      {"memory", {Title}},
      {"apple pie", {Content}},
      {"管理员", {Name}},
      {"管理员", {}},
      {"123", {ThreadId}},
      {"123", {Content}},
      {"123", {}},
      {"aaa", {Cookie}},
      {"aaa 苹果", {Cookie, Content}},
      {"\"苹果手机\"", {}},
      {"\"apple pie\"", {Content}},
      {"\"hello world\"", {}},
      {"\"hello world\"", {Content}},
      {"\"苹果\" 手机", {Title, Content}},
      {"\"苹果\"", {Cookie}},
      {"天气 公园", {}},
  };
  // history_threads lists the threads the History scope may search; the same list is passed to the
  // job in the loop.
  const Model model{posts_};
  const std::vector<std::int32_t> history_threads = {100, 123, 600};
  const auto tokenizers = (*index_)->index.tokenizers();
  for (const auto& c : cases) {
    const auto prepared = preprocess_search_query(tokenizers, c.query);
    // The Model knows only bare words and phrases, so every case must leave no advanced text
    // behind.
    ASSERT_TRUE(prepared.word_query.empty()) << c.query;
    for (const auto scope : {ThreadsOnly, All, MyPosts, History}) {
      const auto found = model.matches(prepared.bare_words, prepared.phrases, c.fields, scope, history_threads);
      std::vector<std::int32_t> want;
      for (const auto* p : found) want.push_back(p->id);
      std::sort(want.begin(), want.end());
      for (const auto sort : {Relevance, TimeDesc, TimeAsc}) {
        SCOPED_TRACE(::testing::Message() << c.query << " scope " << int(scope) << " sort " << int(sort)
                                        << " fields " << c.fields.size());
        auto p = params(c.query, c.fields, scope, sort);
        // History reads thread_ids from the job, so only that scope is given the list.
        if (scope == History) p.thread_ids = history_threads;
        const auto whole = run(p);
        EXPECT_EQ(sorted_ids(whole), want);
        EXPECT_EQ(whole.total_count, want.size());
        for (const auto& hit : whole.hits) {
          const auto& stored = post(hit.id);
          EXPECT_EQ(hit.kind, stored.kind);
          EXPECT_EQ(hit.thread_id, stored.thread_id);
        }
        // In relevance order, each score is positive and no later hit scores higher. Equal scores
        // must stay in address order.
        if (sort == Relevance) {
          for (std::size_t i = 1; i < whole.hits.size(); ++i) {
            const auto& a = whole.hits[i - 1];
            const auto& b = whole.hits[i];
            EXPECT_GT(a.score, 0.0F);
            EXPECT_GE(a.score, b.score);
            if (a.score == b.score) {
              const auto& x = addresses_->at(a.id);
              const auto& y = addresses_->at(b.id);
              EXPECT_LT(std::tie(x.segment_ord, x.doc_id), std::tie(y.segment_ord, y.doc_id));
            }
          }
        } else {
          // The time sorts must match the Model's order exactly, and they report a score of 0.
          EXPECT_EQ(ids(whole), time_order(found, sort == TimeDesc));
          for (const auto& hit : whole.hits) EXPECT_EQ(hit.score, 0.0F);
        }
        // A page in the middle is the slice of the whole list (one scope
        // is enough: paging does not look at the scope).
        if (scope != All) continue;
        auto paged = p;
        paged.params.offset = 1;
        paged.params.limit = 2;
        const auto page = run(paged);
        const auto all = ids(whole);
        // The bounds are clamped to the list length. With two hits, for example, the expected page
        // is the single second id.
        std::vector<std::int32_t> slice(all.begin() + std::min<std::size_t>(1, all.size()),
                                        all.begin() + std::min<std::size_t>(3, all.size()));
        EXPECT_EQ(ids(page), slice);
        EXPECT_EQ(page.total_count, want.size());
      }
    }
  }
}

TEST_F(SearchExecuteTest, a_word_in_the_title_outranks_the_same_word_deep_in_a_reply) {
  // 300 has "memory" in both its title and its content, while 302 has it only in its content. The
  // title hit must come first with a strictly higher score.
  const auto outcome = run(params("memory", {Title, Content}));
  ASSERT_EQ(outcome.hits.size(), 2u);
  EXPECT_EQ(outcome.hits[0].id, 300);
  EXPECT_GT(outcome.hits[0].score, outcome.hits[1].score);
}

// The cases the request's corners bring: empty text, numbers, page bounds,
// offsets past the end, named fields and words the grammar refuses.
TEST_F(SearchExecuteTest, request_corners) {
  constexpr auto kHuge = std::uint64_t{1} << 63;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    SearchJob params;
    std::vector<std::int32_t> want_ids;  // sorted
    std::uint32_t want_total;
    // When set, only the number of hits is checked, because fillers tie in time and score and
    // their exact ids are not pinned.
    std::optional<std::size_t> want_hits = std::nullopt;  // when not all of want_ids come back
  };
  std::vector<std::int32_t> fillers;
  for (int i = 0; i < kFillerCount; ++i) fillers.push_back(10'000 + i);
  const std::vector<std::int32_t> thread_123 = {123, 124, 125, 126};
  // Several cases need a worked reading. "title:abc def" over Content finds 700 and 730: 720 has
  // both words only in its content and 711 has no title. "abc 123" drops the refused "abc" and
  // keeps 123's four forum posts. Offset 517 over 520 fillers leaves 3.
  std::vector<Case> cases = {
      {"empty text, title only", params("", {Title}), {}, 0},
      {"empty text, every field", params("   ", {}), {}, 0},
      {"a thread's number finds the thread and its replies", params("123", {ThreadId}), thread_123, 4},
      {"own posts of the thread", params("123", {ThreadId}, MyPosts), {-1}, 1},
      {"limit 0 answers one hit", params("填充", {}, All, Relevance, 0), {}, kFillerCount, 1},
      {"limit 0 in time order", params("填充", {}, All, TimeDesc, 0), {}, kFillerCount, 1},
      {"the page is cut to 500", params("填充", {}, All, Relevance, 10'000), {}, kFillerCount, 500},
      {"the page is cut to 500 in time order", params("填充", {}, All, TimeAsc, 10'000), {}, kFillerCount, 500},
      {"past the last match", params("123", {ThreadId}, All, Relevance, 10, 4), {}, 4},
      {"past the last match, time order", params("123", {ThreadId}, All, TimeDesc, 10, 7), {}, 4},
      {"a huge offset", params("填充", {}, All, Relevance, 500, kHuge), {}, kFillerCount},
      {"a huge offset, time order", params("填充", {}, All, TimeDesc, 500, kHuge), {}, kFillerCount},
      {"the largest offset and limit", params("填充", {}, All, TimeAsc, kMax, kMax), {}, kFillerCount},
      {"the last filler page", params("填充", {}, All, TimeAsc, 500, kFillerCount - 3), {}, kFillerCount, 3},
      {"a named field narrows its word only", params("title:abc def", {Content}), {700, 730}, 2},
      {"a word the number fields refuse drops alone", params("abc 123", {ThreadId}), thread_123, 4},
      {"a phrase without a text field adds nothing", params("\"苹果\"", {Cookie}), {}, 0},
      {"a phrase without a text field beside a hash", params("\"苹果\" iii", {Cookie}), {700, 710, 711}, 3},
      {"advanced text that does not parse, alone, finds nothing", params("苹果 title:(", {}), {}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = run(c.params);
    EXPECT_EQ(outcome.total_count, c.want_total);
    // want_hits replaces the id check entirely, and the total count is still compared.
    if (c.want_hits) {
      EXPECT_EQ(outcome.hits.size(), *c.want_hits);
    } else {
      EXPECT_EQ(sorted_ids(outcome), c.want_ids);
    }
    EXPECT_FALSE(outcome.rebuilding);
  }
}

// Text the grammar refuses drops only its own clause: the rest of the
// request answers as if it were not there.
TEST_F(SearchExecuteTest, a_refused_part_leaves_the_hits_of_the_others) {
  // This is the baseline. Each query below adds a part the grammar refuses, and must give the same
  // ids, order and count.
  const auto alone = run(params("苹果", {}));
  ASSERT_FALSE(alone.hits.empty());
  for (const std::string query : {"苹果 {a}", "a] 苹果", "苹果 \"\" title:(", "<5 苹果"}) {
    const auto outcome = run(params(query, {}));
    EXPECT_EQ(ids(outcome), ids(alone)) << query;
    EXPECT_EQ(outcome.total_count, alone.total_count) << query;
  }
}

// A repeated field code searches as the code given once: the same hits in
// the same order with the same scores, the same count and highlights.
TEST_F(SearchExecuteTest, repeated_field_codes_search_as_the_code_given_once) {
  // Title is inserted at index 7 and again at the end. The first appearances then come in the
  // order Content, Title, the same as the list given once.
  std::vector<SearchField> repeated(2000, Content);
  repeated.insert(repeated.begin() + 7, Title);
  repeated.push_back(Title);
  for (const std::string query : {"苹果", "\"苹果\"", "title:abc def"}) {
    const auto once = run(params(query, {Content, Title}));
    EXPECT_FALSE(once.hits.empty()) << query;
    const auto again = run(params(query, repeated));
    // Hits are compared whole, so ids, order and scores must all match.
    EXPECT_EQ(again.hits, once.hits) << query;
    EXPECT_EQ(again.total_count, once.total_count) << query;
    EXPECT_EQ(again.highlight_terms, once.highlight_terms) << query;
  }
}

// A search whose stop is requested before it ends fails as stopped, in
// every order, and finds nothing.
TEST_F(SearchExecuteTest, a_stopped_search_fails_as_stopped) {
  for (const SearchSortOrder sort : {Relevance, TimeDesc, TimeAsc}) {
    std::stop_source source;
    // The stop is requested before the call, so every sort order must notice it and return the
    // stop error rather than hits.
    source.request_stop();
    auto job = params("填充", {}, All, sort);
    job.stop = source.get_token();
    const auto outcome = search_execute(std::move(job));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().chain_text(), kSearchStopped);
    EXPECT_TRUE(is_search_stopped(outcome.error()));
  }
}

TEST_F(SearchExecuteTest, history_without_threads_is_empty_and_with_threads_keeps_to_them) {
  // An unset list and an empty list are both tried. Each must give no hits, no highlight terms and
  // a count of 0.
  for (const auto& ids : {std::optional<std::vector<std::int32_t>>{}, std::optional(std::vector<std::int32_t>{})}) {
    auto p = params("苹果", {}, History);
    p.thread_ids = ids;
    const auto outcome = run(p);
    EXPECT_TRUE(outcome.hits.empty());
    EXPECT_TRUE(outcome.highlight_terms.empty());
    EXPECT_EQ(outcome.total_count, 0u);
  }
  auto p = params("苹果", {}, History);
  // The duplicate 100 and the unknown 999 are harmless. Only thread 100's posts containing 苹果 are
  // found: the thread and reply 101, but not own post 3.
  p.thread_ids = std::vector<std::int32_t>{100, 100, 999};
  const auto outcome = run(p);
  EXPECT_EQ(sorted_ids(outcome), (std::vector<std::int32_t>{100, 101}));
}

TEST_F(SearchExecuteTest, highlight_terms_and_debug_events) {
  base::testing::CapturedLog log("debug");
  // "hello" is marked on title as well as content, because the text names title. The phrase is
  // marked only on the chosen content field.
  const auto outcome = run(params("hello \"苹果手机\" title:abc", {Content}));
  EXPECT_EQ(outcome.highlight_terms,
            (std::vector<std::string>{"content:hello", "title:hello", "title:abc", "content:苹果手机"}));
  (void)run(params("abc 123", {ThreadId}));
  (void)run(params("苹果 title:(", {}));

  // Each event with its fields, in order, under the search's target.
  const std::pair<std::string, std::vector<std::string>> events[] = {
      {"查询预处理",
       {R"("original":"hello \"苹果手机\" title:abc","word_query":"title:abc","phrases":"[\"苹果手机\"]"},)",
        R"("original":"abc 123","word_query":"","phrases":"[]"},)",
        R"("original":"苹果 title:(","word_query":"苹果 title:(","phrases":"[]"},)"}},
      {"裸词无法解析", {R"("sub":"abc","error":"Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},)"}},
      {"高级语法无法解析", {R"("query":"苹果 title:(","error":"Syntax Error: 苹果 title:("},)"}},
      {"查询完成",
       {R"("hits_count":0,"total_count":0},)", R"("hits_count":4,"total_count":4},)",
        R"("hits_count":0,"total_count":0},)"}},
  };
  for (const auto& [message, fields] : events) {
    const auto lines = log.with_message(message);
    ASSERT_EQ(lines.size(), fields.size()) << message;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(R"("level":"DEBUG")"), std::string::npos) << lines[i];
      // The expected fields end with a comma and must be followed directly by the target. This
      // pins both the last field and the event's target.
      EXPECT_NE(lines[i].find(fields[i] + R"("target":"orvel_core::storage::search"})"), std::string::npos)
          << lines[i];
    }
  }
}

// An index whose title characters were written without positions: the
// phrase on them cannot be compiled. Each order names its own failure, and
// a reader that cannot be refreshed says so.
TEST(SearchExecuteFailures, each_step_wraps_the_engine_error_in_its_own_context) {
  base::testing::TempDir dir("search-execute-fail");
  SearchFields fields = build_search_schema();
  sorvik::SchemaBuilder builder;
  // The schema is rebuilt with title_c recording Basic only, that is without positions, while
  // every other field entry is kept as it is.
  for (auto entry : fields.schema.fields()) {
    if (entry.name == "title_c") {
      sorvik::TextOptions options;
      options.indexing =
          sorvik::TextFieldIndexing{sorvik::RecordOption::Basic, true, std::string(kCharAnalyzerName)};
      entry = sorvik::FieldEntry{entry.name, sorvik::FieldType::text(std::move(options))};
    }
    builder.add_field_entry(std::move(entry));
  }
  auto index = sorvik::Index::create_in_dir(dir.path().string(), std::move(builder).build());
  ASSERT_TRUE(index) << index.error().display();
  sorvik::TokenizerManager tokenizers = index->tokenizers();
  register_search_tokenizers(tokenizers, {});
  {
    auto writer = index->writer_with_budget(kWriterMemoryBudget);
    ASSERT_TRUE(writer) << writer.error().display();
    // The title "ab" has two characters, so the quoted "ab" becomes a phrase on title_c. That
    // phrase needs the positions this index lacks.
    ASSERT_TRUE(writer->add_document(build_post_search_document(fields, thread_post(1, "a", "", "ab", "ab", 1))));
    ASSERT_TRUE(writer->commit());
  }
  auto reader = index->reader_builder();
  // With manual reloading, the reader is refreshed only on request, which is how the corrupted
  // meta.json below reaches the refresh step.
  reader.reload_policy = sorvik::ReloadPolicy::Manual;
  auto built = reader.build();
  ASSERT_TRUE(built) << built.error().display();
  const auto search_index = std::make_shared<const SearchIndex>(std::move(*index), std::move(*built), fields,
                                                                std::nullopt, dir.path().string());
  auto params = [&](SearchSortOrder sort) {
    SearchJob job;
    job.params.query = "\"ab\"";
    job.params.fields = {Title};
    job.params.limit = 10;
    job.params.sort = sort;
    job.index = search_index;
    return job;
  };
  // The context message differs for each sort order, while the engine's "positions" cause stays in
  // the error chain.
  const std::pair<SearchSortOrder, std::string> cases[] = {
      {Relevance, "搜索执行失败"}, {TimeDesc, "搜索执行失败（时间排序）"}, {TimeAsc, "搜索执行失败（时间升序）"}};
  for (const auto& [sort, context] : cases) {
    const auto outcome = search_execute(params(sort));
    ASSERT_FALSE(outcome) << context;
    EXPECT_EQ(outcome.error().message(), context);
    EXPECT_NE(outcome.error().chain_text().find("does not have positions indexed"), std::string::npos)
        << outcome.error().chain_text();
  }

  // A meta.json cut short to "{" makes the refresh fail. The chain then holds the refresh context
  // and at least one cause beneath it.
  base::testing::write_file(dir.path() / "meta.json", "{");
  const auto outcome = search_execute(params(Relevance));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "刷新 IndexReader 失败");
  EXPECT_GE(outcome.error().chain().size(), 2u);
}

}  // namespace
}  // namespace orvel::core::storage::search
