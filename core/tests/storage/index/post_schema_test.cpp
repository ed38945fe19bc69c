/*
 * Checks build_search_schema and the path from database rows to index documents. The schema must
 * hold eleven fields in a fixed order, with the ids and options the index relies on, and two
 * builds must compare equal under field_entries_equal. search_post_of turns thread, reply and
 * own-post rows into SearchPost values, and build_post_search_document turns those into documents
 * whose stored values are read back and compared.
 */
#include "core/src/storage/index/post_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::core::storage::index {
namespace {

std::string text_of(const sorvik::DefaultDocument& doc, sorvik::Field field) {
  auto value = doc.get_first(field);
  return value ? std::string(value->as_str()) : "<none>";
}

// -999 marks an absent value; none of the expected values in this file is -999.
std::int64_t i64_of(const sorvik::DefaultDocument& doc, sorvik::Field field) {
  auto value = doc.get_first(field);
  return value ? value->as_i64() : -999;
}

TEST(PostSchema, fields_keep_their_numbers_names_and_options) {
  const SearchFields fields = build_search_schema();
  const std::vector<std::string> names = {"id",     "doc_type", "thread_id", "user_hash", "name",        "title",
                                          "content", "name_c",  "title_c",   "content_c", "published_at"};
  ASSERT_EQ(fields.schema.num_fields(), names.size());
  // Field ids follow this order: id is the first name and gets 0, content_c the tenth and gets 9,
  // published_at the last and gets 10.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(fields.schema.fields()[i].name, names[i]);
  EXPECT_EQ(fields.id.id, 0u);
  EXPECT_EQ(fields.content_c.id, 9u);
  EXPECT_EQ(fields.published_at.id, 10u);

  const auto& content = fields.schema.get_field_entry(fields.content);
  const auto* text = content.field_type.options_as<sorvik::TextOptions>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->indexing->tokenizer, "QUEN_DAL");
  // content records frequencies and positions but is neither stored nor fast, while doc_type below
  // is stored, matched raw and recorded without frequencies.
  EXPECT_EQ(text->indexing->record, sorvik::RecordOption::WithFreqsAndPositions);
  EXPECT_FALSE(text->stored);
  EXPECT_FALSE(text->fast.is_fast());
  const auto* doc_type = fields.schema.get_field_entry(fields.doc_type).field_type.options_as<sorvik::TextOptions>();
  ASSERT_NE(doc_type, nullptr);
  EXPECT_EQ(doc_type->indexing->tokenizer, "raw");
  EXPECT_EQ(doc_type->indexing->record, sorvik::RecordOption::Basic);
  EXPECT_TRUE(doc_type->stored);
  const auto* id = fields.schema.get_field_entry(fields.id).field_type.options_as<sorvik::NumericOptions>();
  ASSERT_NE(id, nullptr);
  EXPECT_TRUE(id->indexed && id->fast && id->stored);
  EXPECT_FALSE(id->fieldnorms || id->coerce);
  EXPECT_EQ(fields.schema.get_field_entry(fields.name_c)
                .field_type.options_as<sorvik::TextOptions>()
                ->indexing->tokenizer,
            "quen_dal_char");
}

// The schema is built twice and compared, because the open-time check compares the built schema
// with the one on disk.
TEST(PostSchema, two_builds_compare_equal) {
  // An unequal rebuild of the same schema would wipe the index at every start.
  EXPECT_TRUE(field_entries_equal(build_search_schema().schema, build_search_schema().schema));
}

TEST(PostSchema, rows_become_posts_and_documents) {
  const SearchFields fields = build_search_schema();
  models::db::Thread thread;
  thread.id = 50;
  thread.user_hash = "abc";
  thread.name = "名字";
  thread.title = "标题";
  thread.content = "<b>你好</b><br>world";
  thread.published_at = "2024-03-05 21:07:09";
  models::db::Reply reply;
  reply.id = 51;
  reply.thread_id = 50;
  reply.content = "<img src=\"x.png\">";  // markup only
  reply.published_at = "not a time";
  models::db::MyPost own;
  own.local_id = 7;
  own.user_hash = "me";
  own.content = "自己的";
  own.published_at = "2024-03-05 21:07:09";

  struct Case {
    SearchPost post;
    std::string doc_type;
    std::int64_t id, thread_id, published_at;
    std::string content;
  };
  // The thread's time string is expected as 1709644029, which is 13:07:09 UTC, so the clock time
  // is read at UTC+8; an unparseable time gives 0, tags are stripped with <br> turned into a
  // newline, markup alone leaves empty text, and an own post gets the negated local_id (-7) and
  // thread id 0.
  const std::vector<Case> cases = {
      {search_post_of(thread), "thread", 50, 50, 1709644029, "你好\nworld"},
      {search_post_of(reply), "reply", 51, 50, 0, ""},
      {search_post_of(own), "my_post", -7, 0, 1709644029, "自己的"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc_type);
    const auto doc = build_post_search_document(fields, c.post);
    // Every document carries all eleven fields, including those with empty text.
    EXPECT_EQ(doc.len(), 11u);
    EXPECT_EQ(text_of(doc, fields.doc_type), c.doc_type);
    EXPECT_EQ(i64_of(doc, fields.id), c.id);
    EXPECT_EQ(i64_of(doc, fields.thread_id), c.thread_id);
    EXPECT_EQ(i64_of(doc, fields.published_at), c.published_at);
    EXPECT_EQ(text_of(doc, fields.content), c.content);
    EXPECT_EQ(text_of(doc, fields.content_c), c.content);
  }
  const auto thread_doc = build_post_search_document(fields, search_post_of(thread));
  EXPECT_EQ(text_of(thread_doc, fields.name_c), "名字");
  EXPECT_EQ(text_of(thread_doc, fields.title), "标题");
  EXPECT_EQ(text_of(thread_doc, fields.user_hash), "abc");
  // An own post whose thread_id is set keeps it in the SearchPost.
  own.thread_id = 50;
  EXPECT_EQ(search_post_of(own).thread_id, 50);
}

}  // namespace
}  // namespace orvel::core::storage::index
