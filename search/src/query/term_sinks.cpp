/*
 * Implements the token sinks as lambdas that capture the field, or a prebuilt path term, by value
 * and the caller's list by reference. Each processed token appends one term.
 */
#include "search/src/query/term_sinks.h"

namespace sorvik {

TokenSink term_sink(Field field, std::vector<Term>& terms) {
  return [field, &terms](const Token& token) { terms.push_back(Term::for_str(field, token.text)); };
}

TokenSink positioned_term_sink(Field field, std::vector<PositionedTerm>& terms) {
  return [field, &terms](const Token& token) { terms.emplace_back(token.position, Term::for_str(field, token.text)); };
}

TokenSink json_term_sink(Field field, std::string_view json_path, bool expand_dots,
                         std::vector<PositionedTerm>& terms) {
  // The path part is the same for every token: made once, copied per token.
  return [path_term = Term::for_json_path(field, json_path, expand_dots), &terms](const Token& token) {
    // The path term is copied and then extended with the token's type code and text, so the shared
    // prefix is never altered.
    Term term = path_term;
    term.append_type_and_str(token.text);
    terms.emplace_back(token.position, std::move(term));
  };
}

}  // namespace sorvik
