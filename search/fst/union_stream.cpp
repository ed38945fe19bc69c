/*
 * Merges ordered key streams with a min-heap of slot indexes, one slot per input stream holding a
 * copy of that stream's current key and output. The constructor primes every slot. next() refills
 * the slot it returned last time, pops the smallest key, then pops and refills each other slot
 * with an equal key, collecting (index, output) pairs. An error during construction is kept and
 * returned by every next().
 */
#include "search/fst/union_stream.h"

#include <algorithm>

namespace sorvik {

FstUnionStream::FstUnionStream(std::vector<std::unique_ptr<OrderedKeyStream>> streams)
    : streams_(std::move(streams)), slots_(streams_.size()) {
  for (auto& slot : slots_) slot.key.reserve(64);
  heap_.reserve(streams_.size());
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    // Priming stops at the first failing stream; the stored error then makes the union unusable.
    if (auto r = refill(i); !r) {
      init_error_ = r.error();
      break;
    }
  }
}

// Inverted comparison makes the std heap functions keep the smallest entry at the front. Ties on
// key are broken by output, so streams 0 and 1 holding "cat" with outputs 5 and 2 give outputs_
// [(1, 2), (0, 5)].
bool FstUnionStream::greater(std::size_t a, std::size_t b) const {
  const Slot& x = slots_[a];
  const Slot& y = slots_[b];
  const auto order = std::lexicographical_compare_three_way(x.key.begin(), x.key.end(), y.key.begin(), y.key.end());
  if (order != 0) return order > 0;
  return x.output > y.output;
}

void FstUnionStream::push(std::size_t slot) {
  heap_.push_back(slot);
  std::push_heap(heap_.begin(), heap_.end(), [this](std::size_t a, std::size_t b) { return greater(a, b); });
}

std::size_t FstUnionStream::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), [this](std::size_t a, std::size_t b) { return greater(a, b); });
  const std::size_t slot = heap_.back();
  heap_.pop_back();
  return slot;
}

std::expected<void, FstError> FstUnionStream::refill(std::size_t slot) {
  OrderedKeyStream& stream = *streams_[slot];
  auto more = stream.next();
  if (!more) return std::unexpected(more.error());
  // An exhausted stream is simply not pushed again, so the heap shrinks.
  if (!*more) return {};
  const auto key = stream.key();
  // Copied because a stream's key is valid only until its next call.
  slots_[slot].key.assign(key.begin(), key.end());
  slots_[slot].output = stream.output();
  push(slot);
  return {};
}

std::expected<bool, FstError> FstUnionStream::next() {
  if (init_error_) return std::unexpected(*init_error_);
  if (ended_) return false;
  // The returned slot is refilled only now, because key() reads that slot and must stay valid
  // until this call.
  if (current_) {
    const std::size_t previous = *current_;
    current_.reset();
    if (auto r = refill(previous); !r) return std::unexpected(r.error());
  }
  if (heap_.empty()) {
    ended_ = true;
    return false;
  }
  const std::size_t top = pop();
  current_ = top;
  outputs_.clear();
  outputs_.push_back({top, slots_[top].output});
  // The top slot's copy serves as the key, so each duplicate slot can be refilled at once.
  while (!heap_.empty() && slots_[heap_.front()].key == slots_[top].key) {
    const std::size_t same = pop();
    outputs_.push_back({same, slots_[same].output});
    if (auto r = refill(same); !r) return std::unexpected(r.error());
  }
  return true;
}

}  // namespace sorvik
