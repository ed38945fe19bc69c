// Searching the user's own posts without the post index: the plain text
// match that answers when the index cannot (not open, or its search
// failed), so that the user still finds what they wrote.
//
// The rows come from list_my_posts, with the repairs a listing makes; the
// query text never reaches SQL. Matching is exact on numbers and on the
// poster's hash, and a substring test on the content, both ignoring case
// (the full Unicode lower-case mapping, which SQL's LIKE does not know).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/src/models/db/models.h"
#include "core/src/storage/db/store.h"

namespace orvel::core::storage::db {

// Which tests a row may pass; a search without chosen fields allows all.
struct MyPostMatch {
  bool by_number = true;   // the post_id (0 when unset) or local_id, as decimal text, equals the query
  bool by_hash = true;     // the user_hash equals the query, ignoring case
  bool by_content = true;  // the content holds the query, ignoring case (an empty query is held by all)
};

struct MyPostSearchPage {
  std::vector<models::db::MyPost> rows;  // the page, in the requested time order
  std::uint64_t total = 0;               // every matching row, not only the page
  std::string lowered_query;             // the trimmed query, lower-cased, as the match used it
};

// Matches the listed rows against the query (trimmed of white space), sorts
// the matches stably by their published_at text, byte by byte (ascending or
// descending), and keeps ranks offset + 1 to offset + limit. Any limit and
// offset are answered: the page never holds more than the matches.
MyPostSearchPage match_my_posts(std::vector<models::db::MyPost> listed, std::string_view query, MyPostMatch match,
                                bool ascending, std::uint64_t limit, std::uint64_t offset);

// The same over the rows of list_my_posts (without a type filter).
// Blocking; only the listing's read can fail.
base::Result<MyPostSearchPage> search_my_posts_in_store(LocalStore& store, std::string_view query, MyPostMatch match,
                                                        bool ascending, std::uint64_t limit, std::uint64_t offset);

}  // namespace orvel::core::storage::db
