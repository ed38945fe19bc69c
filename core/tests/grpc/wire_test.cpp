/*
 * Tests the request decoder against hand-written Protobuf bytes. decode<T> and decode_into parse a
 * payload, and decode_error_text turns a failure into the exact text compared here. The hex helper
 * builds payloads from readable byte lists, and to_hex prints serialized responses in the same
 * form. The cases cover malformed keys, wire types, lengths, varints, groups and UTF-8. They also
 * cover how scalar, repeated, nested, presence-tracked and undeclared fields decode, and what the
 * generated encoder writes for responses.
 */
#include "core/src/grpc/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "core/proto/core/v1/core.pb.h"

namespace orvel::core::rpc {
namespace {

namespace v1 = ::core::v1;

// "0a 03 61" -> bytes; spaces are ignored.
std::string hex(std::string_view text) {
  std::string out;
  int nibble = -1;
  for (char ch : text) {
    if (ch == ' ') continue;
    // Digits map to 0 through 9; any other character is read as a hex letter after OR 0x20 folds
    // it to lowercase, so 'A' and 'a' both give 10. A final unpaired digit adds no byte.
    const int v = (ch >= '0' && ch <= '9') ? ch - '0' : (ch | 0x20) - 'a' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      // Two nibbles make one byte, so "0a" gives 0 * 16 + 10 = 10.
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// Prints each byte as two digits, separated by spaces, the same form that hex reads, so expected
// encodings can be written as text.
std::string to_hex(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += base::hex_digit(b >> 4);
    out += base::hex_digit(b & 15);
  }
  return out;
}

// Reduces a decode to one string so that every case fits the same table: "ok" on success,
// otherwise the error's text.
template <typename T>
std::string error_text_of(const std::string& payload) {
  auto r = decode<T>(payload);
  if (r) return "ok";
  return decode_error_text(r.error());
}

std::string nested_groups(int depth) {
  // Field 5 as a group, nested `depth` times.
  std::string out;
  // 0x2b is the key for field 5 with wire type 3 (start group), and 0x2c is the same field with
  // wire type 4 (end group). All starts come first, so the groups nest depth deep.
  for (int i = 0; i < depth; ++i) out += '\x2b';
  for (int i = 0; i < depth; ++i) out += '\x2c';
  return out;
}

struct ErrorCase {
  const char* name;
  // Points to one error_text_of instantiation, which fixes the message type the payload is decoded
  // as.
  std::string (*run)(const std::string&);
  std::string payload;
  const char* text;  // "ok" for a payload that decodes
};

// Every failure text begins with this, so the table stores only the part after it.
const std::string kPrefix = "failed to decode Protobuf message: ";

TEST(WireCheck, decode_errors_carry_the_exact_texts) {
  // A key is the field number shifted left by 3, ORed with the wire type, so 0e is field 1 with
  // type 6. Errors in a declared field are prefixed by Message.field names from the inside out,
  // while errors in a key or an undeclared field carry no name. For example, 80 80 80 80 10 is 16
  // << 28 = 4294967296, and the tenth byte of a varint can only add bit 63, so a value above 1
  // there is refused.
  const ErrorCase cases[] = {
      {"empty payload", error_text_of<v1::EmptyRequest>, "", "ok"},
      {"field-less request ignores a bool and a string", error_text_of<v1::EmptyRequest>,
       hex("08 01 12 02 68 69"), "ok"},
      {"field number 0", error_text_of<v1::EmptyRequest>, hex("00"), "invalid tag value: 0"},
      {"wire type 6", error_text_of<v1::EmptyRequest>, hex("0e"), "invalid wire type value: 6"},
      {"wire type 7", error_text_of<v1::EchoRequest>, hex("0f"), "invalid wire type value: 7"},
      {"key above 32 bits", error_text_of<v1::EmptyRequest>, hex("80 80 80 80 10"),
       "invalid key value: 4294967296"},
      {"string sent as varint", error_text_of<v1::EchoRequest>, hex("08 01"),
       "EchoRequest.message: invalid wire type: Varint (expected LengthDelimited)"},
      {"int32 sent as length-delimited", error_text_of<v1::GetReferenceRequest>, hex("0a 00"),
       "GetReferenceRequest.thread_id: invalid wire type: LengthDelimited (expected Varint)"},
      {"wrong wire type fails even with a well-formed payload", error_text_of<v1::EchoRequest>,
       hex("0d 61 62 63 64"),
       "EchoRequest.message: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"packed field names Varint as expected", error_text_of<v1::CheckFavoritesRequest>,
       hex("0d 00 00 00 00"),
       "CheckFavoritesRequest.thread_ids: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"length beyond the payload", error_text_of<v1::EchoRequest>, hex("0a 05 61"),
       "EchoRequest.message: buffer underflow"},
      {"undeclared length beyond the payload", error_text_of<v1::EchoRequest>, hex("12 05 61"),
       "buffer underflow"},
      {"undeclared fixed64 beyond the payload", error_text_of<v1::EchoRequest>, hex("11 00 00"),
       "buffer underflow"},
      {"packed run ends inside its last varint", error_text_of<v1::CheckFavoritesRequest>,
       hex("0a 02 01 80 01"), "CheckFavoritesRequest.thread_ids: delimited length exceeded"},
      {"packed run longer than the payload", error_text_of<v1::CheckFavoritesRequest>,
       hex("0a 09 01"), "CheckFavoritesRequest.thread_ids: buffer underflow"},
      {"nested message shorter than its content", error_text_of<v1::UpdateConfigRequest>,
       hex("0a 02 0a 03 61 62 63"), "UpdateConfigRequest.config: delimited length exceeded"},
      {"tenth varint byte above 1", error_text_of<v1::GetReferenceRequest>,
       hex("08 ff ff ff ff ff ff ff ff ff 02"), "GetReferenceRequest.thread_id: invalid varint"},
      {"varint longer than ten bytes", error_text_of<v1::GetReferenceRequest>,
       hex("08 ff ff ff ff ff ff ff ff ff 81 00"), "GetReferenceRequest.thread_id: invalid varint"},
      {"payload ends inside a varint", error_text_of<v1::GetReferenceRequest>, hex("08 ff"),
       "GetReferenceRequest.thread_id: invalid varint"},
      {"value due and no byte left", error_text_of<v1::GetReferenceRequest>, hex("08"),
       "GetReferenceRequest.thread_id: invalid varint"},
      {"key cut short", error_text_of<v1::EchoRequest>, hex("80"), "invalid varint"},
      {"undeclared group is skipped", error_text_of<v1::EchoRequest>,
       hex("2b 08 01 12 01 61 2c 0a 01 61"), "ok"},
      {"group closed by another number", error_text_of<v1::EchoRequest>, hex("2b 08 01 34"),
       "unexpected end group tag"},
      {"end group with no open group", error_text_of<v1::EchoRequest>, hex("2c"),
       "unexpected end group tag"},
      {"100 nested groups", error_text_of<v1::EmptyRequest>, nested_groups(100), "ok"},
      {"101 nested groups", error_text_of<v1::EmptyRequest>, nested_groups(101),
       "recursion limit reached"},
      {"invalid UTF-8 in a string", error_text_of<v1::EchoRequest>, hex("0a 02 c3 28"),
       "EchoRequest.message: invalid string value: data is not UTF-8 encoded"},
      {"invalid UTF-8 in a cookie", error_text_of<v1::UpdateConfigRequest>,
       hex("0a 06 12 04 0a 02 ed a0"),
       "CookieItem.user_hash: AppConfig.cookies: UpdateConfigRequest.config: "
       "invalid string value: data is not UTF-8 encoded"},
      {"invalid UTF-8 in a repeated string", error_text_of<v1::ParseHtmlToAstBatchRequest>,
       hex("0a 05 12 03 61 ff 62"),
       "HtmlToAstItem.highlight_terms: ParseHtmlToAstBatchRequest.items: "
       "invalid string value: data is not UTF-8 encoded"},
      {"bytes are not checked for UTF-8", error_text_of<v1::PostThreadRequest>, hex("2a 02 c3 28"),
       "ok"},
      {"switch of the configuration sent as text", error_text_of<v1::UpdateConfigRequest>,
       hex("0a 03 92 01 00"),
       "AppConfig.image_render_mode: UpdateConfigRequest.config: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"malformed field of the trimming policy", error_text_of<v1::UpdateConfigRequest>,
       hex("0a 05 d2 01 02 1a 00"),
       "AutoTrimPolicy.keep_min_count: AppConfig.auto_trim: UpdateConfigRequest.config: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"failure inside an undeclared field of a nested message",
       error_text_of<v1::UpdateConfigRequest>, hex("0a 03 9a 06 05"),
       "UpdateConfigRequest.config: buffer underflow"},
      {"undeclared field of a nested message is skipped", error_text_of<v1::UpdateConfigRequest>,
       hex("0a 06 9a 06 01 61 0a 00"), "ok"},
      {"failure after complete fields", error_text_of<v1::EchoRequest>, hex("0a 01 61 0e"),
       "invalid wire type value: 6"},
  };
  for (const auto& c : cases) {
    // Successful cases compare against the bare "ok"; failures compare against the prefixed text.
    const std::string expected = std::string(c.text) == "ok" ? "ok" : kPrefix + c.text;
    EXPECT_EQ(c.run(c.payload), expected) << c.name;
  }
}

// Although "0a 01 61" would set message to "a", the failing 0e key that follows leaves the message
// untouched.
TEST(WireCheck, a_failed_decode_leaves_no_partial_message) {
  v1::EchoRequest msg;
  auto r = decode_into(msg, hex("0a 01 61 0e"));
  ASSERT_FALSE(r);
  EXPECT_EQ(msg.message(), "");
}

TEST(WireDecode, scalars_follow_the_field_kinds) {
  // Ten bytes ending in 01 are -1 as a 64-bit varint; the five-byte form also gives -1 because
  // this 32-bit field keeps only the low 32 bits of 0xFFFFFFFF.
  auto minus_one_long = decode<v1::GetReferenceRequest>(hex("08 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_TRUE(minus_one_long);
  EXPECT_EQ(minus_one_long->thread_id(), -1);

  auto minus_one_short = decode<v1::GetReferenceRequest>(hex("08 ff ff ff ff 0f"));
  ASSERT_TRUE(minus_one_short);
  EXPECT_EQ(minus_one_short->thread_id(), -1);

  // Any non-zero varint reads as true for a bool.
  auto truthy = decode<v1::GetForumListRequest>(hex("08 02"));
  ASSERT_TRUE(truthy);
  EXPECT_TRUE(truthy->force_refresh());

  // When a singular field occurs twice, the later value wins.
  auto twice = decode<v1::EchoRequest>(hex("0a 01 61 0a 01 62"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->message(), "b");

  // keep_recent_days keeps 64 bits, keep_min_count the low 32.
  auto trim = decode<v1::TrimStorageRequest>(hex("08 80 80 80 80 10 10 81 80 80 80 10"));
  ASSERT_TRUE(trim);
  EXPECT_EQ(trim->keep_recent_days(), 4294967296);
  EXPECT_EQ(trim->keep_min_count(), 1);

  // An enum value is kept as its number, so 7 reads back as 7.
  auto open_enum = decode<v1::SearchRequest>(hex("10 07"));
  ASSERT_TRUE(open_enum);
  EXPECT_EQ(static_cast<int>(open_enum->scope()), 7);
}

TEST(WireDecode, repeated_fields_take_packed_and_single_forms) {
  // 0a 02 01 02 is a packed run of 1 and 2, and 08 03 is a single element 3; both forms append in
  // the order they arrive.
  auto ids = decode<v1::CheckFavoritesRequest>(hex("0a 02 01 02 08 03"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::vector<int>(ids->thread_ids().begin(), ids->thread_ids().end()),
            (std::vector<int>{1, 2, 3}));

  // The field arrives as a single 4, then a packed run of 0 and 2, then a single 9, and the order
  // holds across the forms.
  auto fields = decode<v1::SearchRequest>(hex("28 04 2a 02 00 02 28 09"));
  ASSERT_TRUE(fields);
  std::vector<int> got;
  for (int f : fields->search_fields()) got.push_back(f);
  EXPECT_EQ(got, (std::vector<int>{4, 0, 2, 9}));
}

TEST(WireDecode, nested_messages_are_present_merged_and_appended) {
  auto absent = decode<v1::UpdateConfigRequest>("");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_config());

  // 0a 00 makes config present but empty, unlike the empty payload above, which leaves it absent.
  auto empty = decode<v1::UpdateConfigRequest>(hex("0a 00"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_config());
  EXPECT_FALSE(empty->config().has_auto_trim());
  EXPECT_EQ(empty->config().theme(), "");

  // Two cookies, then a third in a later occurrence of `config`; two
  // `auto_trim` occurrences merged into one policy.
  const std::string payload =
      hex("0a 0d 12 03 0a 01 61 12 03 0a 01 62 d2 01 00"
          "0a 0e 12 03 0a 01 63 d2 01 06 10 07 30 01 08 01");
  // The two occurrences of config merge: cookies append as a, b and then c, and the two auto_trim
  // occurrences merge field by field.
  auto merged = decode<v1::UpdateConfigRequest>(payload);
  ASSERT_TRUE(merged) << decode_error_text(merged.error());
  ASSERT_EQ(merged->config().cookies_size(), 3);
  EXPECT_EQ(merged->config().cookies(0).user_hash(), "a");
  EXPECT_EQ(merged->config().cookies(2).user_hash(), "c");
  EXPECT_EQ(merged->config().auto_trim().keep_recent_days(), 7);
  EXPECT_TRUE(merged->config().auto_trim().use_min_count());
  EXPECT_TRUE(merged->config().auto_trim().enabled());

  auto no_top = decode<v1::TouchThreadViewRequest>("");
  ASSERT_TRUE(no_top);
  EXPECT_FALSE(no_top->has_top_reply_id());
  // top_reply_id tracks presence, so an encoded 0 (18 00) is present with the value 0.
  auto top_zero = decode<v1::TouchThreadViewRequest>(hex("18 00"));
  ASSERT_TRUE(top_zero);
  EXPECT_TRUE(top_zero->has_top_reply_id());
  EXPECT_EQ(top_zero->top_reply_id(), 0);
}

TEST(WireDecode, undeclared_fields_are_not_kept) {
  // Only 0a 01 61 is declared; the varint of field 2, the bytes of field 3 and the empty group are
  // skipped, and re-serializing shows that none of them were kept.
  auto echo = decode<v1::EchoRequest>(hex("10 05 0a 01 61 1a 01 62 2b 2c"));
  ASSERT_TRUE(echo);
  EXPECT_EQ(to_hex(echo->SerializeAsString()), "0a 01 61");
}

// The response side: the generated encoder writes what the front end reads.
TEST(WireEncode, responses_leave_out_defaults_and_keep_presence) {
  v1::LastPostResponse none;
  // A default value in a field without presence is not written, so an untouched response
  // serializes to nothing.
  EXPECT_EQ(none.SerializeAsString(), "");
  v1::LastPostResponse found;
  found.set_found(true);
  EXPECT_EQ(to_hex(found.SerializeAsString()), "08 01");

  v1::ThreadItem item;
  // remain_replies set to 0 is still written as 18 00, and an empty element of replies is written
  // as field 2 with length 0.
  item.set_remain_replies(0);
  item.add_replies();
  EXPECT_EQ(to_hex(item.SerializeAsString()), "12 00 18 00");

  v1::MyPost placeholder;
  placeholder.set_post_id(0);
  placeholder.set_thread_id(0);
  placeholder.set_forum_id(0);
  EXPECT_EQ(to_hex(placeholder.SerializeAsString()), "10 00 18 00 30 00");

  v1::CheckResponse ids;
  ids.add_thread_ids(1);
  ids.add_thread_ids(-1);
  // -1 in this packed field takes 10 varint bytes, so the run is 11 bytes long (0a 0b): one byte
  // for 1 and ten for -1.
  EXPECT_EQ(to_hex(ids.SerializeAsString()), "0a 0b 01 ff ff ff ff ff ff ff ff ff 01");

  v1::AppConfig config;
  config.set_minimal_mode(true);
  config.mutable_auto_trim();
  // Field 16 needs a two-byte key (80 01), and auto_trim, created but left empty, is still written
  // as d2 01 00.
  EXPECT_EQ(to_hex(config.SerializeAsString()), "80 01 01 d2 01 00");

  v1::ThreadHistoryResponse history;
  history.set_last_viewed_page(1);
  EXPECT_EQ(to_hex(history.SerializeAsString()), "10 01");

  v1::ParseHtmlToAstBatchResponse asts;
  asts.add_asts("a");
  asts.add_asts("");
  asts.add_asts("b");
  // Empty strings in a repeated field are kept, as 0a 00.
  EXPECT_EQ(to_hex(asts.SerializeAsString()), "0a 01 61 0a 00 0a 01 62");

  v1::TimelineItem timeline;
  // 2^31 as an unsigned varint needs five bytes: 80 80 80 80 08.
  timeline.set_max_page(2147483648u);
  EXPECT_EQ(to_hex(timeline.SerializeAsString()), "28 80 80 80 80 08");
}

}  // namespace
}  // namespace orvel::core::rpc
