// The dictionary of one str or bytes column while its segment is written:
// each distinct term gets an id in order of first appearance; at
// serialization the terms are written in byte order as a sorted-string
// table without values, and their ordinals there replace the ids.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "search/columnar/u64_codecs.h"
#include "search/common/io_error.h"
#include "search/stacker/arena_hashmap.h"

namespace sorvik {

class DictionaryBuilder {
 public:
  // The term's id, allocating the next one for a new term. Terms are cut
  // to 65,535 bytes.
  std::uint32_t get_or_allocate_id(MemoryArena& arena, std::span<const std::uint8_t> term);
  std::size_t num_terms() const { return map_.len(); }
  std::size_t mem_usage() const { return map_.mem_usage(); }

  // Writes the table and answers, per id, the term's ordinal.
  std::expected<std::vector<std::uint32_t>, IoError> serialize(const MemoryArena& arena, ColumnSink& sink) const;

 private:
  SharedArenaHashMap map_;
};

}  // namespace sorvik
