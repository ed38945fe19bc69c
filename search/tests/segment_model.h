// A model of the documents of a small schema, and the same view read back
// from a written segment through the engine's readers, for the segment
// writer's and the merger's tests:
//
//   body   text, frequencies and positions, norms, stored
//   num    i64, indexed, fast, stored
//   tag    text, stored only
//   attrs  JSON, indexed with positions, fast, stored
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "search/common/coding.h"
#include "search/src/index/segment_reader.h"
#include "search/src/schema/doc_binary.h"
#include "search/src/store/store_reader.h"
#include "search/src/termdict/term_merger.h"
#include "search/tests/test_util.h"

namespace sorvik::testing {

// The field numbers follow the order in which model_schema adds the fields, body first.
inline constexpr Field kModelBody{0};
inline constexpr Field kModelNum{1};
inline constexpr Field kModelTag{2};
inline constexpr Field kModelAttrs{3};

inline Schema model_schema() {
  SchemaBuilder builder;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  builder.add_field_entry(FieldEntry{"body", FieldType::text(body)});
  NumericOptions num;
  num.indexed = true;
  num.fast = true;
  num.stored = true;
  builder.add_field_entry(FieldEntry{"num", FieldType::i64(num)});
  TextOptions tag;
  tag.stored = true;
  builder.add_field_entry(FieldEntry{"tag", FieldType::text(tag)});
  JsonObjectOptions attrs;
  attrs.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, false, "default"};
  attrs.fast = FastFieldTextOptions::is_enabled(true);
  attrs.stored = true;
  builder.add_field_entry(FieldEntry{"attrs", FieldType::json_object(attrs)});
  return std::move(builder).build();
}

// A document as the model sees it: to_document turns it into the engine's document, and
// expected_view turns it into the view the written segment must read back as.
struct ModelDoc {
  std::vector<std::string> bodies;  // words joined by spaces
  std::vector<std::int64_t> nums;
  std::string tag;
  std::optional<std::int64_t> k;         // attrs.k
  std::vector<std::string> words;        // attrs.w, an array of texts

  // Each body and num becomes its own value of its field. tag is always added, even when empty.
  // attrs is added only when it has k or w, so a document with neither has no attrs value.
  DefaultDocument to_document() const {
    DefaultDocument doc;
    for (const auto& b : bodies) doc.add_text(kModelBody, b);
    for (const auto n : nums) doc.add_i64(kModelNum, n);
    doc.add_text(kModelTag, tag);
    OwnedValue::Object attrs;
    if (k) attrs.emplace_back("k", OwnedValue(*k));
    if (!words.empty()) {
      OwnedValue::Array arr;
      for (const auto& w : words) arr.emplace_back(OwnedValue(w));
      attrs.emplace_back("w", OwnedValue(std::move(arr)));
    }
    if (!attrs.empty()) doc.add_value(kModelAttrs, OwnedValue(std::move(attrs)).as_value_ref());
    return doc;
  }
};

// Draws from the seeded generator, so a seed always yields the same documents. words(max) gives 0
// to max words from the ten-word vocabulary, so a body may be empty.
inline ModelDoc random_model_doc(std::mt19937& rng) {
  static const char* kVocab[] = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta", "iota", "kappa"};
  auto words = [&](int max) {
    std::string out;
    const int n = static_cast<int>(rng() % (max + 1));
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + std::string(kVocab[rng() % 10]);
    return out;
  };
  ModelDoc d;
  for (int i = static_cast<int>(rng() % 3); i > 0; --i) d.bodies.push_back(words(6));
  // nums lie in -3..3, and k (present half the time) lies in -2..2.
  for (int i = static_cast<int>(rng() % 3); i > 0; --i) d.nums.push_back(static_cast<std::int64_t>(rng() % 7) - 3);
  d.tag = "t" + std::to_string(rng() % 1000);
  if (rng() % 2) d.k = static_cast<std::int64_t>(rng() % 5) - 2;
  for (int i = static_cast<int>(rng() % 3); i > 0; --i) d.words.push_back(words(3));
  return d;
}

