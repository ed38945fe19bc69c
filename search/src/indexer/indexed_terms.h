// The order in which the terms of a segment being built reach the postings
// serializer, and the numbering of JSON paths that order relies on.
//
// While a segment is built, every distinct term sits once in the indexing
// arena as a key entry:
//
//   entry := key_len:u16 LE key recorder
//   key   := field:u32 BE [path_id:u32 BE] value      (path_id for JSON fields)
//
// path_id is the unordered id of the term's JSON path (PathToUnorderedId);
// the recorder that follows the key holds the term's documents.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/common/field.h"
#include "search/src/schema/schema.h"

namespace sorvik {

// Gives each JSON path an id in the order paths are first seen.
class PathToUnorderedId {
 public:
  // The path's id; a new path gets the number of paths held before it.
  std::uint32_t get_or_insert(std::string_view path);
  // Indexed by id: the rank of that id's path among all paths in unsigned
  // bytewise order (a path before its extensions), from 0.
  std::vector<std::uint32_t> ordered_ids() const;
  // The paths by rank.
  std::vector<std::string> ordered_paths() const;
  // Bytes held: the paths and the map's nodes and buckets.
  std::uint64_t mem_usage() const { return mem_usage_ + ids_.bucket_count() * sizeof(void*); }
  std::size_t size() const { return ids_.size(); }

 private:
  // Looked up by view: a JSON leaf costs no allocation once its path is known.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };
  std::unordered_map<std::string, std::uint32_t, PathHash, std::equal_to<>> ids_;
  std::uint64_t mem_usage_ = 0;
};

// One term of the segment, in serialisation order.
struct IndexedTerm {
  Field field;
  std::uint32_t path_ordinal = 0;       // rank of the JSON path; 0 outside JSON fields
  std::span<const std::uint8_t> value;  // after the field (and path) number; borrows the arena
  std::uint32_t recorder_addr = 0;      // entry address + 2 + key length
};

// A slot of the arena's term table that holds no term.
inline constexpr std::uint32_t kEmptyTermSlot = 4294967295u;

// The arena's bytes from an entry address on: at least the entry's length
// word and key.
using ArenaEntryReader = std::function<std::span<const std::uint8_t>(std::uint32_t addr)>;

// Reads the key entry of every occupied slot and sorts the terms by field,
// then path ordinal, then value bytes. path_ordinals is
// PathToUnorderedId::ordered_ids() of the segment. requires: keys as the
// indexer writes them (at least 4 bytes, 8 in a JSON field; a field of
// the schema; a known path id): fatal checks, these bytes never come from
// outside.
std::vector<IndexedTerm> collect_indexed_terms(std::span<const std::uint32_t> term_table,
                                               const ArenaEntryReader& entry_at, const Schema& schema,
                                               std::span<const std::uint32_t> path_ordinals);

}  // namespace sorvik
