/*
 * Checks the 256-entry table that maps field lengths to one-byte ids, and the lookup that rounds a
 * length down to the id of the largest table value not above it. It then checks the writer, which
 * collects ids per document for the fields with norms, pads or cuts them to the segment size, and
 * serializes one section per such field. Readers opened from the written bytes are compared with
 * the recorded ids, including the error for a section shorter than the segment.
 */
#include <gtest/gtest.h>

#include "search/src/postings/fieldnorm.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using testing::VecWriter;

TEST(FieldNorm, table_rows) {
  const std::pair<int, std::uint32_t> rows[] = {
      {0, 0},         {40, 40},         {41, 42},           {48, 56},           {49, 60},
      {56, 88},       {64, 152},        {128, 32792},       {200, 16777240},    {248, 1073741848},
      {254, 1879048216}, {255, 2013265944},
  };
  // The table starts at 0 and strictly increases, and values up to 40 map to themselves; past that
  // the gaps between entries widen.
  for (const auto& [id, length] : rows) EXPECT_EQ(FIELDNORM_TABLE[id], length) << id;
  for (std::size_t id = 1; id < 256; ++id) EXPECT_LT(FIELDNORM_TABLE[id - 1], FIELDNORM_TABLE[id]);
}

TEST(FieldNorm, lengths_take_the_id_of_the_largest_length_not_above_them) {
  const std::pair<std::uint32_t, int> cases[] = {
      {0, 0},       {1, 1},         {40, 40},          {41, 40},          {42, 41},    {43, 41},
      {56, 48},     {57, 48},       {32791, 127},      {32792, 128},      {32793, 128}, {2013265943, 254},
      {2013265944, 255}, {4294967295u, 255},
  };
  // Worked example: 41 lies between table[40]=40 and table[41]=42, so it rounds down to id 40,
  // while 42 reaches id 41. Every length at or above table[255] takes id 255.
  for (const auto& [length, id] : cases) EXPECT_EQ(fieldnorm_to_id(length), id) << length;
  EXPECT_EQ(id_to_fieldnorm(127), 30744u);
  // Against a plain scan at every table value and its neighbours.
  for (std::size_t id = 0; id < 256; ++id) {
    for (std::int64_t d : {-1, 0, 1}) {
      const std::int64_t length = static_cast<std::int64_t>(FIELDNORM_TABLE[id]) + d;
      if (length < 0) continue;
      // The reference answer is a linear scan for the last id whose table value is at most the
      // length.
      std::size_t expected = 0;
      while (expected + 1 < 256 && FIELDNORM_TABLE[expected + 1] <= length) ++expected;
      ASSERT_EQ(fieldnorm_to_id(static_cast<std::uint32_t>(length)), expected) << length;
    }
  }
}

// Fields 0 and 2 carry norms: the indexed text field, and the u64 field whose second option is
// set. The stored-only text field and the other u64 field do not, as fields_with_norms confirms
// below.
Schema norms_schema() {
  SchemaBuilder b;
  b.add_field_entry({"title", FieldType::text(TextOptions{TextFieldIndexing{}, false, {}, false})});
  b.add_field_entry({"stored_only", FieldType::text(TextOptions{})});
  b.add_field_entry({"count", FieldType::u64(NumericOptions{true, true, false, false, false})});
  b.add_field_entry({"plain", FieldType::u64(NumericOptions{true, false, false, false, false})});
  return std::move(b).build();
}

