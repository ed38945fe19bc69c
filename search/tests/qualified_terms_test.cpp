/*
 * Checks that collect_qualified_term turns string terms of the fields listed in kPostFields into
 * strings led by that field's prefix, in input order with repeats kept, skipping every other term,
 * and that its last argument, the phrase flag, leaves the output unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/src/query/qualified_terms.h"

namespace sorvik {
namespace {

// name 0, title 1, content 2; 3 stands for every other field (title_c, ...).
const std::vector<QualifiedField> kPostFields = {{Field{0}, "name:"}, {Field{1}, "title:"}, {Field{2}, "content:"}};

std::vector<std::string> collect(const std::vector<Term>& terms) {
  std::vector<std::string> out;
  // Each call appends to the same vector, so the result keeps the terms' order and one entry per
  // accepted term.
  for (const auto& t : terms) collect_qualified_term(kPostFields, out, t, false);
  return out;
}

TEST(QualifiedTerms, text_terms_of_the_chosen_fields_become_prefixed_entries) {
  const std::string not_utf8 = "a\xff";
  const std::vector<Term> terms = {
      Term::for_str(Field{1}, "word"),    Term::for_str(Field{2}, "word"),
      Term::for_str(Field{2}, ""),        Term::for_str(Field{0}, "a:\"b c"),
      Term::for_str(Field{1}, "word"),    Term::for_str(Field{3}, "other"),
      Term::for_u64(Field{2}, 7),         Term::for_i64(Field{0}, -1),
      Term::for_str(Field{2}, not_utf8),  Term::for_json_path(Field{1}, "k", false),
  };
  // Field 3 has no prefix, the u64, i64 and JSON-path terms are not plain text, and the text
  // ending in byte 0xff is not valid UTF-8, so none of these five yields an entry; the repeated
  // title word appears twice and the empty text leaves the bare prefix.
  EXPECT_EQ(collect(terms),
            (std::vector<std::string>{"title:word", "content:word", "content:", "name:a:\"b c", "title:word"}));
}

TEST(QualifiedTerms, the_phrase_flag_changes_nothing) {
  std::vector<std::string> out;
  collect_qualified_term(kPostFields, out, Term::for_str(Field{0}, "x"), true);
  EXPECT_EQ(out, std::vector<std::string>{"name:x"});
}

}  // namespace
}  // namespace sorvik
