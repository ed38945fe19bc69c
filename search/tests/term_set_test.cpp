/*
 * Checks the two halves of term-set matching. build_term_set_automata turns a term list into one
 * automaton per field, ordered by field, and term_set_docs runs one automaton over a field's
 * dictionary and postings to produce a bitset of matching documents. field_of writes a single
 * field's postings to memory through FieldSerializer, with frequencies only, and reopens them, so
 * term_set_docs reads a real dictionary and postings file. Terms on fields that are not indexed
 * are refused, and postings naming documents past max_doc are reported as invalid data.
 */
#include "search/src/query/term_set.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "search/src/postings/postings_serializer.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using testing::VecWriter;

// Fields are numbered in insertion order: 0 is "tags" (indexed text), 1 is "raw" (text without
// indexing), 2 is "n" (indexed u64).
Schema schema_of_two_fields() {
  SchemaBuilder b;
  TextOptions indexed;
  indexed.indexing = TextFieldIndexing{};
  b.add_field_entry({"tags", FieldType::text(indexed)});
  b.add_field_entry({"raw", FieldType::text(TextOptions{})});
  b.add_field_entry({"n", FieldType::u64(NumericOptions{.indexed = true})});
  return std::move(b).build();
}

// One field of one segment: each dictionary key with its documents.
FieldIndexReader field_of(const std::map<std::string, std::vector<std::uint32_t>>& postings) {
  // Separate in-memory buffers hold the postings, the positions and the term dictionary.
  auto idx = std::make_shared<VecWriter::State>();
  auto pos = std::make_shared<VecWriter::State>();
  auto term = std::make_shared<VecWriter::State>();
  {
    WriteHandle idx_w(std::make_unique<VecWriter>(idx)), pos_w(std::make_unique<VecWriter>(pos)),
        term_w(std::make_unique<VecWriter>(term));
    auto field = FieldSerializer::open(RecordOption::Basic, 0, idx_w, pos_w, term_w, std::nullopt);
    EXPECT_TRUE(field);
    for (const auto& [key, docs] : postings) {
      EXPECT_TRUE(field->new_term(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                  static_cast<std::uint32_t>(docs.size()), false));
      for (std::uint32_t d : docs) field->write_doc(d, 1, {});
      EXPECT_TRUE(field->close_term());
    }
    EXPECT_TRUE(std::move(*field).close());
  }
  auto dict = TermDictionary::open(FileSlice::from_bytes(OwnedBytes(term->bytes)));
  EXPECT_TRUE(dict);
  // Basic records carry no positions, so the positions file is an empty slice.
  auto reader = FieldIndexReader::open(*dict, FileSlice::from_bytes(OwnedBytes(idx->bytes)), FileSlice::empty(),
                                       RecordOption::Basic);
  EXPECT_TRUE(reader);
  return *reader;
}

// Lists the members below max_doc in ascending order.
std::vector<std::uint32_t> docs_of(const BitSet& bits, std::uint32_t max_doc) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t d = 0; d < max_doc; ++d) {
    if (bits.contains(d)) out.push_back(d);
  }
  return out;
}

