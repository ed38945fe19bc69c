#include "search/src/query/phrase_scorer.h"

#include <algorithm>
#include <limits>

namespace sorvik {

namespace {

std::uint64_t gap(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

std::vector<std::unique_ptr<PositionedPostings>> with_offsets(
    std::vector<std::pair<std::uint32_t, SegmentPostings>> terms, std::uint32_t extra) {
  std::uint32_t max_position = 0;
  for (const auto& t : terms) max_position = std::max(max_position, t.first);
  std::vector<std::unique_ptr<PositionedPostings>> out;
  out.reserve(terms.size());
  for (auto& [position, postings] : terms) {
    out.push_back(std::make_unique<PositionedPostings>(std::move(postings), max_position - position + extra));
  }
  return out;
}

// Keeps the values of left that right holds too (both sorted).
void intersect_in_place(std::vector<std::uint32_t>& left, const std::vector<std::uint32_t>& right) {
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

template <bool kWrite>
std::uint32_t carried_merge(const std::vector<std::uint32_t>& c, const std::vector<std::uint32_t>& s,
                            const std::vector<std::uint32_t>& r, std::uint32_t m, std::vector<std::uint32_t>* out,
                            std::vector<std::uint32_t>* out_slops) {
  if constexpr (kWrite) {
    out->clear();
    out_slops->clear();
  }
  if (c.empty() || r.empty()) return 0;
  const auto emit = [&](std::uint32_t p, std::uint64_t slop) {
    const auto narrow = static_cast<std::uint32_t>(slop);  // at most m: fits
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

PhraseScorer::PhraseScorer(std::vector<std::pair<std::uint32_t, SegmentPostings>> terms,
                           std::optional<Bm25Weight> weight, FieldNormReader norms, std::uint32_t slop,
                           std::uint32_t extra_offset)
    : intersection_(with_offsets(std::move(terms), extra_offset)),
      num_terms_(intersection_.cursors().size()),
      weight_(std::move(weight)),
      norms_(std::move(norms)),
      slop_(slop) {
  for (auto* v : {&left_, &left_slops_, &right_, &out_, &out_slops_}) v->reserve(100);
  settle(intersection_.doc());
}

bool PhraseScorer::read_positions(std::size_t cursor, std::vector<std::uint32_t>& out) {
  if (auto ok = intersection_.cursors()[cursor]->positions(out); !ok) {
    // Positions that cannot be read end the walk with their error.
    if (!error_) error_ = ok.error();
    intersection_.cursors()[0]->seek(TERMINATED);
    return false;
  }
  return true;
}

bool PhraseScorer::phrase_match() {
  phrase_count_ = 0;
  counted_doc_ = TERMINATED;
  if (!read_positions(0, left_)) return false;
  left_slops_.clear();
  for (std::size_t k = 1; k + 1 < num_terms_; ++k) {
    if (!read_positions(k, right_)) return false;
    if (slop_ == 0) {
      intersect_in_place(left_, right_);
    } else {
      carried_slop_merge(left_, left_slops_, right_, slop_, out_, out_slops_);
      std::swap(left_, out_);
      std::swap(left_slops_, out_slops_);
    }
    if (left_.empty()) return false;
  }
  if (!read_positions(num_terms_ - 1, right_)) return false;
  if (weight_) {
    counted_doc_ = doc();
    if (slop_ == 0) {
      phrase_count_ = count_common_positions(left_, right_);
    } else if (num_terms_ >= 3) {
      phrase_count_ = carried_slop_count(left_, left_slops_, right_, slop_);
    } else {
      phrase_count_ = two_term_slop_count(left_, right_, slop_);
    }
    return phrase_count_ > 0;
  }
  if (slop_ == 0) return count_common_positions(left_, right_) > 0;
  return within_slop_exists(left_, right_, slop_);
}

const std::vector<std::uint32_t>& PhraseScorer::exact_end_positions() {
  intersect_in_place(left_, right_);
  return left_;
}

DocId PhraseScorer::settle(DocId d) {
  while (d != TERMINATED && !phrase_match()) d = intersection_.advance();
  return error_ ? TERMINATED : d;
}

DocId PhraseScorer::advance() { return settle(intersection_.advance()); }

DocId PhraseScorer::seek(DocId target) {
  if (target <= doc()) return doc();
  return settle(intersection_.seek(target));
}

std::uint32_t PhraseScorer::size_hint() const {
  return intersection_.size_hint(norms_.num_docs()) / static_cast<std::uint32_t>(10 * num_terms_);
}

std::uint64_t PhraseScorer::cost() const {
  return std::uint64_t{intersection_.size_hint(norms_.num_docs())} * num_terms_ * 10;
}

const IoError* PhraseScorer::error() const {
  if (error_) return &*error_;
  return intersection_.error();
}

Score PhraseScorer::score() {
  if (!weight_) return 1.0F;
  return weight_->score(norms_.fieldnorm_id(doc()), phrase_count_);
}

Score PhraseScorer::doc_score_bound() {
  if (!weight_ || counted_doc_ == doc()) return score();
  // A negative boost turns the order around: then 0 bounds every score.
  if (!(weight_->weight() >= 0.0F)) return weight_->weight() < 0.0F ? 0.0F : kNoScoreBound;
  const auto& cursors = intersection_.cursors();
  std::uint32_t occurrences = cursors.back()->term_freq();
  if (slop_ == 0) {
    for (const auto& c : cursors) occurrences = std::min(occurrences, c->term_freq());
  }
  // BM25 grows with the count; a few units in the last place above, as
  // the block bounds are, so that rounding can never put a score above it.
  const Score bound = weight_->score(norms_.fieldnorm_id(doc()), occurrences);
  return bound * (1.0F + 16 * std::numeric_limits<float>::epsilon());
}

}  // namespace sorvik
