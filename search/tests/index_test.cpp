/*
 * Tests the index handle, the segment reader and the reading of alive-bitset files against
 * segments written into a temporary directory. Each test builds its own TempDir and index with the
 * body-and-count schema, so no state is shared between tests. Segments are written through the
 * fixture and must be committed before `reader()`, `searchable_segments()` or `open_in_dir` can
 * see them. Failure cases check both the error kind and that the display text names the file at
 * fault.
 */
#include "search/src/index/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/testing/log_capture.h"
#include "search/src/index/segment.h"
#include "search/src/index/segment_reader.h"
#include "search/src/reader/index_reader.h"
#include "search/src/tokenizer/tokenizers.h"
#include "search/tests/segment_fixture.h"

namespace sorvik {
namespace {

using orvel::base::testing::CapturedLog;
using orvel::base::testing::write_file;
using testing::body_and_count_schema;
using testing::commit;
using testing::kBody;
using testing::kCount;
using testing::TempDir;
using testing::write_segment;

// Creates the index in tmp's directory with the body-and-count schema and moves it out of the
// result; a failure is reported with the error's display text.
Index create(const TempDir& tmp) {
  auto index = Index::create_in_dir(tmp.path().string(), body_and_count_schema());
  EXPECT_TRUE(index) << index.error().display();
  return std::move(*index);
}

// Writes docs as one new segment of index, one document per string; without_positions asks the
// fixture to leave out the positions file, which the positions test relies on.
Segment written(const Index& index, const std::vector<std::string>& docs, bool without_positions = false) {
  auto segment = write_segment(index, docs, {.without_positions = without_positions});
  EXPECT_TRUE(segment) << segment.error();
  return std::move(*segment);
}

// Returns the document ids in the body-field postings of term, in the order the postings yield
// them: `doc()` gives the first, `advance()` each next, until TERMINATED. Example: in a segment of
// {"red fox", "blue fox jumps"}, "fox" gives {0, 1}.
std::vector<std::uint32_t> docs_of(const SegmentReader& reader, std::string_view term) {
  auto field = reader.field_index_reader(kBody);
  EXPECT_TRUE(field) << field.error().display();
  auto info = (*field)->terms().lookup(term);
  // The term must be present; the outer check is the lookup succeeding, the inner one the term
  // being found.
  EXPECT_TRUE(info && *info);
  auto postings = (*field)->postings_for_term_info(**info, RecordOption::WithFreqs);
  EXPECT_TRUE(postings);
  std::vector<std::uint32_t> docs;
  for (std::uint32_t d = postings->doc(); d != TERMINATED; d = postings->advance()) docs.push_back(d);
  return docs;
}

// Builds the body of an alive-bitset file: max_value as 4 little-endian bytes, then each word as 8
// little-endian bytes. Example: alive_body(3, {0b101}) is 12 bytes and reads back as alive
// documents {0, 2}.
std::vector<std::uint8_t> alive_body(std::uint32_t max_value, std::vector<std::uint64_t> words) {
  // The first four bytes hold max_value; each word is appended after the previous ones.
  std::vector<std::uint8_t> body(4);
  put_u32_le(body.data(), max_value);
  for (std::uint64_t w : words) {
    body.resize(body.size() + 8);
    put_u64_le(body.data() + body.size() - 8, w);
  }
  return body;
}

// Two new segment ids must differ, and each hex string is 32 characters with the version digit '4'
// at index 12 and a variant digit among 8, 9, a, b at index 16, as in random RFC 4122 UUIDs.
TEST(IndexHandle, new_segments_get_distinct_version_4_ids) {
  TempDir tmp;
  const Index index = create(tmp);
  const std::string a = index.new_segment().id().uuid_string();
  const std::string b = index.new_segment().id().uuid_string();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
  }
}

// The index is dropped at the end of the inner scope and reopened from the directory, so
// everything checked below comes back from meta.json and the segment files.
TEST(IndexHandle, create_then_open_round_trips_segments_and_documents) {
  TempDir tmp;
  {
    const Index index = create(tmp);
    const Segment first = written(index, {"red fox", "blue fox jumps"});
    const Segment second = written(index, {"fox", "red", "red red red"});
    ASSERT_TRUE(commit(index, {first.meta(), second.meta()}));
  }
  auto opened = Index::open_in_dir(tmp.path().string());
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_TRUE(field_entries_equal(opened->schema(), body_and_count_schema()));
  EXPECT_EQ(opened->settings(), IndexSettings{});
  auto segments = opened->searchable_segments();
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].meta()->max_doc, 2u);
  EXPECT_EQ((*segments)[1].meta()->max_doc, 3u);

  auto reader = opened->reader();
  ASSERT_TRUE(reader) << reader.error().display();
  auto searcher = reader->searcher();
  // Five documents: two in the first segment plus three in the second, with no deletes.
  EXPECT_EQ(searcher->num_docs(), 5u);
  ASSERT_EQ(searcher->segment_readers().size(), 2u);
  EXPECT_EQ(docs_of(searcher->segment_reader(0), "fox"), (std::vector<std::uint32_t>{0, 1}));
  // In the second segment {"fox", "red", "red red red"}, "red" occurs in documents 1 and 2.
  EXPECT_EQ(docs_of(searcher->segment_reader(1), "red"), (std::vector<std::uint32_t>{1, 2}));
  auto stored = searcher->store_reader(1).get_document_bytes(2);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->as_string_view(), "red red red");
  auto norms = fieldnorm_reader_for_field(searcher->segment_reader(0).fieldnorm_readers(), kBody, 2);
  ASSERT_TRUE(norms && *norms);
  // Document 1 of the first segment is "blue fox jumps", three tokens.
  EXPECT_EQ((*norms)->fieldnorm(1), 3u);
  auto counts = searcher->segment_reader(1).fast_fields().typed_column("count", ColumnType::U64);
  ASSERT_TRUE(counts && *counts) << (counts ? "no column" : counts.error().display());
  auto column = (*counts)->open_as_u64();
  ASSERT_TRUE(column);
  // The count column of the second segment holds 3 as the first value of document 2.
  EXPECT_EQ(column->first(2), std::optional<std::uint64_t>(3));
}

