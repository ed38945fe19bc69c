/*
 * Tests the term dictionary: an FST maps each term to an ordinal, and a TermInfoStore keeps each
 * ordinal's TermInfo in blocks of 256, the first record of a block in full and the rest
 * bit-packed. The helpers build a section the way a field serializer would, calling insert_key
 * then push_term_info per term, then finish, then writing the kind word, and reopen it from bytes.
 * Tests pin the 28-byte TermInfo record, golden store bytes and block boundaries, and compare
 * lookups against std::set on random terms. They also check that damaged sections are refused at
 * open or answer errors at lookup.
 */
#include "search/src/termdict/term_dictionary.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/common/coding.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::VecWriter;

// Records for n terms laid out as the field serializer writes them: each
// term's postings and positions begin where the previous term's ended.
std::vector<TermInfo> contiguous_infos(std::size_t n, std::uint64_t seed, bool positions = true) {
  // A fixed seed makes the records repeatable; doc_freq is 1 to 5000, postings ranges are 0 to
  // 2999 bytes long and positions ranges 0 to 8999.
  std::mt19937_64 rng(seed);
  std::vector<TermInfo> infos;
  std::uint64_t postings = 0;
  std::uint64_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    TermInfo info;
    info.doc_freq = static_cast<std::uint32_t>(rng() % 5000 + 1);
    info.postings_start = postings;
    postings += rng() % 3000;
    info.postings_end = postings;
    // Without positions both position fields keep their defaults, as for a field that indexes no
    // positions.
    if (positions) {
      info.positions_start = pos;
      pos += rng() % 9000;
      info.positions_end = pos;
    }
    infos.push_back(info);
  }
  return infos;
}

// Terms must be in strictly increasing byte order, with infos[i] pushed right after terms[i].
Bytes build_section(const std::vector<std::string>& terms, const std::vector<TermInfo>& infos) {
  auto state = std::make_shared<VecWriter::State>();
  WriteHandle section(std::make_unique<VecWriter>(state));
  auto builder = TermDictionaryBuilder::create(section);
  EXPECT_TRUE(builder);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    EXPECT_TRUE(builder->insert_key(terms[i]));
    EXPECT_TRUE(builder->push_term_info(infos[i]));
  }
  EXPECT_TRUE(std::move(*builder).finish());
  // The kind word is written after finish and becomes the section's last four bytes.
  EXPECT_TRUE(write_term_dictionary_kind(section));
  EXPECT_TRUE(section.flush());
  return state->bytes;
}

// Serializes only the TermInfoStore part, with no FST around it.
Bytes store_bytes(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter writer;
  for (const auto& info : infos) EXPECT_TRUE(writer.push_term_info(info));
  Bytes out;
  EXPECT_TRUE(writer.serialize(out));
  return out;
}

std::expected<TermDictionary, IoError> open(const Bytes& bytes) {
  return TermDictionary::open(FileSlice::from_bytes(OwnedBytes(bytes)));
}

