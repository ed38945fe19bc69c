/*
 * Looks up the term's field among the chosen fields and appends that field's prefix followed by
 * the term's text, when the term is a string whose bytes are valid UTF-8.
 */
#include "search/src/query/qualified_terms.h"

#include <string_view>

#include "base/text.h"

namespace sorvik {

void collect_qualified_term(std::span<const QualifiedField> fields, std::vector<std::string>& out, const Term& term,
                            bool /*in_phrase*/) {
  const QualifiedField* match = nullptr;
  // The first entry naming the term's field wins; a later entry for the same field is never used.
  for (const auto& f : fields) {
    if (f.field == term.field()) {
      match = &f;
      break;
    }
  }
  if (match == nullptr) return;
  // value_type() holds the invariant: an unknown code stops here.
  if (term.value_type() != TermType::Str) return;
  const auto value = term.serialized_value_bytes();
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  if (!orvel::base::is_valid_utf8(text)) return;
  out.push_back(match->prefix + std::string(text));
}

}  // namespace sorvik
