// The interface of every document-id iterator of the engine.
//
// A cursor starts on its first document (TERMINATED when it has none),
// never moves backwards and stays on TERMINATED once there.
//
// Read errors. A cursor that meets damaged data (a postings block cut
// short, impossible bit widths, skip data that ends early) stops on
// TERMINATED and keeps the error, and error() tells that end apart from a
// real one. The rule for everyone else:
//   - a composite cursor (union, intersection, exclusion, phrase) answers
//     the first error of any of its children, excluded ones included, and
//     one that drops an exhausted child keeps that child's error first;
//   - whoever takes TERMINATED as an answer (a weight walking a segment,
//     counting it, explaining a document after a seek, a collector) asks
//     error() before trusting it and fails with the engine's
//     DataCorruption error (check_cursor in the query layer).
// So a damaged block ends the search with an error and never makes it
// answer fewer hits. The error is asked once, at the end, instead of on
// every step: the per-document loop stays a single call, and a damaged
// cursor ends the walk at once by standing on TERMINATED.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "search/common/bit_set.h"
#include "search/common/io_error.h"

namespace sorvik {

using DocId = std::uint32_t;

// The document id a cursor reports after its last document; document ids
// stay below it.
inline constexpr DocId TERMINATED = 2147483647;

inline constexpr std::size_t kCursorBufferLen = 64;

class DocCursor {
 public:
  virtual ~DocCursor() = default;

  // The next document; TERMINATED at the end.
  virtual DocId advance() = 0;
  // The first document at least target; a target at or below doc() leaves
  // the cursor where it is. requires: target <= TERMINATED. The default
  // walks with advance.
  virtual DocId seek(DocId target) {
    DocId d = doc();
    while (d < target) d = advance();
    return d;
  }
  // For a target known to lie ahead: (landed elsewhere than on target, document).
  virtual std::pair<bool, DocId> seek_exact(DocId target) {
    if (target >= TERMINATED) return {true, target};
    const DocId current = doc();
    const DocId d = current >= target ? current : seek(target);
    return {d != target, d};
  }
  // Copies the current document and the following ones, at most 64, and
  // leaves the cursor on the first one not copied.
  virtual std::size_t fill_buffer(std::span<DocId, kCursorBufferLen> buffer) {
    std::size_t n = 0;
    for (DocId d = doc(); d != TERMINATED && n < kCursorBufferLen; d = advance()) buffer[n++] = d;
    return n;
  }
  virtual DocId doc() const = 0;
  // An upper bound of the number of documents left (deleted ones included).
  virtual std::uint32_t size_hint() const = 0;
  virtual std::uint64_t cost() const { return size_hint(); }
  // Consume the cursor, counting the documents that are members of alive /
  // all documents.
  virtual std::uint32_t count(const BitSet& alive) {
    std::uint32_t n = 0;
    for (DocId d = doc(); d != TERMINATED; d = advance()) n += alive.contains(d) ? 1 : 0;
    return n;
  }
  virtual std::uint32_t count_including_deleted() {
    std::uint32_t n = 0;
    for (DocId d = doc(); d != TERMINATED; d = advance()) ++n;
    return n;
  }

  // The damage that stopped this cursor (or one of its children) early;
  // nullptr while its data read back sound. See the top of this file.
  virtual const IoError* error() const { return nullptr; }
};

}  // namespace sorvik