// `typed_column` returns an empty optional when the field is unknown or its column has another
// type, but an error when the field exists and is not configured as fast.
TEST(SegmentReader, fast_field_lookups_by_name_and_type) {
  TempDir tmp;
  const Index index = create(tmp);
  auto reader = SegmentReader::open(written(index, {"a b"}));
  ASSERT_TRUE(reader);
  const auto& fast = reader->fast_fields();
  auto other_type = fast.typed_column("count", ColumnType::I64);
  ASSERT_TRUE(other_type);
  EXPECT_FALSE(other_type->has_value());
  auto unknown = fast.typed_column("missing", ColumnType::U64);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
  auto not_fast = fast.typed_column("body", ColumnType::Str);
  ASSERT_FALSE(not_fast);
  EXPECT_EQ(not_fast.error().display(), "An invalid argument was passed: 'Field \"body\" is not configured as fast field'");
}

// Copies of an Index share one tokenizer registry, so a tokenizer registered through the original
// is visible through the copy. The fast-field registry is separate and does not gain "whole".
TEST(IndexHandle, copies_share_the_analyzer_registries) {
  TempDir tmp;
  const Index index = create(tmp);
  const Index copy = index;
  EXPECT_TRUE(copy.tokenizers().get("en_stem").has_value());
  EXPECT_TRUE(copy.fast_field_tokenizers().get("raw").has_value());
  index.tokenizers().register_tokenizer("whole", TextAnalyzer(std::make_unique<RawTokenizer>()));
  EXPECT_TRUE(copy.tokenizers().get("whole").has_value());
  EXPECT_FALSE(copy.fast_field_tokenizers().get("whole").has_value());
}

// Before any commit there are no searchable segments; afterwards they follow the order of the
// committed metas, not the order of writing.
TEST(IndexHandle, searchable_segments_follow_the_order_of_meta_json) {
  TempDir tmp;
  const Index index = create(tmp);
  auto none = index.searchable_segments();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::vector<SegmentMeta> metas;
  // Each segment holds one distinct document: "a", "aa" and "aaa".
  for (int i = 0; i < 3; ++i) metas.push_back(written(index, {std::string(i + 1, 'a')}).meta());
  // Swapping the first and third metas makes the committed order differ from the write order.
  std::swap(metas[0], metas[2]);
  ASSERT_TRUE(commit(index, metas));
  auto three = index.searchable_segments();
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*three)[i].id(), metas[i]->segment_id);
}

