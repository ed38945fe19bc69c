/*
 * Pins the stored-document binary format. serialize_value and deserialize_value are checked
 * against exact byte strings, serialize_document against its handling of unstored fields, and also
 * dates by store version, JSON-object values and the texts of errors for damaged input. Values are
 * written to a growing byte vector and read back through a span pointer that each read advances,
 * so a full round trip leaves the span empty. The writer refuses nesting deeper than
 * kMaxStoredValueDepth, the limit the reader holds to, and then leaves its output as it was.
 */
#include <gtest/gtest.h>

#include "search/src/schema/doc_binary.h"
#include "search/src/schema/schema.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds n stored text fields named f0, f1, ..., except that field not_stored is left unstored;
// the SIZE_MAX default matches no index, so all are stored.
Schema stored_schema(std::size_t n, std::size_t not_stored = SIZE_MAX) {
  SchemaBuilder b;
  for (std::size_t i = 0; i < n; ++i) {
    TextOptions o;
    o.stored = i != not_stored;
    b.add_field_entry({"f" + std::to_string(i), FieldType::text(o)});
  }
  return std::move(b).build();
}

// Serializes one value, records a failure in the test, and returns whatever bytes were written.
Bytes value_bytes(const OwnedValue& v) {
  Bytes out;
  EXPECT_TRUE(serialize_value(v.as_value_ref(), out).has_value());
  return out;
}

