/*
 * Builds a term-set query's per-field automata and uses them to count or explain matches.
 * build_term_set_automata groups the terms by field and yields one shared automaton per field.
 * Both count_term_set_matches and explain_term_set_match call it first and then walk each
 * segment's field dictionaries with those automata. Counting ORs every field's documents into one
 * bitset per segment, then keeps only live documents. Explaining reads only the document's own
 * segment and stops at the first field whose set holds the document.
 */
#include "search/src/query/term_set.h"

#include <algorithm>
#include <map>
#include <string>

#include "base/panic.h"
#include "search/src/index/segment_reader.h"
#include "search/src/query/weight.h"
#include "search/src/reader/searcher.h"

namespace sorvik {

EngineResult<std::vector<FieldTermSet>> build_term_set_automata(std::span<const Term> terms, const Schema& schema) {
  // Held as strings while sorting: they compare as unsigned bytes.
  std::map<Field, std::vector<std::string>> values_by_field;
  for (const Term& term : terms) {
    const auto value = term.serialized_value_bytes();
    // values_by_field is a std::map, so fields come out in increasing field order. Only the value
    // bytes are kept, since the field is the key.
    values_by_field[term.field()].emplace_back(value.begin(), value.end());
  }
  std::vector<FieldTermSet> sets;
  for (auto& [field, values] : values_by_field) {
    const FieldEntry& entry = schema.get_field_entry(field);
    // The check runs per field after grouping, so one unindexed field fails the whole build; the
    // first such field in field order is the one named.
    if (!entry.is_indexed()) return std::unexpected(EngineError::schema_error("Field \"" + entry.name + "\" is not indexed."));
    // Terms in term order are not in value order when their types differ:
    // the set is ordered on the bytes it holds.
    std::sort(values.begin(), values.end());
    // Duplicates are adjacent only after the sort: values {b, a, b} sort to {a, b, b} and leave
    // {a, b}.
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::vector<std::vector<std::uint8_t>> keys;
    keys.reserve(values.size());
    for (const std::string& v : values) keys.emplace_back(v.begin(), v.end());
    auto automaton = TermSetAutomaton::build(keys);
    // A failure to build the automaton is carried as an IoError of kind Other holding the
    // automaton error's display text.
    if (!automaton) return std::unexpected(wrap_io_error(IoError(IoErrorKind::Other, automaton.error().display())));
    sets.push_back({field, std::make_shared<const TermSetAutomaton>(std::move(*automaton))});
  }
  return sets;
}

EngineResult<std::uint32_t> count_term_set_matches(std::span<const FieldTermSet> sets, const SegmentReader& segment) {
  // One bitset serves the whole segment, so a document reached through several fields or terms is
  // counted once.
  BitSet matches(segment.max_doc());
  for (const FieldTermSet& set : sets) {
    auto field = segment.field_index_reader(set.field);
    if (!field) return std::unexpected(field.error());
    auto done = collect_automaton_docs(**field, *set.automaton, FstBound::unbounded(), FstBound::unbounded(), matches);
    if (!done) return std::unexpected(wrap_io_error(done.error()));
  }
  // Deleted documents are removed only after every field is collected; without an alive bitset
  // every matched document counts.
  if (const auto& alive = segment.alive_bitset()) matches.intersect_update(*alive);
  return static_cast<std::uint32_t>(matches.len());
}

EngineResult<std::uint64_t> count_term_set_matches(std::span<const Term> terms, const Searcher& searcher) {
  auto sets = build_term_set_automata(terms, searcher.schema());
  if (!sets) return std::unexpected(sets.error());
  // The 32-bit per-segment counts are summed in 64 bits, so the total across segments does not
  // wrap.
  std::uint64_t total = 0;
  for (const SegmentReader& segment : searcher.segment_readers()) {
    auto count = count_term_set_matches(*sets, segment);
    if (!count) return std::unexpected(count.error());
    total += *count;
  }
  return total;
}

EngineResult<ScoreExplanation> explain_term_set_match(std::span<const Term> terms, const Searcher& searcher,
                                                      DocAddress address) {
  auto sets = build_term_set_automata(terms, searcher.schema());
  if (!sets) return std::unexpected(sets.error());
  // The sets are built before the address is checked, so a schema error is answered even for an
  // address out of range.
  ORVEL_CHECK(address.segment_ord < searcher.segment_readers().size());
  const SegmentReader& segment = searcher.segment_reader(address.segment_ord);
  for (const FieldTermSet& set : *sets) {
    auto field = segment.field_index_reader(set.field);
    if (!field) return std::unexpected(field.error());
    // The field's whole set of matching documents is built as a bitset and then probed for this
    // one document; deletions are not consulted.
    auto docs = term_set_docs(**field, *set.automaton, segment.max_doc());
    if (!docs) return std::unexpected(wrap_io_error(docs.error()));
    if (docs->contains(address.doc_id)) return ScoreExplanation("BooleanQuery with no scoring", 1.0F);
  }
  // Reached when no field's set holds the document, which includes an empty term list with no sets
  // at all.
  return std::unexpected(does_not_match(address.doc_id));
}

}  // namespace sorvik
