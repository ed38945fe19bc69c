/*
 * Checks the footer that follows each index file's body. The footer is a JSON record of the
 * library version and the body's CRC-32, then the JSON length and a magic number, each as four
 * little-endian bytes. Writing goes through FooterWriter over an in-memory writer, and reading
 * goes through Footer::read_from_file, which returns the parsed footer together with the body
 * slice. The tests pin golden bytes, the error kind and message for each corruption, survival of
 * flipped and cut bytes, the lenient JSON forms accepted, and the format-version check.
 */
#include <gtest/gtest.h>

#include "search/src/directory/footer.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using testing::VecWriter;

// Writes the body through the footer writer and finalizes it, checking that finalize reaches the
// inner writer exactly once. Returns what the inner writer received.
std::vector<std::uint8_t> write_with_footer(std::string_view body) {
  auto state = std::make_shared<VecWriter::State>();
  FooterWriter writer(std::make_unique<VecWriter>(state));
  EXPECT_TRUE(writer.write_all(testing::bytes_of(body)).has_value());
  EXPECT_TRUE(writer.finalize().has_value());
  EXPECT_EQ(state->finalized, 1);
  return state->bytes;
}

// Builds a file by hand in the layout read_from_file expects, so a test can pair any JSON with any
// length or magic, including ones that disagree.
std::vector<std::uint8_t> file_of(std::string_view body, std::string_view json, std::uint32_t len,
                                  std::uint32_t magic = kFooterMagic) {
  std::string text(body);
  text.append(json);
  for (std::uint32_t v : {len, magic}) {
    for (int i = 0; i < 4; ++i) text.push_back(static_cast<char>(v >> (8 * i)));
  }
  return testing::bytes_of(text);
}

TEST(Footer, golden_bytes) {
  struct Case {
    std::string body;
    std::string json;
  };
  // CRC-32 of "hello" is 0x3610A686 = 907060870.
  const Case cases[] = {
      {"", R"({"version":{"major":0,"minor":26,"patch":2,"index_format_version":7},"crc":0})"},
      {"hello", R"({"version":{"major":0,"minor":26,"patch":2,"index_format_version":7},"crc":907060870})"},
  };
  for (const auto& c : cases) {
    const auto bytes = write_with_footer(c.body);
    // The writer's output must equal the hand-built layout byte for byte, with the CRC of the
    // empty body written as 0.
    EXPECT_EQ(bytes, file_of(c.body, c.json, static_cast<std::uint32_t>(c.json.size())));
    const std::vector<std::uint8_t> tail(bytes.end() - 4, bytes.end());
    // The last four bytes are the magic written little-endian; pinning them catches a change of
    // magic or byte order.
    EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x39, 0x05, 0x00, 0x00}));

    auto read = Footer::read_from_file(FileSlice::from_bytes(OwnedBytes(bytes)));
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(read->first.version, version_constant());
    // The returned slice covers the body alone, without the JSON and the eight trailing bytes.
    EXPECT_EQ(read->second.len(), c.body.size());
    // is_compatible returns a value only on a mismatch, so no value means the library's own
    // version reads back as compatible.
    EXPECT_FALSE(read->first.is_compatible().has_value());
  }
  EXPECT_EQ((Footer{version_constant(), 12345}).to_json(),
            R"({"version":{"major":0,"minor":26,"patch":2,"index_format_version":7},"crc":12345})");
}