TEST(IndexHandle, creation_and_opening_refusals) {
  TempDir tmp;
  create(tmp);
  auto again = Index::create_in_dir(tmp.path().string(), body_and_count_schema());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EngineError::Kind::IndexAlreadyExists);

  TempDir empty;
  auto no_schema = IndexBuilder().create_in_dir(empty.path().string());
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().display(), "An invalid argument was passed: 'no schema passed'");
  auto required = IndexBuilder().require_schema();
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().display(),
            "Missing required index builder argument when open/create index: 'schema'");

  // A directory that does not exist gives OpenDirectoryError, while an existing directory without
  // meta.json gives OpenReadError.
  auto nowhere = Index::open_in_dir((empty.path() / "missing").string());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind(), EngineError::Kind::OpenDirectoryError);

  auto no_meta = Index::open_in_dir(empty.path().string());
  ASSERT_FALSE(no_meta);
  EXPECT_EQ(no_meta.error().kind(), EngineError::Kind::OpenReadError);
  EXPECT_NE(no_meta.error().display().find("meta.json"), std::string::npos) << no_meta.error().display();

  // A meta.json cut off mid-JSON is reported as DataCorruption and still names the file.
  write_file(empty.path() / "meta.json", "{\"segments\": ");
  auto broken = Index::open_in_dir(empty.path().string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), EngineError::Kind::DataCorruption);
  EXPECT_NE(broken.error().display().find("meta.json"), std::string::npos);
}

// After the commit, each case deletes one component file of the segment and, for replaced cases,
// writes a new file under the same name; `reader()` must then fail with the case's kind and name
// that file. Removed files give OpenReadError and replaced ones IoError.
TEST(IndexHandle, missing_or_damaged_segment_files_are_errors_naming_the_file) {
  struct Case {
    SegmentComponent component;
    bool remove;  // else: replaced by a file with a good footer and a body that is no table
    EngineError::Kind kind;
  };
  const Case cases[] = {
      {SegmentComponent::Terms, true, EngineError::Kind::OpenReadError},
      {SegmentComponent::Store, true, EngineError::Kind::OpenReadError},
      {SegmentComponent::Postings, true, EngineError::Kind::OpenReadError},
      {SegmentComponent::FastFields, true, EngineError::Kind::OpenReadError},
      {SegmentComponent::FieldNorms, true, EngineError::Kind::OpenReadError},
      {SegmentComponent::Terms, false, EngineError::Kind::IoError},
      {SegmentComponent::Postings, false, EngineError::Kind::IoError},
      {SegmentComponent::Positions, false, EngineError::Kind::IoError},
      {SegmentComponent::FieldNorms, false, EngineError::Kind::IoError},
      {SegmentComponent::FastFields, false, EngineError::Kind::IoError},
      {SegmentComponent::Store, false, EngineError::Kind::IoError},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const Index index = create(tmp);
    const Segment segment = written(index, {"a b", "c"});
    ASSERT_TRUE(commit(index, {segment.meta()}));
    const std::string name = segment.relative_path(c.component);
    // The removal runs in both branches, so a replaced file is written from scratch rather than
    // over the old contents.
    std::filesystem::remove(tmp.path() / name);
    if (!c.remove) {
      // The replacement is written through the index directory and finalized, so it goes through
      // the same write path as real segment files.
      auto file = index.directory().open_write(name);
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->write(std::string_view("\xff\xff\xff\x7f")));
      ASSERT_TRUE(std::move(*file).finalize());
    }
    auto reader = index.reader();
    ASSERT_FALSE(reader) << name;
    EXPECT_EQ(reader.error().kind(), c.kind) << reader.error().display();
    EXPECT_NE(reader.error().display().find(name), std::string::npos) << reader.error().display();
  }
}

// Dropping the last 3 bytes of the terms file makes `reader()` fail with OpenReadError, not the
// IoError that a replaced body gives.
TEST(IndexHandle, a_file_cut_short_fails_its_footer_check) {
  TempDir tmp;
  const Index index = create(tmp);
  const Segment segment = written(index, {"a b"});
  ASSERT_TRUE(commit(index, {segment.meta()}));
  const auto path = tmp.path() / segment.relative_path(SegmentComponent::Terms);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
  auto reader = index.reader();
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind(), EngineError::Kind::OpenReadError);
}

