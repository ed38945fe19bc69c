/*
 * Checks how chosen field codes and the fields a query names turn into per-field boosts, into a
 * query parser, into a doc-type filter and into highlight terms. named() maps FieldBoost lists to
 * schema names so the expectations read as text. The ScopedQueryParser fixture creates one
 * tokenizer manager for the whole suite and registers the search analyzers on it. Each test builds
 * its own schema and parser, then inspects boosts, parsed clauses or collected terms.
 */
#include "core/src/storage/search/query_fields.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/src/storage/index/tokenizers.h"
#include "search/src/query/boolean_query.h"

namespace orvel::core::storage::search {

using index::build_search_schema;
namespace {

using Named = std::vector<std::pair<std::string, float>>;

// Keeps the input order and any duplicates, so a test can check both where each field comes from
// and how often it appears.
Named named(const SearchFields& fields, const std::vector<FieldBoost>& pairs) {
  Named out;
  for (const auto& p : pairs) out.emplace_back(fields.schema.get_field_name(p.field), p.boost);
  return out;
}

// The cases show that a chosen code gives its word field 2.0 and its character field 0.5, ThreadId
// gives both id and thread_id, and Cookie gives user_hash. A field named in word_query is appended
// with both its fields at 2.0 unless it was already chosen, as "content:x" shows. Chosen
// duplicates are kept, as Content twice shows.
TEST(ScopedFieldBoosts, chosen_fields_then_the_fields_the_query_names) {
  using enum SearchField;
  const auto fields = build_search_schema();
  struct Case {
    std::vector<SearchField> codes;
    std::string word_query;
    Named want;
  } cases[] = {
      {{Title}, "", {{"title", 2.0F}, {"title_c", 0.5F}}},
      {{}, "", {}},
      {{ThreadId, Cookie}, "", {{"id", 2.0F}, {"thread_id", 2.0F}, {"user_hash", 2.0F}}},
      {{Content, Content}, "", {{"content", 2.0F}, {"content_c", 0.5F}, {"content", 2.0F}, {"content_c", 0.5F}}},
      {{Content}, "title:abc def", {{"content", 2.0F}, {"content_c", 0.5F}, {"title", 2.0F}, {"title_c", 2.0F}}},
      {{Content}, "content:x", {{"content", 2.0F}, {"content_c", 0.5F}}},
      // Named fields come in schema order, each once; names are exact and
      // only the text before the first colon counts.
      {{Name},
       "user_hash:a\u3000thread_id:1 Title:x a:title:c cookie:b id:2 (content:y",
       {{"name", 2.0F}, {"name_c", 0.5F}, {"id", 2.0F}, {"thread_id", 2.0F}, {"user_hash", 2.0F}}},
      {{Cookie}, "name: title", {{"user_hash", 2.0F}, {"name", 2.0F}, {"name_c", 2.0F}}},
  };
  // Streams the query text into the failure message so a failing case can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(named(fields, scoped_field_boosts(fields, c.codes, c.word_query)), c.want) << c.word_query;
  }
}

// The tokenizer manager lives for the whole suite. It is held through a static pointer because
// gtest's suite hooks are static functions.
class ScopedQueryParser : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Starts from the default analyzers, then adds the search analyzers with empty options.
    tokenizers_ = new sorvik::TokenizerManager(sorvik::TokenizerManager::with_defaults());
    index::register_search_tokenizers(*tokenizers_, {});
  }
  static void TearDownTestSuite() { delete tokenizers_; }
  static sorvik::TokenizerManager* tokenizers_;
  SearchFields fields_ = build_search_schema();
};
sorvik::TokenizerManager* ScopedQueryParser::tokenizers_ = nullptr;

