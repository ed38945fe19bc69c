/*
 * Tests the JSON form of the index metadata and its loading from a directory. Golden texts pin the
 * writer's exact output and round-trip through parse_index_meta. Tables of lenient and damaged
 * inputs check what the reader accepts and which error message it gives. A sweep feeds the parser
 * every prefix and every one-byte variant of the golden text. The LoadIndexMeta tests go through
 * an mmap-backed managed directory in a temporary folder; they check save_new_metas, segment
 * registration in a SegmentMetaInventory, and the errors for a missing, non-UTF-8 or
 * duplicate-field meta.json.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "search/src/directory/managed_directory.h"
#include "search/src/directory/mmap_directory.h"
#include "search/src/index/index_meta.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using testing::bytes_of;
using testing::TempDir;

// Both ids appear verbatim in kGoldenMeta; kSegA is also the expected hyphenated form of the
// uppercase, unhyphenated id in the lenient cases.
const char* kSegA = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const char* kSegB = "ffeeddcc-bbaa-9988-7766-554433221100";

// The title and id options built here are the ones kGoldenMeta spells out under "schema", so
// changing either side breaks the golden comparison.
Schema post_schema() {
  SchemaBuilder b;
  TextOptions title;
  title.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  title.stored = true;
  b.add_field_entry({"title", FieldType::text(title)});
  b.add_field_entry({"id", FieldType::i64({true, true, true, true, false})});
  return std::move(b).build();
}

// Default settings, opstamp 12 and payload "p": kGoldenMeta shows these as lz4 with blocksize
// 16384, "opstamp": 12 and "payload": "p". The second segment's DeleteMeta{2, 7} writes as
// num_deleted_docs 2 and opstamp 7.
UntrackedIndexMeta sample_meta() {
  UntrackedIndexMeta m{IndexSettings{}, {}, post_schema(), 12, std::string("p")};
  m.segments.push_back({*SegmentId::parse(kSegA), 10, std::nullopt});
  m.segments.push_back({*SegmentId::parse(kSegB), 5, DeleteMeta{2, 7}});
  return m;
}

// The expected writer output byte for byte, including key order and two-space indentation, with no
// trailing newline.
const char* kGoldenMeta = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [
    {
      "segment_id": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
      "max_doc": 10,
      "deletes": null
    },
    {
      "segment_id": "ffeeddcc-bbaa-9988-7766-554433221100",
      "max_doc": 5,
      "deletes": {
        "num_deleted_docs": 2,
        "opstamp": 7
      }
    }
  ],
  "schema": [
    {
      "name": "title",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "default"
        },
        "stored": true,
        "fast": false
      }
    },
    {
      "name": "id",
      "type": "i64",
      "options": {
        "indexed": true,
        "fieldnorms": true,
        "fast": true,
        "stored": true
      }
    }
  ],
  "opstamp": 12,
  "payload": "p"
})";

// With no payload the writer leaves the "payload" key out instead of writing null.
const char* kGoldenEmpty = R"({
  "index_settings": {
    "docstore_compression": "none",
    "docstore_compress_dedicated_thread": false,
    "docstore_blocksize": 1000
  },
  "segments": [],
  "schema": [],
  "opstamp": 0
})";

// Each case is checked three ways: the writer must give the text exactly, parsing the text must
// give back every field, and writing the parsed meta must give the same text again.
TEST(IndexMetaJson, golden_text) {
  struct Case {
    UntrackedIndexMeta meta;
    std::string text;
  };
  const Case cases[] = {
      {sample_meta(), kGoldenMeta},
      {UntrackedIndexMeta{IndexSettings{Compressor::None, false, 1000}, {}, SchemaBuilder().build(), 0, std::nullopt},
       kGoldenEmpty},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(untracked_index_meta_to_json(c.meta), c.text);
    auto back = parse_index_meta(c.text);
    // ASSERT ends the whole test on a parse failure, so the dereferences of back below never touch
    // an error.
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->index_settings, c.meta.index_settings);
    EXPECT_EQ(back->segments, c.meta.segments);
    // Schemas are compared field entry by field entry through field_entries_equal.
    EXPECT_TRUE(field_entries_equal(back->schema, c.meta.schema));
    EXPECT_EQ(back->opstamp, c.meta.opstamp);
    EXPECT_EQ(back->payload, c.meta.payload);
    EXPECT_EQ(untracked_index_meta_to_json(*back), c.text);
  }
}

// Each text must parse, and its check then inspects only the fields that case is about.
TEST(IndexMetaJson, reader_accepts_lenient_forms) {
  struct Case {
    std::string text;
    std::function<void(const UntrackedIndexMeta&)> check;
  };
  const Case cases[] = {
      {R"({"segments":[],"schema":[],"opstamp":3})",
       [](const auto& m) {
         // With no index_settings key the defaults are used, and with no payload key the payload
         // is empty.
         EXPECT_EQ(m.index_settings, IndexSettings{});
         EXPECT_FALSE(m.payload);
       }},
      {R"({"index_settings":{},"segments":[],"schema":[],"opstamp":3,"payload":null,"extra":{"x":[1,2]}})",
       [](const auto& m) { EXPECT_FALSE(m.payload); }},
      {R"({"segments":[],"schema":[],"opstamp":3,"payload":""})",
       [](const auto& m) { EXPECT_EQ(m.payload, std::string()); }},
      {R"({"segments":[{"segment_id":"0A1B2C3D4E5F60718293A4B5C6D7E8F9","max_doc":4294967295}],"schema":[],"opstamp":3})",
       [](const auto& m) {
         EXPECT_EQ(m.segments.at(0).segment_id.to_hyphenated(), kSegA);
         EXPECT_EQ(m.segments.at(0).max_doc, 4294967295u);
         EXPECT_FALSE(m.segments.at(0).deletes);
       }},
      {R"({"segments":[{"segment_id":"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}","max_doc":1,"deletes":null},
           {"segment_id":"urn:uuid:ffeeddcc-bbaa-9988-7766-554433221100","max_doc":1}],"schema":[],"opstamp":3}
        )",
       [](const auto& m) { EXPECT_EQ(m.segments.size(), 2u); }},
      {R"({"segments":[],"schema":[],"opstamp":3,"index_settings":{"docstore_compress_dedicated_thread":true}})",
       [](const auto& m) { EXPECT_TRUE(m.index_settings.docstore_compress_dedicated_thread); }},
  };
  for (const auto& c : cases) {
    auto m = parse_index_meta(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().to_string();
    c.check(*m);
  }
}

// Messages are matched by prefix only, so details after it, such as the text after "UUID parsing
// failed: ", may vary.
TEST(IndexMetaJson, reader_refuses_damaged_metadata) {
  // A complete, valid segment record; it is listed twice to build the duplicate-id case.
  const std::string seg = R"({"segment_id":")" + std::string(kSegA) + R"(","max_doc":3})";
  struct Case {
    std::string text;
    std::string error;
  };
  // Among the cases: max_doc 4294967296 is one past the u32 range; two deletions against a max_doc
  // of 1 are refused; "zstd-level3" is reported as the variant zstd; and 200 opening brackets
  // reach the recursion limit before any type error.
  const Case cases[] = {
      {R"({"segments":[],"schema":[]})", "missing field `opstamp`"},
      {R"({"schema":[],"opstamp":1})", "missing field `segments`"},
      {R"({"segments":[],"opstamp":1})", "missing field `schema`"},
      {R"({"segments":[],"schema":[],"opstamp":1,"opstamp":2})", "duplicate field `opstamp`"},
      {R"({"segments":[],"schema":[],"opstamp":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"segments":[],"schema":[],"opstamp":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"segments":[],"schema":{},"opstamp":1})", "invalid type: a map, expected struct Schema"},
      {R"({"segments":[],"schema":[],"opstamp":1} x)", "trailing characters"},
      {R"([])", "invalid type: a sequence, expected struct UntrackedIndexMeta"},
      {R"("meta")", "invalid type: string \"meta\", expected struct UntrackedIndexMeta"},
      {R"({"segments":[{"segment_id":"0a1b2c3d","max_doc":1}],"schema":[],"opstamp":1})", "UUID parsing failed: "},
      {R"({"segments":[{"segment_id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f","max_doc":1}],"schema":[],"opstamp":1})",
       "UUID parsing failed: "},
      {R"({"segments":[{"segment_id":7,"max_doc":1}],"schema":[],"opstamp":1})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"segments":[{"segment_id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","max_doc":4294967296}],"schema":[],"opstamp":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"segments":[{"max_doc":1}],"schema":[],"opstamp":1})", "missing field `segment_id`"},
      {R"({"segments":[{"segment_id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}],"schema":[],"opstamp":1})",
       "missing field `max_doc`"},
      {R"({"segments":[{"segment_id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","max_doc":1,"deletes":{"opstamp":1}}],"schema":[],"opstamp":1})",
       "missing field `num_deleted_docs`"},
      {R"({"segments":[{"segment_id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","max_doc":1,"deletes":{"num_deleted_docs":2,"opstamp":1}}],"schema":[],"opstamp":1})",
       "num_deleted_docs 2 exceeds max_doc 1"},
      {R"({"segments":[)" + seg + "," + seg + R"(],"schema":[],"opstamp":1})", "duplicate segment id `"},
      {R"({"segments":[],"schema":[],"opstamp":1,"index_settings":{"docstore_compression":"zstd"}})",
       "unsupported variant `zstd`, please enable Sorvik's `zstd-compression` feature"},
      {R"({"segments":[],"schema":[],"opstamp":1,"index_settings":{"docstore_compression":"zstd-level3"}})",
       "unsupported variant `zstd`, please enable Sorvik's `zstd-compression` feature"},
      {R"({"segments":[],"schema":[],"opstamp":1,"index_settings":{"docstore_compression":"LZ4"}})",
       "unknown variant `LZ4`, expected one of `none`, `lz4`"},
      {R"({"segments":[],"schema":[],"opstamp":1,"index_settings":{"docstore_compress_dedicated_thread":"no"}})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"segments":[],"schema":[],"opstamp":1,"payload":3})", "invalid type: integer `3`, expected a string"},
      {std::string(200, '['), "recursion limit exceeded"},
      {R"({"segments":[],"opstamp":1,"schema":[{"name":"a","type":"facet","options":{"stored":true}},
           {"name":"a","type":"u64","options":{"indexed":true,"stored":true}}]})",
       "Field already exists in schema a"},
  };
  for (const auto& c : cases) {
    auto m = parse_index_meta(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().message.starts_with(c.error)) << c.text << ": " << m.error().to_string();
  }
}

// Every record of meta.json is an object: an array of the members in
// declaration order, complete and otherwise valid, is refused at each level.
TEST(IndexMetaJson, refuses_records_given_as_arrays) {
  const std::string seg = R"("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9")";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"([{}, [], [], 1, null])", "invalid type: a sequence, expected struct UntrackedIndexMeta at line 1 column 1"},
      {R"({"index_settings":["lz4",true,16384],"segments":[],"schema":[],"opstamp":1})",
       "invalid type: a sequence, expected struct IndexSettings"},
      {R"({"segments":[[)" + seg + R"(,3,null]],"schema":[],"opstamp":1})",
       "invalid type: a sequence, expected struct InnerSegmentMeta"},
      {R"({"segments":[{"segment_id":)" + seg + R"(,"max_doc":3,"deletes":[1,2]}],"schema":[],"opstamp":1})",
       "invalid type: a sequence, expected struct DeleteMeta"},
      {R"({"segments":[],"schema":[["a","facet",{"stored":true}]],"opstamp":1})",
       "invalid type: a sequence, expected struct FieldEntry"},
      {R"({"segments":[],"schema":[{"name":"a","type":"facet","options":[true]}],"opstamp":1})",
       "invalid type: a sequence, expected struct FacetOptions"},
  };
  for (const auto& c : cases) {
    auto m = parse_index_meta(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().to_string().starts_with(c.error)) << c.text << ": " << m.error().to_string();
  }
}

// Every proper prefix of the golden text is incomplete JSON, from the empty string (i = 0) up to
// the text missing its final brace, so each must fail. The flipped texts may parse or fail; only a
// crash would fail the test.
TEST(IndexMetaJson, cut_and_flipped_texts_never_crash) {
  const std::string good = kGoldenMeta;
  for (std::size_t i = 0; i < good.size(); ++i) {
    EXPECT_FALSE(parse_index_meta(good.substr(0, i)).has_value());
    std::string flipped = good;
    // XOR with 0x20 changes one byte, for example 'l' (0x6C) becomes 'L' (0x4C) and ':' (0x3A)
    // becomes 0x1A.
    flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
    (void)parse_index_meta(flipped);
  }
}

// tmp is declared before dir, so the folder exists before the directory opens it and outlives it
// on destruction.
struct MetaDirectory {
  TempDir tmp;
  // Both factory results are dereferenced without a check; a failed open makes this setup invalid.
  ManagedDirectory dir = *ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*MmapDirectory::open(tmp.path().string())));
};

TEST(LoadIndexMeta, new_index_reads_back_and_registers_its_segments) {
  MetaDirectory d;
  const Schema schema = post_schema();
  // A new index has no segments, opstamp 0 and no payload, and meta.json ends with a newline and
  // is the only managed path.
  ASSERT_TRUE(save_new_metas(schema, IndexSettings{Compressor::None, false, 4096}, d.dir));
  EXPECT_EQ(testing::read_file(d.tmp.path() / "meta.json").back(), '\n');
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(d.dir, inventory);
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_TRUE(meta->segments.empty());
  EXPECT_EQ(meta->opstamp, 0u);
  EXPECT_FALSE(meta->payload);
  EXPECT_EQ(meta->index_settings, (IndexSettings{Compressor::None, false, 4096}));
  EXPECT_TRUE(field_entries_equal(meta->schema, schema));
  EXPECT_EQ(d.dir.managed_paths(), (std::vector<std::string>{"meta.json"}));

  // The golden text plus a newline is written over the file; its two segments must then be
  // registered in the inventory.
  const std::string text = std::string(kGoldenMeta) + "\n";
  ASSERT_TRUE(d.dir.atomic_write("meta.json", bytes_of(text)));
  meta = load_index_meta(d.dir, inventory);
  ASSERT_TRUE(meta);
  EXPECT_EQ(inventory.list().size(), 2u);
  // write_json gives the text without the trailing newline, hence the appended one.
  EXPECT_EQ(meta->write_json() + "\n", text);
  // Replacing the loaded meta with an error empties the inventory list, so segments stay listed
  // only while a loaded meta still holds them.
  meta = EngineResult<IndexMeta>(std::unexpected(EngineError::poisoned()));
  EXPECT_EQ(inventory.list().size(), 0u);
}

TEST(LoadIndexMeta, reports_missing_unreadable_and_corrupt_files) {
  MetaDirectory d;
  SegmentMetaInventory inventory;
  auto missing = load_index_meta(d.dir, inventory);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::OpenReadError);
  EXPECT_EQ(missing.error().display(), "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'");

  // Log lines go to a local vector during the bad-UTF-8 load only.
  std::vector<std::string> lines;
  orvel::base::LogCapture capture;
  capture.sink = [&](std::string_view line) { lines.emplace_back(line); };
  orvel::base::install_logging_for_testing(capture);
  // The byte 0xFF can never occur in valid UTF-8.
  ASSERT_TRUE(d.dir.atomic_write("meta.json", bytes_of("{\xFF}")));
  auto bad_utf8 = load_index_meta(d.dir, inventory);
  // Logging is reset before any ASSERT can end the test, so the sink never outlives the lines it
  // appends to.
  orvel::base::reset_logging_for_testing();
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().display(),
            "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file does not contain valid utf8 file..'");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Meta data is not valid utf8."), std::string::npos);
  // The logged line also names the module that reported it.
  EXPECT_NE(lines[0].find("sorvik::index::index"), std::string::npos);

  ASSERT_TRUE(d.dir.atomic_write("meta.json", bytes_of("{\"opstamp\":1,\n\"opstamp\":2}\n")));
  auto dup = load_index_meta(d.dir, inventory);
  ASSERT_FALSE(dup);
  // The comment ends with the file's content, escaped as a quoted string.
  EXPECT_EQ(dup.error().data_corruption()->comment,
            "Meta file cannot be deserialized. Error(\"duplicate field `opstamp`\", line: 2, column: 11). "
            "Content: \"{\\\"opstamp\\\":1,\\n\\\"opstamp\\\":2}\\n\"");
}

}  // namespace
}  // namespace sorvik
