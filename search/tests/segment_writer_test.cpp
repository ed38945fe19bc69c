/*
 * Tests the segment writer on its own: documents written into a fresh segment read back as a model
 * of them, its memory figure covers what a document leaves allocated, the budget sizes its term
 * table, bad values and unknown tokenizers are refused, and numbers, dates, JSON leaves and facets
 * are keyed the way the reader finds them. Each fixture creates an index in a temporary directory,
 * takes a new segment, feeds a writer, finalizes it and attaches the document count before reading
 * the segment back. A last case checks that i64 term-set queries widen, sort and deduplicate their
 * ids.
 */
#include "search/src/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "search/src/index/index.h"
#include "search/src/indexer/fast_field_writers.h"
#include "search/tests/heap_counter.h"
#include "search/tests/segment_model.h"

namespace sorvik {
namespace {

using testing::ModelDoc;
using testing::TempDir;

struct SegmentWriterFixture {
  TempDir tmp;
  // tmp is declared first, so the directory exists when the index is created in it.
  Index index = [&] {
    auto created = Index::create_in_dir(tmp.path().string(), testing::model_schema());
    EXPECT_TRUE(created) << created.error().display();
    return std::move(*created);
  }();

  // Writes the documents as one segment; answers it with its document count.
  Segment write(const std::vector<ModelDoc>& docs, std::uint64_t budget = 30'000'000) {
    Segment segment = index.new_segment();
    auto writer = SegmentWriter::for_segment(budget, segment);
    EXPECT_TRUE(writer) << writer.error().display();
    for (std::size_t i = 0; i < docs.size(); ++i) {
      // Opstamps 100 + i let the test check that finalize returns them in document order.
      auto added = writer->add_document(AddOperation{100 + i, docs[i].to_document()});
      EXPECT_TRUE(added) << added.error().display();
    }
    auto opstamps = std::move(*writer).finalize();
    EXPECT_TRUE(opstamps) << opstamps.error().display();
    EXPECT_EQ(opstamps->size(), docs.size());
    for (std::size_t i = 0; i < opstamps->size(); ++i) EXPECT_EQ((*opstamps)[i], 100 + i);
    return segment.with_max_doc(static_cast<std::uint32_t>(docs.size()));
  }
};

TEST(SegmentWriter, written_segments_read_back_as_the_model_of_their_documents) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Each seed draws between 1 and 300 documents.
    std::vector<ModelDoc> docs(1 + rng() % 300);
    for (auto& d : docs) d = testing::random_model_doc(rng);
    SegmentWriterFixture f;
    const Segment segment = f.write(docs);
    const auto expected = testing::expected_view(docs);
    // The random documents must fill all three parts of the view, so that the comparison checks
    // something in each.
    ASSERT_FALSE(expected.body.empty() || expected.attrs.empty() || expected.num.empty());
    EXPECT_EQ(testing::read_view(segment), expected);
  }
}

}  // namespace
}  // namespace sorvik

