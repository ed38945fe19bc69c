/*
 * Bulk paths of the match-all scorer: both work on the ids from doc_ to max_doc_ - 1 directly and
 * leave the scorer past what they reported.
 */
#include "search/src/query/all_scorer.h"

#include <algorithm>

namespace sorvik {

std::size_t AllScorer::fill_buffer(std::span<DocId, kCursorBufferLen> buffer) {
  if (doc_ == TERMINATED) return 0;
  const std::size_t n = std::min<std::size_t>(kCursorBufferLen, max_doc_ - doc_);
  for (std::size_t i = 0; i < n; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
  // Summed in 64 bits so that doc_ + n cannot wrap before the comparison with max_doc_.
  const std::uint64_t next = std::uint64_t{doc_} + n;
  doc_ = next < max_doc_ ? static_cast<DocId>(next) : TERMINATED;
  return n;
}

std::uint32_t AllScorer::count_including_deleted() {
  const std::uint32_t n = doc_ == TERMINATED ? 0 : max_doc_ - doc_;
  doc_ = TERMINATED;
  return n;
}

}  // namespace sorvik
