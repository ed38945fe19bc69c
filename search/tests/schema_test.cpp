/*
 * Tests the schema layer and its JSON form. Fields get ids in the order they are added and are
 * found by name or by a dotted path. Adding a name twice aborts in the builder, but is returned as
 * an error when reading JSON. Entry flags come from each type's options, and equality between
 * schemas follows every option and the field order. Each field entry writes to an exact JSON text
 * and reads back equal, with defaults and error texts checked for bad input.
 */
#include <gtest/gtest.h>

#include "search/src/schema/schema.h"
#include "search/src/schema/schema_json.h"

namespace sorvik {
namespace {

// Without indexing the text field is not indexed, so its flags are false and it has no record
// option, as the first flags case shows.
FieldEntry text_field(std::string name, std::optional<TextFieldIndexing> indexing = std::nullopt) {
  TextOptions o;
  o.indexing = std::move(indexing);
  return {std::move(name), FieldType::text(o)};
}

// Field ids follow the list order, e.g. {"x", "y"} gives x id 0 and y id 1.
Schema schema_of(std::initializer_list<std::string> names) {
  SchemaBuilder b;
  for (const auto& n : names) b.add_field_entry(text_field(n));
  return std::move(b).build();
}

TEST(Schema, numbers_fields_in_order_and_finds_them_by_name) {
  SchemaBuilder b;
  for (int i = 0; i < 10; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    // add_field_entry returns the new field, numbered 0 to 9 in insertion order.
    EXPECT_EQ(b.add_field_entry(text_field(name)).id, static_cast<std::uint32_t>(i));
  }
  Schema s = std::move(b).build();
  EXPECT_EQ(s.num_fields(), 10u);
  EXPECT_EQ(s.field_by_name("f9")->id, 9u);
  auto missing = s.field_by_name("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "The field does not exist: 'nope'");
  EXPECT_EQ(s.get_field_name(Field{3}), "f3");
  EXPECT_EQ(Field{3}.debug(), "Field(3)");
}

TEST(SchemaDeathTest, adding_a_name_twice_is_fatal) {
  SchemaBuilder b;
  b.add_field_entry(text_field("a"));
  // A repeated name aborts the process with a message naming the field.
  EXPECT_DEATH(b.add_field_entry(text_field("a")), "Field already exists in schema a");
}

TEST(Schema, find_field_with_path) {
  const Schema s = schema_of({"a", "a.b", "", "x.y"});
  struct Case {
    std::string path;
    std::optional<std::pair<std::uint32_t, std::string>> want;
  };
  // The longest field name that ends at a dot of the path wins: "a.b.c" resolves to "a.b" with
  // rest "c", not to "a" with "b.c". In the field part an escaped dot matches a dot in the name
  // just as an unescaped one does, while the rest keeps its backslashes, as "a.x\\.y" shows. A
  // field named "" is found by the empty path.
  const Case cases[] = {
      {"a", {{0, ""}}},
      {"a.b", {{1, ""}}},
      {"a.b.c", {{1, "c"}}},
      {"a\\.b.c", {{1, "c"}}},
      {"a.x", {{0, "x"}}},
      {"a.x\\.y", {{0, "x\\.y"}}},
      {"", {{2, ""}}},
      {"q\\.r", std::nullopt},
      {"nothing", std::nullopt},
      {"x\\.y.z", {{3, "z"}}},
  };
  for (const auto& c : cases) {
    auto got = s.find_field_with_path(c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->first.id, c.want->first) << c.path;
      EXPECT_EQ(got->second, c.want->second) << c.path;
    }
  }
  // Without a field named "", the empty path finds nothing.
  EXPECT_FALSE(schema_of({"a"}).find_field_with_path("").has_value());
}

TEST(Schema, field_entry_flags) {
  struct Case {
    FieldEntry entry;
    bool fieldnorms, fast, stored;
    std::optional<RecordOption> record;
  };
  // Numeric options read in the order indexed, fieldnorms, fast, stored, coerce, as the debug text
  // below prints; IP options in the order fast, stored, indexed, fieldnorms. Fieldnorms count only
  // on indexed fields: the u64 case asks for them but is not indexed. The non-text types here
  // report record option Basic whatever their flags, and the facet is fast with no fast flag
  // given.
  const Case cases[] = {
      {text_field("t"), false, false, false, std::nullopt},
      {text_field("t", TextFieldIndexing{RecordOption::WithFreqs, true, "default"}), true, false, false,
       RecordOption::WithFreqs},
      {{"j", FieldType::json_object({true, TextFieldIndexing{}, FastFieldTextOptions::enabled_with_tokenizer("raw"), false})},
       false, true, true, RecordOption::Basic},
      {{"n", FieldType::u64({false, true, true, true, false})}, false, true, true, RecordOption::Basic},
      {{"n", FieldType::i64({true, true, false, false, false})}, true, false, false, RecordOption::Basic},
      {{"f", FieldType::facet({false})}, false, true, false, RecordOption::Basic},
      {{"ip", FieldType::ip_addr({true, false, true, true})}, true, true, false, RecordOption::Basic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.entry.has_fieldnorms(), c.fieldnorms) << c.entry.field_type.debug();
    EXPECT_EQ(c.entry.is_fast(), c.fast) << c.entry.field_type.debug();
    EXPECT_EQ(c.entry.is_stored(), c.stored) << c.entry.field_type.debug();
    EXPECT_EQ(c.entry.index_record_option(), c.record) << c.entry.field_type.debug();
  }
  EXPECT_EQ(FieldType::u64({true, false, true, false, false}).debug(),
            "U64(NumericOptions { indexed: true, fieldnorms: false, fast: true, stored: false, coerce: false })");
}

TEST(Schema, equality_follows_every_option_and_the_order) {
  // Builds a one-field schema that differs only in tokenizer or coerce.
  auto with_tokenizer = [](std::string tok, bool coerce) {
    SchemaBuilder b;
    TextOptions o;
    o.indexing = TextFieldIndexing{RecordOption::Basic, true, std::move(tok)};
    o.coerce = coerce;
    b.add_field_entry({"t", FieldType::text(o)});
    return std::move(b).build();
  };
  EXPECT_TRUE(field_entries_equal(with_tokenizer("a", false), with_tokenizer("a", false)));
  EXPECT_FALSE(field_entries_equal(with_tokenizer("a", false), with_tokenizer("b", false)));
  EXPECT_FALSE(field_entries_equal(with_tokenizer("a", false), with_tokenizer("a", true)));
  // The same fields in another order make unequal schemas.
  EXPECT_FALSE(field_entries_equal(schema_of({"x", "y"}), schema_of({"y", "x"})));
  const Schema s = schema_of({"x"});
  EXPECT_TRUE(field_entries_equal(s, s));
}

TEST(SchemaJson, entries_round_trip_with_their_written_form) {
  struct Case {
    FieldEntry entry;
    std::string json;
  };
  TextOptions indexed;
  indexed.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  indexed.stored = true;
  indexed.fast = FastFieldTextOptions::enabled_with_tokenizer("raw");
  indexed.coerce = true;
  // Each text is the exact compact output, so key order and left-out keys count: in these cases
  // coerce appears only when true, fast is false, true or a with_tokenizer map, a missing indexing
  // is written as null, and record WithFreqsAndPositions is written as position.
  const Case cases[] = {
      {text_field("t"), R"({"name":"t","type":"text","options":{"stored":false,"fast":false}})"},
      {{"t", FieldType::text(indexed)},
       R"({"name":"t","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"default"},"stored":true,"fast":{"with_tokenizer":"raw"},"coerce":true}})"},
      {{"n", FieldType::i64({true, false, true, true, false})},
       R"({"name":"n","type":"i64","options":{"indexed":true,"fieldnorms":false,"fast":true,"stored":true}})"},
      {{"b", FieldType::boolean({false, false, false, false, true})},
       R"({"name":"b","type":"bool","options":{"indexed":false,"fieldnorms":false,"fast":false,"stored":false,"coerce":true}})"},
      {{"d", FieldType::date({true, true, false, true, DatePrecision::Microseconds})},
       R"({"name":"d","type":"date","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":true,"precision":"microseconds"}})"},
      {{"f", FieldType::facet({true})}, R"({"name":"f","type":"facet","options":{"stored":true}})"},
      {{"y", FieldType::bytes({true, true, false, true})},
       R"({"name":"y","type":"bytes","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":true}})"},
      {{"j", FieldType::json_object({true, std::nullopt, FastFieldTextOptions::is_enabled(true), false})},
       R"({"name":"j","type":"json_object","options":{"stored":true,"indexing":null,"fast":true,"expand_dots_enabled":false}})"},
      {{"ip", FieldType::ip_addr({true, false, true, false})},
       R"({"name":"ip","type":"ip_addr","options":{"fast":true,"stored":false,"indexed":true,"fieldnorms":false}})"},
  };
  for (const auto& c : cases) {
    // Writing is checked first, then the same text is parsed back and must equal the entry, so
    // both directions agree.
    EXPECT_EQ(orvel::base::to_json_compact(field_entry_to_json(c.entry)), c.json);
    auto parsed = parse_json_for_records(c.json);
    ASSERT_TRUE(parsed);
    auto back = field_entry_from_json(*parsed);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.entry) << c.json;
  }
}

