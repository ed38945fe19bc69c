// The post index through the service's own path, beside SQLite FTS5 in the
// same run.
//
//   Fts5          the baseline: the same posts, cut into words by the same
//                 segmenter before the clock starts, joined by spaces, into
//                 an FTS5 table (unicode61, positions kept), one transaction
//   ServiceIndex  the service's path: each post's document built from its
//                 HTML (plain text, words and characters, segmentation
//                 inside the clock), its old document deleted by id, added,
//                 one commit; x_fts5 gives its time over the baseline's
//   Fts5Rebuild   the baseline of Rebuild: kRebuildPosts posts, segmented
//                 before the clock, into FTS5 as Fts5 does
//   Rebuild       rebuild_search_index, the service's full rebuild, over a
//                 store holding the same kRebuildPosts posts (threads of one
//                 head and 19 replies): the store read, the index emptied
//                 and refilled (documents built from HTML, segmentation
//                 included), committed, every row marked indexed; x_fts5
//                 gives its time over Fts5Rebuild's
//   ServiceTasks  the same posts through the archive's tasks: one tracked
//                 index task per post waiting for the writer lock, then the
//                 commit loop's commit; x_fts5 as above
//   OpenEmpty     open_search_index (the start-up step: checks, analysers,
//                 reader) on an empty index folder
//   OpenFilled    the same on a folder holding kOpenPosts posts; x_empty
//                 gives its time over OpenEmpty's
//   ReadyEmpty    the real orvel-core binary from spawn to its `ready` line,
//                 over an application folder an earlier start has settled
//                 (its index empty, nothing to rebuild)
//   ReadyFilled   the same with that index holding kOpenPosts posts; x_empty
//                 gives its time over ReadyEmpty's
//   CommitNow     one post added and committed at once (the own-post path),
//                 timed until a term query on its id counts it: the
//                 baseline of Searchable
//   Searchable    one post through the archive's task with the commit loop
//                 running, timed from the task's start until a term query
//                 on its id counts it; each post starts at a random moment
//                 of the loop's 500 ms period; x_commit_now gives its time
//                 over CommitNow's (slowest_ms: the slowest post)
//
// items = posts indexed. The 200,000-post runs are single iterations.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/core_process.h"
#include "bench/corpus.h"
#include "bench/fts5_peer.h"
#include "bench/run_support.h"
#include "common/src/segmenter/segmenter.h"
#include "core/src/runtime/runtime.h"
#include "core/src/storage/db/store.h"
#include "core/src/runtime/tracked.h"
#include "core/src/storage/index/index_tasks.h"
#include "core/src/storage/index/rebuild.h"
#include "core/src/storage/index/search_index.h"
#include "core/src/storage/index/tokenizers.h"
#include "search/src/query/term_query.h"

