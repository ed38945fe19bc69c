// Deletion targets for the indexing pipeline's tests: compiled queries that
// match fixed documents, without a term dictionary behind them.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "search/src/index/segment_reader.h"
#include "search/src/indexer/merge_policy.h"
#include "search/src/indexer/segment_writer.h"
#include "search/src/query/weight.h"
#include "search/src/schema/doc_binary.h"
#include "search/src/store/store_reader.h"
#include "search/tests/list_scorer.h"
#include "search/tests/segment_fixture.h"

namespace sorvik::testing {

// A document numbered n: its body names the number, its count field holds it.
inline DefaultDocument numbered_doc(std::uint64_t n) {
  DefaultDocument doc;
  doc.add_text(kBody, "doc number " + std::to_string(n));
  doc.add_u64(kCount, n);
  return doc;
}

// A segment of the numbered documents, written by the segment writer
// (opstamps from 1 up); a segment that cannot be written ends the test
// binary with the reason.
inline Segment write_numbered_segment(const Index& index, const std::vector<std::uint64_t>& numbers) {
  const Segment segment = index.new_segment();
  auto writer = SegmentWriter::for_segment(15'000'000, segment);
  if (!writer) orvel::base::panic("cannot start a test segment: " + writer.error().display());
  Opstamp opstamp = 1;
  for (std::uint64_t n : numbers) {
    if (auto r = writer->add_document(AddOperation{opstamp++, numbered_doc(n)}); !r) {
      orvel::base::panic("cannot add a test document: " + r.error().display());
    }
  }
  auto written = std::move(*writer).finalize();
  if (!written) orvel::base::panic("cannot write a test segment: " + written.error().display());
  return segment.with_max_doc(static_cast<std::uint32_t>(numbers.size()));
}

// The numbers of the alive documents of the segments, sorted.
inline std::vector<std::uint64_t> alive_numbers(const std::vector<Segment>& segments) {
  std::vector<std::uint64_t> out;
  for (const auto& segment : segments) {
    auto reader = SegmentReader::open(segment);
    if (!reader) orvel::base::panic("cannot open a test segment: " + reader.error().display());
    auto store = StoreReader::open(reader->store_file(), 1);
    if (!store) orvel::base::panic("cannot open a test store");
    for (DocId d = 0; d < reader->max_doc(); ++d) {
      if (reader->is_deleted(d)) continue;
      auto bytes = store->get_document_bytes(d);
      if (!bytes) orvel::base::panic("cannot read a test document");
      auto doc = deserialize_document(bytes->as_slice(), store->doc_store_version());
      if (!doc) orvel::base::panic("cannot decode a test document");
      out.push_back(doc->get_first(kCount)->as_u64());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The same for the last commit of the index.
inline std::vector<std::uint64_t> committed_numbers(const Index& index) {
  auto segments = index.searchable_segments();
  if (!segments) orvel::base::panic("cannot read the test commit: " + segments.error().display());
  return alive_numbers(*segments);
}

// Matches the given ids, in every segment that has them.
class FixedDocsWeight final : public Weight {
 public:
  explicit FixedDocsWeight(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  static std::shared_ptr<const Weight> of(std::vector<DocId> docs) {
    return std::make_shared<FixedDocsWeight>(std::move(docs));
  }

  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score) const override {
    std::vector<DocId> in_segment;
    for (DocId d : docs_) {
      if (d < segment.max_doc()) in_segment.push_back(d);
    }
    return std::make_unique<ListScorer>(std::move(in_segment));
  }
  EngineResult<ScoreExplanation> explain(const SegmentReader&, DocId doc) const override {
    return std::unexpected(does_not_match(doc));
  }

 private:
  std::vector<DocId> docs_;  // strictly increasing
};

// Every walk ends on damaged postings after the first document.
class DamagedWeight final : public Weight {
 public:
  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader&, Score) const override {
    return std::make_unique<DamagedListScorer>(std::vector<DocId>{0, 1}, 1);
  }
  EngineResult<ScoreExplanation> explain(const SegmentReader&, DocId doc) const override {
    return std::unexpected(does_not_match(doc));
  }
};

// Matches the documents whose stored count field holds the number: the
// same documents before and after a merge renumbers them.
class CountEqualsWeight final : public Weight {
 public:
  explicit CountEqualsWeight(std::uint64_t number) : number_(number) {}
  static std::shared_ptr<const Weight> of(std::uint64_t number) {
    return std::make_shared<CountEqualsWeight>(number);
  }

  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment, Score) const override {
    auto store = StoreReader::open(segment.store_file(), 1);
    if (!store) return std::unexpected(EngineError(store.error()));
    std::vector<DocId> docs;
    for (DocId d = 0; d < segment.max_doc(); ++d) {
      auto bytes = store->get_document_bytes(d);
      if (!bytes) return std::unexpected(bytes.error());
      auto doc = deserialize_document(bytes->as_slice(), store->doc_store_version());
      if (!doc) return std::unexpected(EngineError::internal_error("undecodable test document"));
      const auto count = doc->get_first(kCount);
      if (count && count->as_u64() == number_) docs.push_back(d);
    }
    return std::make_unique<ListScorer>(std::move(docs));
  }
  EngineResult<ScoreExplanation> explain(const SegmentReader&, DocId doc) const override {
    return std::unexpected(does_not_match(doc));
  }

 private:
  std::uint64_t number_;
};

// Matches nothing; the first walk waits, after saying it has begun, until
// the test opens the gate. Later walks pass at once.
class GateWeight final : public Weight {
 public:
  EngineResult<std::unique_ptr<Scorer>> scorer(const SegmentReader&, Score) const override {
    std::unique_lock lock(mu_);
    if (!entered_) {
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return std::make_unique<ListScorer>(std::vector<DocId>{});
  }
  EngineResult<ScoreExplanation> explain(const SegmentReader&, DocId doc) const override {
    return std::unexpected(does_not_match(doc));
  }
  void wait_until_entered() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void open() const {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool entered_ = false;
  mutable bool open_ = false;
};

// Merges every list of two segments or more into one, while enabled.
class MergeEverything final : public MergePolicy {
 public:
  std::atomic<bool> enabled{true};

  std::string debug() const override { return "MergeEverything"; }
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override {
    if (!enabled.load() || segments.size() < 2) return {};
    MergeCandidate all;
    for (const auto& s : segments) all.segment_ids.push_back(s->segment_id);
    return {all};
  }
};

}  // namespace sorvik::testing
