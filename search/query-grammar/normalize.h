// Tidies a parsed query tree before the query parser resolves it: repeated
// clauses go, and one-child clauses without an occur of their own are
// lifted into their parent, so that texts like `a NOT b` or `x (a a)`
// arrive in their simplest form. Nothing else changes: leaves, fields,
// boosts, occurs and the order of clauses stay as written.
#pragma once

#include "search/query-grammar/user_input_ast.h"

namespace sorvik {

// Never fails. Boosts are not entered: a clause inside a boost keeps its
// repeated and one-child clauses. The top-level clause is never replaced,
// even when a single pair is left.
UserInputAst normalize_user_ast(UserInputAst node);

}  // namespace sorvik
