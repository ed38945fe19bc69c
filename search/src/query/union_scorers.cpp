/*
 * Implements three disjunction scorers and the factories that choose among them. BufferedUnion
 * drains its children one window of kUnionWindow documents at a time into a bitmap, plus a score
 * per slot when summing, then hands out documents from the bitmap in order. ConfirmingUnion
 * instead walks its children by their candidate documents and confirms two-phase children only
 * when asked. make_union chooses between these two. MinMatchUnion keeps its children in a heap
 * with their current documents and reports only documents reached by at least minimum children.
 */
#include "search/src/query/union_scorers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace sorvik {

namespace {

// The bound a union's scores stay under: the children's bounds summed when
// their scores are summed; otherwise the score is constant.
Score union_score_bound(const std::vector<std::unique_ptr<Scorer>>& children, ScoreCombiner combiner) {
  // With any other combiner each matched document scores 1, so 1 is the bound.
  if (combiner != ScoreCombiner::Sum) return 1.0F;
  Score bound = 0.0F;
  for (const auto& c : children) bound += c->max_score();
  return bound;
}

}  // namespace

BufferedUnion::BufferedUnion(std::vector<std::unique_ptr<Scorer>> children, ScoreCombiner combiner,
                             std::uint32_t num_docs)
    : children_(std::move(children)), combiner_(combiner), num_docs_(num_docs) {
  // Taken before any child leaves: a window still holds the scores of
  // children already exhausted.
  max_score_ = union_score_bound(children_, combiner_);
  // Children already at their end are removed first, so refill never reads them.
  for (std::size_t i = 0; i < children_.size();) {
    if (children_[i]->doc() == TERMINATED) {
      drop_child(i);
    } else {
      ++i;
    }
  }
  // Score slots exist only when summing; the other combiners never read them.
  if (combiner_ == ScoreCombiner::Sum) slots_.assign(kUnionWindow, 0.0F);
  // The constructor positions the union on its first document, so doc() is valid before any
  // advance.
  if (refill()) {
    advance();
  } else {
    doc_ = TERMINATED;
  }
}

void BufferedUnion::drop_child(std::size_t i) {
  if (!error_) {
    // Only the first child error is kept; later ones are not recorded.
    if (const IoError* e = children_[i]->error()) error_ = *e;
  }
  // Order is kept: scores are added in child order.
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
}

void BufferedUnion::clear_window() {
  words_.fill(0);
  if (combiner_ == ScoreCombiner::Sum) std::fill(slots_.begin(), slots_.end(), 0.0F);
}

bool BufferedUnion::refill() {
  if (children_.empty()) return false;
  // The window starts at the smallest current child document. For example, with children at 70 and
  // 300 the offset is 70 and document 300 becomes delta 230, which is word 3, bit 38.
  DocId min = children_[0]->doc();
  for (std::size_t i = 1; i < children_.size(); ++i) min = std::min(min, children_[i]->doc());
  offset_ = min;
  doc_ = min;
  cursor_ = 0;
  // end is computed in 64 bits, so a window starting near the top of the DocId range cannot wrap.
  const std::uint64_t end = std::uint64_t{min} + kUnionWindow;
  for (std::size_t j = 0; j < children_.size();) {
    Scorer& child = *children_[j];
    DocId d = child.doc();
    bool exhausted = false;
    // Each child is drained up to the window's end, which leaves it on its first document past the
    // window for the next refill.
    while (d < end) {
      const std::uint32_t delta = d - min;
      words_[delta / 64] |= std::uint64_t{1} << (delta % 64);
      // Scores are added into the document's slot one child at a time, in child order.
      if (combiner_ == ScoreCombiner::Sum) slots_[delta] += child.score();
      d = child.advance();
      if (d == TERMINATED) {
        exhausted = true;
        break;
      }
    }
    if (exhausted) {
      drop_child(j);
    } else {
      ++j;
    }
  }
  // With any child left, min is a real document, so the window holds at least that one.
  return true;
}

DocId BufferedUnion::advance() {
  while (true) {
    while (cursor_ < 64 && words_[cursor_] == 0) ++cursor_;
    if (cursor_ < 64) {
      std::uint64_t& word = words_[cursor_];
      // The lowest set bit is the next document, and word &= word - 1 clears it: 0b1100 yields bit
      // 2 and leaves 0b1000.
      const auto bit = static_cast<std::uint32_t>(std::countr_zero(word));
      word &= word - 1;
      const std::uint32_t delta = static_cast<std::uint32_t>(cursor_) * 64 + bit;
      doc_ = offset_ + delta;
      if (combiner_ == ScoreCombiner::Sum) {
        score_ = slots_[delta];
        // The slot is zeroed as it is read, so the next window starts from zero.
        slots_[delta] = 0.0F;
      } else {
        score_ = 1.0F;
      }
      return doc_;
    }
    // An empty bitmap means the window is used up, and refill starts the next window at the
    // children's smallest document.
    if (!refill()) {
      doc_ = TERMINATED;
      return doc_;
    }
  }
}