// What the tests compare: postings (document -> positions) per term key,
// norms, token totals, columns and stored values.
struct SegmentView {
  // For body and attrs, each term key maps document to positions. An attrs key is the path, a zero
  // byte, a type letter and the value bytes; the letter s marks text leaves, as read_view checks.
  std::map<std::string, std::map<std::uint32_t, std::vector<std::uint32_t>>> body;
  std::vector<std::uint32_t> body_norms;
  std::uint64_t body_tokens = 0;
  std::map<std::string, std::vector<std::uint32_t>> num;  // key bytes -> docs
  std::map<std::string, std::map<std::uint32_t, std::vector<std::uint32_t>>> attrs;
  // Each document has one entry in num_column and in k_column, empty when it has no such value.
  std::vector<std::vector<std::int64_t>> num_column;
  std::vector<std::vector<std::int64_t>> k_column;
  std::vector<std::string> tags;

  friend bool operator==(const SegmentView&, const SegmentView&) = default;
};

inline std::string key_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
// The key bytes of an i64 term: i64_to_u64, then 8 big-endian bytes.
inline std::string be_i64(std::int64_t v) {
  std::vector<std::uint8_t> out;
  append_u64_be(out, i64_to_u64(v));
  return key_of(out);
}

// The view the documents should produce, ids in list order.
inline SegmentView expected_view(const std::vector<ModelDoc>& docs) {
  SegmentView v;
  for (std::uint32_t d = 0; d < docs.size(); ++d) {
    const ModelDoc& doc = docs[d];
    // base is where the next body value's positions start, and norm counts the words of all
    // bodies. For example, bodies "a b" and "c" put a at 0, b at 1 and c at 3, with a norm of 3.
    std::uint32_t base = 0, norm = 0;
    for (const auto& body : doc.bodies) {
      std::istringstream in(body);
      std::string w;
      std::uint32_t p = 0;
      while (in >> w) v.body[w][d].push_back(base + p++), ++norm;
      base += p + 1;  // the next value starts one position after this one's end
    }
    v.body_norms.push_back(norm);
    v.body_tokens += norm;
    for (const auto n : doc.nums) {
      auto& list = v.num[be_i64(n)];
      // A value repeated within one document, such as nums {2, 2}, lists that document only once.
      if (list.empty() || list.back() != d) list.push_back(d);
    }
    // A k term has documents but no positions; the lookup alone creates the empty position list.
    if (doc.k) v.attrs[std::string("k\0i", 3) + be_i64(*doc.k)][d];
    std::uint32_t wbase = 0;
    for (const auto& text : doc.words) {
      std::istringstream in(text);
      std::string w;
      std::uint32_t p = 0;
      while (in >> w) v.attrs[std::string("w\0s", 3) + w][d].push_back(wbase + p++);
      wbase += p + 1;
    }
    v.num_column.emplace_back(doc.nums.begin(), doc.nums.end());
    v.k_column.push_back(doc.k ? std::vector<std::int64_t>{*doc.k} : std::vector<std::int64_t>{});
    v.tags.push_back(doc.tag);
  }
  return v;
}

// Walks every term of a field: f(key, postings).
template <class F>
void for_each_term(const SegmentReader& reader, Field field, RecordOption record, F&& f) {
  // Walks the field's dictionary in key order through a TermMerger over that one dictionary, so
  // matching_segments()[0] is always this segment's entry. Each ASSERT returns from this function
  // only: a failure ends the walk but not the caller.
  auto index = reader.field_index_reader(field);
  ASSERT_TRUE(index) << index.error().display();
  TermMerger terms({(*index)->terms()});
  while (true) {
    auto more = terms.advance();
    ASSERT_TRUE(more);
    if (!*more) break;
    auto info = (*index)->terms().term_info_at(terms.matching_segments()[0].term_ordinal);
    ASSERT_TRUE(info);
    auto postings = (*index)->postings_for_term_info(*info, record);
    ASSERT_TRUE(postings);
    f(key_of(terms.key()), *postings);
  }
}

