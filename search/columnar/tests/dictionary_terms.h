// The terms of a bytes or text column's dictionary, in order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/columnar/column.h"

namespace sorvik::testing {

inline std::vector<std::string> dictionary_terms(const BytesColumn& column) {
  std::vector<std::string> terms;
  auto s = column.dictionary().stream();
  EXPECT_TRUE(s.has_value());
  while (s->advance().value()) terms.emplace_back(s->key().begin(), s->key().end());
  return terms;
}

}  // namespace sorvik::testing
