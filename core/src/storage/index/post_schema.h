// The post index's schema and its documents.
//
// Every stored post is one document: thread head posts and replies under
// their forum number, the user's own posts under minus their local record
// number (so the archived copy of an own post and the own post stay apart).
// Only the identities, the poster's hash and the time are stored; the text
// is indexed twice, as words and as single characters, and always read
// back from the local store.
//
// The field list below is an on-disk contract: the index is wiped and
// rebuilt at start-up whenever the schema it was written with differs in
// any name, type or option.
//
//   #  name          type  indexing                          fast stored
//   0  id            i64   indexed                           yes  yes
//   1  doc_type      text  "raw", documents only, norms      no   yes
//   2  thread_id     i64   indexed                           yes  yes
//   3  user_hash     text  "raw", positions, norms           no   yes
//   4  name          text  "QUEN_DAL", positions, norms      no   no
//   5  title         text  "QUEN_DAL", positions, norms      no   no
//   6  content       text  "QUEN_DAL", positions, norms      no   no
//   7  name_c        text  "quen_dal_char", positions, norms no   no
//   8  title_c       text  "quen_dal_char", positions, norms no   no
//   9  content_c     text  "quen_dal_char", positions, norms no   no
//  10  published_at  i64   indexed                           yes  yes
#pragma once

#include <cstdint>

#include "core/src/models/db/models.h"
#include "core/src/storage/db/search_tasks.h"
#include "search/src/schema/document.h"
#include "search/src/schema/schema.h"
#include "search/src/schema/term.h"

namespace orvel::core::storage::index {

// One post to index, and the kinds of post.
using SearchPost = db::SearchPost;
using db::DocKind;
using db::doc_kind_of_text;
using db::doc_kind_text;

// The schema and the handles of its fields, in schema order.
struct SearchFields {
  sorvik::Schema schema;
  sorvik::Field id;
  sorvik::Field doc_type;
  sorvik::Field thread_id;
  sorvik::Field user_hash;
  sorvik::Field name;
  sorvik::Field title;
  sorvik::Field content;
  sorvik::Field name_c;
  sorvik::Field title_c;
  sorvik::Field content_c;
  sorvik::Field published_at;
};

SearchFields build_search_schema();

// The engine document of the post: the content's HTML reduced to its
// visible text, the same texts again for the character fields.
sorvik::DefaultDocument build_post_search_document(const SearchFields& fields, const SearchPost& post);

// The posts of stored rows. Own posts without a thread carry thread 0.
SearchPost search_post_of(const models::db::Thread& row);
SearchPost search_post_of(const models::db::Reply& row);
SearchPost search_post_of(const models::db::MyPost& row);

// Seconds since the Unix epoch of a store time text; 0 when blank or
// unreadable.
std::int64_t parse_post_time(std::string_view text);

// The terms that name every document of one post, and of one thread.
sorvik::Term id_term(const SearchFields& fields, std::int64_t id);
sorvik::Term thread_id_term(const SearchFields& fields, std::int64_t thread_id);

}  // namespace orvel::core::storage::index
