// Searching 200,000 synthetic posts, beside two other engines answering
// the same queries over the same texts in the same run, one thread each.
//
// The posts are the corpus's words (those written in Chinese characters
// only) joined by spaces, so that the three engines split the same
// tokens; each post has a distinct date. The three indexes are built once
// per process, before any benchmark runs:
//
//   Sorvik  Index::writer_with_budget with the service's budget of
//           50,000,000 bytes (body indexed with positions, the date as a
//           fast field), one commit, merges waited for
//   Xapian  a Xapian database, one posting per word with its position, the
//           date in a value slot, no stemming
//   Fts5    an SQLite FTS5 table (unicode61 tokenizer) of the body and the
//           date (UNINDEXED)
//
// The query list: 90 queries of 1 to 3 words, each word picked at random
// from one of three document-frequency classes of the vocabulary (common:
// in 5-20% of the posts, medium: 0.5-2%, rare: 0.02-0.1%). Each iteration
// runs the whole list; items = queries, so items_per_second is queries per
// second.
//
//   And/<engine>     every word required, the best 10 by BM25
//   Or/<engine>      any word, the best 10 by BM25
//   Newest/<engine>  every word required, the 10 newest by date (FTS5:
//                    ORDER BY date DESC LIMIT 10; Xapian: sorted by the
//                    value slot)
//
// The Sorvik rows carry the ratio of its queries per second over each
// peer's in the same run (vs_xapian, vs_fts5; above 1 is faster). Before
// the first benchmark the three engines' match counts are compared for
// every query, and the newest-10 lists' dates against FTS5's (a sanity
// check, not timed): a mismatch ends the run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <xapian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/corpus.h"
#include "bench/fts5_peer.h"
#include "bench/run_support.h"
#include "search/src/collector/top_docs.h"
#include "search/src/indexer/index_writer.h"
#include "search/src/query/boolean_query.h"
#include "search/src/query/term_query.h"
#include "search/src/reader/index_reader.h"
#include "search/tests/test_util.h"

namespace {

using orvel::bench::fail;
using orvel::bench::seconds_since;

using namespace sorvik;

constexpr std::size_t kPosts = 200'000;
constexpr std::size_t kQueriesPerLength = 30;
constexpr std::int64_t kFirstDate = 1'600'000'000;  // seconds
constexpr Xapian::valueno kDateSlot = 0;

// Only CJK ideographs, so that every engine's tokenizer keeps the word
// whole and none folds or splits it.
bool is_cjk_word(std::string_view w) {
  if (w.empty() || w.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < w.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(w[i]);
    const auto b1 = static_cast<unsigned char>(w[i + 1]);
    const auto b2 = static_cast<unsigned char>(w[i + 2]);
    if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
    const unsigned cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    if (cp < 0x3400 || cp > 0x9FFF || (cp > 0x4DBF && cp < 0x4E00)) return false;
  }
  return true;
}

struct Post {
  std::string body;
  std::int64_t date = 0;  // seconds
};

struct SearchQuery {
  std::vector<std::string> words;
  std::string fts5_and;
  std::string fts5_or;
};

std::string fts5_match(const std::vector<std::string>& words, std::string_view op) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += op;
    out += '"' + w + '"';
  }
  return out;
}

// The three indexes (some 740 MB) live in `dir`, which goes with the
// fixture: declared first, it is removed after every engine has closed
// its files.
struct Fixture {
  sorvik::testing::TempDir dir{"bench-search"};
  std::vector<Post> posts;
  std::vector<SearchQuery> queries;
  Field body{0};
  std::optional<Index> index;
  std::optional<IndexReader> reader;
  std::shared_ptr<const Searcher> searcher;
  std::optional<Xapian::Database> xapian;
  sqlite3* fts5 = nullptr;

  Fixture() = default;
  ~Fixture() { sqlite3_close(fts5); }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  void generate();
  void pick_queries(const std::unordered_map<std::string, std::uint32_t>& doc_freq);
  void build_sorvik();
  void build_xapian();
  void build_fts5();
  void check_agreement();
};

