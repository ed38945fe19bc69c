// The interface of every document-id iterator of the engine.
//
// A cursor starts on its first document (TERMINATED when it has none),
// never moves backwards and stays on TERMINATED once there.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "search/src/postings/postings_serializer.h"

namespace sorvik {

inline constexpr std::size_t kCursorBufferLen = 64;

// One bit per document, byte doc / 8, bit doc % 8 from the least
// significant; a set bit is an alive document. Documents beyond the bytes
// count as deleted.
inline bool is_alive(std::span<const std::uint8_t> alive, std::uint32_t doc) {
  const std::size_t byte = doc / 8;
  return byte < alive.size() && ((alive[byte] >> (doc % 8)) & 1) != 0;
}

class DocCursor {
 public:
  virtual ~DocCursor() = default;

  // The next document; TERMINATED at the end.
  virtual std::uint32_t advance() = 0;
  // The first document at least target. requires: doc() <= target <= TERMINATED.
  virtual std::uint32_t seek(std::uint32_t target) = 0;
  // For a target known to lie ahead: (landed elsewhere than on target, document).
  virtual std::pair<bool, std::uint32_t> seek_exact(std::uint32_t target) {
    if (target >= TERMINATED) return {true, target};
    const std::uint32_t d = seek(target);
    return {d != target, d};
  }
  // Copies the current document and the following ones, at most 64, and
  // leaves the cursor on the first one not copied.
  virtual std::size_t fill_buffer(std::span<std::uint32_t, kCursorBufferLen> buffer) {
    std::size_t n = 0;
    for (std::uint32_t d = doc(); d != TERMINATED && n < kCursorBufferLen; d = advance()) buffer[n++] = d;
    return n;
  }
  virtual std::uint32_t doc() const = 0;
  virtual std::uint32_t size_hint() const = 0;
  virtual std::uint64_t cost() const { return size_hint(); }
  // Consume the cursor, counting the alive documents / all documents.
  virtual std::uint32_t count(std::span<const std::uint8_t> alive) {
    std::uint32_t n = 0;
    for (std::uint32_t d = doc(); d != TERMINATED; d = advance()) n += is_alive(alive, d) ? 1 : 0;
    return n;
  }
  virtual std::uint32_t count_including_deleted() {
    std::uint32_t n = 0;
    for (std::uint32_t d = doc(); d != TERMINATED; d = advance()) ++n;
    return n;
  }
};

}  // namespace sorvik
