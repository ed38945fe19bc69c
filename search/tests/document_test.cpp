/*
 * Tests the low-level pieces under stored documents: the VInt encoding, conversion from JSON to
 * values, and the JSON form of pre-tokenized strings. It also covers DefaultDocument's value order
 * and access, and the entry layout of its element lists. VInts carry seven bits per byte, low bits
 * first, with the high bit set only on the last byte, as the cases show.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "search/common/vint.h"
#include "search/src/schema/document.h"
#include "search/src/schema/pre_tokenized.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(VIntTest, sizes_and_last_bytes) {
  const struct {
    std::uint64_t value;
    std::size_t len;
  } cases[] = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {UINT64_MAX, 10}};
  // Each further seven bits adds a byte: 127 fits in one, 128 needs two, 16384 three, and all 64
  // bits need ten.
  for (const auto& c : cases) {
    Bytes out;
    vint_encode_u64(c.value, out);
    EXPECT_EQ(out.size(), c.len) << c.value;
    std::span<const std::uint8_t> in(out);
    EXPECT_EQ(vint_read_u64(&in), c.value);
  }
  Bytes max;
  vint_encode_u64(UINT64_MAX, max);
  // The tenth byte holds the single remaining bit plus the end mark.
  EXPECT_EQ(max.back(), 0x81);
}

TEST(VIntTest, u32_reader_refuses_long_or_cut_values) {
  const struct {
    Bytes bytes;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {{0x2C, 0x82}, 300},
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x8F}, UINT32_MAX},
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x9F}, std::nullopt},  // above 32 bits
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x81}, std::nullopt},  // six bytes
      {{0x00}, std::nullopt},
      {{}, std::nullopt},
  };
  // 0x2C then 0x82 reads as 44 + 2 * 128 = 300. Five bytes give 35 bits, so the fifth may carry
  // only four value bits: 0x8F passes as UINT32_MAX, while 0x9F sets a 33rd bit. A sixth byte, a
  // missing end mark or no bytes at all are each refused with the same message.
  for (const auto& c : cases) {
    std::span<const std::uint8_t> in(c.bytes);
    const auto v = vint_read_u32(&in);
    if (c.value) {
      EXPECT_EQ(v, *c.value);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().display(), "Corrupted data. Invalid VInt 32");
    }
  }
}

TEST(OwnedValueTest, converts_json) {
  // conv dereferences the parse result, so every text given here must be valid JSON.
  auto conv = [](std::string_view text) { return OwnedValue::from_json(*orvel::base::parse_json(text)); };
  // Integers become signed unless they exceed the signed range, as UINT64_MAX does.
  EXPECT_EQ(conv("5"), OwnedValue(std::int64_t{5}));
  EXPECT_EQ(conv("18446744073709551615"), OwnedValue(UINT64_MAX));
  EXPECT_EQ(conv("1.5"), OwnedValue(1.5));
  EXPECT_EQ(conv("null"), OwnedValue());
  // A string in RFC 3339 form becomes a date taken to UTC, here eight hours earlier; other
  // strings, even ones starting with digits, stay text.
  EXPECT_EQ(conv("\"2024-01-02T03:04:05+08:00\""), OwnedValue(*parse_rfc3339("2024-01-01T19:04:05Z")));
  EXPECT_EQ(conv("\"2024 is a year\""), OwnedValue(std::string("2024 is a year")));
  // Object keys come back sorted.
  EXPECT_EQ(conv("{\"b\":1,\"a\":true}"),
            OwnedValue(OwnedValue::Object{{"a", OwnedValue(true)}, {"b", OwnedValue(std::int64_t{1})}}));
}

TEST(PreTokenizedTest, writes_compact_json_and_reads_lenient_forms) {
  EXPECT_EQ(pre_tokenized_to_json({"x", {}}), "{\"text\":\"x\",\"tokens\":[]}");
  const PreTokenizedString value{"ab", {{0, 2, 0, "ab", 1}}};
  const std::string json = pre_tokenized_to_json(value);
  EXPECT_EQ(json,
            "{\"text\":\"ab\",\"tokens\":[{\"offset_from\":0,\"offset_to\":2,\"position\":0,\"text\":\"ab\","
            "\"position_length\":1}]}");
  EXPECT_EQ(pre_tokenized_from_json(json), value);
  // Reading accepts keys in any order, extra keys, tokens as five-element arrays, and the whole
  // value as a two-element array.
  EXPECT_EQ(pre_tokenized_from_json(
                " { \"tokens\" : [[0,2,0,\"ab\",1]], \"extra\": {\"x\":[1]}, \"text\" : \"ab\" } "),
            value);
  EXPECT_EQ(pre_tokenized_from_json("[\"t\", []]"), (PreTokenizedString{"t", {}}));
  // Refused in turn: missing tokens, a token without position_length, a repeated key, a negative
  // position, trailing text, and an array lacking its tokens.
  for (std::string_view bad : {
           "{\"text\":\"a\"}",
           "{\"text\":\"a\",\"tokens\":[{\"offset_from\":0,\"offset_to\":1,\"position\":0,\"text\":\"a\"}]}",
           "{\"text\":\"a\",\"text\":\"b\",\"tokens\":[]}",
           "{\"text\":\"a\",\"tokens\":[[0,1,-1,\"a\",1]]}",
           "{\"text\":\"a\",\"tokens\":[]} x",
           "[\"t\"]",
       }) {
    EXPECT_FALSE(pre_tokenized_from_json(bad)) << bad;
  }
}

TEST(DefaultDocumentTest, keeps_values_in_order_and_reads_them_back) {
  DefaultDocument doc;
  Ipv6Addr ip{};
  ip[15] = 1;
  const OwnedValue nested(OwnedValue::Array{
      OwnedValue(std::uint64_t{7}), OwnedValue(std::string("a")),
      OwnedValue(OwnedValue::Object{{"k", OwnedValue(PreTokenizedString{"p", {}})}})});
  // Field 0 is added first and fifth, so values keep insertion order across fields instead of
  // being grouped by field.
  doc.add_text(Field{0}, "hello");
  doc.add_leaf_value(Field{1}, ValueRef::boolean(true));
  doc.add_value(Field{2}, nested.as_value_ref());
  doc.add_leaf_value(Field{3}, ValueRef::ip_addr(ip));
  doc.add_leaf_value(Field{0}, ValueRef::f64(-2.5));
  doc.add_leaf_value(Field{4}, ValueRef::date({-7}));

  const auto values = doc.field_values();
  ASSERT_EQ(values.size(), 6u);
  EXPECT_EQ(values[0].second.as_str(), "hello");
  EXPECT_TRUE(values[1].second.as_bool());
  EXPECT_EQ(values[3].second.as_ip_addr(), ip);
  EXPECT_EQ(values[4].second.as_f64(), -2.5);
  EXPECT_EQ(values[5].second.as_date().nanos, -7);
  // get_first returns the earliest value of the field, and nothing for a field never added.
  EXPECT_EQ(doc.get_first(Field{0})->as_str(), "hello");
  EXPECT_FALSE(doc.get_first(Field{9}));

  // The array keeps its three elements in order, and the nested object keeps its pre-tokenized
  // value.
  ArrayIter arr = values[2].second.array_iter();
  EXPECT_EQ(arr.next()->as_u64(), 7u);
  EXPECT_EQ(arr.next()->as_str(), "a");
  auto obj = arr.next();
  ASSERT_EQ(obj->kind(), ValueKind::Object);
  EXPECT_FALSE(arr.next());
  ObjectIter entries = obj->object_iter();
  auto entry = entries.next();
  EXPECT_EQ(entry->first, "k");
  EXPECT_EQ(entry->second.as_pre_tokenized(), (PreTokenizedString{"p", {}}));
  EXPECT_FALSE(entries.next());
}

TEST(DefaultDocumentTest, element_lists_have_the_fixed_layout) {
  // u64 7 at 0, text "a" at 8, then the list at 10: 0x84, 02 80, 01 88.
  std::span<const std::uint8_t> list;
  Bytes expected_list = {0x02, 0x80, 0x01, 0x88};
  list = expected_list;
  // Each entry is a kind byte followed by a VInt address, so 0x02 0x80 gives kind 2 at address 0
  // and 0x01 0x88 gives address 8.
  auto first = read_value_kind_and_addr(&list);
  EXPECT_EQ(first->kind, 2);
  EXPECT_EQ(first->addr, 0u);
  auto second = read_value_kind_and_addr(&list);
  EXPECT_EQ(second->addr, 8u);
  // Once the entries run out, the reader returns nothing.
  EXPECT_FALSE(read_value_kind_and_addr(&list));
  Bytes damaged = {0x02, 0x80, 0x0D, 0x80};
  list = damaged;
  EXPECT_TRUE(read_value_kind_and_addr(&list));
  EXPECT_FALSE(read_value_kind_and_addr(&list));  // kind 13 ends the list
}

}  // namespace
}  // namespace sorvik