DocId BufferedUnion::seek(DocId target) {
  // Seeking never moves backwards.
  if (doc_ >= target) return doc_;
  const std::uint64_t gap = std::uint64_t{target} - offset_;
  // A target inside the window is reached by clearing the words before its word and then stepping
  // with advance. For example, with offset 0 and target 200, words up to 2 are cleared and advance
  // steps through word 3 until it reaches 200 or beyond.
  if (gap < kUnionWindow) {
    const std::size_t c = gap / 64;
    for (std::size_t w = cursor_; w < c; ++w) words_[w] = 0;
    if (combiner_ == ScoreCombiner::Sum && c > cursor_) {
      // The score slots of cleared words are zeroed too, or a later window would inherit their
      // sums.
      std::fill(slots_.begin() + static_cast<std::ptrdiff_t>(cursor_ * 64),
                slots_.begin() + static_cast<std::ptrdiff_t>(c * 64), 0.0F);
    }
    cursor_ = std::max(cursor_, c);
    DocId d = doc_;
    while (d < target) d = advance();
    return d;
  }
  // A target beyond the window discards the whole window. Children behind the target seek to it,
  // and those that reach their end are dropped.
  clear_window();
  for (std::size_t j = 0; j < children_.size();) {
    if (children_[j]->doc() < target && children_[j]->seek(target) == TERMINATED) {
      drop_child(j);
    } else {
      ++j;
    }
  }
  if (!refill()) {
    doc_ = TERMINATED;
    return doc_;
  }
  // advance then takes the new window's first document, which is at or past the target.
  return advance();
}

std::size_t BufferedUnion::fill_buffer(std::span<DocId, kCursorBufferLen> buffer) {
  if (doc_ == TERMINATED) return 0;
  // The current document is written first; the following ones come straight from the bitmap.
  buffer[0] = doc_;
  std::size_t n = 1;
  while (true) {
    if (cursor_ == 64) {
      if (!refill()) {
        doc_ = TERMINATED;
        return n;
      }
    }
    std::uint64_t word = words_[cursor_];
    if (word == 0) {
      ++cursor_;
      continue;
    }
    while (word != 0) {
      const auto bit = static_cast<std::uint32_t>(std::countr_zero(word));
      word &= word - 1;
      const DocId d = offset_ + static_cast<std::uint32_t>(cursor_) * 64 + bit;
      doc_ = d;
      // doc_ already holds d, which did not fit and will be the next call's first entry. The bits
      // not yet read are stored back so that call resumes in this word.
      if (n == kCursorBufferLen) {
        words_[cursor_] = word;
        return n;
      }
      buffer[n++] = d;
    }
    words_[cursor_] = 0;
    ++cursor_;
  }
}

std::uint32_t BufferedUnion::count_including_deleted() {
  if (doc_ == TERMINATED) return 0;
  // The current document counts as one. Its bit was already cleared by advance, so it is not
  // counted twice.
  std::uint32_t count = 1;
  for (std::size_t w = cursor_; w < 64; ++w) count += static_cast<std::uint32_t>(std::popcount(words_[w]));
  words_.fill(0);
  while (refill()) {
    for (auto& w : words_) {
      count += static_cast<std::uint32_t>(std::popcount(w));
      w = 0;
    }
  }
  // Afterwards the union is at its end.
  cursor_ = 64;
  doc_ = TERMINATED;
  return count;
}

namespace {

// The expected size of a union of independent children over num_docs.
std::uint32_t union_size_hint(const std::vector<std::unique_ptr<Scorer>>& children, std::uint32_t num_docs) {
  if (children.empty() || num_docs == 0) return 0;
  const double n = num_docs;
  double p = 1.0;
  // Each child removes 0.8 of its share from the chance that a document is missed. For 1000
  // documents and children of size 100 and 200, p = 0.92 × 0.84 = 0.7728, which gives about 227
  // documents.
  for (const auto& c : children) p *= static_cast<double>(c->size_hint()) / n * -0.8 + 1.0;
  const double e = std::round((1.0 - p) * n);
  // A NaN estimate falls back to num_docs, and the estimate never exceeds num_docs. Values at or
  // above the uint32 maximum saturate.
  const double bounded = std::isnan(e) ? n : std::min(e, n);
  if (!(bounded > 0)) return 0;
  return bounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(bounded);
}

std::uint64_t union_cost(const std::vector<std::unique_ptr<Scorer>>& children) {
  std::uint64_t total = 0;
  for (const auto& c : children) total += c->cost();
  return total;
}

}  // namespace