TEST(Footer, corrupt_files_answer_errors) {
  const std::string good = R"({"version":{"major":0,"minor":26,"patch":2,"index_format_version":7},"crc":1})";
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    IoErrorKind kind;
    std::string message_prefix;
  };
  // Files shorter than the eight trailing bytes fail as UnexpectedEof. The length check rejects
  // 50001. A length of 5000 in an 8-byte file reports 5008, the length plus the trailing bytes.
  // Errors inside the JSON map to UnexpectedEof when the text ends early and to InvalidData
  // otherwise.
  std::vector<Case> cases = {
      {"three bytes", {1, 2, 3}, IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"seven bytes", {1, 2, 3, 4, 5, 6, 7}, IoErrorKind::UnexpectedEof, "File corrupted."},
      {"wrong magic", file_of("x", good, static_cast<std::uint32_t>(good.size()), 1338), IoErrorKind::InvalidData,
       "Footer magic byte mismatch. File corrupted or index was created using old an sorvik version which is not "
       "supported anymore. Please use sorvik 0.15 or above to recreate the index."},
      {"oversized length", file_of("", "", 50001), IoErrorKind::InvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index was created with "
       "a different & old version of sorvik."},
      {"length beyond file", file_of("", good, 5000), IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=5008)."},
      {"json cut", file_of("", good.substr(0, 20), 20), IoErrorKind::UnexpectedEof, "EOF while parsing"},
      {"not json", file_of("", "xx", 2), IoErrorKind::InvalidData, "expected value"},
      {"missing crc", file_of("", R"({"version":{"major":0,"minor":26,"patch":2,"index_format_version":7}})", 69),
       IoErrorKind::InvalidData, "missing field `crc`"},
      {"duplicate crc",
       file_of("", R"({"crc":1,"version":{"major":0,"minor":26,"patch":2,"index_format_version":7},"crc":2})", 85),
       IoErrorKind::InvalidData, "duplicate field `crc`"},
      {"wrong type", file_of("", "5", 1), IoErrorKind::InvalidData, "invalid type: integer `5`, expected struct Footer"},
      {"version not a record", file_of("", R"({"version":1,"crc":1})", 21), IoErrorKind::InvalidData,
       "invalid type: integer `1`, expected struct Version"},
      {"trailing text", file_of("", good + "x", static_cast<std::uint32_t>(good.size() + 1)), IoErrorKind::InvalidData,
       "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = Footer::read_from_file(FileSlice::from_bytes(OwnedBytes(c.bytes)));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // Only the start of each message is compared, since the parser's texts may go on with position
    // details.
    EXPECT_TRUE(r.error().display().starts_with(c.message_prefix)) << c.name << ": " << r.error().display();
  }
}

// Every byte is altered with three masks and the results are ignored; the reader only has to
// return for every such input.
TEST(Footer, flipped_and_cut_bytes_never_crash) {
  const auto good = write_with_footer("some body bytes");
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      auto bytes = good;
      bytes[i] ^= mask;
      (void)Footer::read_from_file(FileSlice::from_bytes(OwnedBytes(bytes)));
    }
    // i stops before the full size, so each cut is a proper prefix of the good file.
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(i));
    // Fails only if a cut shorter than 8 bytes reads successfully; longer cuts may pass or fail.
    EXPECT_FALSE(Footer::read_from_file(FileSlice::from_bytes(OwnedBytes(cut))).has_value() &&
                 cut.size() < 8);
  }
}

TEST(Footer, accepts_lenient_forms_and_checks_the_format_version) {
  struct Case {
    std::string json;
    bool compatible;
  };
  // The reader ignores field order and unknown fields, and allows surrounding whitespace. It
  // accepts a version written as an array of four numbers, and a whole footer written as an array
  // of version and CRC. Only index_format_version decides compatibility: format 4 under version
  // 9.9.9 passes, while formats 3 and 8 do not.
  const Case cases[] = {
      {R"({"crc":1,"version":{"index_format_version":4,"major":9,"minor":9,"patch":9,"extra":[1]}})", true},
      {R"( { "version" : [0,26,2,7] , "crc" : 1 , "other": {"a":1} } )", true},
      {R"([{"major":0,"minor":14,"patch":0,"index_format_version":3},1])", false},
      {R"({"version":{"major":0,"minor":26,"patch":2,"index_format_version":8},"crc":1})", false},
  };
  for (const auto& c : cases) {
    auto r = Footer::read_from_file(
        FileSlice::from_bytes(OwnedBytes(file_of("", c.json, static_cast<std::uint32_t>(c.json.size())))));
    ASSERT_TRUE(r.has_value()) << c.json << " " << r.error().display();
    EXPECT_EQ(!r->first.is_compatible().has_value(), c.compatible) << c.json;
  }
  auto inc = Footer{Version{0, 14, 0, 3}, 0}.is_compatible();
  ASSERT_TRUE(inc.has_value());
  EXPECT_EQ(inc->display(),
            "Library version: 7, index version: 3. Change sorvik to a version compatible with index format 3 (e.g. "
            "0.14.x) and rebuild your project.");
  // A length of exactly 50,000 passes the length check.
  const std::string pad = R"({"version":{"major":0,"minor":26,"patch":2,"index_format_version":7},"crc":1})";
  // The JSON is padded with spaces to exactly 50000 bytes, which the parser takes as trailing
  // whitespace.
  std::string big = pad + std::string(50000 - pad.size(), ' ');
  EXPECT_TRUE(Footer::read_from_file(FileSlice::from_bytes(OwnedBytes(file_of("", big, 50000)))).has_value());
}

}  // namespace
}  // namespace sorvik
