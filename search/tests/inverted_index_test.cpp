/*
 * Drives the inverted index serializer into three in-memory files (term dictionary, postings,
 * positions) and reads them back through the term dictionary and field index reader. It also
 * checks how collected arena terms and JSON path ids are ordered. SegmentFiles keeps each writer's
 * state in a shared pointer, so the bytes and the finalize count can still be read after the
 * serializer has taken the writers and closed them. FakeArena lays entries out as plain bytes so
 * that the orderings can be checked case by case.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "search/common/coding.h"
#include "search/src/directory/composite_file.h"
#include "search/src/indexer/indexed_terms.h"
#include "search/src/postings/inverted_index_serializer.h"
#include "search/src/postings/segment_postings.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::VecWriter;

// Reinterprets the characters as unsigned bytes without copying, so the span is valid only while
// the viewed string is.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The term, idx and pos states are shared with the writers handed to the serializer, so a test can
// read the finished bytes after close.
struct SegmentFiles {
  std::shared_ptr<VecWriter::State> term = std::make_shared<VecWriter::State>();
  std::shared_ptr<VecWriter::State> idx = std::make_shared<VecWriter::State>();
  std::shared_ptr<VecWriter::State> pos = std::make_shared<VecWriter::State>();

  // Each call wraps fresh writers over the same three states, in the order term, idx, pos.
  InvertedIndexSerializer serializer(Schema schema) {
    return InvertedIndexSerializer(WriteHandle(std::make_unique<VecWriter>(term)),
                                   WriteHandle(std::make_unique<VecWriter>(idx)),
                                   WriteHandle(std::make_unique<VecWriter>(pos)), std::move(schema));
  }
  // Parses the section table from a copy of the bytes written so far, so it gives a useful result
  // only after the serializer is closed.
  static CompositeFile open(const std::shared_ptr<VecWriter::State>& file) {
    auto opened = CompositeFile::open(FileSlice::from_bytes(OwnedBytes(file->bytes)));
    EXPECT_TRUE(opened);
    return *opened;
  }
  static Bytes section(const CompositeFile& file, Field field) {
    auto slice = file.open_read(field);
    EXPECT_TRUE(slice);
    return Bytes(slice->read_bytes()->as_slice().begin(), slice->read_bytes()->as_slice().end());
  }
};

// Text options whose indexing records exactly the given option.
TextOptions text_with(RecordOption record) {
  TextOptions options;
  options.indexing = TextFieldIndexing{.record = record};
  return options;
}

// The tests address fields by their order here: body is Field 0, id is Field 1 and the JSON attrs
// field is 3.
Schema test_schema() {
  SchemaBuilder b;
  b.add_field_entry({"body", FieldType::text(text_with(RecordOption::WithFreqsAndPositions))});
  b.add_field_entry({"id", FieldType::u64(NumericOptions{.indexed = true})});
  b.add_field_entry({"title", FieldType::text(text_with(RecordOption::WithFreqs))});
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{};
  b.add_field_entry({"attrs", FieldType::json_object(json)});
  return std::move(b).build();
}

TEST(InvertedIndexSerializer, field_without_terms_keeps_its_three_sections) {
  SegmentFiles files;
  auto segment = files.serializer(test_schema());
  // The second argument becomes the field's token total: it comes back as the idx section here,
  // and as total_num_tokens() in the next test.
  auto field = segment.new_field(Field{0}, 42, std::nullopt);
  ASSERT_TRUE(field);
  ASSERT_TRUE(std::move(*field).close());
  ASSERT_TRUE(std::move(segment).close());
  // Each of the three writers is finalized exactly once, even though no term was written.
  EXPECT_EQ(files.term->finalized, 1);
  EXPECT_EQ(files.idx->finalized, 1);
  EXPECT_EQ(files.pos->finalized, 1);

  // With no terms, the idx section holds only the token total 42 as eight little-endian bytes.
  EXPECT_EQ(SegmentFiles::section(SegmentFiles::open(files.idx), Field{0}), Bytes({42, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(SegmentFiles::section(SegmentFiles::open(files.pos), Field{0}).empty());
  const Bytes term = SegmentFiles::section(SegmentFiles::open(files.term), Field{0});
  ASSERT_GE(term.size(), 4u);
  EXPECT_EQ(read_u32_le(term.data() + term.size() - 4), 1u);
}

TEST(InvertedIndexSerializer, segment_without_fields_is_three_empty_tables) {
  SegmentFiles files;
  ASSERT_TRUE(files.serializer(test_schema()).close());
  // Every file comes out as the same five bytes, so a table without sections has one fixed
  // encoding.
  for (const auto& file : {files.term, files.idx, files.pos}) EXPECT_EQ(file->bytes, Bytes({0x80, 1, 0, 0, 0}));
}

TEST(InvertedIndexSerializer, fields_read_back_with_the_options_of_their_schema) {
  SegmentFiles files;
  auto segment = files.serializer(test_schema());
  {
    // Positions: "a" in documents 1 (positions 0 and 4) and 3 (position 2).
    auto body = segment.new_field(Field{0}, 7, std::nullopt);
    ASSERT_TRUE(body);
    // The count 2 matches the two write_doc calls that follow before close_term.
    ASSERT_TRUE(body->new_term(as_bytes("a"), 2, true));
    body->write_doc(1, 2, std::vector<std::uint32_t>{0, 4});
    body->write_doc(3, 1, std::vector<std::uint32_t>{2});
    ASSERT_TRUE(body->close_term());
    ASSERT_TRUE(std::move(*body).close());
  }
  {
    // A numeric field records documents only, whatever frequency it is given.
    auto id = segment.new_field(Field{1}, 0, std::nullopt);
    ASSERT_TRUE(id);
    // Big-endian keys make byte order equal numeric order, so the 300 terms are added in
    // increasing byte order.
    for (std::uint32_t doc = 0; doc < 300; ++doc) {
      Bytes term(8);
      put_u64_be(term.data(), doc);
      ASSERT_TRUE(id->new_term(term, 1, true));
      // The frequency 5 is passed on purpose, because the read below must report 1 for it.
      id->write_doc(doc, 5, {});
      ASSERT_TRUE(id->close_term());
    }
    ASSERT_TRUE(std::move(*id).close());
  }
  ASSERT_TRUE(std::move(segment).close());

  const CompositeFile term = SegmentFiles::open(files.term);
  const CompositeFile idx = SegmentFiles::open(files.idx);
  const CompositeFile pos = SegmentFiles::open(files.pos);
  // Only the two fields that were opened get sections, so title and attrs leave none.
  EXPECT_EQ(idx.num_sections(), 2u);
  const auto open_field = [&](Field f, RecordOption record) {
    auto dict = TermDictionary::open(*term.open_read(f));
    EXPECT_TRUE(dict);
    auto reader = FieldIndexReader::open(*dict, *idx.open_read(f), *pos.open_read(f), record);
    EXPECT_TRUE(reader);
    return *reader;
  };

  const FieldIndexReader body = open_field(Field{0}, RecordOption::WithFreqsAndPositions);
  EXPECT_EQ(body.total_num_tokens(), 7u);
  auto a = body.postings_for_term_info(**body.terms().lookup("a"), RecordOption::WithFreqsAndPositions);
  ASSERT_TRUE(a);
  std::vector<std::uint32_t> positions;
  EXPECT_EQ(a->doc(), 1u);
  EXPECT_EQ(a->term_freq(), 2u);
  // Positions are appended with the given offset added: document 3's position 2 with offset 10
  // gives 12, so the result is {0, 4, 12}.
  ASSERT_TRUE(a->append_positions(0, positions));
  EXPECT_EQ(a->advance(), 3u);
  ASSERT_TRUE(a->append_positions(10, positions));
  EXPECT_EQ(positions, (std::vector<std::uint32_t>{0, 4, 12}));
  EXPECT_EQ(a->advance(), TERMINATED);

  const FieldIndexReader id = open_field(Field{1}, RecordOption::Basic);
  EXPECT_EQ(id.terms().term_count(), 300u);
  Bytes key(8);
  put_u64_be(key.data(), 299);
  const auto info = **id.terms().lookup(key);
  // One VInt document and no frequency: the field records documents only.
  EXPECT_EQ(info.postings_len(), 2u);
  auto cursor = id.postings_for_term_info(info, RecordOption::WithFreqs);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->doc(), 299u);
  // Asking for frequencies from a field that stores none still gives 1, not the 5 that was
  // written.
  EXPECT_EQ(cursor->term_freq(), 1u);
}

// The arena as a flat byte vector: entries appended, addresses are offsets.
struct FakeArena {
  // Entries are laid end to end in bytes. The table gets two words per entry: the empty-slot
  // marker, then the entry's address.
  Bytes bytes;
  std::vector<std::uint32_t> table;

  // Each entry is a two-byte little-endian key length, then the key (four-byte big-endian field,
  // the optional four-byte big-endian path, then the value), then two recorder bytes. For example,
  // "b" in field 2 at address 0 gives a length of 5 and a recorder at 7.
  std::uint32_t add(std::uint32_t field, std::optional<std::uint32_t> path, std::string_view value) {
    Bytes key(4);
    put_u32_be(key.data(), field);
    if (path) {
      key.resize(8);
      put_u32_be(key.data() + 4, *path);
    }
    key.insert(key.end(), value.begin(), value.end());
    const auto addr = static_cast<std::uint32_t>(bytes.size());
    bytes.push_back(static_cast<std::uint8_t>(key.size()));
    bytes.push_back(static_cast<std::uint8_t>(key.size() >> 8));
    bytes.insert(bytes.end(), key.begin(), key.end());
    bytes.insert(bytes.end(), {0xEE, 0xEE});  // the recorder
    table.push_back(kEmptyTermSlot);
    table.push_back(addr);
    return addr;
  }
  ArenaEntryReader reader() const {
    // The span runs from the address to the end of bytes and is tied to this arena, so no add may
    // follow while a reader is in use.
    return [this](std::uint32_t addr) { return std::span<const std::uint8_t>(bytes).subspan(addr); };
  }
};

// Formats each term as field/path ordinal/value; terms outside JSON fields show ordinal 0.
std::vector<std::string> describe(const std::vector<IndexedTerm>& terms) {
  std::vector<std::string> out;
  for (const IndexedTerm& t : terms) {
    out.push_back(std::to_string(t.field.id) + "/" + std::to_string(t.path_ordinal) + "/" +
                  std::string(t.value.begin(), t.value.end()));
  }
  return out;
}

TEST(CollectIndexedTerms, orders_by_field_then_value_bytes) {
  FakeArena arena;
  const std::uint32_t b = arena.add(2, std::nullopt, "b");
  arena.add(1, std::nullopt, "z");
  arena.add(2, std::nullopt, "a");
  arena.add(2, std::nullopt, "ab");
  arena.add(2, std::nullopt, "\xFF");
  arena.add(2, std::nullopt, "");
  const auto terms = collect_indexed_terms(arena.table, arena.reader(), test_schema(), {});
  // The empty value sorts first, "a" comes before "ab", and "\xFF" comes last, so values compare
  // as unsigned bytes.
  EXPECT_EQ(describe(terms), (std::vector<std::string>{"1/0/z", "2/0/", "2/0/a", "2/0/ab", "2/0/b", "2/0/\xFF"}));
  // The recorder follows the key: address + 2 + (4 + 1).
  EXPECT_EQ(terms[4].recorder_addr, b + 7);
}

TEST(CollectIndexedTerms, json_terms_follow_the_rank_of_their_path) {
  PathToUnorderedId paths;
  const std::uint32_t b = paths.get_or_insert("b");
  const std::uint32_t a = paths.get_or_insert("a");
  const std::uint32_t c = paths.get_or_insert("c");
  EXPECT_EQ(paths.get_or_insert("a"), a);
  // Ids follow insertion order (b 0, a 1, c 2), and inserting "a" again reuses its id.
  EXPECT_EQ(std::vector<std::uint32_t>({b, a, c}), (std::vector<std::uint32_t>{0, 1, 2}));
  // ordered_ids gives each id its rank among the sorted paths: b ranks 1, a ranks 0, c ranks 2.
  EXPECT_EQ(paths.ordered_ids(), (std::vector<std::uint32_t>{1, 0, 2}));

  FakeArena arena;
  arena.add(3, c, "x");
  arena.add(3, b, "y");
  arena.add(3, a, "z");
  arena.add(3, b, "a");
  arena.add(0, std::nullopt, "w");
  const auto terms = collect_indexed_terms(arena.table, arena.reader(), test_schema(), paths.ordered_ids());
  // Terms sort by that rank, not by raw id: path a (id 1) comes first with ordinal 0, and c comes
  // last.
  EXPECT_EQ(describe(terms), (std::vector<std::string>{"0/0/w", "3/0/z", "3/1/a", "3/1/y", "3/2/x"}));
}

TEST(PathToUnorderedId, orders_paths_as_unsigned_bytes_prefix_first) {
  PathToUnorderedId paths;
  EXPECT_TRUE(paths.ordered_ids().empty());
  for (std::string_view p : {"ab", "\xC3\xA9", "a", "B"}) paths.get_or_insert(p);
  // The sorted order is "B" (0x42), "a", "ab", then the two-byte sequence, so ids 0..3 get ranks
  // 2, 3, 1, 0.
  EXPECT_EQ(paths.ordered_ids(), (std::vector<std::uint32_t>{2, 3, 1, 0}));
}

}  // namespace
}  // namespace sorvik