void Fixture::generate() {
  auto corpus = orvel::bench::Corpus::load();
  if (!corpus) fail(corpus.error());
  orvel::bench::Rng rng(31);
  std::unordered_map<std::string, std::uint32_t> doc_freq;
  std::unordered_map<std::string, std::uint32_t> last_doc;
  posts.resize(kPosts);
  // Distinct dates in a shuffled order: no engine gains from the order
  // the posts were added in.
  std::vector<std::int64_t> dates(kPosts);
  for (std::size_t i = 0; i < kPosts; ++i) dates[i] = kFirstDate + static_cast<std::int64_t>(i) * 60;
  for (std::size_t i = kPosts; i > 1; --i) std::swap(dates[i - 1], dates[rng.below(i)]);
  for (std::uint32_t d = 0; d < kPosts; ++d) {
    Post& post = posts[d];
    post.date = dates[d];
    const std::uint64_t words = 10 + rng.below(110);
    for (std::uint64_t n = 0; n < words; ++n) {
      const std::string* word = &corpus->word(rng);
      while (!is_cjk_word(*word)) word = &corpus->word(rng);
      if (n != 0) post.body += ' ';
      post.body += *word;
      auto [it, fresh] = last_doc.try_emplace(*word, d);
      if (fresh || it->second != d) {
        it->second = d;
        ++doc_freq[*word];
      }
    }
  }
  pick_queries(doc_freq);
}

void Fixture::pick_queries(const std::unordered_map<std::string, std::uint32_t>& doc_freq) {
  struct Class {
    double low, high;
    std::vector<std::string> words;
  };
  Class classes[] = {{0.05, 0.20, {}}, {0.005, 0.02, {}}, {0.0002, 0.001, {}}};
  for (const auto& [word, n] : doc_freq) {
    const double share = static_cast<double>(n) / kPosts;
    for (auto& c : classes) {
      if (share >= c.low && share <= c.high) c.words.push_back(word);
    }
  }
  for (auto& c : classes) {
    if (c.words.empty()) fail("no query words in a frequency class");
    std::sort(c.words.begin(), c.words.end());
  }
  orvel::bench::Rng rng(37);
  for (std::size_t length = 1; length <= 3; ++length) {
    for (std::size_t q = 0; q < kQueriesPerLength; ++q) {
      SearchQuery query;
      while (query.words.size() < length) {
        const auto& pool = classes[rng.below(3)].words;
        const std::string& w = pool[rng.below(pool.size())];
        if (std::find(query.words.begin(), query.words.end(), w) == query.words.end()) query.words.push_back(w);
      }
      query.fts5_and = fts5_match(query.words, " AND ");
      query.fts5_or = fts5_match(query.words, " OR ");
      queries.push_back(std::move(query));
    }
  }
  std::fprintf(stderr, "query words: %zu common, %zu medium, %zu rare\n", classes[0].words.size(),
               classes[1].words.size(), classes[2].words.size());
}

