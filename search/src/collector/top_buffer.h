// The bounded buffer behind top-N collection: keeps the best K entries of
// a stream without sorting it. It holds up to 2K entries; when full, one
// linear selection keeps the best K and remembers the best entry it
// dropped as the threshold, which refuses every later entry that does not
// rank before it. Memory stays at 2K entries whatever the stream's length.
//
// The ranking is total: by key (the order's compare), then by document,
// smaller first. The threshold is a whole entry, key and document, so an
// entry whose key ties the threshold's is kept when its document ranks
// first: the best K are the same whatever order the entries arrive in
// (per-segment lists reach the merge unsorted).
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "base/panic.h"

namespace sorvik {

// Order: an object with `int compare(const Key& a, const Key& b) const`,
// negative when a ranks before b, 0 when they tie.
template <class Key, class Doc, class Order>
class TopBuffer {
 public:
  struct Entry {
    Key key;
    Doc doc;
  };

  // requires: keep >= 1.
  TopBuffer(std::size_t keep, Order order) : keep_(keep), order_(std::move(order)) {
    ORVEL_CHECK(keep >= 1);
    entries_.reserve(2 * keep);
  }

  bool ranks_before(const Entry& a, const Entry& b) const {
    const int c = order_.compare(a.key, b.key);
    return c != 0 ? c < 0 : a.doc < b.doc;
  }

  void push(Key key, Doc doc) {
    Entry entry{std::move(key), std::move(doc)};
    if (threshold_ && !ranks_before(entry, *threshold_)) return;
    if (entries_.size() == 2 * keep_) shrink();
    ORVEL_CHECK_MSG(entries_.size() < entries_.capacity(), "assertion failed: prev_len < buf.capacity()");
    entries_.push_back(std::move(entry));
  }

  // The best entry left outside the kept ones, once the buffer overflowed.
  const std::optional<Entry>& threshold() const { return threshold_; }

  // The best K entries, best first.
  std::vector<Entry> finish() && {
    if (entries_.size() > keep_) shrink();
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) { return ranks_before(a, b); });
    return std::move(entries_);
  }

 private:
  void shrink() {
    auto nth = entries_.begin() + static_cast<std::ptrdiff_t>(keep_);
    std::nth_element(entries_.begin(), nth, entries_.end(),
                     [this](const Entry& a, const Entry& b) { return ranks_before(a, b); });
    threshold_ = std::move(*nth);
    entries_.resize(keep_);
  }

  std::size_t keep_;
  Order order_;
  std::vector<Entry> entries_;
  std::optional<Entry> threshold_;
};

}  // namespace sorvik
