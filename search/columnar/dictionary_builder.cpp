/*
 * Builds a column's term dictionary in two phases. get_or_allocate_id interns each term in an
 * arena hash map and numbers it by the map's size when the term is first seen. serialize later
 * sorts the interned terms, streams them into a value-less sorted-string table, and returns a
 * vector that maps each id to its sorted ordinal. Both calls must be given the arena that holds
 * the map's keys and values.
 */
#include "search/columnar/dictionary_builder.h"

#include <algorithm>

#include "search/sstable/keys.h"
#include "search/sstable/sstable_writer.h"

namespace sorvik {

std::uint32_t DictionaryBuilder::get_or_allocate_id(MemoryArena& arena, std::span<const std::uint8_t> term) {
  // next_id is the map's size before this call, so new terms get 0, 1, 2, ... in order of first
  // appearance; a term already present keeps its stored id, because value_or ignores next_id when
  // an id exists.
  const auto next_id = static_cast<std::uint32_t>(map_.len());
  return map_.mutate_or_create<std::uint32_t>(arena, term,
                                              [next_id](std::optional<std::uint32_t> id) { return id.value_or(next_id); });
}

std::expected<std::vector<std::uint32_t>, IoError> DictionaryBuilder::serialize(const MemoryArena& arena,
                                                                                ColumnSink& sink) const {
  struct Term {
    std::span<const std::uint8_t> bytes;
    std::uint32_t id;
  };
  std::vector<Term> terms;
  terms.reserve(map_.len());
  map_.for_each(arena, [&](std::span<const std::uint8_t> key, Addr value) {
    terms.push_back(Term{key, SharedArenaHashMap::read_value<std::uint32_t>(arena, value)});
  });
  std::sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) { return compare_keys(a.bytes, b.bytes) < 0; });

  std::vector<std::uint32_t> ordinals(terms.size(), 0);
  SSTableWriter<VoidValues> table([&sink](std::span<const std::uint8_t> bytes) { return sink.write(bytes); });
  for (std::size_t ord = 0; ord < terms.size(); ++ord) {
    if (auto r = table.insert(terms[ord].bytes); !r) return std::unexpected(r.error());
    // Ids run from 0 to len-1, so every slot of ordinals gets filled; e.g. b (id 0) and a (id 1)
    // sort to a, b and give ordinals [1, 0].
    ordinals.at(terms[ord].id) = static_cast<std::uint32_t>(ord);
  }
  if (auto r = std::move(table).finish(); !r) return std::unexpected(r.error());
  return ordinals;
}

}  // namespace sorvik
