/*
 * Tests the composite file format. A writer appends per-field sections to one output and ends it
 * with a table of where each section starts. A reader opens that table from a FileSlice and
 * returns sections by field and index. Golden bytes pin the layout, a round trip streams sections
 * through a memory-mapped directory, and damaged or cut tables must produce errors rather than
 * crashes.
 */
#include <gtest/gtest.h>

#include "search/src/directory/composite_file.h"
#include "search/src/directory/managed_directory.h"
#include "search/src/directory/mmap_directory.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using testing::bytes_of;
using testing::VecWriter;

// Sections go into an in-memory VecWriter in the given order. Closing must finalize the writer
// exactly once, and the collected bytes are returned.
std::vector<std::uint8_t> write_composite(const std::vector<std::pair<std::uint32_t, std::string>>& sections) {
  auto state = std::make_shared<VecWriter::State>();
  CompositeFileWriter w{WriteHandle(std::make_unique<VecWriter>(state))};
  for (const auto& [field, bytes] : sections) EXPECT_TRUE(w.write_section(Field{field}, bytes_of(bytes)));
  EXPECT_TRUE(std::move(w).close());
  EXPECT_EQ(state->finalized, 1);
  return state->bytes;
}

// Section bytes come first, back to back. Then comes a table: a count VInt, then per entry an
// offset VInt, the field as four little-endian bytes and a trailing VInt, with the table length
// last in four little-endian bytes. Entries keep write order, so the third case lists field 7
// before field 1, both at offset 0 because the empty section takes no bytes.
TEST(CompositeFile, golden_bytes) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::string>> sections;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {{}, {0x80, 0x01, 0x00, 0x00, 0x00}},
      {{{0, "abc"}, {3, "de"}},
       {'a', 'b', 'c', 'd', 'e',                     // sections
        0x82,                                         // two entries
        0x80, 0x00, 0x00, 0x00, 0x00, 0x80,           // field 0 at 0
        0x83, 0x03, 0x00, 0x00, 0x00, 0x80,           // field 3 at 3
        0x0D, 0x00, 0x00, 0x00}},                     // table of 13 bytes
      {{{7, ""}, {1, "x"}},
       {'x', 0x82, 0x80, 0x07, 0x00, 0x00, 0x00, 0x80, 0x80, 0x01, 0x00, 0x00, 0x00, 0x80, 0x0D, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    const auto bytes = write_composite(c.sections);
    EXPECT_EQ(bytes, c.bytes);
    auto file = CompositeFile::open(FileSlice::from_bytes(OwnedBytes(bytes)));
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(file->num_sections(), c.sections.size());
    for (const auto& [field, content] : c.sections) {
      auto section = file->open_read(Field{field});
      ASSERT_TRUE(section);
      EXPECT_EQ(section->read_bytes()->as_string_view(), content);
    }
    // Field 2 was never written, and field 0 exists only at index 0, so both lookups fail.
    EXPECT_FALSE(file->open_read(Field{2}));
    EXPECT_FALSE(file->open_read(Field{0}, 1));
  }
  EXPECT_FALSE(CompositeFile::empty().open_read(Field{0}));
}

// The handle from for_field can take several writes that add up to one section (10000 + 1 bytes).
// A section written at index 2 is read back only with that index.
TEST(CompositeFile, streams_sections_through_the_managed_directory) {
  testing::TempDir tmp;
  auto dir = *ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*MmapDirectory::open(tmp.path().string())));
  {
    CompositeFileWriter w{*dir.open_write("seg.idx")};
    WriteHandle& a = w.for_field(Field{0});
    ASSERT_TRUE(a.write(std::string(10000, 'a')));
    ASSERT_TRUE(a.write(std::string_view("A")));
    ASSERT_TRUE(w.for_field_with_idx(Field{5}, 2).write(std::string_view("five")));
    ASSERT_TRUE(std::move(w).close());
  }
  auto body = dir.open_read("seg.idx");
  ASSERT_TRUE(body);
  auto file = CompositeFile::open(*body);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->open_read(Field{0})->len(), 10001u);
  EXPECT_EQ(file->open_read(Field{5}, 2)->read_bytes()->as_string_view(), "five");
}

// Asking twice for the same field's handle aborts; the expected text is the writer's check that no
// offset entry already has that address.
TEST(CompositeFileDeathTest, a_section_opened_twice_is_fatal) {
  auto state = std::make_shared<VecWriter::State>();
  CompositeFileWriter w{WriteHandle(std::make_unique<VecWriter>(state))};
  w.for_field(Field{1});
  EXPECT_DEATH(w.for_field(Field{1}), "assertion failed: !self\\.offsets\\.iter\\(\\)\\.any\\(\\|el\\| el\\.0 == file_addr\\)");
}

// Too few bytes for the four-byte length gives UnexpectedEof. Every other damaged table here gives
// InvalidData, including a count larger than the table, an offset past the section data and a
// field listed twice.
TEST(CompositeFile, corrupt_tables_answer_errors) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    IoErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"shorter than the length", {0x01, 0x00, 0x00}, IoErrorKind::UnexpectedEof},
      {"length beyond the file", {0x80, 0xFF, 0xFF, 0xFF, 0xFF}, IoErrorKind::InvalidData},
      {"count cut inside its VInt", {0x01, 0x01, 0x00, 0x00, 0x00}, IoErrorKind::InvalidData},
      {"count beyond the table", {0x85, 0x01, 0x00, 0x00, 0x00}, IoErrorKind::InvalidData},
      {"huge count", {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF, 0x09, 0x00, 0x00, 0x00}, IoErrorKind::InvalidData},
      {"offset beyond the data", {'a', 0x81, 0x85, 0x00, 0x00, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00, 0x00}, IoErrorKind::InvalidData},
      {"field number cut", {0x81, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}, IoErrorKind::InvalidData},
      {"listed twice",
       {0x82, 0x80, 0x00, 0x00, 0x00, 0x00, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00, 0x80, 0x0D, 0x00, 0x00, 0x00},
       IoErrorKind::InvalidData},
  };
  for (const auto& c : cases) {
    auto r = CompositeFile::open(FileSlice::from_bytes(OwnedBytes(c.bytes)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
  }
  // A count VInt cut off by the end of the table reports the same message as a cut VInt in the
  // byte tests.
  auto vint_cut = CompositeFile::open(FileSlice::from_bytes(OwnedBytes(std::vector<std::uint8_t>{0x01, 0x01, 0, 0, 0})));
  EXPECT_EQ(vint_cut.error().display(), "Reach end of buffer while reading VInt");

  // Every flip of every byte of a real file answers a value, never a crash.
  const auto good = write_composite({{0, "abc"}, {3, "de"}, {9, "fghij"}});
  // Every byte is flipped with four masks and every prefix of the file is opened. Whenever open
  // succeeds, fields 0 to 9 are read; the test only needs these calls to return.
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x40, 0x80, 0xFF}) {
      auto bytes = good;
      bytes[i] ^= mask;
      auto file = CompositeFile::open(FileSlice::from_bytes(OwnedBytes(bytes)));
      if (file) {
        for (std::uint32_t f = 0; f < 10; ++f) {
          if (auto s = file->open_read(Field{f})) (void)s->read_bytes();
        }
      }
    }
    (void)CompositeFile::open(FileSlice::from_bytes(OwnedBytes(std::vector<std::uint8_t>(good.begin(), good.begin() + i))));
  }
}

}  // namespace
}  // namespace sorvik
