#include "search/src/query/block_wand.h"

#include <algorithm>
#include <cfloat>
#include <optional>

namespace sorvik {

namespace {

struct WandEntry {
  std::unique_ptr<Scorer> scorer;
  Score max_score;
  std::size_t order;  // position among the given scorers: the order scores are added in
  DocId doc() const { return scorer->doc(); }
};

// Whether a sum of n bounds may beat the threshold, allowing for the
// rounding of n float additions in any order (each within half a unit in
// the last place): a wider bound only skips less.
bool may_beat(Score bound_sum, std::size_t n, Score threshold) {
  const double widened = static_cast<double>(bound_sum) * (1.0 + 2.0 * static_cast<double>(n) * FLT_EPSILON);
  return widened > static_cast<double>(threshold);
}

class Wand {
 public:
  explicit Wand(std::vector<std::unique_ptr<Scorer>> scorers) {
    entries_.reserve(scorers.size());
    for (std::size_t i = 0; i < scorers.size(); ++i) {
      const Score max = scorers[i]->max_score();
      entries_.push_back({std::move(scorers[i]), max, i});
    }
    drop_terminated();
    sort();
  }

  EngineResult<void> run(Score threshold, const PruningCallback& callback) {
    std::vector<std::size_t> on_pivot;
    while (true) {
      // The pivot: the first entry at which the bounds so far may beat the threshold.
      Score bound = 0.0F;
      std::optional<std::size_t> pivot;
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        bound += entries_[i].max_score;
        if (may_beat(bound, i + 1, threshold)) {
          pivot = i;
          break;
        }
      }
      if (!pivot) break;
      const std::size_t before_len = *pivot;
      const DocId pivot_doc = entries_[before_len].doc();
      if (pivot_doc == TERMINATED) break;
      std::size_t pivot_len = before_len + 1;
      while (pivot_len < entries_.size() && entries_[pivot_len].doc() == pivot_doc) ++pivot_len;

      Score block_bound = 0.0F;
      for (std::size_t i = 0; i < pivot_len; ++i) {
        entries_[i].scorer->shallow_seek(pivot_doc);
        block_bound += entries_[i].scorer->block_max_score();
      }
      if (!may_beat(block_bound, pivot_len, threshold)) {
        skip_ahead(pivot_len);
        continue;
      }
      if (!align(before_len, pivot_doc)) continue;

      // Every entry of the pivot stands on pivot_doc: add their scores in
      // the given order, as the unions add them.
      on_pivot.clear();
      for (std::size_t i = 0; i < pivot_len; ++i) on_pivot.push_back(i);
      std::sort(on_pivot.begin(), on_pivot.end(),
                [&](std::size_t a, std::size_t b) { return entries_[a].order < entries_[b].order; });
      Score score = 0.0F;
      for (const std::size_t i : on_pivot) score += entries_[i].scorer->score();
      callback.count_scored();
      if (score > threshold) threshold = callback(pivot_doc, score);

      for (std::size_t i = 0; i < pivot_len; ++i) entries_[i].scorer->advance();
      drop_terminated();
      sort();
    }
    for (const auto& e : entries_) {
      if (auto ok = check_cursor(*e.scorer); !ok) return ok;
    }
    if (error_) return std::unexpected(cursor_corruption(*error_));
    return {};
  }

 private:
  void sort() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const WandEntry& a, const WandEntry& b) { return a.doc() < b.doc(); });
  }

  void remember_error(const Scorer& scorer) {
    if (!error_) {
      if (const IoError* e = scorer.error()) error_ = *e;
    }
  }

  // Takes out the entries on TERMINATED, the last entry moving into each
  // place.
  void drop_terminated() {
    for (std::size_t i = 0; i < entries_.size();) {
      if (entries_[i].doc() == TERMINATED) {
        remove_at(i);
      } else {
        ++i;
      }
    }
  }

  void remove_at(std::size_t i) {
    remember_error(*entries_[i].scorer);
    if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
    entries_.pop_back();
  }

  // Moves entry i towards the back while its right neighbour stands on a
  // smaller document.
  void restore_order(std::size_t i) {
    while (i + 1 < entries_.size() && entries_[i + 1].doc() < entries_[i].doc()) {
      std::swap(entries_[i], entries_[i + 1]);
      ++i;
    }
  }

  // No document up to the end of the pivot's blocks can beat the
  // threshold: move the entry of the largest bound past them.
  void skip_ahead(std::size_t pivot_len) {
    std::size_t chosen = pivot_len - 1;
    for (std::size_t i = pivot_len; i-- > 0;) {
      if (entries_[i].max_score > entries_[chosen].max_score) chosen = i;
    }
    DocId target = TERMINATED;
    for (std::size_t i = 0; i < pivot_len; ++i) {
      const DocId last = entries_[i].scorer->last_doc_in_block();
      target = std::min(target, last >= TERMINATED - 1 ? TERMINATED : last + 1);
    }
    if (pivot_len < entries_.size()) target = std::min(target, entries_[pivot_len].doc());
    entries_[chosen].scorer->seek(target);
    restore_order(chosen);
  }

  // Seeks the entries before the pivot onto pivot_doc, from the nearest
  // one back; false when one lands beyond (the order is restored).
  bool align(std::size_t before_len, DocId pivot_doc) {
    for (std::size_t i = before_len; i-- > 0;) {
      const DocId d = entries_[i].scorer->seek(pivot_doc);
      if (d == pivot_doc) continue;
      if (d == TERMINATED) remove_at(i);
      if (i < entries_.size()) restore_order(i);
      return false;
    }
    return true;
  }

  std::vector<WandEntry> entries_;
  std::optional<IoError> error_;
};

}  // namespace

EngineResult<void> block_wand(std::vector<std::unique_ptr<Scorer>> scorers, Score threshold,
                              const PruningCallback& callback) {
  return Wand(std::move(scorers)).run(threshold, callback);
}

}  // namespace sorvik
