// Search through the real service over gRPC on 200,000 archived posts,
// beside the same queries run in this process on the same index and beside
// SQLite FTS5 answering them over the same segmented posts, all in the
// same run.
//
// Set-up (not timed): 10,000 threads of 20 posts each (the corpus's
// sentences) are archived into a fresh store; orvel-core is started on it
// the way the front end starts it and fills its index itself (the start-up
// rebuild), which is waited for (ORVEL_BENCH_CORE_BINARY runs another
// orvel-core build in its place). This process then opens the same index
// folder (read-only: the service holds the writer). The FTS5 table holds
// the same posts cut by the same segmenter (the index's word cut) and
// joined by spaces, one row per post.
//
// The query list: 60 queries of 1 to 3 dictionary words drawn by frequency
// from the corpus, each searched in the content, relevance order, the
// first 10 hits, all posts in scope. A round runs the list 4 times;
// items = the RPC's searches.
//
// Search/concurrency:N runs, in every iteration, one round of each of:
//
//   in process  search_execute (reader refresh, query building, top 10,
//               identities read back, total count) on N threads, each
//               taking the next query
//   FTS5        the FTS5 table: the query's segmented words all required,
//               ORDER BY rank LIMIT 10 with each row's text, the count of
//               all matches; N threads with a connection each (the file
//               memory-mapped, SQLite's allocation statistics off so that
//               threads do not share a lock)
//   RPC         Search calls with N in flight on one connection; the
//               service joins the hits with their stored rows
//
// and reports each one's searches per second; rpc_vs_in_process and
// rpc_vs_fts5 are the RPC's rate over the other two (above 1 is faster);
// in_process_cpu_us and service_cpu_us the CPU time per search of this
// process's round and of the service during the RPC round.
// Taking turns inside each iteration lets a change in the machine's load
// reach all three alike.
//
// Costly/family:F sends, in every iteration, one Search call of a family
// of costly requests at the largest the service still answers (its query
// bounds), then one call of an ordinary query of the list (the baseline),
// one at a time on the same connection:
//
//   0 repeated codes  a query of the list with search_fields [2] 100,000
//                     times (200 KB of codes)
//   1 long word       the corpus's most frequent character, as one word
//                     of the longest length
//   2 long phrase     the same in quotes: a phrase of as many characters
//   3 many words      that character as the most words allowed, each a
//                     clause over every field that matches almost every
//                     post (distinct words cost less: their conjunction
//                     is led by the rarest)
//   4 many OR terms   distinct frequent words joined by OR, as many as
//                     the words allow: every post holding any of them is
//                     scored and counted
//   5 staircase       words of that character one longer each (的, 的的,
//                     的的的, ...) up to the longest query: distinct
//                     clauses that share every candidate and no answer
//   6 staircase OR    the same words joined by OR
//   7 typed text      a post of the corpus cut at the longest query: what
//                     a person pastes, which must answer as it always did
//
// and reports ms_per_call, ms_median and ms_max of the costly calls and
// baseline_ms (wall time of one call each), vs_baseline (the ratio of the
// means) and peak_mb: the most the service's resident memory rose above
// its level before a call, over the costly calls (its peak reset before
// each one). Before the first benchmark the service's total
// counts are checked against the in-process ones (they must agree) and
// FTS5's summed counts reported beside them.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/core_service.h"
#include "bench/corpus.h"
#include "bench/fts5_peer.h"
#include "bench/run_support.h"
#include "common/src/segmenter/segmenter.h"
#include "core/src/models/api/models.h"
#include "core/src/storage/db/store.h"
#include "core/src/storage/db/thread.h"
#include "core/src/storage/index/search_index.h"
#include "core/src/storage/index/tokenizers.h"
#include "core/src/storage/search/query_bounds.h"
#include "core/src/storage/search/search_execute.h"

