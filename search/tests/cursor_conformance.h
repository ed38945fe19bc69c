// The checks every document cursor and every scorer of the engine passes,
// whatever it walks: run them over a factory that builds a fresh cursor
// over a known list of documents.
//
//   - it starts on its first document (TERMINATED without any);
//   - advance walks the list in order and then stays on TERMINATED;
//   - seek to a target below, at, between and past the documents lands on
//     the first document at least the target, and a target at or below
//     the current document does not move it; seek_exact tells a hit;
//   - count, count_including_deleted and fill_buffer see the list;
//   - size_hint is an upper bound of the documents left;
//   - a sound cursor reports no error.
// Scorers also keep their pruning bounds: no score above max_score, the
// bound of its block or its document's bound, and seek_above never passes
// over a document that could beat the threshold.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "search/common/bit_set.h"
#include "search/src/postings/doc_cursor.h"
#include "search/src/query/scorer.h"

namespace sorvik::testing {

using CursorFactory = std::function<std::unique_ptr<DocCursor>()>;
using ScorerFactory = std::function<std::unique_ptr<Scorer>()>;

// The first document at least target, or TERMINATED.
inline DocId first_at_least(const std::vector<DocId>& docs, DocId target) {
  auto it = std::lower_bound(docs.begin(), docs.end(), target);
  return it == docs.end() ? TERMINATED : *it;
}

// Composite scorers (unions, intersections, phrases) answer size_hint
// with an estimate from their children's sizes, which may fall below the
// documents left: they pass size_hint_is_bound false.
inline void expect_cursor_conformance(const CursorFactory& make, const std::vector<DocId>& docs,
                                      bool size_hint_is_bound = true) {
  const DocId first = docs.empty() ? TERMINATED : docs.front();
  const DocId last = docs.empty() ? 0 : docs.back();
  {
    SCOPED_TRACE("walk");
    auto c = make();
    EXPECT_EQ(c->doc(), first);
    if (size_hint_is_bound) {
      EXPECT_GE(c->size_hint(), docs.size());
    }
    std::vector<DocId> walked;
    for (DocId d = c->doc(); d != TERMINATED; d = c->advance()) {
      walked.push_back(d);
      ASSERT_LE(walked.size(), docs.size() + 1);
    }
    EXPECT_EQ(walked, docs);
    EXPECT_EQ(c->advance(), TERMINATED);
    EXPECT_EQ(c->doc(), TERMINATED);
    EXPECT_EQ(c->seek(TERMINATED), TERMINATED);
    EXPECT_EQ(c->error(), nullptr);
  }
  {
    SCOPED_TRACE("seek table");
    std::vector<DocId> targets = {0, first, last, last + 1, TERMINATED};
    if (!docs.empty() && first > 0) targets.push_back(first - 1);
    for (std::size_t i = 0; i + 1 < docs.size(); ++i) {
      if (docs[i] + 1 < docs[i + 1]) {
        targets.push_back(docs[i] + 1);  // between two documents
        break;
      }
    }
    if (docs.size() > 2) targets.push_back(docs[docs.size() / 2]);
    for (const DocId target : targets) {
      SCOPED_TRACE(target);
      auto c = make();
      const DocId want = std::max(first_at_least(docs, target), c->doc());
      EXPECT_EQ(c->seek(target), want);
      EXPECT_EQ(c->doc(), want);
      // At or below the current document: no move.
      EXPECT_EQ(c->seek(target), want);
      if (want != TERMINATED && want > 0) {
        EXPECT_EQ(c->seek(want - 1), want);
      }
      auto e = make();
      const auto [missed, landed] = e->seek_exact(target);
      if (target < TERMINATED) {
        EXPECT_EQ(landed, std::max(first_at_least(docs, target), first));
        EXPECT_EQ(missed, landed != target);
      } else {
        EXPECT_TRUE(missed);
      }
    }
  }
  {
    SCOPED_TRACE("random seeks and advances");
    std::mt19937 rng(static_cast<unsigned>(docs.size() * 31 + last));
    for (int round = 0; round < 20; ++round) {
      auto c = make();
      std::size_t steps = 0;
      while (c->doc() != TERMINATED && steps++ < 200) {
        const DocId current = c->doc();
        if (rng() % 2 == 0) {
          const DocId target = current + 1 + rng() % (last + 130 - std::min(current, last));
          ASSERT_EQ(c->seek(target), first_at_least(docs, target)) << "from " << current;
        } else {
          ASSERT_EQ(c->advance(), first_at_least(docs, current + 1)) << "from " << current;
        }
        if (size_hint_is_bound && c->doc() != TERMINATED) {
          const auto left = static_cast<std::size_t>(docs.end() - std::lower_bound(docs.begin(), docs.end(), c->doc()));
          ASSERT_GE(c->size_hint(), left);
        }
      }
    }
  }
  {
    SCOPED_TRACE("counts and buffers");
    EXPECT_EQ(make()->count_including_deleted(), docs.size());
    BitSet alive(last + 1);
    std::size_t alive_members = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (i % 3 != 1) {
        alive.insert(docs[i]);
        ++alive_members;
      }
    }
    auto counted = make();
    EXPECT_EQ(counted->count(alive), alive_members);
    EXPECT_EQ(counted->doc(), TERMINATED);

    auto c = make();
    std::vector<DocId> buffered;
    std::array<DocId, kCursorBufferLen> buffer{};
    while (true) {
      const std::size_t n = c->fill_buffer(buffer);
      buffered.insert(buffered.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < kCursorBufferLen) break;
      ASSERT_LE(buffered.size(), docs.size());
    }
    EXPECT_EQ(buffered, docs);
    EXPECT_EQ(c->doc(), TERMINATED);
    EXPECT_EQ(c->fill_buffer(buffer), 0u);
  }
}

