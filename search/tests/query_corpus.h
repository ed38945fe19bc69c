// Random corpora for the query tests: an index of several segments of
// random word sequences, some documents deleted, opened for searching.
// The words of document d of segment s stay at hand for the oracles.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "search/src/reader/index_reader.h"
#include "search/tests/segment_fixture.h"

namespace sorvik::testing {

// Holds one segment's documents: alive[d] belongs to docs[d], and a false entry makes build()
// write document d as deleted.
struct CorpusSegment {
  std::vector<std::vector<std::string>> docs;  // words of each document
  std::vector<bool> alive;
};

// index_ is created over tmp_ in the initializer list. This works only because tmp_ is declared
// before index_, so members are built in that order.
class QueryCorpus {
 public:
  // segments: documents per segment; words drawn from the first
  // vocabulary words, skewed towards the first ones.
  QueryCorpus(std::mt19937& rng, const std::vector<std::uint32_t>& segment_sizes, std::size_t vocabulary,
              double delete_rate, std::size_t max_words = 12)
      : index_(create_body_and_count_index(tmp_)) {
    std::geometric_distribution<int> length(0.15);
    std::bernoulli_distribution deleted(delete_rate);
    std::vector<double> weights;
    // Word w gets weight 1/(w+1). For example, with a vocabulary of 3 the weights are 1, 1/2 and
    // 1/3, which gives probabilities 6/11, 3/11 and 2/11.
    for (std::size_t w = 0; w < vocabulary; ++w) weights.push_back(1.0 / static_cast<double>(w + 1));
    std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
    std::vector<CorpusSegment> segments;
    for (const std::uint32_t size : segment_sizes) {
      CorpusSegment segment;
      for (std::uint32_t d = 0; d < size; ++d) {
        std::vector<std::string> words;
        // For example, a draw of 3 gives 4 words, and a draw of 20 with the default max_words is
        // capped at 12.
        const std::size_t n = std::min<std::size_t>(max_words, 1 + static_cast<std::size_t>(length(rng)));
        for (std::size_t i = 0; i < n; ++i) words.push_back(word_name(word(rng)));
        segment.docs.push_back(std::move(words));
        // Each document draws its length, then its words, then its deletion, always in that order.
        // The same seed and sizes therefore rebuild the same corpus.
        segment.alive.push_back(!deleted(rng));
      }
      segments.push_back(std::move(segment));
    }
    build(std::move(segments));
  }

  // Fixed documents (words split at spaces), none deleted.
  explicit QueryCorpus(const std::vector<std::vector<std::string>>& segments)
      : index_(create_body_and_count_index(tmp_)) {
    std::vector<CorpusSegment> built;
    for (const auto& docs : segments) {
      CorpusSegment segment;
      for (const auto& text : docs) {
        // Extraction with >> splits on any whitespace, so blank text yields a document with no
        // words.
        std::istringstream in(text);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        segment.docs.push_back(std::move(words));
        segment.alive.push_back(true);
      }
      built.push_back(std::move(segment));
    }
    build(std::move(built));
  }

  // For example, word 3 is named "w3".
  static std::string word_name(std::size_t w) { return "w" + std::to_string(w); }

  const Searcher& searcher() const { return *searcher_; }
  // In the searcher's segment order.
  const CorpusSegment& segment(std::size_t ord) const { return segments_.at(ord_of(ord)); }
  std::size_t num_segments() const { return segments_.size(); }

 private:
  // The searcher may list the segments in another order than written:
  // match them by id.
  std::size_t ord_of(std::size_t ord) const {
    const auto& reader = searcher_->segment_readers().at(ord);
    for (std::size_t i = 0; i < metas_order_.size(); ++i) {
      if (metas_order_[i] == reader.segment_id().uuid_string()) return i;
    }
    // If no written id matches, ord is returned unchanged.
    return ord;
  }

  void build(std::vector<CorpusSegment> segments) {
    std::vector<SegmentMeta> metas;
    for (auto& segment : segments) {
      const auto size = static_cast<std::uint32_t>(segment.docs.size());
      std::vector<std::string> bodies;
      for (const auto& words : segment.docs) {
        std::string body;
        // Words are joined with single spaces, so a document with no words becomes an empty body.
        for (const auto& w : words) body += (body.empty() ? "" : " ") + w;
        bodies.push_back(std::move(body));
      }
      auto written = write_segment(index_, bodies);
      if (!written) ADD_FAILURE() << written.error();
      SegmentMeta meta = written->meta();
      // Set bits mark the live documents; a deleted document's bit stays clear.
      BitSet alive(size);
      bool any_deleted = false;
      for (std::uint32_t d = 0; d < size; ++d) {
        if (segment.alive[d]) {
          alive.insert(d);
        } else {
          any_deleted = true;
        }
      }
      // Deletes are written only when some document is deleted, and the meta they return replaces
      // the first one.
      if (any_deleted) {
        auto with_deletes = write_deletes(index_, meta, alive, 1);
        if (!with_deletes) ADD_FAILURE() << with_deletes.error();
        meta = *with_deletes;
      }
      // metas_order_ keeps the segment ids in write order, parallel to segments_, which is what
      // ord_of searches.
      metas_order_.push_back(meta->segment_id.uuid_string());
      metas.push_back(meta);
      segments_.push_back(std::move(segment));
    }
    // All segments are committed at once, after every segment has been written.
    if (auto ok = commit(index_, metas); !ok) ADD_FAILURE() << ok.error().display();
    auto builder = index_.reader_builder();
    // With manual reload the reader stays on this commit.
    builder.reload_policy = ReloadPolicy::Manual;
    auto reader = builder.build();
    if (!reader) ADD_FAILURE() << reader.error().display();
    reader_.emplace(std::move(*reader));
    searcher_ = reader_->searcher();
  }

  TempDir tmp_;
  Index index_;
  std::vector<CorpusSegment> segments_;
  std::vector<std::string> metas_order_;
  std::optional<IndexReader> reader_;
  std::shared_ptr<const Searcher> searcher_;
};

}  // namespace sorvik::testing
