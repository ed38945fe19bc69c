/*
 * Finds phrase occurrences inside documents and scores them. The postings are laid out so that
 * every place of the phrase reads positions shifted to a common value. The document cursor then
 * offers candidate documents, and phrase_match tests each one: exact phrases intersect the shifted
 * position lists place by place, while sloppy ones merge them and carry the slop each surviving
 * position has used so far. When scoring, the last place's positions yield the phrase count fed to
 * BM25; otherwise only existence is checked. A read error is kept in error_ and stops the walk.
 */
#include "search/src/query/phrase_scorer.h"

#include <algorithm>
#include <limits>
#include <string>

#include "base/panic.h"

namespace sorvik {

namespace {

// The result is widened to 64 bits so that adding a carried slop later cannot overflow.
std::uint64_t gap(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// Each place as its own term.
PhrasePostings one_term_a_place(std::vector<std::pair<std::uint32_t, SegmentPostings>> terms) {
  PhrasePostings out;
  out.terms.reserve(terms.size());
  for (auto& [position, postings] : terms) {
    out.places.emplace_back(position, static_cast<std::uint32_t>(out.terms.size()));
    out.terms.push_back(std::move(postings));
  }
  return out;
}

// Keeps the values of left that right holds too (both sorted).
void intersect_in_place(std::vector<std::uint32_t>& left, const std::vector<std::uint32_t>& right) {
  // kept never exceeds i, so each write lands on an entry that has already been read.
  std::size_t i = 0, j = 0, kept = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i] < right[j]) {
      ++i;
    } else if (right[j] < left[i]) {
      ++j;
    } else {
      left[kept++] = left[i];
      ++i;
      ++j;
    }
  }
  left.resize(kept);
}

// Returns true as soon as some pair lies within slop, moving the pointer at the smaller value. For
// c=[1,9], r=[5], slop 3: the gaps are 4 and then 4, so the result is false.
bool within_slop_exists(const std::vector<std::uint32_t>& c, const std::vector<std::uint32_t>& r, std::uint32_t slop) {
  std::size_t i = 0, j = 0;
  while (i < c.size() && j < r.size()) {
    if (gap(c[i], r[j]) <= slop) return true;
    if (c[i] < r[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// c holds the positions that survived earlier places and s their carried slops, with missing
// entries counting as 0; r is the next place. A pair whose distance plus carried slop exceeds m
// drops its lower member. Otherwise the pair counts once and, when writing, the lower entry, later
// entries of its list up to the higher one, and the higher one are emitted. E.g. c=[5], s=[1],
// r=[7], m=3: g=2+1=3, so 5 and 7 are emitted with slop 3 and the count is 1. With m=2 nothing
// survives.
template <bool kWrite>
std::uint32_t carried_merge(const std::vector<std::uint32_t>& c, const std::vector<std::uint32_t>& s,
                            const std::vector<std::uint32_t>& r, std::uint32_t m, std::vector<std::uint32_t>* out,
                            std::vector<std::uint32_t>* out_slops) {
  if constexpr (kWrite) {
    out->clear();
    out_slops->clear();
  }
  // With either list empty there is no pair, and the outputs stay cleared.
  if (c.empty() || r.empty()) return 0;
  const auto emit = [&](std::uint32_t p, std::uint64_t slop) {
    const auto narrow = static_cast<std::uint32_t>(slop);  // at most m: fits
    // A position emitted twice in a row collapses to one entry that keeps the smaller slop.
    if (!out->empty() && out->back() == p) {
      out_slops->back() = std::min(out_slops->back(), narrow);
    } else {
      out->push_back(p);
      out_slops->push_back(narrow);
    }
  };
  const auto slop_at = [&](std::size_t i) -> std::uint64_t { return i < s.size() ? s[i] : 0; };
  std::size_t i = 0, j = 0;
  std::uint32_t count = 0;
  while (i < c.size() && j < r.size()) {
    const std::uint64_t d = slop_at(i);
    const std::uint32_t ci = c[i], rj = r[j];
    std::uint64_t g = 0;
    const std::vector<std::uint32_t>* low_list = nullptr;
    std::size_t low_index = 0;
    std::uint32_t high = 0;
    if (ci < rj) {
      g = std::uint64_t{rj} - ci + d;
      if (g > m) {
        ++i;
        continue;
      }
      low_list = &c;
      low_index = i;
      high = rj;
    } else {
      g = std::uint64_t{ci} - rj + d;
      if (g > m) {
        ++j;
        continue;
      }
      low_list = &r;
      low_index = j;
      high = ci;
    }
    if constexpr (kWrite) {
      emit((*low_list)[low_index], g);
      for (std::size_t k = low_index + 1; k < low_list->size() && (*low_list)[k] <= high; ++k) {
        g = std::uint64_t{high} - (*low_list)[k] + d;
        emit((*low_list)[k], g);
      }
      emit(high, g);
    }
    ++count;
    ++i;
    ++j;
  }
  if constexpr (kWrite) {
    // Leftovers are compared with the exhausted list's last entry and its slop, so positions past
    // the final pair can still reach the next place. They go to the output only and never add to
    // the count.
    if (i == c.size() && j < r.size()) {
      const std::uint32_t c_last = c.back();
      const std::uint64_t d_last = s.empty() ? 0 : s.back();
      for (; j < r.size(); ++j) {
        const std::uint64_t v = gap(r[j], c_last) + d_last;
        if (v <= m) emit(r[j], v);
      }
    } else if (j == r.size() && i < c.size()) {
      const std::uint32_t r_last = r.back();
      for (; i < c.size(); ++i) {
        const std::uint64_t v = gap(c[i], r_last) + slop_at(i);
        if (v <= m) emit(c[i], v);
      }
    }
  }
  return count;
}

}  // namespace

std::uint32_t count_common_positions(const std::vector<std::uint32_t>& left, const std::vector<std::uint32_t>& right) {
  std::size_t i = 0, j = 0;
  std::uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i] < right[j]) {
      ++i;
    } else if (right[j] < left[i]) {
      ++j;
    } else {
      ++count;
      ++i;
      ++j;
    }
  }
  return count;
}