std::uint32_t BufferedUnion::size_hint() const { return union_size_hint(children_, num_docs_); }

std::uint64_t BufferedUnion::cost() const { return union_cost(children_); }

const IoError* BufferedUnion::error() const {
  // An error recorded when a child was dropped comes first; otherwise the first held child that
  // has one is reported.
  if (error_) return &*error_;
  for (const auto& c : children_) {
    if (const IoError* e = c->error()) return e;
  }
  return nullptr;
}

Score BufferedUnion::max_score() const { return max_score_; }

ConfirmingUnion::ConfirmingUnion(std::vector<std::unique_ptr<Scorer>> children, ScoreCombiner combiner,
                                 std::uint32_t num_docs)
    : children_(std::move(children)), combiner_(combiner), num_docs_(num_docs) {
  max_score_ = union_score_bound(children_, combiner_);
  walk_.reserve(children_.size());
  for (auto& c : children_) {
    // Whether a child is two-phase is read before the child is switched to walking by
    // approximation.
    const bool two_phase = c->has_approximation();
    // The children are walked by their candidates and confirmed on demand.
    c->walk_by_approximation();
    // Each entry keeps its own current document, so advancing touches only the children on the
    // union's document.
    walk_.push_back(Child{c.get(), c->doc(), two_phase, Holds::Unknown});
  }
  doc_ = first_doc();
}

DocId ConfirmingUnion::first_doc() const {
  DocId min = TERMINATED;
  for (const Child& c : walk_) min = std::min(min, c.doc);
  return min;
}

DocId ConfirmingUnion::approximate_advance() {
  unsettled_ = false;
  if (doc_ == TERMINATED) return doc_;
  DocId min = TERMINATED;
  for (Child& c : walk_) {
    // Only children on the current document move; the others are already past it.
    if (c.doc == doc_) c.doc = c.scorer->approximate_advance();
    min = std::min(min, c.doc);
  }
  doc_ = min;
  return doc_;
}

DocId ConfirmingUnion::approximate_seek(DocId target) {
  unsettled_ = false;
  // A target at or below the current candidate leaves everything in place.
  if (target <= doc_) return doc_;
  DocId min = TERMINATED;
  for (Child& c : walk_) {
    if (c.doc < target) c.doc = c.scorer->approximate_seek(target);
    min = std::min(min, c.doc);
  }
  doc_ = min;
  return doc_;
}

bool ConfirmingUnion::confirm() {
  unsettled_ = false;
  if (doc_ == TERMINATED) return false;
  // held_doc_ records which document the holds states describe. scored_doc_ is reset so that
  // score() recomputes.
  held_doc_ = doc_;
  scored_doc_ = TERMINATED;
  bool matched = false;
  for (Child& c : walk_) {
    // Plain children on the candidate match outright. Two-phase ones stay Unknown and are
    // confirmed only while no match has been found, so one plain child on the document spares
    // every confirm call.
    if (c.doc != doc_) {
      c.holds = Holds::No;
    } else if (c.two_phase) {
      c.holds = Holds::Unknown;
    } else {
      c.holds = Holds::Yes;
      matched = true;
    }
  }
  for (std::size_t i = 0; !matched && i < walk_.size(); ++i) {
    if (walk_[i].holds == Holds::Unknown) matched = child_holds(i);
  }
  return matched;
}

bool ConfirmingUnion::child_holds(std::size_t i) {
  Child& c = walk_[i];
  if (c.holds == Holds::Unknown) {
    c.holds = c.scorer->confirm() ? Holds::Yes : Holds::No;
    // Damage met while confirming moves the child to its end.
    if (c.holds == Holds::No) c.doc = c.scorer->doc();
  }
  return c.holds == Holds::Yes;
}

Score ConfirmingUnion::score() {
  if (scored_doc_ == doc_) return score_;
  if (combiner_ != ScoreCombiner::Sum) {
    score_ = 1.0F;  // one match decides; no score to add
  } else {
    Score total = 0.0F;
    for (std::size_t i = 0; i < walk_.size(); ++i) {
      // Summing asks each two-phase child still Unknown to confirm, since only children that hold
      // add their score.
      if (child_holds(i)) total += walk_[i].scorer->score();
    }
    score_ = total;
  }
  scored_doc_ = doc_;
  return score_;
}

Score ConfirmingUnion::doc_score_bound() {
  if (scored_doc_ == doc_) return score_;
  if (combiner_ != ScoreCombiner::Sum) return 1.0F;
  // Asked of a candidate not confirmed here (inside a conjunction's
  // bound), every child on it may hold it.
  const bool known = held_doc_ == doc_;
  Score total = 0.0F;
  for (const Child& c : walk_) {
    // When the holds states belong to an earlier document, each child's state is derived from its
    // position as confirm would set it.
    const Holds holds = known ? c.holds : c.doc != doc_ ? Holds::No : c.two_phase ? Holds::Unknown : Holds::Yes;
    if (holds == Holds::Yes) total += c.scorer->doc_score_bound();
    // A child that may not hold adds only a non-negative bound, so a negative child bound never
    // lowers the total.
    if (holds == Holds::Unknown) total += std::max(0.0F, c.scorer->doc_score_bound());
  }
  return total;
}

