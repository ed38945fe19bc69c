// Fuzzes the regex automaton: no pattern may crash the parser, the compiler
// or the automaton construction, recurse without bound or run away; a
// compiled automaton never accepts a key that is not UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "base/text.h"
#include "search/automaton/fst_regex.h"

ORVEL_FUZZ_TARGET(fuzz_sorvik_regex) {
  using namespace sorvik;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The pattern, then after a zero byte a key to run.
  const std::size_t split = input.find('\0');
  const std::string_view pattern = input.substr(0, split);
  const std::string_view key = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  auto re = FstRegex::compile(pattern, 1 << 16);
  if (!re) return 0;
  if (re->matches(key) && !orvel::base::is_valid_utf8(key)) std::abort();
  (void)re->debug_text();
  return 0;
}