namespace {

using orvel::bench::fail;
using orvel::bench::seconds_since;

using orvel::core::storage::index::build_post_search_document;
using orvel::core::storage::index::id_term;
using orvel::core::storage::index::load_search_index;
using orvel::core::storage::index::open_search_index;
using orvel::core::storage::index::SEARCH_INDEX;
using orvel::core::storage::index::DocKind;
using orvel::core::storage::index::SearchPost;

constexpr std::size_t kPosts = 5000;
constexpr std::size_t kOpenPosts = 200'000;
constexpr std::size_t kRebuildPosts = 200'000;
constexpr std::size_t kRepliesPerThread = 19;

std::vector<std::string> post_texts(std::size_t count, std::uint64_t seed) {
  auto corpus = orvel::bench::Corpus::load();
  if (!corpus) fail(corpus.error());
  return corpus->posts(count, seed);
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = post_texts(kPosts, 36);
  return all;
}

std::vector<SearchPost> search_posts(const std::vector<std::string>& bodies) {
  std::vector<SearchPost> out;
  out.reserve(bodies.size());
  std::int32_t id = 1;
  for (const auto& body : bodies) {
    out.push_back(SearchPost{DocKind::Reply, id, 1, "hash", "", "", body, 1'700'000'000 + id});
    ++id;
  }
  return out;
}

// Opens (creating) the index in the folder and adds the posts through the
// writer the way the service's tasks do; one commit. With settle, the merges
// that commit started are waited for, so the folder holds the segments a
// running service would leave (and the same number run to run).
void index_posts(const std::string& dir, const std::vector<SearchPost>& posts, bool settle = false) {
  if (auto opened = open_search_index(dir, {}); !opened) fail(opened.error().chain_text());
  auto index = load_search_index();
  auto& writer = *index->writer;
  for (const auto& post : posts) {
    (void)writer.delete_term(id_term(index->fields, post.id));
    if (auto r = writer.add_document(build_post_search_document(index->fields, post)); !r) {
      fail(r.error().display());
    }
  }
  if (auto r = writer.commit(); !r) fail(r.error().display());
  // A merge that ends may start the next one: a few rounds of commit and
  // wait let the cascade run out.
  for (int round = 0; settle && round < 4; ++round) {
    writer.wait_merging_threads();
    if (auto r = writer.commit(); !r) fail(r.error().display());
  }
  SEARCH_INDEX.store(nullptr);
}

double fts5_seconds = 0;
double fts5_rebuild_seconds = 0;
double open_empty_seconds = 0;

// The texts cut by the service's segmenter, words joined by spaces: what
// FTS5 gets, so that it indexes the same words.
std::vector<std::string> segmented_texts(const std::vector<std::string>& all) {
  auto segmenter = orvel::common::Segmenter::builtin();
  std::vector<std::string> segmented;
  segmented.reserve(all.size());
  for (const auto& text : all) {
    std::string words;
    for (const auto& token : orvel::core::storage::index::WordSegmentTokenizer::segment(
             orvel::core::storage::index::SegmentMode::Search, false, *segmenter, text)) {
      if (!words.empty()) words += ' ';
      words += token.word;
    }
    segmented.push_back(std::move(words));
  }
  return segmented;
}

// Mean seconds of filling FTS5 with the texts, once per iteration.
double time_fts5(benchmark::State& state, const std::vector<std::string>& segmented) {
  double total = 0;
  for (auto _ : state) {
    orvel::base::testing::TempDir dir("bench-post-index-fts5");
    const auto start = std::chrono::steady_clock::now();
    const std::string error = orvel::bench::fts5_index(dir.path() / "fts.db", segmented,
                                                       [](const auto& body) -> std::string_view { return body; });
    if (!error.empty()) fail(error);
    total += seconds_since(start);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * segmented.size()));
  return total / static_cast<double>(state.iterations());
}

void Fts5(benchmark::State& state) { fts5_seconds = time_fts5(state, segmented_texts(texts())); }
BENCHMARK(Fts5)->Unit(benchmark::kMillisecond)->UseRealTime();

void ServiceIndex(benchmark::State& state) {
  const auto posts = search_posts(texts());
  double total = 0;
  for (auto _ : state) {
    orvel::base::testing::TempDir dir("bench-post-index");
    const auto start = std::chrono::steady_clock::now();
    index_posts((dir.path() / "search_index").string(), posts);
    total += seconds_since(start);
  }
  const double seconds = total / static_cast<double>(state.iterations());
  if (fts5_seconds > 0) state.counters["x_fts5"] = seconds / fts5_seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * posts.size()));
}
BENCHMARK(ServiceIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

// The archive's own path: one tracked index task per post, as the store
// starts them, queueing on the writer lock (each document built and added
// on the blocking pool), then the commit loop's commit.
void ServiceTasks(benchmark::State& state) {
  namespace index = orvel::core::storage::index;
  const auto posts = search_posts(texts());
  double total = 0;
  for (auto _ : state) {
    orvel::base::testing::TempDir dir("bench-post-index-tasks");
    orvel::core::Runtime runtime;
    const auto start = std::chrono::steady_clock::now();
    if (auto opened = open_search_index((dir.path() / "search_index").string(), {}); !opened) {
      fail(opened.error().chain_text());
    }
    auto run = [&]() -> asio::awaitable<orvel::base::Status> {
      for (const auto& post : posts) orvel::core::spawn_tracked(index::index_post_task("bench", post));
      co_await orvel::core::wait_no_tasks_in_flight();
      const auto outcome = co_await index::commit_pending_changes(nullptr);
      if (outcome != index::CommitOutcome::Committed) co_return orvel::base::make_error("no commit");
      co_return orvel::base::Status{};
    };
    if (auto done = runtime.block_on(run()); !done) fail(done.error().chain_text());
    total += seconds_since(start);
    SEARCH_INDEX.store(nullptr);
  }
  const double seconds = total / static_cast<double>(state.iterations());
  if (fts5_seconds > 0) state.counters["x_fts5"] = seconds / fts5_seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * posts.size()));
}
BENCHMARK(ServiceTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<std::string>& rebuild_texts() {
  static const std::vector<std::string> all = post_texts(kRebuildPosts, 38);
  return all;
}

void Fts5Rebuild(benchmark::State& state) { fts5_rebuild_seconds = time_fts5(state, segmented_texts(rebuild_texts())); }
BENCHMARK(Fts5Rebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Writes the texts into the store's data.db as threads of a head and
// kRepliesPerThread replies, through a plain connection, one transaction.
void fill_store(const std::filesystem::path& db_path, const std::vector<std::string>& bodies) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) fail("sqlite3_open");
  sqlite3_stmt* thread = nullptr;
  sqlite3_stmt* reply = nullptr;
  const bool ready =
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "INSERT INTO threads (id, forum_id, user_hash, name, title, content, published_at, img, "
                         "ext, admin, sage, hide, content_hash, reply_count, cached_at, fresh, indexed) VALUES "
                         "(?1, 1, 'op', '', '', ?2, '2024-03-05 21:07:09', '', '', 0, 0, 0, 0, 19, '', 1, 1)",
                         -1, &thread, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "INSERT INTO replies (id, thread_id, page_num, user_hash, name, title, content, "
                         "content_hash, published_at, img, ext, admin, sage, hide, indexed) VALUES "
                         "(?1, ?2, 1, 'u', '', '', ?3, 0, '2024-03-05 21:08:00', '', '', 0, 0, 0, 1)",
                         -1, &reply, nullptr) == SQLITE_OK;
  if (!ready) fail(sqlite3_errmsg(db));
  std::int64_t thread_id = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    sqlite3_stmt* insert = thread;
    if (i % (kRepliesPerThread + 1) == 0) {
      thread_id = id;
      sqlite3_bind_int64(thread, 1, id);
      sqlite3_bind_text(thread, 2, bodies[i].data(), static_cast<int>(bodies[i].size()), SQLITE_STATIC);
    } else {
      insert = reply;
      sqlite3_bind_int64(reply, 1, id);
      sqlite3_bind_int64(reply, 2, thread_id);
      sqlite3_bind_text(reply, 3, bodies[i].data(), static_cast<int>(bodies[i].size()), SQLITE_STATIC);
    }
    if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(thread);
  sqlite3_finalize(reply);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  sqlite3_close(db);
}