namespace {

using orvel::bench::fail;
using orvel::bench::seconds_since;

namespace fs = std::filesystem;
namespace v1 = ::core::v1;
namespace wire = orvel::core::models::api;
namespace idx = orvel::core::storage::index;
namespace srch = orvel::core::storage::search;
using orvel::core::storage::index::SegmentMode;
using orvel::core::storage::index::WordSegmentTokenizer;

constexpr std::size_t kThreads = 10'000;
constexpr std::size_t kPostsPerThread = 20;
constexpr std::size_t kPosts = kThreads * kPostsPerThread;
constexpr std::int32_t kFirstThreadId = 10'000'000;
constexpr std::size_t kQueries = 60;
constexpr std::size_t kRounds = 4;  // runs of the query list per iteration
constexpr std::uint32_t kLimit = 10;

// Whole words of the dictionary written in CJK ideographs only, two or
// more of them: what a user types into the search box.
bool is_query_word(std::string_view w) {
  if (w.size() < 6 || w.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < w.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(w[i]);
    if (b0 < 0xE4 || b0 > 0xE9) return false;
  }
  return true;
}

struct SearchQuery {
  std::string text;        // as the user types it
  std::string fts5_match;  // its segmented words, all required
};

// The words of the index's cut, as the service's word analyser gives them.
std::vector<std::string> segmented_words(const orvel::common::Segmenter& segmenter, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& token : WordSegmentTokenizer::segment(SegmentMode::Search, false, segmenter, text)) {
    if (token.word.find_first_not_of(" \t\r\n") != std::string_view::npos) out.emplace_back(token.word);
  }
  return out;
}

// Everything below `root`, which the caller owns and removes once the
// fixture has gone.
struct Fixture {
  fs::path root;
  fs::path fts5_path;
  std::vector<SearchQuery> queries;
  std::unique_ptr<orvel::bench::CoreService> service;
  std::shared_ptr<const idx::SearchIndex> index;

  explicit Fixture(fs::path folder);
  ~Fixture() {
    service.reset();
    index.reset();
    idx::SEARCH_INDEX.store(nullptr);
  }
  void archive(const std::vector<std::string>& texts) const;
  void fill_fts5(const orvel::common::Segmenter& segmenter, const std::vector<std::string>& texts);
  void wait_for_rebuild() const;
  void check_agreement() const;
};

Fixture::Fixture(fs::path folder) : root(std::move(folder)) {
  // Before any connection: without the statistics every allocation of
  // every thread takes one global lock.
  sqlite3_shutdown();
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_initialize();
  auto corpus = orvel::bench::Corpus::load();
  if (!corpus) fail(corpus.error());
  auto segmenter = orvel::common::Segmenter::builtin();
  if (!segmenter) fail(segmenter.error());

  auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> texts = corpus->posts(kPosts, 41);
  archive(texts);
  std::fprintf(stderr, "%zu posts archived in %.1f s\n", kPosts, seconds_since(start));
  start = std::chrono::steady_clock::now();
  fill_fts5(*segmenter, texts);
  std::fprintf(stderr, "fts5 table: %.1f s\n", seconds_since(start));

  orvel::bench::Rng rng(43);
  while (queries.size() < kQueries) {
    const std::size_t words = 1 + queries.size() % 3;
    std::vector<std::string> picked;
    while (picked.size() < words) {
      const std::string& w = corpus->word(rng);
      if (is_query_word(w) && std::find(picked.begin(), picked.end(), w) == picked.end()) picked.push_back(w);
    }
    SearchQuery q;
    std::vector<std::string> cut;
    for (const auto& w : picked) {
      q.text += (q.text.empty() ? "" : " ") + w;
      for (auto& s : segmented_words(*segmenter, w)) {
        if (std::find(cut.begin(), cut.end(), s) == cut.end()) cut.push_back(std::move(s));
      }
    }
    for (const auto& s : cut) q.fts5_match += (q.fts5_match.empty() ? "\"" : " AND \"") + s + "\"";
    queries.push_back(std::move(q));
  }

  start = std::chrono::steady_clock::now();
  service = std::make_unique<orvel::bench::CoreService>(orvel::bench::core_binary(ORVEL_CORE_BINARY), root / "service",
                                                       "https://127.0.0.1:9", "");
  wait_for_rebuild();
  std::fprintf(stderr, "service up and its index rebuilt in %.1f s\n", seconds_since(start));

  const std::string dir = (root / "service" / "orvel" / "search_index").string();
  if (auto opened = idx::open_search_index(dir, {}); !opened) fail(opened.error().chain_text());
  index = idx::load_search_index();
  if (!index) fail("the index did not open in this process");
  check_agreement();
}