void carried_slop_merge(const std::vector<std::uint32_t>& c, const std::vector<std::uint32_t>& s,
                        const std::vector<std::uint32_t>& r, std::uint32_t m, std::vector<std::uint32_t>& out,
                        std::vector<std::uint32_t>& out_slops) {
  carried_merge<true>(c, s, r, m, &out, &out_slops);
}

std::uint32_t carried_slop_count(const std::vector<std::uint32_t>& c, const std::vector<std::uint32_t>& s,
                                 const std::vector<std::uint32_t>& r, std::uint32_t m) {
  return carried_merge<false>(c, s, r, m, nullptr, nullptr);
}

// Counts pairs whose gap is at most slop. Each r position matches at most once, and the skip below
// keeps candidates from being reused. E.g. c=[2,3], r=[4], slop 2: 2 matches 4, then 3 ≤ 4 is
// skipped, so the count is 1.
std::uint32_t two_term_slop_count(const std::vector<std::uint32_t>& c, const std::vector<std::uint32_t>& r,
                                  std::uint32_t slop) {
  std::size_t i = 0, j = 0;
  std::uint32_t count = 0;
  while (i < c.size() && j < r.size()) {
    const std::uint32_t ci = c[i], rj = r[j];
    if (ci >= rj && ci - rj > slop) {
      ++j;
    } else if (ci < rj && rj - ci > slop) {
      ++i;
    } else {
      // The candidate is used up by this match: the next one must come
      // after it and beyond r, so no candidate counts twice.
      ++i;
      while (i < c.size() && c[i] <= rj) ++i;
      ++count;
      ++j;
    }
  }
  return count;
}

PhraseDocs::PhraseDocs(std::vector<std::unique_ptr<PositionedPostings>> cursors) {
  // The pointers are taken before the cursors move. Moving a unique_ptr leaves its object in
  // place, so by_index_ keeps pointing at the same cursors whichever holder owns them.
  if (cursors.empty()) orvel::base::panic("assertion failed: !docsets.is_empty()");
  for (const auto& c : cursors) by_index_.push_back(c.get());
  if (cursors.size() == 1) {
    single_ = std::move(cursors.front());
  } else {
    many_.emplace(std::move(cursors));
  }
}

struct PhraseScorer::Layout {
  std::vector<std::unique_ptr<PositionedPostings>> cursors;  // one per term
  std::vector<std::pair<std::uint32_t, std::uint32_t>> places;  // (term, shift), in matching order
  std::vector<std::uint32_t> uses;                               // places per term
};