void Rebuild(benchmark::State& state) {
  namespace index = orvel::core::storage::index;
  namespace db = orvel::core::storage::db;
  orvel::base::testing::TempDir app("bench-post-index-rebuild");
  auto opened = db::open_local_store(orvel::base::Result<std::filesystem::path>(app.path()));
  if (!opened) fail(opened.error().chain_text());
  auto store = std::make_shared<db::LocalStore>(std::move(*opened));
  fill_store(app.path() / db::kDatabaseFileName, rebuild_texts());
  if (auto fresh = open_search_index((app.path() / "search_index").string(), {}); !fresh) {
    fail(fresh.error().chain_text());
  }
  double total = 0;
  for (auto _ : state) {
    orvel::core::Runtime runtime(2);
    const auto start = std::chrono::steady_clock::now();
    auto done = runtime.block_on(index::rebuild_search_index(store));
    total += seconds_since(start);
    if (!done) fail(done.error().chain_text());
  }
  const auto docs = load_search_index()->reader.searcher()->num_docs();
  if (docs != kRebuildPosts) fail("rebuild left " + std::to_string(docs) + " documents");
  SEARCH_INDEX.store(nullptr);
  const double seconds = total / static_cast<double>(state.iterations());
  if (fts5_rebuild_seconds > 0) state.counters["x_fts5"] = seconds / fts5_rebuild_seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRebuildPosts));
}
BENCHMARK(Rebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Opens the folder once per iteration and releases the index again; only
// the open is timed (releasing joins the writer's threads).
double time_opens(benchmark::State& state, const std::string& dir) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (auto opened = open_search_index(dir, {}); !opened) fail(opened.error().chain_text());
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    total += seconds;
    SEARCH_INDEX.store(nullptr);
  }
  return total / static_cast<double>(state.iterations());
}