void Fixture::archive(const std::vector<std::string>& texts) const {
  const fs::path app_dir = root / "service" / "orvel";
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all);
  auto store = orvel::core::storage::db::open_local_store(app_dir);
  if (!store) fail(store.error().chain_text());
  std::size_t next = 0;
  for (std::size_t t = 0; t < kThreads; ++t) {
    const std::int32_t thread_id = kFirstThreadId + static_cast<std::int32_t>(t * kPostsPerThread);
    const std::int64_t time = 1'700'000'000 + static_cast<std::int64_t>(t) * 600;
    wire::Thread page;
    page.id = thread_id;
    page.fid = 4;
    page.user_hash = "abcdefg";
    page.content = texts[next++];
    page.now = {time, 0};
    page.reply_count = kPostsPerThread - 1;
    for (std::size_t r = 1; r < kPostsPerThread; ++r) {
      wire::Post reply;
      reply.id = thread_id + static_cast<std::int32_t>(r);
      reply.fid = 4;
      reply.user_hash = "hijklmn";
      reply.content = texts[next++];
      reply.now = {time + static_cast<std::int64_t>(r), 0};
      page.replies.push_back(std::move(reply));
    }
    if (auto st = orvel::core::storage::db::archive_thread_detail(*store, page, thread_id, 1, true); !st) {
      fail(st.error().chain_text());
    }
  }
}

void Fixture::fill_fts5(const orvel::common::Segmenter& segmenter, const std::vector<std::string>& texts) {
  std::vector<std::string> segmented;
  segmented.reserve(texts.size());
  for (const auto& text : texts) {
    std::string words;
    for (const auto& w : segmented_words(segmenter, text)) words += (words.empty() ? "" : " ") + w;
    segmented.push_back(std::move(words));
  }
  fts5_path = root / "fts.db";
  const std::string error =
      orvel::bench::fts5_index(fts5_path, segmented, [](const std::string& body) -> std::string_view { return body; });
  if (!error.empty()) fail(error);
}

void Fixture::wait_for_rebuild() const {
  const auto start = std::chrono::steady_clock::now();
  while (seconds_since(start) < 900) {
    grpc::ClientContext context;
    v1::SearchIndexStatusResponse status;
    const grpc::Status st = service->stub->GetSearchIndexStatus(&context, v1::EmptyRequest(), &status);
    if (!st.ok()) fail("GetSearchIndexStatus: " + st.error_message());
    if (status.has_last_rebuild_success() && !status.last_rebuild_success()) {
      fail("the service's rebuild failed: " + status.last_rebuild_error());
    }
    if (status.available() && !status.rebuilding() && status.document_count() >= kPosts) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  fail("the service's index was not rebuilt in 15 minutes");
}

srch::SearchJob search_params(const std::shared_ptr<const idx::SearchIndex>& index, const std::string& text) {
  srch::SearchJob job;
  job.params.query = text;
  job.params.fields = {srch::SearchField::Content};
  job.params.limit = kLimit;
  job.params.scope = srch::SearchScope::All;
  job.params.sort = srch::SearchSortOrder::Relevance;
  job.index = index;
  return job;
}

v1::SearchRequest search_request(const std::string& text) {
  v1::SearchRequest request;
  request.set_query(text);
  request.set_scope(v1::All);
  request.set_sort_order(v1::Relevance);
  request.set_limit(kLimit);
  request.add_search_fields(v1::Content);
  return request;
}

// One FTS5 connection with its two statements.
class Fts5Searcher {
 public:
  explicit Fts5Searcher(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "PRAGMA mmap_size = 4294967296", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "SELECT rowid, body FROM posts WHERE posts MATCH ? ORDER BY rank LIMIT 10", -1,
                           &top_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "SELECT count(*) FROM posts WHERE posts MATCH ?", -1, &count_, nullptr) !=
            SQLITE_OK) {
      fail(sqlite3_errmsg(db_));
    }
  }
  ~Fts5Searcher() {
    sqlite3_finalize(top_);
    sqlite3_finalize(count_);
    sqlite3_close(db_);
  }
  Fts5Searcher(const Fts5Searcher&) = delete;
  Fts5Searcher& operator=(const Fts5Searcher&) = delete;

  // The page's rows (their text read) and the count of every match.
  std::pair<std::size_t, std::int64_t> search(const std::string& match) {
    std::size_t rows = 0;
    std::size_t bytes = 0;
    sqlite3_bind_text(top_, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    int rc = 0;
    while ((rc = sqlite3_step(top_)) == SQLITE_ROW) {
      ++rows;
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(top_, 1));
    }
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db_));
    sqlite3_reset(top_);
    sqlite3_bind_text(count_, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    if (sqlite3_step(count_) != SQLITE_ROW) fail(sqlite3_errmsg(db_));
    const std::int64_t total = sqlite3_column_int64(count_, 0);
    sqlite3_reset(count_);
    benchmark::DoNotOptimize(bytes);
    return {rows, total};
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* top_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
};