TEST(TermSet, matches_the_documents_of_the_listed_terms) {
  std::vector<std::uint32_t> many;
  // 150 even documents from 0 to 298 form the long list of the "blocks" case.
  for (std::uint32_t d = 0; d < 300; d += 2) many.push_back(d);
  const FieldIndexReader field = field_of({{"", {7}}, {"a", {1, 5}}, {"ab", {3}}, {"b", many}, {"c", {299}}});
  const Schema schema = schema_of_two_fields();
  const Field tags{0};
  struct Case {
    const char* name;
    std::vector<Term> terms;
    std::vector<std::uint32_t> expected;
  };
  std::vector<std::uint32_t> b_and_ab = many;
  // many[2] is 4, so 3 goes between 2 and 4 and the expected list stays sorted.
  b_and_ab.insert(b_and_ab.begin() + 2, 3);
  // Terms may come unsorted or repeated. "ab" in the dictionary does not make "abc" match, and the
  // empty value is an ordinary key.
  const std::vector<Case> cases = {
      {"two terms", {Term::for_str(tags, "ab"), Term::for_str(tags, "a")}, {1, 3, 5}},
      {"prefix of a term is not the term", {Term::for_str(tags, "abc"), Term::for_str(tags, "x")}, {}},
      {"empty value", {Term::for_str(tags, "")}, {7}},
      {"duplicates", {Term::for_str(tags, "c"), Term::for_str(tags, "c")}, {299}},
      {"blocks of a long list", {Term::for_str(tags, "b"), Term::for_str(tags, "ab")}, b_and_ab},
  };
  for (const Case& c : cases) {
    auto sets = build_term_set_automata(c.terms, schema);
    ASSERT_TRUE(sets) << c.name;
    // All terms are on tags, so exactly one automaton comes back.
    ASSERT_EQ(sets->size(), 1u) << c.name;
    EXPECT_EQ((*sets)[0].field, tags);
    auto bits = term_set_docs(field, *(*sets)[0].automaton, 300);
    ASSERT_TRUE(bits) << c.name;
    EXPECT_EQ(docs_of(*bits, 300), c.expected) << c.name;
  }
}

TEST(TermSet, builds_one_set_per_field_and_accepts_mixed_value_types) {
  const Schema schema = schema_of_two_fields();
  // No terms give no automata.
  EXPECT_TRUE(build_term_set_automata({}, schema)->empty());
  // In term order the text term ('s') comes before the u64 term ('u'),
  // but its value byte 0x01 sorts after the u64's 0x00 ... 0x05: the set
  // must be ordered on the values themselves.
  const std::vector<Term> terms = {Term::for_str(Field{0}, "\x01"), Term::for_u64(Field{0}, 5),
                                   Term::for_u64(Field{2}, 9)};
  auto sets = build_term_set_automata(terms, schema);
  ASSERT_TRUE(sets) << sets.error().display();
  ASSERT_EQ(sets->size(), 2u);
  EXPECT_EQ((*sets)[0].field, Field{0});
  EXPECT_EQ((*sets)[1].field, Field{2});
  // Field 0 gets both its terms, text and u64, in one automaton.
  EXPECT_EQ((*sets)[0].automaton->fst().num_keys(), 2u);

  // The u64 5 appears in the dictionary as its eight bytes, most significant first, which sorts
  // before "\x01".
  const FieldIndexReader field = field_of({{std::string("\x00\x00\x00\x00\x00\x00\x00\x05", 8), {4}}, {"\x01", {2}}});
  auto bits = term_set_docs(field, *(*sets)[0].automaton, 8);
  ASSERT_TRUE(bits);
  // Both value types match: document 2 through "\x01" and document 4 through 5.
  EXPECT_EQ(docs_of(*bits, 8), (std::vector<std::uint32_t>{2, 4}));
}

TEST(TermSet, refuses_fields_that_are_not_indexed) {
  const std::vector<Term> terms = {Term::for_str(Field{0}, "a"), Term::for_str(Field{1}, "b")};
  auto sets = build_term_set_automata(terms, schema_of_two_fields());
  ASSERT_FALSE(sets);
  EXPECT_EQ(sets.error().kind(), EngineError::Kind::SchemaError);
  // The error names the first field that is not indexed, "raw".
  EXPECT_EQ(*sets.error().text_payload(), "Field \"raw\" is not indexed.");
}

TEST(TermSet, documents_past_the_segment_are_an_error) {
  const FieldIndexReader field = field_of({{"a", {1, 40}}});
  auto sets = build_term_set_automata(std::vector<Term>{Term::for_str(Field{0}, "a")}, schema_of_two_fields());
  ASSERT_TRUE(sets);
  // Document 40 lies past max_doc 10, which the walk reports as InvalidData instead of setting a
  // bit.
  auto bits = term_set_docs(field, *(*sets)[0].automaton, 10);
  ASSERT_FALSE(bits);
  EXPECT_EQ(bits.error().kind(), IoErrorKind::InvalidData);
}

}  // namespace
}  // namespace sorvik