void OpenEmpty(benchmark::State& state) {
  orvel::base::testing::TempDir dir("bench-post-index-empty");
  const std::string path = (dir.path() / "search_index").string();
  index_posts(path, {});
  open_empty_seconds = time_opens(state, path);
}
BENCHMARK(OpenEmpty)->Unit(benchmark::kMillisecond)->UseManualTime();

// An index folder holding kOpenPosts posts, filled once per run.
const std::string& filled_index() {
  static orvel::base::testing::TempDir dir("bench-post-index-filled");
  static const std::string path = [] {
    std::string p = (dir.path() / "search_index").string();
    index_posts(p, search_posts(post_texts(kOpenPosts, 37)), /*settle=*/true);
    return p;
  }();
  return path;
}

void OpenFilled(benchmark::State& state) {
  const std::string& path = filled_index();
  const double seconds = time_opens(state, path);
  if (open_empty_seconds > 0) state.counters["x_empty"] = seconds / open_empty_seconds;
  if (auto opened = open_search_index(path, {}); !opened) fail(opened.error().chain_text());
  state.counters["segments"] = static_cast<double>(load_search_index()->reader.searcher()->segment_readers().size());
  SEARCH_INDEX.store(nullptr);
  state.counters["posts"] = static_cast<double>(kOpenPosts);
}
BENCHMARK(OpenFilled)->Unit(benchmark::kMillisecond)->UseManualTime();

double ready_empty_seconds = 0;

// Mean seconds from spawning the service over the settled application
// folder below `xdg` to its `ready` line; each start is then told to exit.
double time_starts(benchmark::State& state, const std::filesystem::path& xdg) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto started = orvel::bench::spawn_core(xdg, ORVEL_CORE_BINARY);
    const bool ready = orvel::bench::await_ready(started.stderr_fd);
    const double seconds = seconds_since(start);
    orvel::bench::stop(started);
    if (!ready) fail("no ready line");
    state.SetIterationTime(seconds);
    total += seconds;
  }
  return total / static_cast<double>(state.iterations());
}

// A folder for XDG_CONFIG_HOME whose application folder an earlier start
// has settled (configuration, store and an empty index written).
std::filesystem::path settled_xdg(const orvel::base::testing::TempDir& dir) {
  orvel::bench::stop(orvel::bench::spawn_core(dir.path(), ORVEL_CORE_BINARY));
  return dir.path();
}

void ReadyEmpty(benchmark::State& state) {
  orvel::base::testing::TempDir dir("bench-post-index-ready-empty");
  ready_empty_seconds = time_starts(state, settled_xdg(dir));
}
BENCHMARK(ReadyEmpty)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

