/*
 * Maps JSON paths to ids in the order they are first seen, then to their ranks in byte order, and
 * turns a segment's term hash table into terms sorted by field, path rank and value.
 * collect_indexed_terms reads the arena entry of each occupied slot and takes the field from the
 * key. For JSON fields it also takes the path id and swaps it for the ordinal that path_ordinals
 * gives it. Each term points at the recorder bytes that follow its key.
 */
#include "search/src/indexer/indexed_terms.h"

#include <algorithm>

#include "base/panic.h"
#include "search/common/coding.h"

namespace sorvik {

std::uint32_t PathToUnorderedId::get_or_insert(std::string_view path) {
  if (const auto it = ids_.find(path); it != ids_.end()) return it->second;
  // Ids are handed out in insertion order, so they always run from 0 to size()-1. ordered_ids and
  // ordered_paths rely on this to index their vectors by id.
  const auto id = static_cast<std::uint32_t>(ids_.size());
  ids_.emplace(std::string(path), id);
  // A node holds the chain pointer, the key string (with its own buffer
  // beyond the inline capacity), the id and the cached hash.
  mem_usage_ += sizeof(void*) + sizeof(std::pair<const std::string, std::uint32_t>) + sizeof(std::size_t) +
                (path.size() > 15 ? path.size() + 1 : 0);
  return id;
}

std::vector<std::string> PathToUnorderedId::ordered_paths() const {
  const std::vector<std::uint32_t> ranks = ordered_ids();
  std::vector<std::string> paths(ids_.size());
  for (const auto& [path, id] : ids_) paths[ranks[id]] = path;
  return paths;
}

std::vector<std::uint32_t> PathToUnorderedId::ordered_ids() const {
  std::vector<std::pair<std::string_view, std::uint32_t>> sorted(ids_.begin(), ids_.end());
  // std::string_view compares as unsigned bytes (char_traits<char>::compare).
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint32_t> ranks(sorted.size());
  // Inverts the sort so that ranks[id] is that id's position in byte order; paths "b" (id 0) then
  // "a" (id 1) give ranks {1, 0}.
  for (std::size_t rank = 0; rank < sorted.size(); ++rank) ranks[sorted[rank].second] = static_cast<std::uint32_t>(rank);
  return ranks;
}

std::vector<IndexedTerm> collect_indexed_terms(std::span<const std::uint32_t> term_table,
                                               const ArenaEntryReader& entry_at, const Schema& schema,
                                               std::span<const std::uint32_t> path_ordinals) {
  std::vector<IndexedTerm> terms;
  terms.reserve(term_table.size());
  for (const std::uint32_t addr : term_table) {
    if (addr == kEmptyTermSlot) continue;
    const std::span<const std::uint8_t> entry = entry_at(addr);
    ORVEL_CHECK(entry.size() >= 2);
    // The entry starts with the key length as two little-endian bytes (0x10, 0x01 gives 272), then
    // the key, then the recorder, which is why recorder_addr is addr + 2 + key_len.
    const std::size_t key_len = std::size_t{entry[0]} | std::size_t{entry[1]} << 8;
    ORVEL_CHECK(key_len >= 4 && entry.size() >= 2 + key_len);
    const std::span<const std::uint8_t> key = entry.subspan(2, key_len);
    // The key's first four bytes are the field id, big-endian; the rest is the value unless the
    // field is JSON.
    IndexedTerm term{.field = Field{read_u32_be(key.data())},
                     .value = key.subspan(4),
                     .recorder_addr = static_cast<std::uint32_t>(addr + 2 + key_len)};
    ORVEL_CHECK(term.field.id < schema.num_fields());
    if (schema.get_field_entry(term.field).field_type.kind() == FieldTypeKind::JsonObject) {
      ORVEL_CHECK(key_len >= 8);
      // JSON keys carry a second big-endian u32, the path id in first-seen order, which is
      // replaced by its ordinal so that terms sort by path rather than by arrival.
      const std::uint32_t path_id = read_u32_be(key.data() + 4);
      ORVEL_CHECK(path_id < path_ordinals.size());
      term.path_ordinal = path_ordinals[path_id];
      term.value = key.subspan(8);
    }
    terms.push_back(term);
  }
  // Sorting compares the field, the path and the value's first eight
  // bytes held inline, so that most comparisons read no arena bytes; only
  // values that share those eight bytes are compared in full.
  struct SortKey {
    std::uint64_t major;   // field:32 path ordinal:32
    std::uint64_t prefix;  // the value's first 8 bytes, big-endian, zero-padded
    std::uint32_t index;
  };
  std::vector<SortKey> keys;
  keys.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const IndexedTerm& t = terms[i];
    std::uint64_t prefix = 0;
    const std::size_t n = std::min<std::size_t>(8, t.value.size());
    // Value "ab" gives 0x6162000000000000; because the padding is zero, "ab" and "ab\0" tie here
    // and the full comparison below decides.
    for (std::size_t b = 0; b < n; ++b) prefix |= std::uint64_t{t.value[b]} << (56 - 8 * b);
    keys.push_back({std::uint64_t{t.field.id} << 32 | t.path_ordinal, prefix, static_cast<std::uint32_t>(i)});
  }
  std::sort(keys.begin(), keys.end(), [&terms](const SortKey& a, const SortKey& b) {
    if (a.major != b.major) return a.major < b.major;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const auto& x = terms[a.index].value;
    const auto& y = terms[b.index].value;
    // When one value is a prefix of the other, the shorter sorts first.
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });
  std::vector<IndexedTerm> sorted;
  sorted.reserve(terms.size());
  for (const SortKey& key : keys) sorted.push_back(terms[key.index]);
  return sorted;
}

}  // namespace sorvik
