// The token sinks through which the query parser turns analysed query text
// into terms: each is handed to TokenStream::process and appends to the
// caller's list, one entry per token, in stream order.
//
//   text term       's' token_text                     (Term::for_str)
//   JSON text term  'j' path 0x00 's' token_text       (Term::for_json_path)
//
// Positioned sinks keep the token's own position, so a token dropped by the
// analyzer leaves its gap.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "search/common/field.h"
#include "search/src/schema/pre_tokenized.h"
#include "search/src/schema/term.h"

namespace sorvik {

using TokenSink = std::function<void(const Token&)>;
using PositionedTerm = std::pair<std::uint64_t, Term>;

// The lists are borrowed and must outlive the sinks.
TokenSink term_sink(Field field, std::vector<Term>& terms);
TokenSink positioned_term_sink(Field field, std::vector<PositionedTerm>& terms);
TokenSink json_term_sink(Field field, std::string_view json_path, bool expand_dots,
                         std::vector<PositionedTerm>& terms);

}  // namespace sorvik
