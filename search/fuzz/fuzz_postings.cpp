// Fuzzes the postings readers: whatever a term's bytes and record, the
// cursors must stay inside the bytes and end on TERMINATED, and reading
// positions must answer them or an error whatever frequencies the postings
// claim.
//
//   input := record:u8 requested:u8 doc_freq:u8{2} postings positions
//
// When both record bytes ask for positions, record / 3 is the length of
// the positions stream at the end of the input.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/testing/fuzz_target.h"
#include "search/src/postings/segment_postings.h"

ORVEL_FUZZ_TARGET(fuzz_sorvik_postings) {
  using namespace sorvik;
  if (size < 4) return 0;
  const auto field = static_cast<RecordOption>(data[0] % 3);
  const auto requested = static_cast<RecordOption>(data[1] % 3);
  const std::uint32_t doc_freq = (std::uint32_t{data[2]} << 4 | data[3]) % 2000;
  std::size_t positions_len = 0;
  if (field == RecordOption::WithFreqsAndPositions && requested == RecordOption::WithFreqsAndPositions) {
    positions_len = std::min<std::size_t>(data[0] / 3, size - 4);
  }
  const OwnedBytes bytes(std::vector<std::uint8_t>(data + 4, data + size - positions_len));
  const OwnedBytes positions_stream(std::vector<std::uint8_t>(data + size - positions_len, data + size));
  std::vector<std::uint32_t> positions;
  const FieldNormReader norms = FieldNormReader::constant(TERMINATED, 20);
  const Bm25Weight weight = Bm25Weight::for_doc_freq(doc_freq + 1, 1 << 20, 10.0F);
  for (int pass = 0; pass < 4; ++pass) {
    auto block = BlockSegmentPostings::open(doc_freq, bytes, field, requested);
    if (!block) return 0;
    if (pass == 2) {
      // Block by block, with the block-maximum bound of each.
      for (int steps = 0; steps < 100000 && !block->docs().empty(); ++steps) {
        (void)block->block_max_score(norms, weight);
        block->advance();
        (void)block->block_max_score(norms, weight);
      }
      continue;
    }
    std::optional<PositionReader> position_reader;
    if (positions_len > 0) {
      if (auto r = PositionReader::open(positions_stream)) position_reader.emplace(std::move(*r));
    }
    SegmentPostings cursor(std::move(*block), std::move(position_reader));
    if (pass == 3) {
      std::array<std::uint32_t, kCursorBufferLen> buffer;
      (void)cursor.fill_buffer(buffer);
      (void)cursor.count_including_deleted();
      continue;
    }
    std::uint32_t target = 0;
    // Each step moves forward by at least one slot; a term has at most
    // doc_freq documents plus the blocks the bytes can describe.
    for (int steps = 0; steps < 100000 && cursor.doc() != TERMINATED; ++steps) {
      positions.clear();
      (void)cursor.append_positions(static_cast<std::uint32_t>(steps), positions);
      if (pass == 0) {
        (void)cursor.term_freq();
        cursor.advance();
      } else {
        target = target + 1 + (static_cast<std::uint32_t>(steps) * 97) % 1000;
        if (target < cursor.doc()) target = cursor.doc();
        if (target >= TERMINATED) break;
        cursor.seek(target);
      }
    }
  }
  return 0;
}