void Fixture::check_agreement() const {
  Fts5Searcher fts5(fts5_path);
  std::uint64_t ours = 0, theirs = 0;
  for (const auto& q : queries) {
    auto outcome = srch::search_execute(search_params(index, q.text));
    if (!outcome) fail(outcome.error().chain_text());
    grpc::ClientContext context;
    v1::SearchResponse response;
    const grpc::Status st = service->stub->Search(&context, search_request(q.text), &response);
    if (!st.ok()) fail("Search: " + st.error_message());
    if (static_cast<std::uint32_t>(response.total()) != outcome->total_count ||
        static_cast<std::size_t>(response.hits_size()) != outcome->hits.size()) {
      fail("the service and this process disagree on \"" + q.text + "\": " + std::to_string(response.total()) +
           " and " + std::to_string(outcome->total_count) + " matches");
    }
    for (const auto& hit : response.hits()) {
      if (!hit.has_post()) fail("a hit of \"" + q.text + "\" came without its stored post");
    }
    ours += outcome->total_count;
    theirs += static_cast<std::uint64_t>(fts5.search(q.fts5_match).second);
  }
  std::fprintf(stderr, "matches over all queries: service and in-process %llu, fts5 %llu\n",
               static_cast<unsigned long long>(ours), static_cast<unsigned long long>(theirs));
}

Fixture& fixture() {
  // Destroyed at exit in the reverse order: the service is told to stop,
  // then the folder removed. The folder is a static of its own, complete
  // before the set-up starts, so that a set-up step that ends the run
  // (fail() exits) still has it removed.
  static const orvel::base::testing::TempDir root("bench-search-rpc");
  static Fixture f(root.path());
  return f;
}

std::size_t searches_per_round() { return fixture().queries.size() * kRounds; }

// Runs the query list kRounds times on `threads` threads, each taking the
// next query; answers the seconds taken.
template <class MakeWorker>
double run_threads(int threads, MakeWorker make_worker) {
  const std::size_t total = searches_per_round();
  const auto& queries = fixture().queries;
  std::atomic<std::size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      auto search = make_worker();
      for (std::size_t i = next++; i < total; i = next++) search(queries[i % queries.size()]);
    });
  }
  for (auto& thread : pool) thread.join();
  return seconds_since(start);
}

double in_process_round(int threads) {
  Fixture& f = fixture();
  return run_threads(threads, [&f] {
    return [&f](const SearchQuery& q) {
      auto outcome = srch::search_execute(search_params(f.index, q.text));
      if (!outcome) fail(outcome.error().chain_text());
      benchmark::DoNotOptimize(outcome->hits.data());
    };
  });
}