void ReadyFilled(benchmark::State& state) {
  orvel::base::testing::TempDir dir("bench-post-index-ready-filled");
  const auto xdg = settled_xdg(dir);
  const auto index_dir = xdg / "orvel" / "search_index";
  std::filesystem::remove_all(index_dir);
  std::filesystem::copy(filled_index(), index_dir, std::filesystem::copy_options::recursive);
  const double seconds = time_starts(state, xdg);
  if (ready_empty_seconds > 0) state.counters["x_empty"] = seconds / ready_empty_seconds;
  state.counters["posts"] = static_cast<double>(kOpenPosts);
}
BENCHMARK(ReadyFilled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace

namespace {

double commit_now_seconds = 0;

asio::awaitable<void> pause_for(std::chrono::microseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls the open index until a term query on the id counts one document.
asio::awaitable<void> until_counted(std::int64_t id) {
  while (true) {
    auto index = load_search_index();
    auto n = sorvik::TermQuery(id_term(index->fields, id), sorvik::RecordOption::Basic).count(*index->reader.searcher());
    if (!n) fail(n.error().display());
    if (*n > 0) co_return;
    co_await pause_for(std::chrono::microseconds(500));
  }
}

// Runs one iteration per post on a fresh index: `start` hands the post to
// the service and `until_counted` waits for it; only that span is timed.
template <typename Start>
double time_visible(benchmark::State& state, bool with_loop, Start start) {
  namespace index = orvel::core::storage::index;
  orvel::base::testing::TempDir dir("bench-post-index-visible");
  orvel::core::Runtime runtime;
  if (auto opened = open_search_index((dir.path() / "search_index").string(), {}); !opened) {
    fail(opened.error().chain_text());
  }
  std::mt19937 rng(39);
  std::uniform_int_distribution<int> phase_us(0, 500'000);
  double total = 0;
  double slowest = 0;
  auto run = [&]() -> asio::awaitable<orvel::base::Status> {
    if (with_loop) {
      orvel::core::set_loop_handle(
          [](orvel::core::LoopControl control) { return index::periodic_index_commit(nullptr, control); });
    }
    std::int32_t id = 1;
    for (auto _ : state) {
      co_await pause_for(std::chrono::microseconds(phase_us(rng)));
      SearchPost post{DocKind::Reply, id, 1, "hash", "", "", texts()[static_cast<std::size_t>(id) % texts().size()],
                      1'700'000'000 + id};
      const auto begin = std::chrono::steady_clock::now();
      co_await start(std::move(post));
      co_await until_counted(id);
      const double seconds = seconds_since(begin);
      state.SetIterationTime(seconds);
      total += seconds;
      slowest = std::max(slowest, seconds);
      ++id;
    }
    co_await orvel::core::wait_in_flight(std::chrono::seconds(5));
    co_return orvel::base::Status{};
  };
  if (auto done = runtime.block_on(run()); !done) fail(done.error().chain_text());
  SEARCH_INDEX.store(nullptr);
  state.counters["slowest_ms"] = slowest * 1000;
  return total / static_cast<double>(state.iterations());
}

void CommitNow(benchmark::State& state) {
  namespace index = orvel::core::storage::index;
  commit_now_seconds = time_visible(state, false, [](SearchPost post) -> asio::awaitable<void> {
    if (auto done = co_await index::index_post_document(std::move(post), true); !done) {
      fail(done.error().chain_text());
    }
  });
}
BENCHMARK(CommitNow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(16);

void Searchable(benchmark::State& state) {
  namespace index = orvel::core::storage::index;
  const double seconds = time_visible(state, true, [](SearchPost post) -> asio::awaitable<void> {
    orvel::core::spawn_tracked(index::index_post_task("bench", std::move(post)));
    co_return;
  });
  if (commit_now_seconds > 0) state.counters["x_commit_now"] = seconds / commit_now_seconds;
}
BENCHMARK(Searchable)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(16);

}  // namespace