// A term at one place reads its positions already shifted for it; a term
// at several reads them unshifted, once, and each place adds its offset.
// Shifts wrap as the offsets added to positions do, so a place sees the
// same values either way.
PhraseScorer::Layout PhraseScorer::layout(PhrasePostings postings, std::uint32_t extra) {
  // A phrase needs at least two places, and size_hint relies on this for a non-zero divisor.
  if (postings.places.size() < 2) orvel::base::panic("assertion failed: num_docsets >= 2");
  std::uint32_t max_position = 0;
  for (const auto& [position, term] : postings.places) max_position = std::max(max_position, position);
  Layout out;
  out.uses.assign(postings.terms.size(), 0);
  std::vector<std::uint32_t> only_offset(postings.terms.size(), 0);
  for (const auto& [position, term] : postings.places) {
    ++out.uses[term];
    // This is the shift that brings each place to the last position. For places 0, 1, 2 (max 2,
    // extra 0) the offsets are 2, 1, 0, so an occurrence at doc positions 10, 11, 12 reads 12 at
    // every place and intersection finds it. extra raises all offsets alike.
    only_offset[term] = max_position - position + extra;
  }
  for (std::size_t t = 0; t < postings.terms.size(); ++t) {
    // A single-use term bakes its offset into the cursor. A repeated term reads raw positions, and
    // each of its places adds its own shift in read_positions.
    const std::uint32_t offset = out.uses[t] == 1 ? only_offset[t] : 0;
    out.cursors.push_back(std::make_unique<PositionedPostings>(std::move(postings.terms[t]), offset));
  }
  for (const auto& [position, term] : postings.places) {
    const std::uint32_t offset = max_position - position + extra;
    out.places.emplace_back(term, out.uses[term] == 1 ? 0 : offset);
  }
  // Rarest first, phrase order among equals: the order one cursor a place
  // would be intersected and matched in.
  std::stable_sort(out.places.begin(), out.places.end(), [&](const auto& a, const auto& b) {
    return out.cursors[a.first]->cost() < out.cursors[b.first]->cost();
  });
  return out;
}

PhraseScorer::PhraseScorer(std::vector<std::pair<std::uint32_t, SegmentPostings>> terms,
                           std::optional<Bm25Weight> weight, FieldNormReader norms, std::uint32_t slop,
                           std::uint32_t extra_offset)
    : PhraseScorer(one_term_a_place(std::move(terms)), std::move(weight), std::move(norms), slop, extra_offset) {}

PhraseScorer::PhraseScorer(PhrasePostings postings, std::optional<Bm25Weight> weight, FieldNormReader norms,
                           std::uint32_t slop, std::uint32_t extra_offset)
    : PhraseScorer(layout(std::move(postings), extra_offset), std::move(weight), std::move(norms), slop) {}

PhraseScorer::PhraseScorer(Layout layout, std::optional<Bm25Weight> weight, FieldNormReader norms,
                           std::uint32_t slop)
    : docs_(std::move(layout.cursors)), weight_(std::move(weight)), norms_(std::move(norms)), slop_(slop) {
  for (const auto& [term, shift] : layout.places) places_.push_back({term, shift});
  // term_positions_ is indexed by term and places_ by matching order; places records how many
  // places share a term's positions.
  term_positions_.resize(docs_.size());
  for (std::size_t t = 0; t < term_positions_.size(); ++t) {
    term_positions_[t].places = layout.uses[t];
    if (layout.uses[t] > 1) repeated_terms_.push_back(static_cast<std::uint32_t>(t));
  }
  // Buffers are reserved up front so typical position lists do not reallocate during the walk.
  for (auto* v : {&left_, &left_slops_, &right_, &out_, &out_slops_}) v->reserve(100);
}

