// Field-qualified texts of the words a query looks for ("title:" and the
// word): a term visitor for Query::query_terms that turns the text terms
// of chosen fields into their field's prefix followed by the text.
//
//   entry := prefix text        no separator, quoting, escaping or case change
//
// Terms of other fields, terms of other value types and text that is not
// UTF-8 give nothing. Repeats are kept; the caller removes them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "search/common/field.h"
#include "search/src/schema/term.h"

namespace sorvik {

struct QualifiedField {
  Field field;
  std::string prefix;  // "title:"
};

// Appends at most one entry. The flag (the term belongs to a phrase) does
// not change the entry. A term without a valid type code breaks the
// term's invariant and stops the process ("The term has an invalid type
// code").
void collect_qualified_term(std::span<const QualifiedField> fields, std::vector<std::string>& out, const Term& term,
                            bool in_phrase);

}  // namespace sorvik