double fts5_round(int threads) {
  Fixture& f = fixture();
  // Each thread's connection is opened before the clock starts.
  std::vector<std::unique_ptr<Fts5Searcher>> searchers;
  for (int t = 0; t < threads; ++t) searchers.push_back(std::make_unique<Fts5Searcher>(f.fts5_path));
  std::atomic<std::size_t> taken{0};
  return run_threads(threads, [&] {
    return [searcher = searchers[taken++].get()](const SearchQuery& q) {
      benchmark::DoNotOptimize(searcher->search(q.fts5_match));
    };
  });
}

double rpc_round(grpc::CompletionQueue& cq, const std::vector<v1::SearchRequest>& requests, int in_flight) {
  Fixture& f = fixture();
  std::size_t next = 0;
  auto start = [&](grpc::ClientContext* context, grpc::CompletionQueue* queue) {
    return f.service->stub->AsyncSearch(context, requests[next++ % requests.size()], queue);
  };
  const auto t0 = std::chrono::steady_clock::now();
  orvel::bench::run_calls<v1::SearchResponse>(cq, static_cast<int>(searches_per_round()), in_flight, start);
  return seconds_since(t0);
}

// CPU seconds (user and system) the process has used so far.
double cpu_seconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')'.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Every iteration runs one round of each of the three, in turn, so that a
// change in the machine's load reaches all three alike.
void Search(benchmark::State& state) {
  Fixture& f = fixture();
  const int concurrency = static_cast<int>(state.range(0));
  std::vector<v1::SearchRequest> requests;
  for (const auto& q : f.queries) requests.push_back(search_request(q.text));
  grpc::CompletionQueue cq;
  rpc_round(cq, requests, concurrency);  // connection up, pool threads started
  const std::string service_pid = std::to_string(f.service->process.pid);
  double rpc = 0, in_process = 0, fts5 = 0;
  double in_process_cpu = 0, service_cpu = 0;
  for (auto _ : state) {
    double cpu = cpu_seconds("self");
    in_process += in_process_round(concurrency);
    in_process_cpu += cpu_seconds("self") - cpu;
    fts5 += fts5_round(concurrency);
    cpu = cpu_seconds(service_pid);
    rpc += rpc_round(cq, requests, concurrency);
    service_cpu += cpu_seconds(service_pid) - cpu;
  }
  orvel::bench::drain(cq);
  const auto searches = static_cast<double>(state.iterations() * searches_per_round());
  state.counters["rpc_per_s"] = searches / rpc;
  state.counters["in_process_per_s"] = searches / in_process;
  state.counters["fts5_per_s"] = searches / fts5;
  state.counters["rpc_vs_in_process"] = in_process / rpc;
  state.counters["rpc_vs_fts5"] = fts5 / rpc;
  // CPU time per search: this process searching, the service answering.
  state.counters["in_process_cpu_us"] = 1e6 * in_process_cpu / searches;
  state.counters["service_cpu_us"] = 1e6 * service_cpu / searches;
  state.SetItemsProcessed(static_cast<std::int64_t>(searches));
}

BENCHMARK(Search)->ArgName("concurrency")->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

namespace bounds = orvel::core::storage::search;

// Distinct words of the corpus drawn by frequency (the most frequent are
// the first met: the longest postings), as many as OR can join within the
// word bound.
const std::vector<std::string>& frequent_words() {
  static const std::vector<std::string> words = [] {
    auto corpus = orvel::bench::Corpus::load();
    if (!corpus) fail(corpus.error());
    orvel::bench::Rng rng(47);
    std::vector<std::string> out;
    while (out.size() < (bounds::kMaxQueryWords + 1) / 2) {
      const std::string& w = corpus->word(rng);
      if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    }
    return out;
  }();
  return words;
}

std::string repeated(std::string_view piece, std::size_t n, std::string_view sep = "") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(i ? sep : "").append(piece);
  return out;
}

// Words of the common character, one character longer each (的, 的的,
// 的的的, ...), joined by sep, as many as the query's length allows.
std::string staircase(std::string_view common, std::string_view sep) {
  std::string text;
  std::size_t chars = 0;
  for (std::size_t n = 1; n <= bounds::kMaxQueryChars; ++n) {
    const std::size_t add = n + (chars ? sep.size() : 0);
    if (chars + add > bounds::kMaxQueryChars) break;
    text.append(chars ? sep : "").append(repeated(common, n));
    chars += add;
  }
  return text;
}

