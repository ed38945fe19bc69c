// The documents that two or more cursors have in common.
//
// The cursors are ordered by cost (stable), so the rarest one, `left`,
// proposes candidates and the others only confirm them with seek_exact,
// whose miss names the next document worth proposing. Intersection<C> is
// that walk over cursors of one kind C; IntersectionScorer puts it behind
// the scorer interface (the phrase scorer drives it over its postings).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/panic.h"
#include "search/src/query/scorer.h"

namespace sorvik {

// The expected size of an intersection of cursors of these sizes over
// num_docs documents: the first size, scaled by each further cursor's
// share of the documents (with a factor of 1.2, 1.1, then 1.0 for
// correlation), and never above the smallest size.
std::uint32_t intersection_size_estimate(const std::vector<std::uint32_t>& sizes, std::uint32_t num_docs);

// Moves the cursors to their first common document and answers it.
// requires: at least one cursor (fatal check).
template <typename C>
DocId go_to_first_doc(std::vector<std::unique_ptr<C>>& cursors) {
  if (cursors.empty()) orvel::base::panic("assertion failed: !docsets.is_empty()");
  DocId candidate = 0;
  for (const auto& c : cursors) candidate = std::max(candidate, c->doc());
  while (true) {
    bool all_on = true;
    for (auto& c : cursors) {
      const DocId d = c->seek(candidate);
      if (d > candidate) {
        candidate = d;
        all_on = false;
        break;
      }
    }
    if (all_on) return candidate;
  }
}

template <typename C>
class Intersection {
 public:
  // requires: at least two cursors (fatal check). Sorts them by cost and
  // moves them to their first common document.
  explicit Intersection(std::vector<std::unique_ptr<C>> cursors) : cursors_(std::move(cursors)) {
    if (cursors_.size() < 2) orvel::base::panic("assertion failed: num_docsets >= 2");
    std::stable_sort(cursors_.begin(), cursors_.end(),
                     [](const auto& a, const auto& b) { return a->cost() < b->cost(); });
    go_to_first_doc(cursors_);
  }

  DocId doc() const { return cursors_[0]->doc(); }

  // left's next document is the first candidate past the current one.
  DocId advance() {
    const DocId current = doc();
    if (current >= TERMINATED - 1) return cursors_[0]->seek(TERMINATED);
    return walk_from(cursors_[0]->advance());
  }

  DocId seek(DocId target) { return walk_from(cursors_[0]->seek(target)); }

  // Asks each cursor in turn; on a miss the intersection moves on to the
  // next common document, so that it always stands on one.
  std::pair<bool, DocId> seek_exact(DocId target) {
    if (target >= TERMINATED) return {true, target};
    if (doc() >= target) return {doc() != target, doc()};
    for (auto& c : cursors_) {
      const auto [missed, bound] = c->seek_exact(target);
      if (missed) return {true, seek(bound)};
    }
    return {false, target};
  }

  std::uint32_t size_hint(std::uint32_t num_docs) const {
    std::vector<std::uint32_t> sizes;
    sizes.reserve(cursors_.size());
    for (const auto& c : cursors_) sizes.push_back(c->size_hint());
    return intersection_size_estimate(sizes, num_docs);
  }
  std::uint64_t cost() const { return cursors_[0]->cost(); }

  const IoError* error() const {
    for (const auto& c : cursors_) {
      if (const IoError* e = c->error()) return e;
    }
    return nullptr;
  }

  std::vector<std::unique_ptr<C>>& cursors() { return cursors_; }
  const std::vector<std::unique_ptr<C>>& cursors() const { return cursors_; }

 private:
  // From left's candidate on: each other cursor either holds the
  // candidate or names where left looks next.
  DocId walk_from(DocId candidate) {
    while (candidate != TERMINATED) {
      bool held = true;
      for (std::size_t i = 1; i < cursors_.size(); ++i) {
        const auto [missed, bound] = cursors_[i]->seek_exact(candidate);
        if (missed) {
          if (bound >= TERMINATED) return cursors_[0]->seek(TERMINATED);
          candidate = cursors_[0]->seek(bound);
          held = false;
          break;
        }
      }
      if (held) return candidate;
    }
    return TERMINATED;
  }

  std::vector<std::unique_ptr<C>> cursors_;  // left, right, then the others
};

// A two-phase scorer seen through its candidates (scorer.h): what an
// intersection walks, so that it confirms only the documents every clause
// proposes.
class ApproximationCursor final : public Scorer {
 public:
  explicit ApproximationCursor(std::unique_ptr<Scorer> inner) : inner_(std::move(inner)) {
    inner_->walk_by_approximation();
  }

  DocId advance() override { return inner_->approximate_advance(); }
  DocId seek(DocId target) override { return inner_->approximate_seek(target); }
  // A seek to a target at or before the candidate leaves it where it is,
  // so the candidate need not be asked first.
  std::pair<bool, DocId> seek_exact(DocId target) override {
    if (target >= TERMINATED) return {true, target};
    const DocId d = inner_->approximate_seek(target);
    return {d != target, d};
  }
  DocId doc() const override { return inner_->doc(); }
  std::uint32_t size_hint() const override { return inner_->size_hint(); }
  std::uint64_t cost() const override { return inner_->cost(); }
  const IoError* error() const override { return inner_->error(); }
  Score score() override { return inner_->score(); }
  Score doc_score_bound() override { return inner_->doc_score_bound(); }
  Score max_score() const override { return inner_->max_score(); }
  bool has_approximation() const override { return true; }
  bool confirm() override { return inner_->confirm(); }

 private:
  std::unique_ptr<Scorer> inner_;
};

class IntersectionScorer final : public Scorer {
 public:
  // requires: at least two scorers. Children that walk in two phases are
  // walked by their candidates and confirmed only where all agree.
  IntersectionScorer(std::vector<std::unique_ptr<Scorer>> scorers, std::uint32_t num_docs);

  DocId advance() override { return two_phase_ ? settle(inner_.advance()) : inner_.advance(); }
  DocId seek(DocId target) override {
    if (!two_phase_) return inner_.seek(target);
    return target <= doc() ? doc() : settle(inner_.seek(target));
  }
  std::pair<bool, DocId> seek_exact(DocId target) override {
    return two_phase_ ? DocCursor::seek_exact(target) : inner_.seek_exact(target);
  }
  DocId doc() const override { return inner_.doc(); }
  std::uint32_t size_hint() const override { return inner_.size_hint(num_docs_); }
  std::uint64_t cost() const override { return inner_.cost(); }
  const IoError* error() const override { return inner_.error(); }

  // A plain sum in cursor order, whatever combiner built the clauses.
  Score score() override;
  // The children's document bounds summed in the same order.
  Score doc_score_bound() override;
  // The children's bounds summed in the same order as their scores.
  Score max_score() const override;

  bool has_approximation() const override { return two_phase_; }
  DocId approximate_advance() override { return inner_.advance(); }
  DocId approximate_seek(DocId target) override { return inner_.seek(target); }
  bool confirm() override;

 private:
  // The first confirmed document from the candidate d on.
  DocId settle(DocId d);
  bool two_phase_;
  Intersection<Scorer> inner_;
  std::uint32_t num_docs_;
};

// No scorer: EmptyScorer; one: itself; otherwise their intersection, or
// EmptyScorer when they share no document.
std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers, std::uint32_t num_docs);

}  // namespace sorvik