// Each case pairs a value with its exact bytes. Reading them back at the current store version
// must rebuild an equal value and consume every byte.
TEST(DocBinaryTest, golden_value_bytes) {
  Ipv6Addr loopback{};
  loopback[15] = 1;
  Ipv6Addr doc_prefix{};  // 2001:db8::
  doc_prefix[0] = 0x20;
  doc_prefix[1] = 0x01;
  doc_prefix[2] = 0x0D;
  doc_prefix[3] = 0xB8;
  const struct {
    OwnedValue value;
    Bytes bytes;
  } cases[] = {
      {OwnedValue(std::string("abc")), {0x00, 0x83, 'a', 'b', 'c'}},
      {OwnedValue(std::uint64_t{1}), {0x01, 1, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(1.0), {0x06, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {OwnedValue(-1.0), {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x40}},
      {OwnedValue(true), {0x09, 0x01}},
      {OwnedValue(), {0x0B}},
      {OwnedValue(OwnedValue::Array{}), {0x0C, 0x80}},
      {OwnedValue(OwnedValue::Object{{"a", OwnedValue()}}), {0x0D, 0x82, 0x00, 0x81, 'a', 0x0B}},
      {OwnedValue(OwnedValue::Object{{"a", OwnedValue(std::int64_t{1})}}),
       {0x0D, 0x82, 0x00, 0x81, 'a', 0x02, 1, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(loopback), {0x0A, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {OwnedValue(doc_prefix), {0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB8, 0x0D, 0x01, 0x20}},
      {OwnedValue(PreTokenizedString{"x", {}}),
       [] {
         // The length prefix takes one byte: the JSON below has 24 characters, and the set high
         // bit marks a VInt's last byte.
         Bytes b = {0x07, 0x00, 0x80 | 24};
         const std::string json = "{\"text\":\"x\",\"tokens\":[]}";
         b.insert(b.end(), json.begin(), json.end());
         return b;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_bytes(c.value), c.bytes);
    std::span<const std::uint8_t> in(c.bytes);
    auto back = deserialize_value(&in, kDocStoreVersion);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(in.empty());
  }
}

TEST(DocBinaryTest, documents_keep_only_stored_fields) {
  const Schema schema = stored_schema(4, /*not_stored=*/1);
  DefaultDocument empty;
  Bytes out;
  ASSERT_TRUE(serialize_document(empty, schema, out));
  // A document without stored fields is just a field count of zero.
  EXPECT_EQ(out, Bytes{0x80});

  DefaultDocument doc;
  doc.add_text(Field{1}, "skipped");
  doc.add_text(Field{3}, "abc");
  out.clear();
  ASSERT_TRUE(serialize_document(doc, schema, out));
  // Field 1 is not stored, so one field remains: its number as four bytes, 3 0 0 0, then the
  // value's own bytes.
  EXPECT_EQ(out, (Bytes{0x81, 3, 0, 0, 0, 0x00, 0x83, 'a', 'b', 'c'}));
  auto back = deserialize_document(out, kDocStoreVersion);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->get_first(Field{1}));
  EXPECT_EQ(back->get_first(Field{3})->as_str(), "abc");
}

TEST(DocBinaryTest, top_level_pre_tokenized_text_comes_back_as_text) {
  const Schema schema = stored_schema(1);
  // This pre-tokenized text sits inside an array, so it is not at the top level of the field.
  const OwnedValue nested(OwnedValue::Array{OwnedValue(PreTokenizedString{"p", {{0, 1, 0, "p", 1}}})});
  DefaultDocument doc;
  doc.add_leaf_value(Field{0}, ValueRef::pre_tokenized({"plain", {{0, 5, 0, "plain", 1}}}));
  doc.add_value(Field{0}, nested.as_value_ref());
  Bytes out;
  ASSERT_TRUE(serialize_document(doc, schema, out));
  auto back = deserialize_document(out, kDocStoreVersion);
  ASSERT_TRUE(back.has_value());
  const auto values = back->field_values();
  // The top-level pre-tokenized value is read back as plain text holding only its text, while the
  // one inside the array keeps its kind.
  EXPECT_EQ(values[0].second.kind(), ValueKind::Str);
  EXPECT_EQ(values[0].second.as_str(), "plain");
  ArrayIter it = values[1].second.array_iter();
  EXPECT_EQ(it.next()->kind(), ValueKind::PreTokStr);
}

TEST(DocBinaryTest, dates_of_version_1_stores_are_microseconds) {
  const Bytes date = {0x05, 0x60, 0xE3, 0x16, 0, 0, 0, 0, 0};  // 1,500,000
  // The same raw number is multiplied by 1000 for version 1 and taken as is for version 2, so
  // version 1 counts microseconds and version 2 nanoseconds.
  for (auto [version, nanos] : {std::pair{1u, 1500000000LL}, std::pair{2u, 1500000LL}}) {
    std::span<const std::uint8_t> in(date);
    EXPECT_EQ(deserialize_value(&in, version), OwnedValue(DateTime{nanos}));
  }
}

TEST(DocBinaryTest, reads_json_object_values_with_sorted_keys) {
  const std::string json = "{\"b\":1,\"a\":\"x\"} trailing";
  Bytes in_bytes = {0x08};
  in_bytes.insert(in_bytes.end(), json.begin(), json.end());
  std::span<const std::uint8_t> in(in_bytes);
  // Text after the object does not make the read fail. The object comes back with keys sorted, a
  // before b, and the JSON integer 1 as a signed value.
  auto v = deserialize_value(&in, 2);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, OwnedValue(OwnedValue::Object{{"a", OwnedValue(std::string("x"))},
                                              {"b", OwnedValue(std::int64_t{1})}}));
  const Bytes broken = {0x08, '{', '"', 'a'};
  in = broken;
  auto err = deserialize_value(&in, 2);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, DocumentDeserializeError::Kind::Custom);
  // Parse failures come back as Custom errors that carry the parser's line and column.
  EXPECT_NE(err.error().display().find(" at line 1 column "), std::string::npos);
}

TEST(DocBinaryTest, refuses_damaged_values) {
  Bytes deep;
  // 300 levels of one-element arrays around a null, deeper than the reader accepts.
  for (int i = 0; i < 300; ++i) deep.insert(deep.end(), {0x0C, 0x81});
  deep.push_back(0x0B);
  const struct {
    Bytes bytes;
    std::string display;
  } cases[] = {
      {{}, "The value could not be read: failed to fill whole buffer"},
      {{0x0E}, "The value could not be read: No field type is associated with code 14"},
      {{0x07, 0x05}, "The value could not be read: No extended field type is associated with code 5"},
      {{0x09, 0x02}, "The value could not be read: invalid bool value on deserialization, data corrupted"},
      {{0x01, 1, 2, 3}, "The value could not be read: failed to fill whole buffer"},
      {{0x00, 0x05}, "The value could not be read: Reach end of buffer while reading VInt"},
      {{0x00, 0x85, 'a'}, "The value could not be read: failed to fill whole buffer"},
      {{0x00, 0x81, 0xFF}, "The value could not be read: stream did not contain valid UTF-8"},
      {{0x04, 0x83, 1}, "The value could not be read: failed to fill whole buffer"},
      {{0x07, 0x00, 0x82, '{', '}'}, "The value could not be read: Failed to parse string data as PreTokenizedString."},
      {{0x0D, 0x82, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0x0B}, "Type Mismatch: Expected String but found U64"},
      {{0x0D, 0x81, 0x00, 0x81, 'a'}, "The value could not be read: object with an odd number of keys and values"},
      {{0x0C, 0xFF, 0x0B}, "The value could not be read: failed to fill whole buffer"},
      {deep, "The value could not be read: stored values nested too deep"},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> in(c.bytes);
    auto v = deserialize_value(&in, 2);
    ASSERT_FALSE(v.has_value()) << c.display;
    // Each refusal is checked by its full display text, so the wording is part of the format these
    // tests pin.
    EXPECT_EQ(v.error().display(), c.display);
  }
}

// What the reader would refuse is refused when written, as an error the
// caller sees, not as a document lost at its first read.
TEST(DocBinaryTest, writes_only_the_nesting_the_reader_takes) {
  // Wraps a null in the given number of one-element arrays or one-key objects.
  const auto nested = [](std::size_t levels, bool objects) {
    OwnedValue v;
    for (std::size_t i = 0; i < levels; ++i) {
      v = objects ? OwnedValue(OwnedValue::Object{{"k", std::move(v)}}) : OwnedValue(OwnedValue::Array{std::move(v)});
    }
    return v;
  };
  for (const bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    // The leading 0x2A checks that serialize_value appends instead of replacing the buffer; the
    // read below skips it.
    Bytes out = {0x2A};
    ASSERT_TRUE(serialize_value(nested(kMaxStoredValueDepth, objects).as_value_ref(), out));
    std::span<const std::uint8_t> in(out);
    in = in.subspan(1);
    // Exactly kMaxStoredValueDepth levels must pass both writer and reader.
    ASSERT_TRUE(deserialize_value(&in, 2));

    Bytes refused = {0x2A};
    auto r = serialize_value(nested(kMaxStoredValueDepth + 1, objects).as_value_ref(), refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().display(), "stored values nested too deep");
    // A refused value leaves nothing behind, not even a partial prefix.
    EXPECT_EQ(refused, Bytes{0x2A});

    const Schema schema = stored_schema(1);
    DefaultDocument doc;
    const OwnedValue deep = nested(kMaxStoredValueDepth + 1, objects);
    doc.add_value(Field{0}, deep.as_value_ref());
    Bytes doc_bytes;
    // A document holding such a value fails as a whole, instead of being written for the reader to
    // reject.
    EXPECT_FALSE(serialize_document(doc, schema, doc_bytes));
  }
}

TEST(DocBinaryTest, refuses_damaged_documents) {
  const struct {
    Bytes bytes;
    std::string display;
  } cases[] = {
      {{}, "The value could not be read: Reach end of buffer while reading VInt"},
      {{0x81, 1, 0}, "The value could not be read: failed to fill whole buffer"},
      {{0x81, 0, 0, 1, 0, 0x0B}, "The value could not be read: field number 65536 above 65535"},
      {{0xFF, 0, 0, 0, 0, 0x0B}, "The value could not be read: failed to fill whole buffer"},
  };
  // Documents are read at store version 2. The third case carries field number 65536 in its four
  // bytes 0 0 1 0, and the fourth claims more fields than its bytes hold.
  for (const auto& c : cases) {
    auto doc = deserialize_document(c.bytes, 2);
    ASSERT_FALSE(doc.has_value()) << c.display;
    EXPECT_EQ(doc.error().display(), c.display);
  }
}

TEST(DocBinaryTest, error_texts) {
  using E = DocumentDeserializeError;
  const E mismatch = E::type_mismatch(StoredValueType::String, StoredValueType::U64);
  // debug gives the structured form and display a sentence; to_engine_error wraps each with a
  // deserialize prefix.
  EXPECT_EQ(mismatch.debug(), "TypeMismatch { expected: String, actual: U64 }");
  // debug escapes the quote inside the custom text.
  EXPECT_EQ(E::custom("x\"").debug(), "Custom(\"x\\\"\")");
  E version;
  version.kind = E::Kind::UnsupportedVersion;
  // version is the one found and max_version the highest supported, as the display text shows.
  version.version = 3;
  version.max_version = 2;
  EXPECT_EQ(version.display(), "Version 3, Max version supported: 2");
  EXPECT_EQ(version.debug(), "UnsupportedVersion(3, 2)");
  EXPECT_EQ(mismatch.to_engine_error().display(), "Deserialize error: Type Mismatch: Expected String but found U64");
  EXPECT_EQ(mismatch.to_engine_error().debug(), "DeserializeError(TypeMismatch { expected: String, actual: U64 })");
}

}  // namespace
}  // namespace sorvik