inline void expect_scorer_conformance(const ScorerFactory& make, const std::vector<DocId>& docs,
                                      bool size_hint_is_bound = true) {
  expect_cursor_conformance([&] { return std::unique_ptr<DocCursor>(make()); }, docs, size_hint_is_bound);
  SCOPED_TRACE("pruning bounds");
  std::vector<Score> scores;
  {
    auto s = make();
    const Score best = s->max_score();
    for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) {
      // Asked first: once scored, a scorer may answer its score.
      const Score bound = s->doc_score_bound();
      const Score score = s->score();
      scores.push_back(score);
      EXPECT_LE(score, bound) << "doc " << d;
      EXPECT_LE(score, best) << "doc " << d;
      EXPECT_LE(score, s->block_max_score()) << "doc " << d;
      EXPECT_GE(s->last_doc_in_block(), d);
    }
  }
  ASSERT_EQ(scores.size(), docs.size());
  // The first document at least target that scores above threshold.
  auto first_above = [&](DocId target, Score threshold) {
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (docs[i] >= target && scores[i] > threshold) return docs[i];
    }
    return TERMINATED;
  };
  std::vector<Score> thresholds = {-1.0F, 0.0F};
  for (std::size_t i = 0; i < scores.size(); i += std::max<std::size_t>(1, scores.size() / 5)) {
    thresholds.push_back(scores[i]);
  }
  if (!scores.empty()) thresholds.push_back(*std::max_element(scores.begin(), scores.end()));
  for (const Score threshold : thresholds) {
    SCOPED_TRACE(threshold);
    auto s = make();
    DocId target = s->doc();
    while (target != TERMINATED) {
      const DocId want = first_above(target, threshold);
      const DocId got = s->seek_above(target, threshold);
      // A candidate may score below the bar; it must never lie past the
      // first document that beats it.
      ASSERT_LE(got, want) << "from " << target;
      ASSERT_EQ(got, first_at_least(docs, got));
      if (got == TERMINATED) break;
      target = got + 1;
      if (target >= TERMINATED) break;
    }
    EXPECT_EQ(s->error(), nullptr);
  }
}

}  // namespace sorvik::testing