TEST(FieldNormsWriter, records_pads_and_writes_one_section_per_field_with_norms) {
  const Schema schema = norms_schema();
  EXPECT_EQ(fields_with_norms(schema), (std::vector<Field>{Field{0}, Field{2}}));
  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  // The recorded ids are: length 3 gives id 3, 41 gives 40, and 57 gives 48 (table[48]=56,
  // table[49]=60). The skipped documents 2 to 4 hold id 0.
  writer.record(0, Field{0}, 3);
  writer.record(1, Field{0}, 41);
  writer.record(5, Field{0}, 57);
  writer.record(3, Field{2}, 1);
  writer.record(0, Field{1}, 9);   // no norms: ignored
  writer.record(0, Field{17}, 9);  // beyond the schema: ignored
  EXPECT_FALSE(writer.ids(Field{1}));
  ASSERT_TRUE(writer.ids(Field{0}));
  EXPECT_EQ(std::vector(writer.ids(Field{0})->begin(), writer.ids(Field{0})->end()),
            (std::vector<std::uint8_t>{3, 40, 0, 0, 0, 48}));
  // Every field's list becomes exactly max_doc long, so document 5 is dropped here and the next
  // call pads with id 0.
  writer.fill_up_to_max_doc(4);  // cuts
  EXPECT_EQ(writer.ids(Field{0})->size(), 4u);
  writer.fill_up_to_max_doc(7);  // pads
  EXPECT_EQ(std::vector(writer.ids(Field{2})->begin(), writer.ids(Field{2})->end()),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0}));

  auto state = std::make_shared<VecWriter::State>();
  ASSERT_TRUE(std::move(writer).serialize(CompositeFileWriter(WriteHandle(std::make_unique<VecWriter>(state)))));
  const auto readers = open_fieldnorm_readers(FileSlice::from_bytes(OwnedBytes(state->bytes)));
  ASSERT_TRUE(readers);
  EXPECT_EQ((*readers)->num_sections(), 2u);
  // The reader is asked for 7 documents, the padded length. Document 6 was only padded, so it
  // reads id 0.
  auto title = fieldnorm_reader_for_field(*readers, Field{0}, 7);
  ASSERT_TRUE(title && *title);
  EXPECT_EQ((*title)->num_docs(), 7u);
  EXPECT_EQ((*title)->fieldnorm_id(1), 40);
  EXPECT_EQ((*title)->fieldnorm(1), 40u);
  EXPECT_EQ((*title)->fieldnorm_id(6), 0);
  auto none = fieldnorm_reader_for_field(*readers, Field{1}, 7);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A section that does not cover every document of the segment.
  auto short_section = fieldnorm_reader_for_field(*readers, Field{0}, 8);
  ASSERT_FALSE(short_section);
  EXPECT_EQ(short_section.error().kind(), EngineError::Kind::DataCorruption);
}

TEST(FieldNormsWriter, an_empty_segment_writes_empty_sections) {
  FieldNormsWriter writer = FieldNormsWriter::for_schema(norms_schema());
  // With zero documents, each norm field still gets a section, of length zero.
  writer.fill_up_to_max_doc(0);
  auto state = std::make_shared<VecWriter::State>();
  ASSERT_TRUE(std::move(writer).serialize(CompositeFileWriter(WriteHandle(std::make_unique<VecWriter>(state)))));
  const auto readers = open_fieldnorm_readers(FileSlice::from_bytes(OwnedBytes(state->bytes)));
  ASSERT_TRUE(readers);
  auto reader = fieldnorm_reader_for_field(*readers, Field{2}, 0);
  ASSERT_TRUE(reader && *reader);
  EXPECT_EQ((*reader)->num_docs(), 0u);
}

TEST(FieldNormReader, constant_answers_one_id_for_every_document) {
  const FieldNormReader reader = FieldNormReader::constant(10, 41);
  EXPECT_EQ(reader.num_docs(), 10u);
  EXPECT_EQ(reader.fieldnorm_id(9), 41);
  // fieldnorm turns the id back into a length through the table, so id 41 answers 42.
  EXPECT_EQ(reader.fieldnorm(0), 42u);
}

TEST(FieldNormsWriterDeathTest, recording_a_document_twice_is_fatal) {
  FieldNormsWriter writer = FieldNormsWriter::for_schema(norms_schema());
  writer.record(2, Field{0}, 1);
  // Each EXPECT_DEATH runs in a child process, so the second statement still starts from a writer
  // holding document 2. Recording a lower document for the same field is as fatal as repeating
  // one, so ids must strictly increase per field.
  EXPECT_DEATH(writer.record(2, Field{0}, 1), "Cannot register a given fieldnorm twice");
  EXPECT_DEATH(writer.record(1, Field{0}, 1), "Cannot register a given fieldnorm twice");
}

}  // namespace
}  // namespace sorvik