TEST(TermInfo, serializes_to_28_bytes_with_lengths) {
  const TermInfo info{.doc_freq = 3, .postings_start = 0x0102, .postings_end = 0x0107, .positions_start = 9,
                      .positions_end = 9};
  Bytes out;
  ASSERT_TRUE(info.serialize(out));
  // doc_freq as u32, postings start as u64, postings length as u32 (0x0107 - 0x0102 = 5),
  // positions start as u64, positions length as u32 (0): 4 + 8 + 4 + 8 + 4 = 28 bytes, all
  // little-endian.
  EXPECT_EQ(out, (Bytes{3, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0,
                        9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(TermInfo::deserialize(out.data()), info);
}

TEST(TermInfo, refuses_ranges_beyond_four_gigabytes) {
  Bytes out;
  // A length of exactly 2^32 no longer fits the u32 length field, while 0xFFFFFFFF is the largest
  // that does.
  const TermInfo huge{.doc_freq = 1, .postings_start = 0, .postings_end = 1ULL << 32};
  const auto r = huge.serialize(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "assertion failed: num_bytes <= u32::MAX as usize");
  const TermInfo just_fits{.doc_freq = 1, .postings_start = 0, .postings_end = 0xFFFFFFFF};
  EXPECT_TRUE(just_fits.serialize(out));
}

TEST(TermInfoStore, golden_bytes_of_small_blocks) {
  // One term: D = 0, and the packed part holds only the two end values.
  const TermInfo only{.doc_freq = 7, .postings_start = 0, .postings_end = 5};
  Bytes expected;
  // Header: metadata length 39 for one block, then term count 1; then the block's metadata record,
  // a u64 offset 0 into the packed stream, the first term's full 28-byte record and three width
  // bytes.
  append_u64_le(expected, 39);
  append_u64_le(expected, 1);
  append_u64_le(expected, 0);
  Bytes first;
  ASSERT_TRUE(only.serialize(first));
  expected.insert(expected.end(), first.begin(), first.end());
  expected.insert(expected.end(), {0, 3, 0});  // D, P (width of 5), Q (no positions)
  expected.push_back(5);                       // postings end, 3 bits, padded
  EXPECT_EQ(store_bytes({only}), expected);

  // Two terms: entry (postings 5: 3 bits, positions 2: 2 bits, doc freq 4:
  // 3 bits) then the ends (7: 3 bits, 6: 3 bits), low bits first.
  const std::vector<TermInfo> two = {
      {.doc_freq = 1, .postings_start = 10, .postings_end = 15, .positions_start = 100, .positions_end = 102},
      {.doc_freq = 4, .postings_start = 15, .postings_end = 17, .positions_start = 102, .positions_end = 106}};
  // The second term's entry holds its starts relative to the first term's (15 - 10 = 5, 102 - 100
  // = 2) and its doc_freq 4; the ends are 17 - 10 = 7 and 106 - 100 = 6.
  const Bytes store = store_bytes(two);
  // A 16-byte header, one 39-byte metadata record, and 15 packed bits in two bytes.
  ASSERT_EQ(store.size(), 16u + 39 + 2);
  EXPECT_EQ(store[16 + 36], 3);  // D
  EXPECT_EQ(store[16 + 37], 3);  // P: width of 7
  EXPECT_EQ(store[16 + 38], 3);  // Q: width of 6
  // bits: 101 010 100 | 111 110 -> 0b1_0100_0101... assembled LSB first
  const std::uint64_t stream = 5 | (2u << 3) | (4u << 6) | (7u << 9) | (6u << 12);
  EXPECT_EQ(store[16 + 39], stream & 0xFF);
  EXPECT_EQ(store[16 + 40], stream >> 8);
}

// No blocks and no terms leave only the two header words, metadata length 0 and term count 0.
TEST(TermInfoStore, empty_store_is_two_zero_words) { EXPECT_EQ(store_bytes({}), Bytes(16, 0)); }

TEST(TermInfoStore, block_boundaries_read_back) {
  struct Case {
    std::size_t terms;
    std::size_t blocks;
    std::size_t last_block_packed_min;  // bytes at least in the last block's stream
  };
  // Term counts around multiples of 256 show where blocks begin: 256 terms still fit one block,
  // 257 need two, 513 need three.
  for (const Case c : {Case{1, 1, 0}, Case{255, 1, 1}, Case{256, 1, 1}, Case{257, 2, 0}, Case{512, 2, 1},
                       Case{513, 3, 0}}) {
    SCOPED_TRACE(c.terms);
    // The term count doubles as the seed, so each case gets different records.
    const auto infos = contiguous_infos(c.terms, c.terms);
    const Bytes bytes = store_bytes(infos);
    // The first header word is the metadata length, one fixed-size record per block.
    EXPECT_EQ(read_u64_le(bytes.data()), c.blocks * kTermInfoBlockMetaLen);
    EXPECT_EQ(read_u64_le(bytes.data() + 8), c.terms);
    auto store = TermInfoStore::open(OwnedBytes(bytes));
    ASSERT_TRUE(store) << store.error().display();
    for (std::size_t i = 0; i < c.terms; ++i) {
      auto got = store->get(i);
      ASSERT_TRUE(got) << got.error().display();
      ASSERT_EQ(*got, infos[i]) << "ordinal " << i;
    }
    // An ordinal equal to the term count is refused as invalid input, not as data corruption.
    EXPECT_EQ(store->get(c.terms).error().kind(), IoErrorKind::InvalidInput);
  }
  // 257 terms: the second block holds its metadata record and the two end
  // values, nothing else.
  const auto infos = contiguous_infos(257, 9);
  const Bytes bytes = store_bytes(infos);
  // The second block's metadata record follows the first, right after the 16-byte header.
  const std::uint8_t* meta1 = bytes.data() + 16 + kTermInfoBlockMetaLen;
  const std::uint64_t packed_len = bytes.size() - 16 - 2 * kTermInfoBlockMetaLen;
  // P plus Q of that block; its only term is kept whole in the record, so its stream holds just
  // the postings end and the positions end.
  const std::uint64_t width = meta1[37] + meta1[38];
  EXPECT_EQ(meta1[36], 0);
  // D is 0 because no doc_freq is packed, and the stream from this block's offset to the end is
  // exactly the two end values rounded up to whole bytes.
  EXPECT_EQ(packed_len - read_u64_le(meta1), (width + 7) / 8);
}

TEST(TermInfoStore, fields_without_positions_take_no_position_bits) {
  const auto infos = contiguous_infos(300, 4, /*positions=*/false);
  const Bytes bytes = store_bytes(infos);
  // Q, the positions width, is zero in the first block and in the second, whose record starts 39
  // bytes later.
  EXPECT_EQ(bytes[16 + 38], 0);
  EXPECT_EQ(bytes[16 + 39 + 38], 0);
  auto store = TermInfoStore::open(OwnedBytes(bytes));
  ASSERT_TRUE(store);
  for (std::size_t i = 0; i < infos.size(); ++i) EXPECT_EQ(*store->get(i), infos[i]);
}

TEST(TermDictionary, empty_dictionary_is_63_bytes_and_finds_nothing) {
  const TermDictionary& empty = TermDictionary::empty();
  EXPECT_EQ(empty.term_count(), 0u);
  // The FST plus the 16-byte empty TermInfoStore plus 12 trailing bytes, the u64 store length and
  // the u32 FST version as refuses_damaged_sections locates them, make 63.
  EXPECT_EQ(empty.fst().len() + 16 + 12, 63u);
  // ordinal_of and lookup return an expected of an optional: success, with no term found.
  EXPECT_EQ(*empty.ordinal_of(""), std::nullopt);
  EXPECT_EQ(*empty.lookup("a"), std::nullopt);
  // Ordinal 0 does not exist in an empty dictionary, so term_info_at answers an error.
  EXPECT_FALSE(empty.term_info_at(0));
  // empty() hands back the same object on every call.
  EXPECT_EQ(&TermDictionary::empty(), &empty);

  // The same bytes as a builder that got no terms, less the kind word.
  const Bytes section = build_section({}, {});
  // A builder given no terms writes the same 63 bytes followed by the four-byte kind word.
  ASSERT_EQ(section.size(), 67u);
  EXPECT_EQ(read_u32_le(section.data() + 63), kTermDictionaryKindFst);
  auto opened = open(section);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->term_count(), 0u);
}

// Random term sets against std::map: the empty term, shared prefixes, 0xFF
// bytes, long terms, and at the block boundaries.
TEST(TermDictionary, matches_a_sorted_map_on_random_terms) {
  std::mt19937_64 rng(42);
  // The explicit length keeps the leading NUL, which would otherwise end the literal; the alphabet
  // mixes 0x00, 0x01, 0x7F, 0xFE and 0xFF with letters.
  const std::string alphabet("\x00\x01" "ab\x7f\xfe\xff", 7);
  auto random_term = [&] {
    std::string t;
    // One term in ten is 200 to 599 bytes long and the rest 0 to 5 bytes, so short terms share
    // prefixes often.
    const std::size_t len = rng() % 10 == 0 ? 200 + rng() % 400 : rng() % 6;
    for (std::size_t i = 0; i < len; ++i) t.push_back(alphabet[rng() % alphabet.size()]);
    return t;
  };
  // Targets straddle the 256-term block boundaries, and 3000 spans a dozen blocks.
  for (std::size_t target : {1, 2, 255, 256, 257, 600, 3000}) {
    SCOPED_TRACE(target);
    std::set<std::string> set;
    // Odd targets include the empty term, which sorts first and takes ordinal 0.
    if (target % 2 == 1) set.insert("");
    while (set.size() < target) set.insert(random_term());
    // std::set iterates in byte order, the order insert_key requires, so index i is the expected
    // ordinal.
    const std::vector<std::string> terms(set.begin(), set.end());
    const auto infos = contiguous_infos(terms.size(), target);
    const Bytes section = build_section(terms, infos);
    auto dict = open(section);
    ASSERT_TRUE(dict) << dict.error().display();
    EXPECT_EQ(dict->term_count(), terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
      auto ordinal = dict->ordinal_of(terms[i]);
      ASSERT_TRUE(ordinal && *ordinal);
      EXPECT_EQ(**ordinal, i);
      auto info = dict->lookup(terms[i]);
      ASSERT_TRUE(info && *info);
      EXPECT_EQ(**info, infos[i]);
    }
    for (int probe = 0; probe < 500; ++probe) {
      const std::string t = random_term();
      auto info = dict->lookup(t);
      ASSERT_TRUE(info);
      // A random probe must never error; it finds a record exactly when the term is in the set.
      EXPECT_EQ(info->has_value(), set.contains(t));
    }
  }
}

TEST(TermDictionary, builder_refuses_keys_out_of_order_without_taking_an_ordinal) {
  auto state = std::make_shared<VecWriter::State>();
  WriteHandle section(std::make_unique<VecWriter>(state));
  auto builder = TermDictionaryBuilder::create(section);
  ASSERT_TRUE(builder);
  ASSERT_TRUE(builder->insert_key("b"));
  // A repeated key and a smaller key are both refused with IoErrorKind::Other.
  const auto repeated = builder->insert_key("b");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(repeated.error().display(), "Error inserting duplicate key: b.");
  const auto lower = builder->insert_key("a");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().kind(), IoErrorKind::Other);
  // The refused keys took no ordinal, so "c" gets ordinal 1 and the two pushed term infos match
  // the two accepted keys.
  ASSERT_TRUE(builder->insert_key("c"));
  ASSERT_TRUE(builder->push_term_info({.doc_freq = 1}));
  ASSERT_TRUE(builder->push_term_info({.doc_freq = 2}));
  ASSERT_TRUE(std::move(*builder).finish());
  ASSERT_TRUE(write_term_dictionary_kind(section));
  ASSERT_TRUE(section.flush());
  auto dict = open(state->bytes);
  ASSERT_TRUE(dict);
  EXPECT_EQ(**dict->ordinal_of("c"), 1u);
}

// Overwrites the little-endian u32 that starts from_end bytes before the end.
Bytes with_word_at_end(Bytes bytes, std::size_t from_end, std::uint32_t value) {
  put_u32_le(bytes.data() + bytes.size() - from_end, value);
  return bytes;
}

TEST(TermDictionary, refuses_damaged_sections) {
  const std::vector<std::string> terms = {"apple", "banana", "cherry"};
  // The section ends with the TermInfoStore length as a u64 16 bytes from the end, then the FST
  // version word, then the kind word; the store lies just before those 16 bytes.
  const Bytes good = build_section(terms, contiguous_infos(3, 1));
  Bytes store_too_long = good;
  // A store length equal to the whole section cannot fit in front of the trailer.
  put_u64_le(store_too_long.data() + store_too_long.size() - 16, good.size());
  Bytes fst_damaged = good;
  fst_damaged[0] = 9;  // transducer version
  Bytes store_header_cut = good;
  // 8 bytes is shorter than the store's 16-byte header.
  put_u64_le(store_header_cut.data() + store_header_cut.size() - 16, 8);
  Bytes meta_too_long = good;
  const std::size_t store_len = read_u64_le(good.data() + good.size() - 16);
  const std::size_t store_at = good.size() - 16 - store_len;
  // The store's first header word, its metadata length, is pushed past the end of the store.
  put_u64_le(meta_too_long.data() + store_at, 1000);
  Bytes count_too_high = good;
  // Three terms fill one block, so a count of 257 would need a second block that is not there.
  put_u64_le(count_too_high.data() + store_at + 8, 257);

  struct Case {
    const char* name;
    Bytes bytes;
    IoErrorKind kind;
    std::string text;  // empty: any text
  };
  // Kind 2 is named as SSTable and refused as unsupported, other kinds and a wrong FST version
  // word are invalid data, and the short inputs leave no room for the trailer.
  const Case cases[] = {
      {"sstable kind", with_word_at_end(good, 4, 2), IoErrorKind::Other,
       "Unsupported dictionary type, compiled sorvik with Fst, but got SSTable"},
      {"unknown kind", with_word_at_end(good, 4, 7), IoErrorKind::InvalidData, "Unsupported dictionary type, found 7"},
      {"fst version", with_word_at_end(good, 8, 3), IoErrorKind::InvalidData,
       "Unsupported fst version, expected 1, found 3"},
      {"three bytes", Bytes{1, 0, 0}, IoErrorKind::InvalidData, ""},
      {"kind alone", Bytes{1, 0, 0, 0}, IoErrorKind::InvalidData, ""},
      {"store longer than section", store_too_long, IoErrorKind::InvalidData, ""},
      {"store header cut", store_header_cut, IoErrorKind::InvalidData, ""},
      {"metadata past the store", meta_too_long, IoErrorKind::InvalidData, ""},
      {"more terms than blocks", count_too_high, IoErrorKind::InvalidData, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dict = open(c.bytes);
    ASSERT_FALSE(dict);
    EXPECT_EQ(dict.error().kind(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(dict.error().display(), c.text);
    }
  }
  auto dict = open(fst_damaged);
  ASSERT_FALSE(dict);
  EXPECT_EQ(dict.error().kind(), IoErrorKind::InvalidData);
  // A damaged FST header surfaces the FST library's own message wrapped in this one, so only its
  // start is checked.
  EXPECT_TRUE(dict.error().display().starts_with("Fst data is corrupted: Fst(Error opening FST")) << dict.error().display();
}

TEST(TermDictionary, damaged_records_answer_errors_on_lookup) {
  const auto infos = contiguous_infos(300, 5);
  std::vector<std::string> terms;
  // Four-digit numbers from 1000 sort the same as text and as numbers, so ordinals match indices.
  for (int i = 0; i < 300; ++i) terms.push_back(std::to_string(1000 + i));
  const Bytes good = build_section(terms, infos);
  const std::size_t store_len = read_u64_le(good.data() + good.size() - 16);
  // The first block's metadata record, right after the store's 16-byte header.
  const std::size_t meta_at = good.size() - 16 - store_len + 16;

  Bytes wide = good;
  // Sets the first block's P width to 57 bits; ordinal 0 sits whole in the record, but ordinal 1
  // needs packed bits.
  wide[meta_at + 37] = 57;
  Bytes far_offset = good;
  // Writes 2^40 into the second block's stream offset, 39 bytes on, which ordinal 257, that
  // block's first packed term, must follow.
  put_u64_le(far_offset.data() + meta_at + 39, 1ULL << 40);
  for (const Bytes* bytes : {&wide, &far_offset}) {
    auto dict = open(*bytes);
    ASSERT_TRUE(dict);
    // Both damaged sections still open; the error appears only when a record in the damaged block
    // is read.
    const auto ordinal = bytes == &wide ? 1 : 257;
    auto info = dict->term_info_at(ordinal);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), IoErrorKind::InvalidData);
    auto looked = dict->lookup(terms[ordinal]);
    // lookup by term reaches the same record through the FST and must fail too.
    ASSERT_FALSE(looked);
  }
}

}  // namespace
}  // namespace sorvik