DocId ConfirmingUnion::settle(DocId d) {
  doc_ = d;
  while (doc_ != TERMINATED && !confirm()) approximate_advance();
  return doc_;
}

std::uint32_t ConfirmingUnion::size_hint() const { return union_size_hint(children_, num_docs_); }

std::uint64_t ConfirmingUnion::cost() const { return union_cost(children_); }

const IoError* ConfirmingUnion::error() const {
  for (const auto& c : children_) {
    if (const IoError* e = c->error()) return e;
  }
  return nullptr;
}

std::unique_ptr<Scorer> make_union(std::vector<std::unique_ptr<Scorer>> children, ScoreCombiner combiner,
                                   std::uint32_t num_docs) {
  const bool two_phase =
      std::any_of(children.begin(), children.end(), [](const auto& c) { return c->has_approximation(); });
  // ConfirmingUnion is chosen only when some child is two-phase and there are at most
  // kMaxConfirmingUnionChildren children; otherwise BufferedUnion is used.
  if (two_phase && children.size() <= kMaxConfirmingUnionChildren) {
    return std::make_unique<ConfirmingUnion>(std::move(children), combiner, num_docs);
  }
  return std::make_unique<BufferedUnion>(std::move(children), combiner, num_docs);
}

MinMatchUnion::MinMatchUnion(std::vector<std::unique_ptr<Scorer>> children, ScoreCombiner combiner,
                             std::uint64_t minimum)
    : heap_(std::move(children)), minimum_(minimum), combiner_(combiner) {
  // With fewer children than minimum, no document can qualify, and the union is not advanced here.
  if (heap_.size() >= minimum_) advance();
}

DocId MinMatchUnion::advance() {
  std::uint64_t matches = 0;
  Score sum = 0.0F;
  while (true) {
    if (heap_.empty()) {
      // An emptied heap still ends on the document being counted if that document reached the
      // minimum.
      if (matches >= minimum_) break;
      doc_ = TERMINATED;
      score_ = combiner_ == ScoreCombiner::Sum ? sum : 1.0F;
      return doc_;
    }
    ScorerHeapEntry entry = heap_.pop();
    // Exhausted children are dropped as they surface, and the first error among them is kept.
    if (entry.doc == TERMINATED) {
      if (!error_) {
        if (const IoError* e = entry.scorer->error()) error_ = *e;
      }
      continue;  // the exhausted child is dropped here
    }
    // A new document ends the previous one if it reached the minimum. With minimum 2 and children
    // at 5, 5 and 9, popping 9 finds two matches and answers 5; otherwise counting restarts at the
    // new document.
    if (entry.doc != doc_) {
      if (matches >= minimum_) {
        heap_.push(std::move(entry));
        break;
      }
      doc_ = entry.doc;
      matches = 0;
      sum = 0.0F;
    }
    ++matches;
    if (combiner_ == ScoreCombiner::Sum) sum += entry.scorer->score();
    // The child moves past the counted document before it goes back, so each child counts once per
    // document.
    entry.doc = entry.scorer->advance();
    heap_.push(std::move(entry));
  }
  score_ = combiner_ == ScoreCombiner::Sum ? sum : 1.0F;
  return doc_;
}

std::uint32_t MinMatchUnion::size_hint() const {
  std::uint32_t best = 0;
  // size_hint and cost report the largest child.
  for (std::size_t i = 0; i < heap_.size(); ++i) best = std::max(best, heap_.slot(i).scorer->size_hint());
  return best;
}

std::uint64_t MinMatchUnion::cost() const {
  std::uint64_t best = 0;
  for (std::size_t i = 0; i < heap_.size(); ++i) best = std::max(best, heap_.slot(i).scorer->cost());
  return best;
}

const IoError* MinMatchUnion::error() const {
  if (error_) return &*error_;
  for (std::size_t i = 0; i < heap_.size(); ++i) {
    if (const IoError* e = heap_.slot(i).scorer->error()) return e;
  }
  return nullptr;
}

std::unique_ptr<Scorer> build_min_match_union(std::vector<std::unique_ptr<Scorer>> children, ScoreCombiner combiner,
                                              std::uint64_t minimum) {
  // A single child is returned as it is, whatever the minimum.
  if (children.size() == 1) return std::move(children.front());
  return std::make_unique<MinMatchUnion>(std::move(children), combiner, minimum);
}

}  // namespace sorvik