TEST(SchemaJson, reader_defaults_and_errors) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // An empty error means the text must be accepted. Accepted cases show unknown keys are ignored,
  // key order is free, a type may be a single-key map, and u64 options may leave out fast and
  // fieldnorms, while bytes options may not leave out fast. Duplicate keys, null or a string as a
  // text fast option, and the sequence form of every options struct are refused.
  const Case cases[] = {
      {R"({"type":"text","options":{},"name":"t","comment":1})", ""},
      {R"({"name":"t","type":"text","options":{"indexing":{}}})", ""},
      {R"({"name":"t","type":{"text":null},"options":{}})", ""},
      {R"({"name":"n","type":"u64","options":{"indexed":true,"stored":false}})", ""},
      {R"({"name":"n","type":"u64","options":{"indexed":true,"fieldnorms":null,"stored":false}})", ""},
      {R"({"name":"n","type":"u64","options":{"stored":false}})", "missing field `indexed` at line 1 column 36"},
      {R"({"name":"n","type":"u64","options":{"indexed":1,"stored":false}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"y","type":"bytes","options":{"indexed":true,"stored":false}})", "missing field `fast`"},
      {R"({"name":"d","type":"date","options":{}})", "missing field `indexed`"},
      {R"({"name":"t","type":"text","options":{"fast":"yes"}})",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {R"({"name":"t","type":"text","options":{"fast":null}})",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {R"({"name":"t","type":"text","options":{"fast":{"with_tokenizer":"a","with_tokenizer":"b"}}})",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {R"({"name":"t","type":"txt","options":{}})",
       "unknown variant `txt`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, `bytes`, "
       "`json_object`, `ip_addr`"},
      {R"({"name":"t","type":5,"options":{}})", "invalid type: integer `5`, expected string or map"},
      {R"({"name":"t","type":{"a":null,"b":null},"options":{}})", "invalid value: a map, expected map with a single key"},
      {R"({"name":"t","type":"text","options":{"indexing":{"record":"all"}}})",
       "unknown variant `all`, expected one of `basic`, `freq`, `position`"},
      {R"({"name":"d","type":"date","options":{"indexed":true,"fieldnorms":true,"stored":true,"precision":"days"}})",
       "unknown variant `days`, expected one of `seconds`, `milliseconds`, `microseconds`, `nanoseconds`"},
      {R"({"name":"t","name":"u","type":"text","options":{}})", "duplicate field `name`"},
      {R"({"type":"text","options":{}})", "missing field `name`"},
      {R"({"name":"t","options":{}})", "missing field `type`"},
      {R"({"name":"t","type":"text"})", "missing field `options`"},
      {R"(["t","text",{}])", "invalid type: a sequence, expected struct FieldEntry"},
      {R"({"name":"t","type":"text","options":[null,false,false,false]})",
       "invalid type: a sequence, expected struct TextOptions"},
      {R"({"name":"t","type":"text","options":{"indexing":["basic",true,"default"]}})",
       "invalid type: a sequence, expected struct TextFieldIndexing"},
      {R"({"name":"n","type":"u64","options":[true,true,false,true,false]})",
       "invalid type: a sequence, expected struct NumericOptionsDeser"},
      {R"({"name":"d","type":"date","options":[true,true,false,true,"seconds"]})",
       "invalid type: a sequence, expected struct DateOptions"},
      {R"({"name":"b","type":"bytes","options":[true,true,false,true]})",
       "invalid type: a sequence, expected struct BytesOptionsDeser"},
      {R"({"name":"j","type":"json_object","options":[true,null,false,false]})",
       "invalid type: a sequence, expected struct JsonObjectOptions"},
      {R"({"name":"i","type":"ip_addr","options":[true,true,true,true]})",
       "invalid type: a sequence, expected struct IpAddrOptions"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_for_records(c.json);
    ASSERT_TRUE(parsed) << c.json;
    auto entry = field_entry_from_json(*parsed);
    if (c.error.empty()) {
      EXPECT_TRUE(entry) << c.json << ": " << entry.error().to_string();
    } else {
      ASSERT_FALSE(entry) << c.json;
      // Only a prefix is compared, since some texts go on with a line and column.
      EXPECT_TRUE(entry.error().to_string().starts_with(c.error)) << entry.error().to_string();
    }
  }
  auto parsed = parse_json_for_records(R"({"name":"n","type":"u64","options":{"indexed":true,"stored":false}})");
  auto n = field_entry_from_json(*parsed);
  EXPECT_TRUE(n->field_type.options_as<NumericOptions>()->fieldnorms);  // taken from indexed
  parsed = parse_json_for_records(R"({"name":"t","type":"text","options":{"indexing":{}}})");
  auto t = field_entry_from_json(*parsed);
  // An empty indexing map yields the default TextFieldIndexing.
  EXPECT_EQ(*t->field_type.options_as<TextOptions>()->indexing, TextFieldIndexing{});
}

TEST(SchemaJson, refuses_a_repeated_field_name) {
  auto parsed = parse_json_for_records(
      R"([{"name":"a","type":"facet","options":{"stored":true}},{"name":"a","type":"facet","options":{"stored":true}}])");
  // Unlike the builder, the JSON reader returns a repeated name as an error instead of dying.
  auto s = schema_from_json(*parsed);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Field already exists in schema a");
}

}  // namespace
}  // namespace sorvik