// The segment opens without a positions file; the error appears only when the body field's reader
// is requested, since that field records positions.
TEST(SegmentReader, positions_file_is_optional_until_a_field_needs_it) {
  TempDir tmp;
  const Index index = create(tmp);
  const Segment segment = written(index, {"a b"}, /*without_positions=*/true);
  auto reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader) << reader.error().display();
  auto field = reader->field_index_reader(kBody);
  ASSERT_FALSE(field);
  EXPECT_EQ(field.error().display(),
            "Data corrupted: 'Data corruption: Failed to open field \"body\"'s positions in the composite file. Has "
            "the schema been modified?.'");
}

// Field readers are cached only for fields with terms. Body in a segment with terms yields the
// same pointer twice. The unindexed count field yields a new empty reader per call and logs one
// warning per call, hence two.
TEST(SegmentReader, field_readers_are_cached_only_for_fields_with_terms) {
  TempDir tmp;
  const Index index = create(tmp);
  auto reader = SegmentReader::open(written(index, {"a b"}));
  ASSERT_TRUE(reader);
  auto first = reader->field_index_reader(kBody);
  auto second = reader->field_index_reader(kBody);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());

  CapturedLog log("warn");
  auto unindexed = reader->field_index_reader(kCount);
  auto again = reader->field_index_reader(kCount);
  ASSERT_TRUE(unindexed && again);
  EXPECT_NE(unindexed->get(), again->get());
  EXPECT_EQ((*unindexed)->terms().term_count(), 0u);
  EXPECT_EQ(log.count(R"(Field \"count\" does not seem indexed.)"), 2u);

  // A segment without any term of an indexed field.
  auto empty = SegmentReader::open(written(index, {}));
  ASSERT_TRUE(empty);
  auto none = empty->field_index_reader(kBody);
  auto none_again = empty->field_index_reader(kBody);
  ASSERT_TRUE(none && none_again);
  EXPECT_NE(none->get(), none_again->get());
  EXPECT_EQ((*none)->record_option(), RecordOption::WithFreqsAndPositions);
}

TEST(SegmentReader, deletes_file_decides_the_alive_documents) {
  TempDir tmp;
  const Index index = create(tmp);
  const Segment segment = written(index, {"a", "b", "c"});
  // A fresh segment meta already lists a deletes file at opstamp 0 among its files.
  EXPECT_TRUE(list_files(*segment.meta()).contains(segment.id().uuid_string() + ".0.del"));

  auto plain = SegmentReader::open(segment);
  ASSERT_TRUE(plain);
  // Without deletes, there is no alive bitset and no delete opstamp, and num_docs equals the three
  // written documents.
  EXPECT_FALSE(plain->alive_bitset().has_value());
  EXPECT_EQ(plain->num_docs(), 3u);
  EXPECT_FALSE(plain->delete_opstamp().has_value());

  // Bits 0b101 over three documents keep 0 and 2 alive, so document 1 counts as deleted; writing
  // them at opstamp 9 names the file ".9.del".
  auto alive = read_alive_bitset(alive_body(3, {0b101}));
  ASSERT_TRUE(alive);
  auto with_deletes = testing::write_deletes(index, segment.meta(), *alive, 9);
  ASSERT_TRUE(with_deletes) << with_deletes.error();
  EXPECT_EQ(relative_path(**with_deletes, SegmentComponent::Delete), segment.id().uuid_string() + ".9.del");
  auto deleted = SegmentReader::open(Segment(index, *with_deletes));
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(deleted->num_docs(), 2u);
  EXPECT_EQ(deleted->delete_opstamp(), std::optional<Opstamp>(9));
  EXPECT_TRUE(deleted->is_deleted(1));
  EXPECT_FALSE(deleted->is_deleted(2));

  // An extra set narrows the segment's own.
  auto extra = read_alive_bitset(alive_body(3, {0b011}));
  // The extra set {0, 1} is intersected with the segment's own {0, 2}, leaving only document 0.
  auto narrowed = SegmentReader::open(Segment(index, *with_deletes), std::optional<BitSet>(*extra));
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->alive_bitset()->members(), std::vector<std::uint32_t>{0});

  // No deleted documents: the deletes file is never looked for.
  InnerSegmentMeta zero = *segment.meta();
  // No ".12.del" file was ever written, so the open succeeds only because a zero deleted count
  // skips the lookup.
  zero.deletes = DeleteMeta{0, 12};
  auto untouched = SegmentReader::open(Segment(index, index.track_segment_meta(zero)));
  ASSERT_TRUE(untouched) << untouched.error().display();
  EXPECT_EQ(untouched->num_docs(), 3u);

  // A deletes file sized for another segment.
  auto wrong = testing::write_deletes(index, segment.meta(), *read_alive_bitset(alive_body(70, {1, 0})), 10);
  ASSERT_TRUE(wrong);
  auto refused = SegmentReader::open(Segment(index, *wrong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::DataCorruption);
  EXPECT_NE(refused.error().display().find(".10.del"), std::string::npos) << refused.error().display();
}

