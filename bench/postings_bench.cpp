// The term dictionary and the block postings, each beside a plain baseline
// measured in the same run.
//
//   DictLookup / UnorderedMapLookup
//       100,000 look-ups (one in ten absent) among 1,000,000 distinct terms
//       of the synthetic corpus: the term dictionary (transducer walk plus
//       record read) beside a std::unordered_map<std::string, TermInfo>
//       (items = look-ups)
//   PostingsIterate / VectorScan
//       one term of 1,000,000 documents with frequencies, read by advance
//       (document and frequency), beside summing the same ids from a
//       std::vector<uint32_t> (items = documents)
//   PostingsIterateBlocks
//       the same term read a decoded block at a time through the block
//       cursor, as collectors and automaton weights take it (items =
//       documents); its baseline is VectorScan as well
//   PostingsSeek / PostingsLinearAdvance
//       1,000 increasing targets, about 1,000 documents apart, over the same
//       term: seek over the skip data beside advancing one document at a
//       time (items = targets)
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/corpus.h"
#include "search/src/postings/postings_serializer.h"
#include "search/src/postings/segment_postings.h"
#include "search/src/termdict/term_dictionary.h"
#include "search/tests/test_util.h"

namespace {

using sorvik::TermInfo;

// Sizes shared by the set-up and by the item counts reported; kDocs / kTargets = 1,000 sets the
// spacing of the seek targets.
constexpr std::size_t kTerms = 1000000;
constexpr std::size_t kLookups = 100000;
constexpr std::uint32_t kDocs = 1000000;
constexpr std::size_t kTargets = 1000;

// Built once and shared by both look-up benchmarks: terms and infos are parallel (infos[i] belongs
// to terms[i]), probes are the keys looked up, and section holds the serialized term dictionary.
struct Dictionary {
  std::vector<std::string> terms;
  std::vector<std::string> probes;
  std::vector<TermInfo> infos;
  std::vector<std::uint8_t> section;
};

const Dictionary& dictionary() {
  // A function-local static, so the corpus load and the dictionary build run once, on first use,
  // and stay outside every timed loop.
  static const Dictionary d = [] {
    Dictionary out;
    auto corpus = orvel::bench::Corpus::load();
    orvel::bench::Rng rng(42);
    out.terms = orvel::bench::distinct_terms(corpus ? &*corpus : nullptr, kTerms, rng);
    for (std::size_t i = 0; i < kLookups; ++i) {
      std::string probe = out.terms[rng.below(out.terms.size())];
      // Probes i = 0, 10, 20, … (10,000 of the 100,000) get the byte appended, so both look-up
      // benchmarks see the same mix of hits and misses.
      if (i % 10 == 0) probe += "\x01";  // absent
      out.probes.push_back(std::move(probe));
    }
    // The writer appends into a shared State, which keeps the written bytes reachable after the
    // handle is flushed; they are moved out of state->bytes at the end.
    auto state = std::make_shared<sorvik::testing::VecWriter::State>();
    sorvik::WriteHandle section(std::make_unique<sorvik::testing::VecWriter>(state));
    auto builder = sorvik::TermDictionaryBuilder::create(section);
    // Each term's postings range begins where the previous one ended, so ranges never overlap and
    // postings_start grows with insertion order.
    std::uint64_t postings = 0;
    for (const std::string& term : out.terms) {
      TermInfo info{.doc_freq = static_cast<std::uint32_t>(1 + rng.below(1000)), .postings_start = postings};
      postings += 3 + rng.below(500);
      info.postings_end = postings;
      (void)builder->insert_key(term);
      (void)builder->push_term_info(info);
      // infos keeps exactly what was pushed, so the unordered_map baseline holds the same records
      // as the dictionary.
      out.infos.push_back(info);
    }
    (void)std::move(*builder).finish();
    (void)sorvik::write_term_dictionary_kind(section);
    (void)section.flush();
    out.section = std::move(state->bytes);
    return out;
  }();
  return d;
}

void BM_DictLookup(benchmark::State& state) {
  const Dictionary& d = dictionary();
  // Static, so the dictionary is opened once per process and only lookup falls inside the timed
  // loop.
  static const auto dict =
      *sorvik::TermDictionary::open(sorvik::FileSlice::from_bytes(sorvik::OwnedBytes(d.section)));
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& probe : d.probes) {
      const auto info = dict.lookup(probe);
      // The result is tested twice: the outer test for a successful look-up, the inner for a term
      // that was found; misses add 0.
      sum += info && *info ? (*info)->doc_freq : 0;
    }
  }
  // Passing the total to DoNotOptimize keeps the look-ups from being dropped as unused work.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.probes.size()));
  // Reports the serialized dictionary's size beside the timing.
  state.counters["bytes"] = static_cast<double>(d.section.size());
}

void BM_UnorderedMapLookup(benchmark::State& state) {
  const Dictionary& d = dictionary();
  // The baseline map is filled once, outside timing, from the same terms and records as the
  // dictionary.
  static const auto map = [&] {
    std::unordered_map<std::string, TermInfo> m;
    for (std::size_t i = 0; i < d.terms.size(); ++i) m.emplace(d.terms[i], d.infos[i]);
    return m;
  }();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& probe : d.probes) {
      const auto it = map.find(probe);
      sum += it != map.end() ? it->second.doc_freq : 0;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.probes.size()));
}

