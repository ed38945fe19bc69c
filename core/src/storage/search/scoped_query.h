// The query of one search: the user's text as required clauses over the
// chosen fields, restricted to the documents the scope admits.
//
// Each bare word, the advanced text (when it holds anything for the
// grammar) and each phrase is one required clause; text that does not
// parse drops only its own clause, so no text a user types fails a search.
// A phrase matches when any one of the chosen text fields holds it. The
// scope adds a filter on the kind of document (and, for the history, on
// the thread).
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "core/src/storage/search/query_prep.h"
#include "core/src/storage/search/search_params.h"
#include "search/src/query/query.h"
#include "search/src/tokenizer/tokenizer_manager.h"

namespace orvel::core::storage::search {

// The query of `job` over its prepared text; nothing when the scope admits
// no document (a history without threads). Fails only when the document
// kind filter cannot be built.
base::Result<std::optional<std::unique_ptr<sorvik::Query>>> scoped_query(const SearchJob& job,
                                                                         const sorvik::TokenizerManager& tokenizers,
                                                                         const PreparedQuery& prepared);

}  // namespace orvel::core::storage::search
