/*
 * Applies queued deletions to a segment's alive set. compute_deleted_bitset walks the cursor's
 * deletions up to a target opstamp and clears every document each one matches.
 * apply_deletes_to_new_segment starts from a full set for a segment just written and filters
 * matches by per-document opstamps. advance_deletes starts from the entry's stored survivors (or a
 * full set) and works on a copy of the cursor. It writes a new deletes file through
 * write_alive_bitset only when the deleted count grew, and puts the cursor and record into the
 * entry last.
 */
#include "search/src/indexer/segment_deletes.h"

#include <algorithm>

#include "base/panic.h"
#include "search/src/index/alive_bitset.h"
#include "search/src/index/segment_reader.h"
#include "search/src/query/weight.h"

namespace sorvik {

EngineResult<bool> compute_deleted_bitset(BitSet& alive, const SegmentReader& reader, DeleteCursor& cursor,
                                          std::optional<std::span<const Opstamp>> doc_opstamps, Opstamp target) {
  // Turns true only when remove reports a bit that was still set, so a deletion matching only
  // already-deleted documents leaves it false.
  bool changed = false;
  while (const DeleteOperation* op = cursor.get()) {
    // The first deletion above target stops the loop without advancing, so a later call starts on
    // it.
    if (op->opstamp > target) break;
    const Opstamp delete_opstamp = op->opstamp;
    auto walked = op->target->for_each_no_score(reader, [&](std::span<const DocId> docs) {
      for (const DocId doc : docs) {
        // A document added after the deletion is out of its reach.
        if (doc_opstamps && (*doc_opstamps)[doc] >= delete_opstamp) continue;
        if (alive.remove(doc)) changed = true;
      }
    });
    // Returning before advance leaves the cursor on the deletion whose walk failed.
    if (!walked) return std::unexpected(walked.error());
    cursor.advance();
  }
  return changed;
}

EngineResult<std::optional<BitSet>> apply_deletes_to_new_segment(const Segment& segment, DeleteCursor& cursor,
                                                                  std::span<const Opstamp> doc_opstamps) {
  // With no pending deletion the segment is not even opened; an empty optional means every
  // document survived.
  if (cursor.get() == nullptr) return std::optional<BitSet>();
  if (doc_opstamps.empty()) orvel::base::panic("Empty DocOpstamp is forbidden");
  // The newest document bounds which deletions can reach this segment. For example, opstamps {3,
  // 5, 9} give target 9, so a deletion stamped 12 stays queued for a later application.
  const Opstamp target = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  auto reader = SegmentReader::open(segment);
  if (!reader) return std::unexpected(reader.error());
  // compute_deleted_bitset indexes doc_opstamps by doc id, so there must be exactly one per
  // document.
  ORVEL_CHECK(doc_opstamps.size() == reader->max_doc());
  BitSet alive = BitSet::full(reader->max_doc());
  auto changed = compute_deleted_bitset(alive, *reader, cursor, doc_opstamps, target);
  if (!changed) return std::unexpected(changed.error());
  // Nothing removed: answered like the no-pending case, without a bitset.
  if (!*changed) return std::optional<BitSet>();
  return std::optional<BitSet>(std::move(alive));
}

EngineResult<void> advance_deletes(const Index& index, SegmentEntry& entry, Opstamp target) {
  const InnerSegmentMeta& meta = *entry.meta;
  // The recorded deletes file already covers every deletion up to target.
  if (meta.deletes && meta.deletes->opstamp == target) return {};
  // A copy, so the entry's own cursor moves only once everything below has succeeded.
  DeleteCursor cursor = entry.delete_cursor;
  // No survivors computed at write time and nothing queued: there is nothing to apply.
  if (!entry.alive_bitset && cursor.get() == nullptr) return {};

  auto reader = SegmentReader::open(Segment(index, entry.meta));
  if (!reader) return std::unexpected(reader.error());
  BitSet alive = entry.alive_bitset ? *entry.alive_bitset : BitSet::full(reader->max_doc());
  // The count in the current record, to tell whether this pass removed anything new.
  const std::uint32_t before = meta.deletes ? meta.deletes->num_deleted_docs : 0;
  auto changed = compute_deleted_bitset(alive, *reader, cursor, std::nullopt, target);
  if (!changed) return std::unexpected(changed.error());
  // Keeps the documents already dead in the reader's alive set, so the new file carries earlier
  // deletions as well.
  if (reader->alive_bitset()) alive.intersect_update(*reader->alive_bitset());
  // Here alive.len() counts the live bits, so max_doc 100 with 93 alive gives 7 deleted.
  const std::uint64_t deleted = reader->max_doc() - alive.len();

  SegmentMeta next = entry.meta;
  // A file and a new record are written only when the count grew (before 7, deleted 9). With
  // before 7 and deleted 7 the old record stays, though the entry still takes the advanced cursor.
  if (deleted > before) {
    if (deleted > meta.max_doc) orvel::base::panic("There cannot be more deleted docs than there are docs.");
    InnerSegmentMeta inner = meta;
    // The new record carries target as its opstamp, which gives the deletes file a name different
    // from the previous one.
    inner.deletes = DeleteMeta{static_cast<std::uint32_t>(deleted), target};
    next = index.track_segment_meta(std::move(inner));
    auto file = index.directory().open_write(relative_path(*next, SegmentComponent::Delete));
    if (!file) return std::unexpected(EngineError(file.error()));
    if (auto r = write_alive_bitset(alive, *file); !r) return std::unexpected(EngineError(r.error()));
    if (auto r = std::move(*file).finalize(); !r) return std::unexpected(EngineError(r.error()));
  }
  // Assigned only after every write succeeded; each early return above leaves the entry untouched.
  entry.meta = std::move(next);
  entry.delete_cursor = std::move(cursor);
  return {};
}

IoResult write_alive_bitset(const BitSet& alive, WriteHandle& writer) {
  if (auto r = writer.write(alive_bitset_bytes(alive)); !r) return r;
  return writer.flush();
}

}  // namespace sorvik
