#include "search/src/indexer/postings_writer.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "search/stacker/expull.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

FieldEntry text_entry(RecordOption record) {
  TextOptions text;
  text.indexing = TextFieldIndexing{record, true, "default"};
  return FieldEntry{"body", FieldType::text(text)};
}

Bytes key(std::string_view term) {
  Bytes k{0, 0, 0, 0};
  k.insert(k.end(), term.begin(), term.end());
  return k;
}

// The recorder's byte list of a term: the list header leads every recorder.
Bytes recorded_list(const IndexingContext& ctx, std::string_view term) {
  Bytes out;
  const Bytes k = key(term);
  ctx.term_index.for_each([&](std::span<const std::uint8_t> stored, Addr value) {
    if (!std::equal(stored.begin(), stored.end(), k.begin(), k.end())) return;
    ctx.term_index.read_value<ExpUnrolledLinkedList>(value).read_to_end(ctx.postings_arena, out);
  });
  return out;
}

TEST(PostingsWriter, recorders_lay_out_their_lists_as_documented) {
  struct Case {
    RecordOption record;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> occurrences;  // (doc, position)
    Bytes list;
  };
  const std::vector<Case> cases = {
      // doc 3 at 0 and 4, then doc 5 at 2: positions stored plus one, 0x80 ends doc 3.
      {RecordOption::WithFreqsAndPositions, {{3, 0}, {3, 4}, {5, 2}}, {0x83, 0x81, 0x85, 0x80, 0x82, 0x83}},
      // Frequencies follow each document but the last, which the recorder keeps.
      {RecordOption::WithFreqs, {{3, 0}, {3, 4}, {5, 2}}, {0x83, 0x82, 0x82}},
      // Documents only, once each; document 0 is the byte 0x80; a gap of 128 takes two bytes.
      {RecordOption::Basic, {{0, 0}, {0, 1}, {128, 0}}, {0x80, 0x00, 0x81}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.record));
    IndexingContext ctx(1024);
    auto writer = postings_writer_for_field(text_entry(c.record));
    for (const auto& [doc, position] : c.occurrences) writer->subscribe(doc, position, key("t"), ctx);
    EXPECT_EQ(recorded_list(ctx, "t"), c.list);
    EXPECT_EQ(writer->total_num_tokens(), c.occurrences.size());
  }
}

// A stream of the given tokens: (text, position, position length).
PreTokenizedTokenStream stream_of(std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> tokens) {
  PreTokenizedString value;
  for (auto& [text, position, length] : tokens) {
    Token t;
    t.text = text;
    t.position = position;
    t.position_length = length;
    value.tokens.push_back(t);
  }
  return PreTokenizedTokenStream(std::move(value));
}

// The positions (plus one) of a term's single document.
Bytes positions_of(const IndexingContext& ctx, std::string_view term) {
  Bytes list = recorded_list(ctx, term);
  if (!list.empty()) list.erase(list.begin());  // the document
  return list;
}

TEST(PostingsWriter, text_values_of_a_field_follow_one_another_after_a_gap_of_one) {
  IndexingContext ctx(1024);
  auto writer = postings_writer_for_field(text_entry(RecordOption::WithFreqsAndPositions));
  Bytes buffer{0, 0, 0, 0};
  IndexingPosition position;

  auto first = stream_of({{"a", 0, 1}, {"b", 1, 1}});
  writer->index_text(0, first, buffer, ctx, position);
  EXPECT_EQ(position.num_tokens, 2u);
  EXPECT_EQ(position.end_position, 3u);
  auto second = stream_of({{"c", 0, 1}});
  writer->index_text(0, second, buffer, ctx, position);
  EXPECT_EQ(position.num_tokens, 3u);
  EXPECT_EQ(position.end_position, 5u);
  EXPECT_EQ(positions_of(ctx, "a"), Bytes{0x81});
  EXPECT_EQ(positions_of(ctx, "b"), Bytes{0x82});
  EXPECT_EQ(positions_of(ctx, "c"), Bytes{0x84});  // position 3: 2 is never used

  // No token: the count stays, the base still moves on by one.
  auto empty = stream_of({});
  writer->index_text(0, empty, buffer, ctx, position);
  EXPECT_EQ(position.num_tokens, 3u);
  EXPECT_EQ(position.end_position, 6u);
  EXPECT_EQ(buffer, (Bytes{0, 0, 0, 0}));
}

TEST(PostingsWriter, the_furthest_token_end_places_the_next_value) {
  IndexingContext ctx(1024);
  auto writer = postings_writer_for_field(text_entry(RecordOption::WithFreqsAndPositions));
  Bytes buffer{0, 0, 0, 0};
  IndexingPosition position;
  auto stream = stream_of({{"long", 5, 3}, {"short", 6, 1}, {"", 6, 1}});
  writer->index_text(0, stream, buffer, ctx, position);
  EXPECT_EQ(position.end_position, 9u);
  EXPECT_EQ(positions_of(ctx, ""), Bytes{0x87});  // an empty token is indexed under the prefix alone
}

// The list must stay readable whatever positions a pre-tokenized value
// brings: position + 1 may not wrap to the end-of-document marker.
TEST(PostingsWriter, the_last_position_does_not_end_its_document_early) {
  IndexingContext ctx(1024);
  auto writer = postings_writer_for_field(text_entry(RecordOption::WithFreqsAndPositions));
  Bytes buffer{0, 0, 0, 0};
  IndexingPosition first;
  auto stream = stream_of({{"t", 0xFFFFFFFFu, 1}});
  writer->index_text(0, stream, buffer, ctx, first);
  writer->subscribe(1, 0, key("t"), ctx);
  // doc 0, position 0xFFFFFFFE + 1, end of doc 0, doc 1 at position 0.
  EXPECT_EQ(recorded_list(ctx, "t"), (Bytes{0x80, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x80, 0x81, 0x81}));
}

TEST(PostingsWriter, tokens_longer_than_the_limit_are_dropped_with_a_warning) {
  orvel::base::testing::CapturedLog log("warn");
  IndexingContext ctx(1024);
  auto writer = postings_writer_for_field(text_entry(RecordOption::WithFreqsAndPositions));
  Bytes buffer{0, 0, 0, 7};
  IndexingPosition position;
  const std::string longest(MAX_TOKEN_LEN, 'x');
  const std::string too_long(MAX_TOKEN_LEN + 1, 'y');
  auto stream = stream_of({{longest, 0, 1}, {too_long, 1, 1}, {"after", 2, 1}});
  writer->index_text(0, stream, buffer, ctx, position);
  EXPECT_EQ(position.num_tokens, 2u);
  EXPECT_EQ(position.end_position, 4u);  // the dropped token does not move the end
  EXPECT_EQ(buffer, (Bytes{0, 0, 0, 7}));
  EXPECT_EQ(ctx.term_index.len(), 2u);
  EXPECT_EQ(log.count("A token exceeding MAX_TOKEN_LEN (65531>65530) was dropped. Search for MAX_TOKEN_LEN in the "
                      "documentation for more information."),
            1u);
}

}  // namespace
}  // namespace sorvik
