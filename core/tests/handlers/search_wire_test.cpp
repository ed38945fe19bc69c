// The Search request as the search takes it, and the numbers of its answer.
#include "core/src/handlers/search_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace orvel::core::handlers {
namespace {

using storage::search::SearchField;
using storage::search::SearchScope;
using storage::search::SearchSortOrder;

// Each table pairs a wire integer with the value its conversion must give, and the streamed wire
// value names any entry that fails.
TEST(SearchWire, scopes_sorts_fields_and_page_bounds) {
  using enum SearchScope;
  using enum SearchSortOrder;
  // Codes 0 to 3 give the four scopes in order, while 4 and -1 fall back to All instead of
  // failing.
  const std::pair<std::int32_t, SearchScope> scopes[] = {{0, All}, {1, ThreadsOnly}, {2, MyPosts}, {3, History},
                                                         {4, All}, {-1, All}};
  for (const auto& [wire, scope] : scopes) EXPECT_EQ(search_scope_from_wire(wire), scope) << wire;

  // The sort depends on the scope. Under MyPosts, code 0 and the unknown code 7 both give
  // TimeDesc, so Relevance never comes out there. Under the other scopes, 0 and -1 give Relevance.
  const std::tuple<std::int32_t, SearchScope, SearchSortOrder> sorts[] = {
      {0, All, Relevance},     {1, All, TimeDesc},         {2, All, TimeAsc},         {3, History, Relevance},
      {-1, ThreadsOnly, Relevance}, {0, MyPosts, TimeDesc}, {1, MyPosts, TimeDesc}, {2, MyPosts, TimeAsc},
      {7, MyPosts, TimeDesc}};
  for (const auto& [wire, scope, sort] : sorts) EXPECT_EQ(search_sort_from_wire(wire, scope), sort) << wire;

  // Unknown codes go; the others stay as they came (search_execute merges
  // the repeats).
  const std::int32_t codes[] = {7, -1, 2, 0, 2, 5, 4, 0};
  // Eight codes give five fields: 7, -1 and one more unknown code are dropped, while order and the
  // repeats of Content and Title are kept.
  EXPECT_EQ(search_fields_from_wire(codes),
            (std::vector<SearchField>{SearchField::Content, SearchField::Title, SearchField::Content,
                                      SearchField::Cookie, SearchField::Title}));

  // A zero limit takes the default of 30. Negative values are read as unsigned with no clamping,
  // so -1 becomes 4294967295 and an offset of -2 becomes 4294967294.
  EXPECT_EQ(search_limit_from_wire(0), 30u);
  EXPECT_EQ(search_limit_from_wire(7), 7u);
  EXPECT_EQ(search_limit_from_wire(-1), 4294967295u);
  EXPECT_EQ(search_offset_from_wire(-2), 4294967294u);
}

}  // namespace
}  // namespace orvel::core::handlers