// docs is the ascending list of ids written for the single term, targets the seek goals, and idx
// and term the serialized streams read back by open_postings.
struct Postings {
  std::vector<std::uint32_t> docs;
  std::vector<std::uint32_t> targets;
  std::vector<std::uint8_t> idx, pos, term;
};

// One term in 1,000,000 documents spread over about 8,000,000 ids, with
// frequencies 1 to 4.
const Postings& postings() {
  static const Postings p = [] {
    Postings out;
    orvel::bench::Rng rng(7);
    std::uint32_t doc = 0;
    // Each gap is at least 1, so ids are strictly increasing.
    for (std::uint32_t i = 0; i < kDocs; ++i) out.docs.push_back(doc += 1 + static_cast<std::uint32_t>(rng.below(14)));
    // Target i is taken from indices i·1000−50 to i·1000−1 (i = 1 gives 950 to 999), windows that
    // never overlap, so targets increase and each is a posted id.
    for (std::size_t i = 1; i <= kTargets; ++i) out.targets.push_back(out.docs[i * (kDocs / kTargets) - 1 - rng.below(50)]);
    auto idx = std::make_shared<sorvik::testing::VecWriter::State>();
    auto pos = std::make_shared<sorvik::testing::VecWriter::State>();
    auto term = std::make_shared<sorvik::testing::VecWriter::State>();
    sorvik::WriteHandle idx_w(std::make_unique<sorvik::testing::VecWriter>(idx));
    sorvik::WriteHandle pos_w(std::make_unique<sorvik::testing::VecWriter>(pos));
    sorvik::WriteHandle term_w(std::make_unique<sorvik::testing::VecWriter>(term));
    {
      // The term is written under the empty key, which open_postings later looks up with "".
      auto field = sorvik::FieldSerializer::open(sorvik::RecordOption::WithFreqs, 0, idx_w, pos_w, term_w, std::nullopt);
      (void)field->new_term(std::span<const std::uint8_t>(), kDocs, true);
      // Frequencies follow the id: doc 13 gets 1 + 13 % 4 = 2, so every value lies in 1 to 4.
      for (std::uint32_t d : out.docs) field->write_doc(d, 1 + d % 4, {});
      (void)std::move(*field).close();
    }
    (void)idx_w.flush();
    (void)term_w.flush();
    out.idx = idx->bytes;
    out.term = term->bytes;
    return out;
  }();
  return p;
}

sorvik::SegmentPostings open_postings() {
  const Postings& p = postings();
  // The field reader is opened once; each call hands out a fresh cursor over it.
  static const auto field = [&] {
    auto dict = *sorvik::TermDictionary::open(sorvik::FileSlice::from_bytes(sorvik::OwnedBytes(p.term)));
    return *sorvik::FieldIndexReader::open(dict, sorvik::FileSlice::from_bytes(sorvik::OwnedBytes(p.idx)),
                                           sorvik::FileSlice::empty(), sorvik::RecordOption::WithFreqs);
  }();
  // The outer dereference takes the look-up result, the inner the found term; the empty key is the
  // only term written.
  const TermInfo info = **field.terms().lookup("");
  return *field.postings_for_term_info(info, sorvik::RecordOption::WithFreqs);
}

void BM_PostingsIterate(benchmark::State& state) {
  postings();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    // Opening inside the loop restarts the cursor at the first document each iteration and adds
    // the cost of opening to the time.
    auto cursor = open_postings();
    for (std::uint32_t d = cursor.doc(); d != sorvik::TERMINATED; d = cursor.advance()) sum += d + cursor.term_freq();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDocs));
}

void BM_PostingsIterateBlocks(benchmark::State& state) {
  postings();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    auto cursor = open_postings();
    auto& blocks = cursor.block_cursor();
    // An empty docs span ends the walk; docs and freqs of a block are parallel, freqs[i] belonging
    // to docs[i].
    for (auto docs = blocks.docs(); !docs.empty(); blocks.advance(), docs = blocks.docs()) {
      const auto freqs = blocks.freqs();
      for (std::size_t i = 0; i < docs.size(); ++i) sum += docs[i] + freqs[i];
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDocs));
}

void BM_VectorScan(benchmark::State& state) {
  const Postings& p = postings();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (std::uint32_t d : p.docs) sum += d;
    // ClobberMemory keeps the compiler from folding the scan across iterations.
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDocs));
}

void BM_PostingsSeek(benchmark::State& state) {
  const Postings& p = postings();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    auto cursor = open_postings();
    // Targets increase, so across one pass the cursor only moves forward through the skip data.
    for (std::uint32_t target : p.targets) sum += cursor.seek(target);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTargets));
}

void BM_PostingsLinearAdvance(benchmark::State& state) {
  const Postings& p = postings();
  std::uint64_t sum = 0;
  for (auto _ : state) {
    auto cursor = open_postings();
    for (std::uint32_t target : p.targets) {
      std::uint32_t d = cursor.doc();
      while (d < target) d = cursor.advance();
      sum += d;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTargets));
}

}  // namespace

// Every fixture is built on first use before its timed loop, so set-up cost shows in no reported
// time.
BENCHMARK(BM_DictLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostingsIterate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostingsIterateBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostingsSeek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostingsLinearAdvance)->Unit(benchmark::kMillisecond);