// A post of the corpus cut at the query's length: what a person pastes.
std::string typed_text() {
  auto corpus = orvel::bench::Corpus::load();
  if (!corpus) fail(corpus.error());
  orvel::bench::Rng rng(99);
  const std::string post = corpus->post(rng, 400, 400);
  std::size_t chars = 0, at = 0;
  while (at < post.size() && chars < bounds::kMaxQueryChars) {
    const auto lead = static_cast<unsigned char>(post[at]);
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++chars;
  }
  return post.substr(0, at);
}

v1::SearchRequest costly_request(int family) {
  // The most frequent character of the corpus's dictionary.
  const std::string common = "的";
  v1::SearchRequest request;
  request.set_scope(v1::All);
  request.set_sort_order(v1::Relevance);
  request.set_limit(kLimit);
  switch (family) {
    case 0:
      request.set_query(fixture().queries.front().text);
      for (int i = 0; i < 100'000; ++i) request.add_search_fields(v1::Content);
      break;
    case 1:
      request.set_query(repeated(common, bounds::kMaxQueryChars));
      break;
    case 2:
      // The quotes count in the query's length.
      request.set_query("\"" + repeated(common, bounds::kMaxQueryChars - 2) + "\"");
      break;
    case 3:
      request.set_query(repeated(common, bounds::kMaxQueryWords, " "));
      break;
    case 4: {
      std::string text;
      for (const auto& w : frequent_words()) text.append(text.empty() ? "" : " OR ").append(w);
      request.set_query(text);
      break;
    }
    case 5:
      request.set_query(staircase(common, " "));
      break;
    case 6:
      request.set_query(staircase(common, " OR "));
      break;
    default:
      request.set_query(typed_text());
      break;
  }
  return request;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
std::int64_t status_kb(const std::string& pid, std::string_view field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Sets the process's peak resident memory back to its current level.
void reset_peak(const std::string& pid) {
  std::ofstream("/proc/" + pid + "/clear_refs") << "5";
}

double timed_call(const v1::SearchRequest& request, bool expect_ok) {
  Fixture& f = fixture();
  grpc::ClientContext context;
  v1::SearchResponse response;
  const auto start = std::chrono::steady_clock::now();
  const grpc::Status st = f.service->stub->Search(&context, request, &response);
  const double seconds = seconds_since(start);
  if (expect_ok && !st.ok()) fail("Search: " + st.error_message());
  benchmark::DoNotOptimize(response.total());
  return seconds;
}

void Costly(benchmark::State& state) {
  Fixture& f = fixture();
  const v1::SearchRequest request = costly_request(static_cast<int>(state.range(0)));
  const v1::SearchRequest baseline = search_request(f.queries[1].text);
  const std::string pid = std::to_string(f.service->process.pid);
  double costly = 0, ordinary = 0;
  std::vector<double> each;
  std::int64_t peak_kb = 0;
  timed_call(baseline, true);  // connection up
  for (auto _ : state) {
    reset_peak(pid);
    const std::int64_t before = status_kb(pid, "VmRSS");
    each.push_back(timed_call(request, true));
    costly += each.back();
    peak_kb = std::max(peak_kb, status_kb(pid, "VmHWM") - before);
    ordinary += timed_call(baseline, true);
  }
  const auto calls = static_cast<double>(state.iterations());
  std::sort(each.begin(), each.end());
  state.counters["ms_per_call"] = 1e3 * costly / calls;
  state.counters["ms_median"] = 1e3 * each[each.size() / 2];
  state.counters["ms_max"] = 1e3 * each.back();
  state.counters["baseline_ms"] = 1e3 * ordinary / calls;
  state.counters["vs_baseline"] = costly / ordinary;
  state.counters["peak_mb"] = static_cast<double>(peak_kb) / 1024.0;
}

BENCHMARK(Costly)->ArgName("family")->DenseRange(0, 7)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);




}  // namespace