void Fixture::build_sorvik() {
  SchemaBuilder builder;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body = builder.add_field_entry(FieldEntry{"body", FieldType::text(text)});
  DateOptions date_options;
  date_options.fast = true;
  const Field date = builder.add_field_entry(FieldEntry{"date", FieldType::date(date_options)});
  const auto path = dir.path() / "sorvik";
  std::filesystem::create_directories(path);
  auto created = Index::create_in_dir(path.string(), std::move(builder).build());
  if (!created) fail(created.error().display());
  index.emplace(std::move(*created));
  {
    auto writer = index->writer_with_budget(50'000'000);
    if (!writer) fail(writer.error().display());
    for (const auto& post : posts) {
      DefaultDocument doc;
      doc.add_text(body, post.body);
      doc.add_leaf_value(date, ValueRef::date(DateTime::from_timestamp_nanos(post.date * 1'000'000'000)));
      if (auto r = writer->add_document(std::move(doc)); !r) fail(r.error().display());
    }
    if (auto r = writer->commit(); !r) fail(r.error().display());
    writer->wait_merging_threads();
  }
  auto reader_builder = index->reader_builder();
  reader_builder.reload_policy = ReloadPolicy::Manual;
  auto built = reader_builder.build();
  if (!built) fail(built.error().display());
  reader.emplace(std::move(*built));
  searcher = reader->searcher();
}

void Fixture::build_xapian() {
  const std::string path = (dir.path() / "xapian").string();
  {
    Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OVERWRITE);
    for (const auto& post : posts) {
      Xapian::Document doc;
      Xapian::termpos position = 0;
      std::size_t from = 0;
      while (from < post.body.size()) {
        std::size_t end = post.body.find(' ', from);
        if (end == std::string::npos) end = post.body.size();
        doc.add_posting(post.body.substr(from, end - from), ++position);
        from = end + 1;
      }
      doc.add_value(kDateSlot, Xapian::sortable_serialise(static_cast<double>(post.date)));
      db.add_document(doc);
    }
    db.commit();
  }
  xapian.emplace(path);
}

void Fixture::build_fts5() {
  const auto path = dir.path() / "fts.db";
  const std::string error = orvel::bench::fts5_fill(
      path, "CREATE VIRTUAL TABLE posts USING fts5(body, date UNINDEXED)",
      "INSERT INTO posts(body, date) VALUES (?, ?)", posts, [](sqlite3_stmt* insert, const Post& post) {
        sqlite3_bind_text(insert, 1, post.body.data(), static_cast<int>(post.body.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, post.date);
      });
  if (!error.empty()) fail(error);
  if (sqlite3_open_v2(path.c_str(), &fts5, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("sqlite3_open");
}

// The engines' query objects for one query.
std::unique_ptr<Query> sorvik_query(Field body, const std::vector<std::string>& words, Occur occur) {
  if (words.size() == 1) return std::make_unique<TermQuery>(Term::for_str(body, words[0]), RecordOption::WithFreqs);
  std::vector<BooleanClause> clauses;
  for (const auto& w : words) {
    clauses.emplace_back(occur, std::make_unique<TermQuery>(Term::for_str(body, w), RecordOption::WithFreqs));
  }
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

Xapian::Query xapian_query(const std::vector<std::string>& words, Xapian::Query::op op) {
  return Xapian::Query(op, words.begin(), words.end());
}

// A prepared statement over the FTS5 table, reset after every use.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Runs the statement with the match text; answers the first column of
  // every row.
  std::vector<std::int64_t> run(const std::string& match) {
    std::vector<std::int64_t> out;
    sqlite3_bind_text(stmt_, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    int rc = 0;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt_, 0));
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
    sqlite3_reset(stmt_);
    return out;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

constexpr const char* kFts5ByRank = "SELECT rowid FROM posts WHERE posts MATCH ? ORDER BY rank LIMIT 10";
constexpr const char* kFts5Newest = "SELECT date FROM posts WHERE posts MATCH ? ORDER BY date DESC LIMIT 10";
constexpr const char* kFts5Count = "SELECT count(*) FROM posts WHERE posts MATCH ?";

std::uint64_t sorvik_count(const Searcher& searcher, const Query& query) {
  auto weight = query.weight(ScoringMode::disabled(searcher.schema(), &searcher));
  if (!weight) fail(weight.error().display());
  std::uint64_t total = 0;
  for (const auto& segment : searcher.segment_readers()) {
    auto n = (*weight)->count(segment);
    if (!n) fail(n.error().display());
    total += *n;
  }
  return total;
}

std::int64_t seconds_of_date_key(std::uint64_t key) {
  const auto nanos = static_cast<std::int64_t>(key - (std::uint64_t{1} << 63));
  return nanos / 1'000'000'000;
}

void Fixture::check_agreement() {
  Statement count(fts5, kFts5Count);
  Statement newest(fts5, kFts5Newest);
  const FastFieldTopDocs by_date("date", SortOrder::Desc, 10);
  std::size_t checked = 0;
  for (const auto& q : queries) {
    for (const bool conjunction : {true, false}) {
      const auto sq = sorvik_query(body, q.words, conjunction ? Occur::Must : Occur::Should);
      const std::uint64_t ours = sorvik_count(*searcher, *sq);
      Xapian::Enquire enquire(*xapian);
      enquire.set_query(xapian_query(q.words, conjunction ? Xapian::Query::OP_AND : Xapian::Query::OP_OR));
      const Xapian::MSet all = enquire.get_mset(0, 0, xapian->get_doccount());
      const auto theirs = static_cast<std::uint64_t>(all.get_matches_estimated());
      const auto fts = static_cast<std::uint64_t>(count.run(conjunction ? q.fts5_and : q.fts5_or).at(0));
      if (ours != theirs || ours != fts) {
        fail("match counts differ for " + (conjunction ? q.fts5_and : q.fts5_or) + ": sorvik " +
             std::to_string(ours) + ", xapian " + std::to_string(theirs) + ", fts5 " + std::to_string(fts));
      }
      ++checked;
    }
    const auto sq = sorvik_query(body, q.words, Occur::Must);
    auto page = by_date.search(*searcher, *sq);
    if (!page) fail(page.error().display());
    const auto fts_dates = newest.run(q.fts5_and);
    std::vector<std::int64_t> our_dates;
    for (const auto& hit : *page) our_dates.push_back(hit.key ? seconds_of_date_key(*hit.key) : -1);
    if (our_dates != fts_dates) fail("the newest matches differ for " + q.fts5_and);
  }
  std::fprintf(stderr, "match counts agree on %zu queries\n", checked);
}

Fixture& fixture() {
  // Destroyed at exit, which removes the folder. The fixture is in place
  // before the indexes are built, so that a set-up step that ends the run
  // (fail() exits) still has its folder removed.
  static Fixture f;
  static const bool built = [] {
    auto start = std::chrono::steady_clock::now();
    f.generate();
    std::fprintf(stderr, "%zu posts generated in %.1f s\n", f.posts.size(), seconds_since(start));
    start = std::chrono::steady_clock::now();
    f.build_sorvik();
    std::fprintf(stderr, "sorvik index: %zu segments, %.1f s\n", f.searcher->segment_readers().size(),
                 seconds_since(start));
    start = std::chrono::steady_clock::now();
    f.build_xapian();
    std::fprintf(stderr, "xapian index: %.1f s\n", seconds_since(start));
    start = std::chrono::steady_clock::now();
    f.build_fts5();
    std::fprintf(stderr, "fts5 index: %.1f s\n", seconds_since(start));
    f.check_agreement();
    return true;
  }();
  (void)built;
  return f;
}

enum class Mode { And, Or, Newest };

// Queries per second of each peer, by mode, from the rows run before.
double xapian_qps[3] = {0, 0, 0};
double fts5_qps[3] = {0, 0, 0};

double qps(const benchmark::State& state, std::chrono::steady_clock::time_point start, std::size_t queries) {
  return static_cast<double>(state.iterations() * queries) / seconds_since(start);
}

void finish(benchmark::State& state, std::size_t queries) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries));
}

void XapianSearch(benchmark::State& state, Mode mode) {
  Fixture& f = fixture();
  const auto op = mode == Mode::Or ? Xapian::Query::OP_OR : Xapian::Query::OP_AND;
  std::size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& q : f.queries) {
      Xapian::Enquire enquire(*f.xapian);
      enquire.set_query(xapian_query(q.words, op));
      if (mode == Mode::Newest) enquire.set_sort_by_value(kDateSlot, true);
      const Xapian::MSet top = enquire.get_mset(0, 10);
      for (auto it = top.begin(); it != top.end(); ++it) found += *it;
    }
  }
  xapian_qps[static_cast<int>(mode)] = qps(state, start, f.queries.size());
  benchmark::DoNotOptimize(found);
  finish(state, f.queries.size());
}

void Fts5Search(benchmark::State& state, Mode mode) {
  Fixture& f = fixture();
  Statement statement(f.fts5, mode == Mode::Newest ? kFts5Newest : kFts5ByRank);
  std::size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& q : f.queries) found += statement.run(mode == Mode::Or ? q.fts5_or : q.fts5_and).size();
  }
  fts5_qps[static_cast<int>(mode)] = qps(state, start, f.queries.size());
  benchmark::DoNotOptimize(found);
  finish(state, f.queries.size());
}

