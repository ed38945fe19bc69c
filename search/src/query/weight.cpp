/*
 * Provides the default per-segment operations of a weight: each one builds a scorer with boost 1
 * and hands it to one walk. Every walk ends by asking the cursor for a read error, so a stop on
 * damaged data becomes a DataCorruption error rather than a short result.
 */
#include "search/src/query/weight.h"

#include <array>
#include <string>

#include "search/src/index/segment_reader.h"

namespace sorvik {

EngineError cursor_corruption(const IoError& error) {
  return EngineError(DataCorruption::comment_only(error.display()));
}

EngineResult<void> check_cursor(const DocCursor& cursor) {
  if (const IoError* error = cursor.error()) return std::unexpected(cursor_corruption(*error));
  return {};
}

EngineError does_not_match(DocId doc) {
  return EngineError::invalid_argument("Document #(" + std::to_string(doc) + ") does not match");
}

EngineResult<std::uint32_t> count_matches(DocCursor& cursor, const std::optional<BitSet>& alive) {
  // Counting uses the cursor up, and only afterwards does its error say whether the count stopped
  // at the end or on damage. With an alive set, deleted documents are left out.
  const std::uint32_t n = alive ? cursor.count(*alive) : cursor.count_including_deleted();
  if (auto ok = check_cursor(cursor); !ok) return std::unexpected(ok.error());
  return n;
}

EngineResult<void> for_each_scored(Scorer& scorer, const DocScoreCallback& callback) {
  // The scorer already stands on its first match, so the walk starts from doc() rather than
  // advance().
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) callback(doc, scorer.score());
  return check_cursor(scorer);
}

EngineResult<void> for_each_buffered(DocCursor& cursor, const DocBufferCallback& callback) {
  std::array<DocId, kCursorBufferLen> buffer{};
  while (true) {
    // A full buffer is handed over without a check, so damage is seen only at the first short
    // buffer.
    const std::size_t n = cursor.fill_buffer(buffer);
    // A short buffer may be short because of damage: check before the
    // callback learns that the walk is over.
    if (n < kCursorBufferLen) {
      if (auto ok = check_cursor(cursor); !ok) return ok;
    }
    callback(std::span<const DocId>(buffer.data(), n));
    if (n < kCursorBufferLen) return {};
  }
}

EngineResult<void> for_each_above_threshold(Score threshold, Scorer& scorer, const PruningCallback& callback) {
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
    const Score score = scorer.score();
    callback.count_scored();
    // The threshold moves only when a score beats it strictly; a score equal to it is counted but
    // not reported.
    if (score > threshold) threshold = callback(doc, score);
  }
  return check_cursor(scorer);
}

EngineResult<void> for_each_above_threshold_by_blocks(Score threshold, Scorer& scorer,
                                                      const PruningCallback& callback) {
  DocId doc = scorer.doc();
  while (doc != TERMINATED) {
    // Skips whole blocks by their bound alone, moving the shallow position to the document after
    // each block's last one without reading any documents.
    while (scorer.block_max_score() < threshold) {
      const DocId last = scorer.last_doc_in_block();
      // A last document at TERMINATED - 1 or above leaves no next document to move to, so the walk
      // ends here.
      if (last >= TERMINATED - 1) return check_cursor(scorer);
      doc = last + 1;
      scorer.shallow_seek(doc);
    }
    // The real position catches up with the shallow one, landing on the first match at or after
    // doc.
    doc = scorer.seek(doc);
    if (doc == TERMINATED) break;
    // The documents of this block, up to its last.
    while (true) {
      const Score score = scorer.score();
      callback.count_scored();
      if (score > threshold) threshold = callback(doc, score);
      if (doc == scorer.last_doc_in_block()) break;
      doc = scorer.advance();
      if (doc == TERMINATED) return check_cursor(scorer);
    }
    // After scoring through the block's last document, the bound check starts again at the next
    // block.
    doc = doc + 1;
    scorer.shallow_seek(doc);
  }
  return check_cursor(scorer);
}

EngineResult<std::uint32_t> Weight::count(const SegmentReader& segment) const {
  auto scorer = this->scorer(segment, 1.0F);
  if (!scorer) return std::unexpected(scorer.error());
  return count_matches(**scorer, segment.alive_bitset());
}

EngineResult<void> Weight::for_each(const SegmentReader& segment, const DocScoreCallback& callback) const {
  auto scorer = this->scorer(segment, 1.0F);
  if (!scorer) return std::unexpected(scorer.error());
  return for_each_scored(**scorer, callback);
}

EngineResult<void> Weight::for_each_no_score(const SegmentReader& segment, const DocBufferCallback& callback) const {
  auto scorer = this->scorer(segment, 1.0F);
  if (!scorer) return std::unexpected(scorer.error());
  return for_each_buffered(**scorer, callback);
}

EngineResult<void> Weight::for_each_pruning(Score threshold, const SegmentReader& segment,
                                            const PruningCallback& callback) const {
  auto scorer = this->scorer(segment, 1.0F);
  if (!scorer) return std::unexpected(scorer.error());
  return for_each_above_threshold(threshold, **scorer, callback);
}

}  // namespace sorvik