TEST(AliveBitSetFile, reads_bodies_and_refuses_damaged_ones) {
  struct Case {
    std::vector<std::uint8_t> body;
    std::optional<std::vector<std::uint32_t>> alive;  // nothing: refused
  };
  std::vector<std::uint8_t> partial = alive_body(3, {0b101});
  partial.pop_back();
  // {1, 0, 0} is shorter than the 4-byte header; partial loses the last byte of its word;
  // max_value 65 needs two words but gets one. In alive_body(65, {0, 1}), bit 0 of the second word
  // is document 64.
  const Case cases[] = {
      {alive_body(3, {0b101}), std::vector<std::uint32_t>{0, 2}},
      {alive_body(0, {}), std::vector<std::uint32_t>{}},
      {alive_body(2, {0b111}), std::vector<std::uint32_t>{0, 1}},  // bits past max_value carry nothing
      {alive_body(65, {0, 1}), std::vector<std::uint32_t>{64}},
      {{1, 0, 0}, std::nullopt},
      {partial, std::nullopt},
      {alive_body(65, {~0ull}), std::nullopt},  // fewer words than documents
  };
  for (const auto& c : cases) {
    auto set = read_alive_bitset(c.body);
    ASSERT_EQ(set.has_value(), c.alive.has_value()) << c.body.size();
    if (!set) continue;
    EXPECT_EQ(set->members(), *c.alive);
    // `len()` counts alive documents, so it matches the number of members.
    EXPECT_EQ(set->len(), c.alive->size());
  }
  // With both sets absent the result is absent; with one absent the result is the other set.
  EXPECT_FALSE(intersect_alive_bitsets(std::nullopt, std::nullopt).has_value());
  auto one = read_alive_bitset(alive_body(3, {0b110}));
  EXPECT_EQ(intersect_alive_bitsets(std::optional<BitSet>(*one), std::nullopt)->members(), (std::vector<std::uint32_t>{1, 2}));
}

// A manual-reload reader keeps the old segment after a commit that lists only the new one.
// `list_all_segment_metas` keeps the old meta listed while the reader holds it and drops it after
// `reload()`.
TEST(IndexHandle, records_held_by_a_reader_stay_listed_after_a_new_commit) {
  TempDir tmp;
  const Index index = create(tmp);
  {
    const Segment old_segment = written(index, {"old"});
    ASSERT_TRUE(commit(index, {old_segment.meta()}));
  }
  auto builder = index.reader_builder();
  builder.reload_policy = ReloadPolicy::Manual;
  auto reader = builder.build();
  ASSERT_TRUE(reader);
  const SegmentId old_id = reader->searcher()->segment_reader(0).segment_id();
  {
    const Segment new_segment = written(index, {"new"});
    ASSERT_TRUE(commit(index, {new_segment.meta()}));
  }
  auto listed = [&] {
    std::set<SegmentId> ids;
    for (const auto& meta : index.list_all_segment_metas()) ids.insert(meta->segment_id);
    return ids;
  };
  EXPECT_TRUE(listed().contains(old_id));
  ASSERT_TRUE(reader->reload());
  EXPECT_FALSE(listed().contains(old_id));
}

// A second `take_lock` on the writer lock while the first is held fails at once with LockBusy
// rather than waiting.
TEST(IndexHandle, the_writer_lock_never_waits) {
  TempDir tmp;
  const Index index = create(tmp);
  auto held = index.directory().take_lock(index_writer_lock());
  ASSERT_TRUE(held);
  auto second = index.directory().take_lock(index_writer_lock());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, LockError::Kind::LockBusy);
}

// `new_segment()` accepts one `with_max_doc`; calling it again on the resulting segment ends in an
// assertion failure.
TEST(SegmentDeathTest, with_max_doc_requires_a_fresh_record) {
  TempDir tmp;
  const Index index = create(tmp);
  const Segment segment = index.new_segment().with_max_doc(3);
  EXPECT_DEATH(segment.with_max_doc(4), "assertion failed");
}

}  // namespace
}  // namespace sorvik