// Values of the named column at a row, read as i64. A missing column, or a column of another type,
// gives an empty list.
inline std::vector<std::int64_t> column_values(const ColumnarReader& columnar, const std::string& name,
                                               std::uint32_t row) {
  auto handles = columnar.read_columns(name);
  EXPECT_TRUE(handles);
  std::vector<std::int64_t> out;
  if (!handles || handles->empty()) return out;
  auto column = handles->front().open();
  EXPECT_TRUE(column);
  if (const auto* c = std::get_if<Column<std::int64_t>>(&*column)) c->values_for_row(row, out);
  return out;
}

inline SegmentView read_view(const Segment& segment) {
  SegmentView v;
  auto opened = SegmentReader::open(segment);
  EXPECT_TRUE(opened) << opened.error().display();
  if (!opened) return v;
  const SegmentReader& reader = *opened;
  const std::uint32_t max_doc = reader.max_doc();

  for_each_term(reader, kModelBody, RecordOption::WithFreqsAndPositions, [&](std::string key, SegmentPostings& p) {
    // Postings start on their first document; advance answers TERMINATED after the last one.
    for (std::uint32_t d = p.doc(); d != TERMINATED; d = p.advance()) {
      std::vector<std::uint32_t> positions;
      EXPECT_TRUE(p.append_positions(0, positions));
      // The positions must number term_freq, so frequencies and positions are checked against each
      // other.
      EXPECT_EQ(positions.size(), p.term_freq());
      v.body[key][d] = positions;
    }
  });
  auto body_index = reader.field_index_reader(kModelBody);
  // This is the token total the field recorded, which is compared with the model's count of body
  // words.
  if (body_index) v.body_tokens = (*body_index)->total_num_tokens();
  auto norms = fieldnorm_reader_for_field(reader.fieldnorm_readers(), kModelBody, max_doc);
  // The body records norms, so the reader must exist; without it every norm reads as 0.
  EXPECT_TRUE(norms && norms->has_value());
  for (std::uint32_t d = 0; d < max_doc; ++d) v.body_norms.push_back(norms && *norms ? (*norms)->fieldnorm(d) : 0);

  // num is read with Basic: documents only, with no frequencies or positions.
  for_each_term(reader, kModelNum, RecordOption::Basic, [&](std::string key, SegmentPostings& p) {
    for (std::uint32_t d = p.doc(); d != TERMINATED; d = p.advance()) v.num[key].push_back(d);
  });
  for_each_term(reader, kModelAttrs, RecordOption::WithFreqsAndPositions, [&](std::string key, SegmentPostings& p) {
    // Only text leaves keep frequencies and positions.
    const bool text = key.find(std::string("\0s", 2)) != std::string::npos;
    for (std::uint32_t d = p.doc(); d != TERMINATED; d = p.advance()) {
      std::vector<std::uint32_t> positions;
      // Non-text leaves such as k keep empty position lists, which matches expected_view.
      if (text) {
        EXPECT_TRUE(p.append_positions(0, positions));
      }
      v.attrs[key][d] = positions;
    }
  });

  const ColumnarReader& columnar = reader.fast_fields().columnar();
  // Every document has a row, even one without num or k.
  EXPECT_EQ(columnar.num_rows(), max_doc);
  for (std::uint32_t d = 0; d < max_doc; ++d) {
    v.num_column.push_back(column_values(columnar, "num", d));
    // The column for attrs.k is named by the field name, a \x01 separator and the path.
    v.k_column.push_back(column_values(columnar, "attrs\x01k", d));
  }

  auto store = StoreReader::open(reader.store_file(), 1);
  EXPECT_TRUE(store);
  if (!store) return v;
  for (std::uint32_t d = 0; d < max_doc; ++d) {
    auto bytes = store->get_document_bytes(d);
    EXPECT_TRUE(bytes);
    if (!bytes) continue;
    // The stored document is decoded with the store's own version; only its tag is read back, and
    // a missing tag counts as empty.
    auto doc = deserialize_document(bytes->as_slice(), store->doc_store_version());
    EXPECT_TRUE(doc);
    const auto tag = doc ? doc->get_first(kModelTag) : std::nullopt;
    v.tags.push_back(tag ? std::string(tag->as_str()) : "");
  }
  return v;
}

}  // namespace sorvik::testing
