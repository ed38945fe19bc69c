// The source of opstamps for one writer.
//
// The writer's caller and the segment updater's thread draw from one
// counter, so every addition, deletion, commit and merge consideration gets
// a distinct number in the order the calls were made, whichever thread made
// them. A deletion with opstamp d reaches exactly the documents whose
// opstamp is below d.
#pragma once

#include <atomic>
#include <memory>

#include "search/src/index/opstamp.h"

namespace sorvik {

// Shared by reference: copies are the same counter.
class Stamper {
 public:
  // The first stamp() answers start (the opstamp of the last commit).
  explicit Stamper(Opstamp start) : next_(std::make_shared<std::atomic<Opstamp>>(start)) {}

  // The next opstamp; each call answers a new one. The counter never goes
  // back, not even when every document is deleted: a number handed out
  // twice would let a deletion reach documents added after it.
  Opstamp stamp() const { return next_->fetch_add(1, std::memory_order_seq_cst); }

 private:
  std::shared_ptr<std::atomic<Opstamp>> next_;
};

}  // namespace sorvik
