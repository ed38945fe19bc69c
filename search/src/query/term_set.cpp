#include "search/src/query/term_set.h"

#include <algorithm>
#include <map>
#include <string>

namespace sorvik {

EngineResult<std::vector<FieldTermSet>> build_term_set_automata(std::span<const Term> terms, const Schema& schema) {
  // Held as strings while sorting: they compare as unsigned bytes.
  std::map<Field, std::vector<std::string>> values_by_field;
  for (const Term& term : terms) {
    const auto value = term.serialized_value_bytes();
    values_by_field[term.field()].emplace_back(value.begin(), value.end());
  }
  std::vector<FieldTermSet> sets;
  for (auto& [field, values] : values_by_field) {
    const FieldEntry& entry = schema.get_field_entry(field);
    if (!entry.is_indexed()) return std::unexpected(EngineError::schema_error("Field \"" + entry.name + "\" is not indexed."));
    // Terms in term order are not in value order when their types differ:
    // the set is ordered on the bytes it holds.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    std::vector<std::vector<std::uint8_t>> keys;
    keys.reserve(values.size());
    for (const std::string& v : values) keys.emplace_back(v.begin(), v.end());
    auto automaton = TermSetAutomaton::build(keys);
    if (!automaton) return std::unexpected(wrap_io_error(IoError(IoErrorKind::Other, automaton.error().display())));
    sets.push_back({field, std::make_shared<const TermSetAutomaton>(std::move(*automaton))});
  }
  return sets;
}

}  // namespace sorvik