namespace sorvik {
namespace {

// After each document the figure a worker compares with its budget must
// cover what the writer really holds: a document that makes the writer
// hold more than it says could carry it past its budget unseen. Measured
// with the store compressing inline, so no other thread holds a block.
TEST(SegmentWriter, memory_usage_covers_what_a_document_leaves_held) {
  if (!testing::heap_bytes_requested()) GTEST_SKIP() << "no allocation count in this build";
  std::mt19937 rng(5);
  auto word = [&] {
    std::string w;
    for (int i = 0; i < 8; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
    return w;
  };
  struct Case {
    const char* name;
    std::function<DefaultDocument()> make;
  };
  const std::vector<Case> cases = {
      {"one huge text", [&] {
         std::string text;
         for (int i = 0; i < 200'000; ++i) text += word() + " ";
         DefaultDocument doc;
         doc.add_text(testing::kModelBody, text);
         return doc;
       }},
      {"one huge word", [&] {
         DefaultDocument doc;
         doc.add_text(testing::kModelBody, std::string(4'000'000, 'q'));
         return doc;
       }},
      {"a huge stored-only value", [&] {
         DefaultDocument doc;
         std::string text;
         while (text.size() < 4'000'000) text += word();  // incompressible enough to keep its size in the store
         doc.add_text(testing::kModelTag, text);
         return doc;
       }},
      {"many values of one field", [&] {
         DefaultDocument doc;
         for (int i = 0; i < 200'000; ++i) doc.add_i64(testing::kModelNum, static_cast<std::int64_t>(rng()));
         return doc;
       }},
      {"many JSON paths", [&] {
         OwnedValue::Object attrs;
         for (int i = 0; i < 50'000; ++i) attrs.emplace_back(word() + word(), OwnedValue(std::int64_t{i}));
         DefaultDocument doc;
         doc.add_value(testing::kModelAttrs, OwnedValue(std::move(attrs)).as_value_ref());
         return doc;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    IndexSettings settings;
    settings.docstore_compress_dedicated_thread = false;
    auto index = IndexBuilder().schema(testing::model_schema()).settings(settings).create_in_dir(tmp.path().string());
    ASSERT_TRUE(index);
    auto writer = SegmentWriter::for_segment(50'000'000, index->new_segment());
    ASSERT_TRUE(writer);
    // A first document goes in before measuring, so the measured span covers the case's document
    // alone.
    ASSERT_TRUE(writer->add_document(AddOperation{0, testing::random_model_doc(rng).to_document()}));
    const std::size_t heap_before = *testing::heap_bytes_requested();
    const std::uint64_t reported_before = writer->mem_usage();
    ASSERT_TRUE(writer->add_document(AddOperation{1, c.make()}));
    const std::size_t heap_after = *testing::heap_bytes_requested();
    const std::uint64_t reported_after = writer->mem_usage();
    // The document itself was consumed and freed; what remains is held.
    const std::int64_t held = static_cast<std::int64_t>(heap_after) - static_cast<std::int64_t>(heap_before);
    // mem_usage is unsigned; the difference is taken before casting, so a report that shrank would
    // not come out negative.
    const auto reported = static_cast<std::int64_t>(reported_after - reported_before);
    // Up to 256 KiB of allocation may go unreported before the check fails.
    constexpr std::int64_t kSlack = 256 * 1024;
    EXPECT_LE(held, reported + kSlack) << "held " << held << " reported " << reported;
  }
}

}  // namespace
}  // namespace sorvik

namespace sorvik {
namespace {

// u64 indexed with norms and fast; date (milliseconds) indexed and fast;
// JSON indexed and fast with dots expanded; text with positions; facet.
Schema kitchen_schema(std::string text_tokenizer = "default", std::optional<std::string> fast_tokenizer = {}) {
  SchemaBuilder b;
  NumericOptions u;
  u.indexed = u.fieldnorms = u.fast = true;
  b.add_field_entry(FieldEntry{"u", FieldType::u64(u)});
  DateOptions d;
  d.indexed = d.fast = true;
  d.precision = DatePrecision::Milliseconds;
  b.add_field_entry(FieldEntry{"d", FieldType::date(d)});
  JsonObjectOptions j;
  j.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, false, "default"};
  j.fast = FastFieldTextOptions::is_enabled(true);
  j.expand_dots_enabled = true;
  b.add_field_entry(FieldEntry{"j", FieldType::json_object(j)});
  TextOptions t;
  t.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, std::move(text_tokenizer)};
  if (fast_tokenizer) t.fast = FastFieldTextOptions::enabled_with_tokenizer(*fast_tokenizer);
  b.add_field_entry(FieldEntry{"t", FieldType::text(t)});
  b.add_field_entry(FieldEntry{"f", FieldType::facet(FacetOptions{})});
  return std::move(b).build();
}
// Field ids follow the order in which kitchen_schema adds its fields: u, d, j, t, f.
constexpr Field kU{0}, kD{1}, kJ{2}, kT{3}, kF{4};

struct KitchenFixture {
  TempDir tmp;
  Schema schema;
  Index index;
  explicit KitchenFixture(Schema s = kitchen_schema()) : schema(s), index([&] {
    auto created = Index::create_in_dir(tmp.path().string(), schema);
    EXPECT_TRUE(created) << created.error().display();
    return std::move(*created);
  }()) {}

  EngineResult<SegmentWriter> writer(std::uint64_t budget = 30'000'000) {
    return SegmentWriter::for_segment(budget, index.new_segment());
  }
  SegmentReader write(std::vector<DefaultDocument> docs) {
    Segment segment = index.new_segment();
    auto w = SegmentWriter::for_segment(30'000'000, segment);
    EXPECT_TRUE(w);
    // Every document gets opstamp 0; these tests look only at what is read back.
    for (auto& doc : docs) EXPECT_TRUE(w->add_document(AddOperation{0, std::move(doc)}));
    EXPECT_TRUE(std::move(*w).finalize());
    auto reader = SegmentReader::open(segment.with_max_doc(static_cast<std::uint32_t>(docs.size())));
    EXPECT_TRUE(reader) << reader.error().display();
    return std::move(*reader);
  }
};

// Collects each term key of the field in the order the term dictionary yields them.
std::vector<std::string> terms_of(const SegmentReader& reader, Field field) {
  std::vector<std::string> out;
  testing::for_each_term(reader, field, RecordOption::Basic,
                         [&](std::string key, SegmentPostings&) { out.push_back(std::move(key)); });
  return out;
}

// Big-endian bytes make the byte order of the keys follow numeric order.
std::string be64(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  append_u64_be(out, v);
  return testing::key_of(out);
}

TEST(SegmentWriter, the_memory_budget_sizes_the_term_table) {
  KitchenFixture f;
  // 24'578 is one byte below the smallest budget accepted.
  auto too_small = f.writer(24'578);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().kind(), EngineError::Kind::InvalidArgument);
  EXPECT_EQ(*too_small.error().text_payload(),
            "per thread memory budget (=24578) is too small. Raise the memory budget or lower the number of threads.");
  auto smallest = f.writer(24'579);
  auto largest = f.writer(12'582'915);
  auto beyond = f.writer(4'000'000'000);
  ASSERT_TRUE(smallest && largest && beyond);
  // 8 bytes a slot: 1,024 slots at the smallest budget, 524,288 from 12,582,915 on.
  EXPECT_EQ(largest->mem_usage() - smallest->mem_usage(), 8u * (524'288 - 1'024));
  // Budgets beyond 12'582'915 give no larger table.
  EXPECT_EQ(beyond->mem_usage(), largest->mem_usage());
}

TEST(SegmentWriter, a_value_its_field_cannot_take_fails_the_document_before_anything_is_recorded) {
  KitchenFixture f;
  auto w = f.writer();
  ASSERT_TRUE(w);
  const std::uint64_t before = w->mem_usage();
  DefaultDocument bad;
  bad.add_u64(kU, 1);
  // A text value on the u64 field fails the whole document, and the u64 value added before it is
  // not recorded either.
  bad.add_text(kU, "seven");
  auto r = w->add_document(AddOperation{0, std::move(bad)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::SchemaError);
  EXPECT_EQ(*r.error().text_payload(), "Expected a U64 for field \"u\"");
  EXPECT_EQ(w->max_doc(), 0u);
  EXPECT_EQ(w->mem_usage(), before);

  // A text field skips values of other kinds without an error.
  DefaultDocument odd;
  // On the text field the u64 value is skipped and "word" is still indexed.
  odd.add_u64(kT, 5);
  odd.add_text(kT, "word");
  EXPECT_TRUE(w->add_document(AddOperation{3, std::move(odd)}));
  // The refused document left no trace: the writer finalizes the others.
  auto opstamps = std::move(*w).finalize();
  ASSERT_TRUE(opstamps) << opstamps.error().display();
  // Only opstamp 3 comes back: the refused document with opstamp 0 took no doc id.
  EXPECT_EQ(*opstamps, std::vector<Opstamp>{3});
}

TEST(SegmentWriter, unknown_analyzers_fail_the_segment_writer) {
  {
    // An unknown indexing tokenizer fails as a schema error, an unknown fast-field tokenizer as an
    // invalid argument.
    KitchenFixture f(kitchen_schema("nope"));
    auto w = f.writer();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), EngineError::Kind::SchemaError);
    EXPECT_EQ(*w.error().text_payload(), "Error getting tokenizer for field: t");
  }
  {
    KitchenFixture f(kitchen_schema("default", "nope2"));
    auto w = f.writer();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), EngineError::Kind::InvalidArgument);
    EXPECT_EQ(*w.error().text_payload(), "Tokenizer \"nope2\" not found");
  }
}

TEST(SegmentWriter, numbers_dates_and_json_leaves_are_keyed_as_the_index_reads_them) {
  KitchenFixture f;
  OwnedValue::Object deep{{"leaf", OwnedValue(std::int64_t{7})}};
  // The loop wraps the leaf object in 18 levels of "n".
  for (int level = 0; level < 18; ++level) deep = OwnedValue::Object{{"n", OwnedValue(std::move(deep))}};
  // nested.n...n.leaf is 20 levels deep, nested2.deep.n...n.leaf 21.
  OwnedValue::Object too_deep{{"deep", OwnedValue(deep)}};
  OwnedValue::Object j{
      {"whole", OwnedValue(3.0)},         {"half", OwnedValue(3.5)},
      {"two64", OwnedValue(18446744073709551616.0)}, {"two70", OwnedValue(1180591620717411303424.0)},
      {"five", OwnedValue(std::uint64_t{5})}, {"x.y", OwnedValue(std::int64_t{1})},
      {"nested", OwnedValue(deep)},       {"nested2", OwnedValue(too_deep)},
  };
  DefaultDocument doc;
  doc.add_value(kJ, OwnedValue(std::move(j)).as_value_ref());
  doc.add_leaf_value(kD, ValueRef::date(DateTime{1'234'567'891}));
  doc.add_leaf_value(kD, ValueRef::date(DateTime{1'500'000'000}));
  doc.add_leaf_value(kD, ValueRef::date(DateTime{-1'500'000'000}));
  doc.add_u64(kU, 9);
  doc.add_text(kT, "far");
  doc.add_u64(kU, 9);  // the same field later in the document: one group
  const std::string facet = Facet::parse_path("/b/a")->encoded();
  doc.add_leaf_value(kF, ValueRef::facet(facet));
  doc.add_leaf_value(kF, ValueRef::facet(Facet::parse_path("/a")->encoded()));
  const SegmentReader reader = f.write({std::move(doc), DefaultDocument()});

  const std::string path_nested = [] {
    std::string p = "nested";
    for (int level = 0; level < 18; ++level) p += "\x01n";
    return p;
  }();
  // Derived from the values above: 3.0 is keyed as i64 3, 3.5 stays f64, 2^64 is keyed as the u64
  // maximum, 2^70 stays f64, and with dots expanded "x.y" becomes two path parts joined like the
  // nested levels.
  std::vector<std::string> expected_json = {
      "five" + std::string("\0i", 2) + be64(i64_to_u64(5)),
      "half" + std::string("\0f", 2) + be64(f64_to_u64(3.5)),
      path_nested + "\x01leaf" + std::string("\0i", 2) + be64(i64_to_u64(7)),
      "nested2\x01" "deep" + path_nested.substr(6) + "\x01leaf" + std::string("\0i", 2) + be64(i64_to_u64(7)),
      "two64" + std::string("\0u", 2) + be64(UINT64_MAX),
      "two70" + std::string("\0f", 2) + be64(f64_to_u64(1180591620717411303424.0)),
      "whole" + std::string("\0i", 2) + be64(i64_to_u64(3)),
      "x\x01y" + std::string("\0i", 2) + be64(i64_to_u64(1)),
  };
  // Term keys come back in byte order, so the expectation is sorted to match.
  std::sort(expected_json.begin(), expected_json.end());
  EXPECT_EQ(terms_of(reader, kJ), expected_json);

  // Dates are indexed to the whole second (toward zero), kept in their
  // column to the field's precision.
  std::vector<std::string> expected_dates = {be64(i64_to_u64(-1'000'000'000)), be64(i64_to_u64(1'000'000'000))};
  // At whole seconds, 1'234'567'891 and 1'500'000'000 both become 1'000'000'000, and
  // -1'500'000'000 becomes -1'000'000'000, so three values give two terms; the column truncates
  // only to milliseconds and keeps 1'234'000'000.
  EXPECT_EQ(terms_of(reader, kD), expected_dates);
  const ColumnarReader& columns = reader.fast_fields().columnar();
  auto date_columns = columns.read_columns("d");
  ASSERT_TRUE(date_columns && date_columns->size() == 1);
  auto dates = date_columns->front().open();
  ASSERT_TRUE(dates);
  std::vector<DateTime> values;
  // Row 0 is the first document, the one that carries all three dates.
  std::get<Column<DateTime>>(*dates).values_for_row(0, values);
  EXPECT_EQ(values, (std::vector<DateTime>{{1'234'000'000}, {1'500'000'000}, {-1'500'000'000}}));

  // A value 20 levels deep is a fast value, one 21 levels deep is not.
  EXPECT_EQ(testing::column_values(columns, "j\x01" + path_nested + "\x01leaf", 0), std::vector<std::int64_t>{7});
  auto too_deep_columns = columns.read_columns("j\x01nested2\x01" "deep" + path_nested.substr(6) + "\x01leaf");
  ASSERT_TRUE(too_deep_columns);
  EXPECT_TRUE(too_deep_columns->empty());
  EXPECT_EQ(testing::column_values(columns, "j\x01x\x01y", 0), std::vector<std::int64_t>{1});

  // A facet is indexed under the root and every prefix of its path; its
  // column keeps each document's facets sorted.
  EXPECT_EQ(terms_of(reader, kF), (std::vector<std::string>{"", "a", "b", std::string("b\0a", 3)}));
  auto facet_columns = columns.read_columns("f");
  ASSERT_TRUE(facet_columns && facet_columns->size() == 1);
  auto facet_column = facet_columns->front().open();
  ASSERT_TRUE(facet_column);
  std::vector<std::uint64_t> ords;
  std::get<StrColumn>(*facet_column).term_ords(0, ords);
  EXPECT_EQ(ords, (std::vector<std::uint64_t>{0, 1}));  // "a" before "b\0a"

  // Both values of u count in its norm; the empty document has norm 0.
  auto norms = fieldnorm_reader_for_field(reader.fieldnorm_readers(), kU, 2);
  ASSERT_TRUE(norms && *norms);
  // The two u values give a norm of 2 for document 0.
  EXPECT_EQ((*norms)->fieldnorm(0), 2u);
  EXPECT_EQ((*norms)->fieldnorm(1), 0u);
}

}  // namespace
}  // namespace sorvik

namespace sorvik {
namespace {

// The pipeline finalizes only writers that got documents, but an empty one
// still writes a segment that opens: every declared column, no term.
TEST(SegmentWriter, a_writer_without_documents_writes_an_empty_segment) {
  KitchenFixture f;
  Segment segment = f.index.new_segment();
  auto w = SegmentWriter::for_segment(30'000'000, segment);
  ASSERT_TRUE(w);
  // With no documents, finalize returns no opstamps but still writes the segment files.
  auto opstamps = std::move(*w).finalize();
  ASSERT_TRUE(opstamps) << opstamps.error().display();
  EXPECT_TRUE(opstamps->empty());
  auto reader = SegmentReader::open(segment.with_max_doc(0));
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->fast_fields().columnar().num_rows(), 0u);
  auto columns = reader->fast_fields().columnar().iter_columns();
  ASSERT_TRUE(columns);
  std::vector<std::string> names;
  for (const auto& [name, handle] : *columns) names.push_back(name);
  // The declared columns; a JSON field's columns come per path with values.
  EXPECT_EQ(names, (std::vector<std::string>{"d", "f", "u"}));
  // With no documents, the text field has no terms.
  EXPECT_TRUE(terms_of(*reader, kT).empty());
}

}  // namespace
}  // namespace sorvik

namespace sorvik {
namespace {

TEST(SegmentWriter, i64_term_sets_widen_sort_and_deduplicate_their_ids) {
  // No index is built here; the field only labels the terms the query holds.
  const Field field{3};
  struct Case {
    std::vector<std::int32_t> ids;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {{7, 7, -1}, {-1, 7}},
      {{INT32_MAX, 0, INT32_MIN, 0}, {INT32_MIN, 0, INT32_MAX}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const TermSetQuery query = build_i64_term_set_query(c.ids, field);
    std::vector<Term> expected;
    for (const std::int64_t v : c.expected) expected.push_back(Term::for_i64(field, v));
    const auto& map = query.terms_map();
    if (expected.empty()) {
      // Both shapes of an empty query are accepted.
      EXPECT_TRUE(map.empty() || map.begin()->second.empty());
      continue;
    }
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, field);
    EXPECT_EQ(map.begin()->second, expected);
  }
}

}  // namespace
}  // namespace sorvik
