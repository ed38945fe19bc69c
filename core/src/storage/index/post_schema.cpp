/*
 * Builds the post index's schema and turns stored rows into engine documents for it.
 * build_search_schema adds the fields in one fixed order and returns their handles with the
 * schema. The search_post_of overloads first map thread, reply and own-post rows to a SearchPost,
 * turning the time text into epoch seconds. build_post_search_document then fills every field
 * through those handles. id_term and thread_id_term build terms on the two i64 id fields to find a
 * post's or a thread's documents.
 */
#include "core/src/storage/index/post_schema.h"

#include <chrono>
#include <string>

#include "common/src/ast/plain_text.h"
#include "core/src/models/db/store_time.h"
#include "core/src/storage/index/tokenizers.h"

namespace orvel::core::storage::index {
namespace {

using sorvik::FieldEntry;
using sorvik::FieldType;

// Every numeric field gets the same options: indexed for term lookups, fast, and stored so its
// value can be read back.
FieldEntry numeric(std::string name) {
  sorvik::NumericOptions options;
  options.indexed = true;
  options.fast = true;
  options.stored = true;
  return FieldEntry{std::move(name), FieldType::i64(options)};
}

// Fast access is always off for text fields; `record` decides whether frequencies and positions
// are kept.
FieldEntry text(std::string name, std::string_view tokenizer, sorvik::RecordOption record, bool stored) {
  sorvik::TextOptions options;
  options.indexing = sorvik::TextFieldIndexing{record, true, std::string(tokenizer)};
  options.stored = stored;
  options.fast = sorvik::FastFieldTextOptions::is_enabled(false);
  return FieldEntry{std::move(name), FieldType::text(std::move(options))};
}

}  // namespace

// The order of the add_field_entry calls fixes each field's number, so inserting or reordering one
// changes the on-disk schema.
SearchFields build_search_schema() {
  using sorvik::RecordOption;
  constexpr auto kPositions = RecordOption::WithFreqsAndPositions;
  const std::string_view words = kWordAnalyzerName;
  const std::string_view chars = kCharAnalyzerName;
  sorvik::SchemaBuilder builder;
  const auto id = builder.add_field_entry(numeric("id"));
  const auto doc_type = builder.add_field_entry(text("doc_type", "raw", RecordOption::Basic, true));
  const auto thread_id = builder.add_field_entry(numeric("thread_id"));
  const auto user_hash = builder.add_field_entry(text("user_hash", "raw", kPositions, true));
  const auto name = builder.add_field_entry(text("name", words, kPositions, false));
  const auto title = builder.add_field_entry(text("title", words, kPositions, false));
  const auto content = builder.add_field_entry(text("content", words, kPositions, false));
  const auto name_c = builder.add_field_entry(text("name_c", chars, kPositions, false));
  const auto title_c = builder.add_field_entry(text("title_c", chars, kPositions, false));
  const auto content_c = builder.add_field_entry(text("content_c", chars, kPositions, false));
  const auto published_at = builder.add_field_entry(numeric("published_at"));
  // The handles are matched to SearchFields members by position only, so two swapped handles would
  // still compile.
  return SearchFields{std::move(builder).build(), id, doc_type, thread_id, user_hash, name, title,
                      content, name_c, title_c, content_c, published_at};
}

sorvik::DefaultDocument build_post_search_document(const SearchFields& fields, const SearchPost& post) {
  // The HTML is reduced once, and the same plain text feeds both the word and the character
  // content fields.
  const std::string plain = common::extract_plain_text(post.content);
  sorvik::DefaultDocument doc;
  doc.add_i64(fields.id, post.id);
  doc.add_text(fields.doc_type, doc_kind_text(post.kind));
  doc.add_i64(fields.thread_id, post.thread_id);
  doc.add_text(fields.user_hash, post.user_hash);
  doc.add_text(fields.name, post.name);
  doc.add_text(fields.title, post.title);
  doc.add_text(fields.content, plain);
  doc.add_text(fields.name_c, post.name);
  doc.add_text(fields.title_c, post.title);
  doc.add_text(fields.content_c, plain);
  doc.add_i64(fields.published_at, post.published_at);
  return doc;
}

std::int64_t parse_post_time(std::string_view text) {
  const auto instant = models::db::parse_store_time(text);
  // floor rounds toward minus infinity: 1.9 s after the epoch gives 1, and 0.5 s before it gives
  // -1.
  return std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
}

SearchPost search_post_of(const models::db::Thread& row) {
  return SearchPost{DocKind::Thread, row.id, row.id, row.user_hash, row.name, row.title,
                    row.content, parse_post_time(row.published_at)};
}

SearchPost search_post_of(const models::db::Reply& row) {
  return SearchPost{DocKind::Reply, row.id, row.thread_id, row.user_hash, row.name, row.title,
                    row.content, parse_post_time(row.published_at)};
}

SearchPost search_post_of(const models::db::MyPost& row) {
  // Own post 7 gets id -7, with an empty name and title, and thread 0 when its thread_id is empty.
  return SearchPost{DocKind::MyPost, -row.local_id, row.thread_id.value_or(0), row.user_hash,
                    "", "", row.content, parse_post_time(row.published_at)};
}

sorvik::Term id_term(const SearchFields& fields, std::int64_t id) { return sorvik::Term::for_i64(fields.id, id); }

sorvik::Term thread_id_term(const SearchFields& fields, std::int64_t thread_id) {
  return sorvik::Term::for_i64(fields.thread_id, thread_id);
}

}  // namespace orvel::core::storage::index
