#include "search/src/schema/token_stream.h"

#include <string>

#include "base/panic.h"

namespace sorvik {

bool PreTokenizedTokenStream::advance() {
  // Past the end the index stays put, so that every later call is false too.
  if (index_ < static_cast<std::int64_t>(value_.tokens.size())) ++index_;
  return index_ < static_cast<std::int64_t>(value_.tokens.size());
}

std::size_t PreTokenizedTokenStream::checked_index() const {
  if (index_ < 0) orvel::base::panic("TokenStream not initialized. You should call advance() at least once.");
  const auto i = static_cast<std::size_t>(index_);
  if (i >= value_.tokens.size()) {
    orvel::base::panic("index out of bounds: the len is " + std::to_string(value_.tokens.size()) +
                       " but the index is " + std::to_string(i));
  }
  return i;
}

}  // namespace sorvik
