// Indexing synthetic posts and committing them, beside two other engines
// doing the same work in the same run. Every iteration indexes the same
// 5,000 posts (the corpus's words joined by spaces, so that the three
// engines split the same tokens) into a fresh folder and commits once:
//
//   Fts5      the baseline: an SQLite FTS5 table (unicode61 tokenizer,
//             positions kept, the text stored), one transaction
//   Xapian    a Xapian database, positions kept, the text stored as the
//             document's data, no stemming, one commit
//   Sorvik    Index::writer_with_budget with the service's budget of
//             50,000,000 bytes, add_document for each post (body indexed
//             with positions and stored, its word count as a fast field),
//             one commit; x_fts5 and x_xapian give its time over theirs
//
// items = posts indexed.
#include <benchmark/benchmark.h>
#include <xapian.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/corpus.h"
#include "bench/fts5_peer.h"
#include "bench/run_support.h"
#include "search/src/indexer/index_writer.h"
#include "search/tests/segment_fixture.h"

namespace {

using orvel::bench::fail;
using orvel::bench::seconds_since;

constexpr std::size_t kPosts = 5000;

struct Post {
  std::string body;
  std::uint64_t words = 0;
};

const std::vector<Post>& posts() {
  static const std::vector<Post> all = [] {
    auto corpus = orvel::bench::Corpus::load();
    if (!corpus) fail(corpus.error());
    orvel::bench::Rng rng(29);
    std::vector<Post> out(kPosts);
    for (auto& post : out) {
      post.words = 10 + rng.below(110);
      for (std::uint64_t w = 0; w < post.words; ++w) {
        if (w != 0) post.body += ' ';
        post.body += corpus->word(rng);
      }
    }
    return out;
  }();
  return all;
}

double fts5_seconds = 0;
double xapian_seconds = 0;

void Fts5(benchmark::State& state) {
  const auto& all = posts();
  double total = 0;
  for (auto _ : state) {
    sorvik::testing::TempDir dir("bench-indexing-fts5");
    const auto start = std::chrono::steady_clock::now();
    const std::string error = orvel::bench::fts5_index(dir.path() / "fts.db", all,
                                                       [](const auto& post) -> std::string_view { return post.body; });
    if (!error.empty()) fail(error);
    total += seconds_since(start);
  }
  fts5_seconds = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(Fts5)->Unit(benchmark::kMillisecond)->UseRealTime();

void XapianIndex(benchmark::State& state) {
  const auto& all = posts();
  double total = 0;
  for (auto _ : state) {
    sorvik::testing::TempDir dir("bench-indexing-xapian");
    const auto start = std::chrono::steady_clock::now();
    Xapian::WritableDatabase db((dir.path() / "db").string(), Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator terms;
    for (const auto& post : all) {
      Xapian::Document doc;
      doc.set_data(post.body);
      terms.set_document(doc);
      terms.index_text(post.body);
      db.add_document(doc);
    }
    db.commit();
    db.close();
    total += seconds_since(start);
  }
  xapian_seconds = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(XapianIndex)->Name("Xapian")->Unit(benchmark::kMillisecond)->UseRealTime();

void Sorvik(benchmark::State& state) {
  const auto& all = posts();
  double total = 0;
  for (auto _ : state) {
    sorvik::testing::TempDir dir("bench-indexing-sorvik");
    const auto start = std::chrono::steady_clock::now();
    auto index = sorvik::Index::create_in_dir(dir.path().string(), sorvik::testing::body_and_count_schema());
    if (!index) fail(index.error().display());
    auto writer = index->writer_with_budget(50'000'000);
    if (!writer) fail(writer.error().display());
    for (const auto& post : all) {
      sorvik::DefaultDocument doc;
      doc.add_text(sorvik::testing::kBody, post.body);
      doc.add_u64(sorvik::testing::kCount, post.words);
      if (auto r = writer->add_document(std::move(doc)); !r) fail(r.error().display());
    }
    if (auto r = writer->commit(); !r) fail(r.error().display());
    total += seconds_since(start);
  }
  const double seconds = total / static_cast<double>(state.iterations());
  if (fts5_seconds > 0) state.counters["x_fts5"] = seconds / fts5_seconds;
  if (xapian_seconds > 0) state.counters["x_xapian"] = seconds / xapian_seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(Sorvik)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