void SorvikSearch(benchmark::State& state, Mode mode) {
  Fixture& f = fixture();
  const Occur occur = mode == Mode::Or ? Occur::Should : Occur::Must;
  const TopDocs by_score(10);
  const FastFieldTopDocs by_date("date", SortOrder::Desc, 10);
  std::size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& q : f.queries) {
      const auto query = sorvik_query(f.body, q.words, occur);
      if (mode == Mode::Newest) {
        auto page = by_date.search(*f.searcher, *query);
        if (!page) fail(page.error().display());
        found += page->size();
      } else {
        auto page = by_score.search(*f.searcher, *query);
        if (!page) fail(page.error().display());
        found += page->size();
      }
    }
  }
  const double ours = qps(state, start, f.queries.size());
  benchmark::DoNotOptimize(found);
  if (xapian_qps[static_cast<int>(mode)] > 0) state.counters["vs_xapian"] = ours / xapian_qps[static_cast<int>(mode)];
  if (fts5_qps[static_cast<int>(mode)] > 0) state.counters["vs_fts5"] = ours / fts5_qps[static_cast<int>(mode)];
  finish(state, f.queries.size());
}

// Baselines first: each Sorvik row reads the rates measured before it.
BENCHMARK_CAPTURE(XapianSearch, And, Mode::And)->Name("And/Xapian")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Fts5Search, And, Mode::And)->Name("And/Fts5")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(SorvikSearch, And, Mode::And)->Name("And/Sorvik")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(XapianSearch, Or, Mode::Or)->Name("Or/Xapian")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Fts5Search, Or, Mode::Or)->Name("Or/Fts5")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(SorvikSearch, Or, Mode::Or)->Name("Or/Sorvik")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(XapianSearch, Newest, Mode::Newest)
    ->Name("Newest/Xapian")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Fts5Search, Newest, Mode::Newest)
    ->Name("Newest/Fts5")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(SorvikSearch, Newest, Mode::Newest)
    ->Name("Newest/Sorvik")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