// Content is chosen and title is named in the text. Name is neither, so its boost stays at the
// neutral 1.0.
TEST_F(ScopedQueryParser, a_named_field_narrows_its_word_and_every_clause_is_required) {
  const SearchField codes[] = {SearchField::Content};
  const auto parser = build_scoped_query_parser(*tokenizers_, codes, fields_, "title:abc def");
  EXPECT_EQ(parser.field_boost(fields_.content), 2.0F);
  EXPECT_EQ(parser.field_boost(fields_.content_c), 0.5F);
  EXPECT_EQ(parser.field_boost(fields_.title), 2.0F);
  EXPECT_EQ(parser.field_boost(fields_.title_c), 2.0F);
  EXPECT_EQ(parser.field_boost(fields_.name), 1.0F);

  // "title:abc" is expected to search only the title word field with the whole word. The bare
  // "def" spreads over both chosen and named fields, and each character field holds d, e and f
  // separately.
  auto parsed = parser.parse_query("title:abc def");
  ASSERT_TRUE(parsed) << parsed.error().display();
  const auto* root = dynamic_cast<const sorvik::BooleanQuery*>(parsed->get());
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->clauses().size(), 2u);
  // Records, for each top-level clause, the field name and the set of term texts that clause
  // queries.
  std::vector<std::map<std::string, std::set<std::string>>> per_clause;
  for (const auto& [occur, query] : root->clauses()) {
    EXPECT_EQ(occur, sorvik::Occur::Must);
    auto& seen = per_clause.emplace_back();
    // The second callback argument is ignored; only the fields and values of the terms matter
    // here.
    query->query_terms([&](const sorvik::Term& term, bool) {
      const auto bytes = term.serialized_value_bytes();
      seen[fields_.schema.get_field_name(term.field())].insert(std::string(bytes.begin(), bytes.end()));
    });
  }
  using Seen = std::map<std::string, std::set<std::string>>;
  EXPECT_EQ(per_clause[0], (Seen{{"title", {"abc"}}}));
  EXPECT_EQ(per_clause[1], (Seen{{"content", {"def"}},
                                 {"content_c", {"d", "e", "f"}},
                                 {"title", {"def"}},
                                 {"title_c", {"d", "e", "f"}}}));
}

// The kind text becomes exactly one doc_type term, with no splitting: "my_post" keeps its
// underscore.
TEST_F(ScopedQueryParser, the_scope_filter_searches_the_document_kind_as_written) {
  const auto parser = build_doc_type_parser(*tokenizers_, fields_);
  for (const std::string kind : {"thread", "my_post"}) {
    auto parsed = parser.parse_query(kind);
    ASSERT_TRUE(parsed) << parsed.error().display();
    std::vector<sorvik::Term> terms;
    (*parsed)->query_terms([&](const sorvik::Term& term, bool) { terms.push_back(term); });
    EXPECT_EQ(terms, std::vector<sorvik::Term>{sorvik::Term::for_str(fields_.doc_type, kind)});
  }
}

// The expected list keeps the parsed query's terms first, then phrases, then bare words. "def" is
// already present as content:def, so it is not repeated. "Ab" keeps its case, and only the chosen
// content field marks phrases and bare words.
TEST_F(ScopedQueryParser, highlight_terms_come_from_word_fields_then_phrases_and_bare_words_once_each) {
  using enum SearchField;
  using Terms = std::vector<std::string>;
  const SearchField content[] = {Content};
  const auto parser = build_scoped_query_parser(*tokenizers_, content, fields_, "title:abc def");
  const auto parsed = parser.parse_query("title:abc def");
  ASSERT_TRUE(parsed) << parsed.error().display();
  search::PreparedQuery prepared;
  prepared.phrases = {"早上"};
  prepared.bare_words = {"def", "Ab"};
  EXPECT_EQ(collect_highlight_terms(fields_, **parsed, content, prepared),
            (Terms{"title:abc", "content:def", "title:def", "content:早上", "content:Ab"}));

  // No requested field: every text field, in the order content, title, name.
  const search::PreparedQuery words{"", {"x"}, {"y"}};
  EXPECT_EQ(collect_highlight_terms(fields_, sorvik::BooleanQuery({}), {}, words),
            (Terms{"content:y", "title:y", "name:y", "content:x", "title:x", "name:x"}));

  // Numbers, hashes and character fields are never marked.
  const SearchField ids[] = {ThreadId, Cookie, Name};
  // "123" is parsed over ThreadId, Cookie and Name. Only Name is a text field, so name:123 is the
  // only term marked.
  const auto numbers = build_scoped_query_parser(*tokenizers_, ids, fields_, "").parse_query("123");
  ASSERT_TRUE(numbers) << numbers.error().display();
  EXPECT_EQ(collect_highlight_terms(fields_, **numbers, ids, {}), (Terms{"name:123"}));
}

}  // namespace
}  // namespace orvel::core::storage::search