bool PhraseScorer::read_positions(std::size_t place, std::vector<std::uint32_t>& out) {
  const Place& p = places_[place];
  TermPositions& term = term_positions_[p.term];
  // For a single-use term the cursor already applies the offset.
  if (term.places == 1) {
    if (auto ok = docs_.cursor(p.term).positions(out); !ok) return fail_positions(ok.error());
    return true;
  }
  const DocId d = doc();
  // A repeated term is decoded once per document and cached. term.doc records which document the
  // cache holds, so later places in the same document only add their shift.
  if (term.doc != d) {
    if (auto ok = docs_.cursor(p.term).positions(term.positions); !ok) return fail_positions(ok.error());
    term.doc = d;
  }
  out.resize(term.positions.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = term.positions[i] + p.shift;
  return true;
}

bool PhraseScorer::fail_positions(const IoError& e) {
  // Positions that cannot be read end the walk with their error.
  if (!error_) error_ = e;
  // Stopping the docs ends settle's loop.
  docs_.stop();
  return false;
}

bool PhraseScorer::enough_occurrences() const {
  for (const std::uint32_t t : repeated_terms_) {
    // An exact phrase needs a repeated term at all its places at once. So "a b a" cannot match a
    // document where a occurs only once.
    if (docs_.cursor(t).term_freq() < term_positions_[t].places) return false;
  }
  return true;
}

bool PhraseScorer::phrase_match() {
  phrase_count_ = 0;
  // Both are cleared first so that a failed match leaves no count from an earlier document for
  // score or doc_score_bound.
  counted_doc_ = TERMINATED;
  // A sloppy phrase is left to the positions: the rule is for exact ones.
  if (slop_ == 0 && !enough_occurrences()) return false;
  const std::size_t num_places = places_.size();
  if (!read_positions(0, left_)) return false;
  left_slops_.clear();
  // Middle places narrow left_, while the last place is kept apart in right_ for counting.
  for (std::size_t k = 1; k + 1 < num_places; ++k) {
    if (!read_positions(k, right_)) return false;
    if (slop_ == 0) {
      intersect_in_place(left_, right_);
    } else {
      // The merge writes to scratch vectors that are then swapped in, because it reads left_ while
      // it writes.
      carried_slop_merge(left_, left_slops_, right_, slop_, out_, out_slops_);
      std::swap(left_, out_);
      std::swap(left_slops_, out_slops_);
    }
    if (left_.empty()) return false;
  }
  if (!read_positions(num_places - 1, right_)) return false;
  if (weight_) {
    counted_doc_ = docs_.doc();
    if (slop_ == 0) {
      phrase_count_ = count_common_positions(left_, right_);
    } else if (num_places >= 3) {
      phrase_count_ = carried_slop_count(left_, left_slops_, right_, slop_);
    } else {
      phrase_count_ = two_term_slop_count(left_, right_, slop_);
    }
    return phrase_count_ > 0;
  }
  // Without a weight, existence is enough, and counted_doc_ stays TERMINATED.
  if (slop_ == 0) return count_common_positions(left_, right_) > 0;
  return within_slop_exists(left_, right_, slop_);
}

const std::vector<std::uint32_t>& PhraseScorer::exact_end_positions() {
  // Call this right after an exact phrase_match: left_ and right_ then hold the aligned positions,
  // and their intersection gives the shifted value at which each whole phrase ends. left_ is
  // overwritten.
  intersect_in_place(left_, right_);
  return left_;
}

DocId PhraseScorer::settle(DocId d) {
  d = checked(d);
  while (d != TERMINATED && !phrase_match()) d = checked(docs_.advance());
  return error_ ? TERMINATED : d;
}

DocId PhraseScorer::stop_beyond(DocId d) {
  if (!error_) error_ = corrupt_postings(("document " + std::to_string(d) + " beyond the segment").c_str());
  docs_.stop();
  return TERMINATED;
}

DocId PhraseScorer::advance() {
  settle_first();
  return settle(docs_.advance());
}

DocId PhraseScorer::seek(DocId target) {
  // A target at or before the current doc does not move the scorer.
  if (target <= doc()) return doc();
  return settle(docs_.seek(target));
}

std::uint32_t PhraseScorer::size_hint() const {
  // The divisor is at least 20. E.g. an estimate of 1000 over 3 places gives 33.
  return docs_size_hint() / static_cast<std::uint32_t>(10 * places_.size());
}

// The estimate is widened before multiplying, so the product cannot overflow 32 bits.
std::uint64_t PhraseScorer::cost() const { return std::uint64_t{docs_size_hint()} * places_.size() * 10; }

// The estimate over one cursor a place, in matching order.
std::uint32_t PhraseScorer::docs_size_hint() const {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(places_.size());
  // A repeated term contributes once per place.
  for (const auto& p : places_) sizes.push_back(docs_.cursor(p.term).size_hint());
  return intersection_size_estimate(sizes, norms_.num_docs());
}

const IoError* PhraseScorer::error() const {
  // The scorer's own error takes precedence over the cursor's.
  if (error_) return &*error_;
  return docs_.error();
}

Score PhraseScorer::score() {
  // Matching without scoring gives every document a score of 1.
  if (!weight_) return 1.0F;
  return weight_->score(norms_.fieldnorm_id(doc()), phrase_count_);
}

Score PhraseScorer::doc_score_bound() {
  // Once phrase_match has counted this document, the exact score is both cheap and tight.
  if (!weight_ || counted_doc_ == doc()) return score();
  // A negative boost turns the order around: then 0 bounds every score.
  if (!(weight_->weight() >= 0.0F)) return weight_->weight() < 0.0F ? 0.0F : kNoScoreBound;
  // Every count above advances through the last place's positions once per match, so that term's
  // frequency caps the count. An exact phrase is further capped by the frequency of every place's
  // term.
  std::uint32_t occurrences = docs_.cursor(places_.back().term).term_freq();
  if (slop_ == 0) {
    for (const auto& p : places_) occurrences = std::min(occurrences, docs_.cursor(p.term).term_freq());
  }
  // BM25 grows with the count; a few units in the last place above, as
  // the block bounds are, so that rounding can never put a score above it.
  const Score bound = weight_->score(norms_.fieldnorm_id(doc()), occurrences);
  // E.g. a bound of 2.0 becomes about 2.0000038.
  return bound * (1.0F + 16 * std::numeric_limits<float>::epsilon());
}

}  // namespace sorvik
