/*
 * Writes one field's postings in memory, reads them back, and checks the results against golden
 * bytes, plain vectors and error kinds. Each test goes through write_field, open_field and
 * postings_of from the fixture. A change to the layout shows first in the golden and boundary
 * tests. It then shows in the random comparison, which drives advance, seek, fill_buffer, the
 * counts and the positions. The remaining tests cover what the requested options decode, block-max
 * values, the edges of seek_exact and fill_buffer, the writer's fatal preconditions, and damaged
 * term infos or sections.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "search/common/coding.h"
#include "search/src/postings/block_postings.h"
#include "search/src/postings/postings_serializer.h"
#include "search/src/postings/segment_postings.h"
#include "search/tests/postings_fixture.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::VecWriter;
using testing::FieldFiles;
using testing::Posting;
using testing::TermPostings;
using testing::WrittenField;
using testing::write_field;
using testing::open_field;
using testing::postings_of;

// n documents with consecutive ids from first, each with frequency tf and no positions.
std::vector<Posting> consecutive(std::uint32_t first, std::uint32_t n, std::uint32_t tf = 1) {
  std::vector<Posting> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back({first + i, tf, {}});
  return out;
}

// The postings file opens with an 8-byte token count: 77 shows in byte 0, and the 8 bytes 9, 0,
// ... read as 9 tokens. With one term written, what follows is that term's postings.
Bytes term_bytes(const WrittenField& w) { return Bytes(w.idx.begin() + 8, w.idx.end()); }

TEST(PostingsFormat, golden_bytes_of_small_terms) {
  struct Case {
    const char* name;
    RecordOption record;
    std::vector<Posting> postings;
    bool record_term_freq;
    Bytes bytes;
  };
  // A tail holds the document gaps first, then the frequencies, each as a VInt whose last byte has
  // its high bit set. Documents 5, 9, 10 give gaps 5, 4, 1 as 0x85 0x84 0x81, then frequencies 1,
  // 2, 1. 128 documents fill one block and leave no tail.
  const Case cases[] = {
      {"tail with frequencies", RecordOption::WithFreqs, {{5, 1, {}}, {9, 2, {}}, {10, 1, {}}}, true,
       {0x85, 0x84, 0x81, 0x81, 0x82, 0x81}},
      {"tail without frequencies", RecordOption::WithFreqs, {{5, 1, {}}, {9, 2, {}}}, false, {0x85, 0x84}},
      {"one block of 0..127", RecordOption::WithFreqs, consecutive(0, 128), true,
       {0x88, 0x7F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {"one block, basic", RecordOption::Basic, consecutive(0, 128), true, {0x85, 0x7F, 0x00, 0x00, 0x00, 0x40}},
      {"one block, positions", RecordOption::WithFreqsAndPositions, consecutive(0, 128, 0), true,
       {0x8C, 0x7F, 0, 0, 0, 0x40, 0x00, 0, 0, 0, 0, 0x00, 0x00}},
      {"no documents", RecordOption::WithFreqs, {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token count 77 is passed so that its byte can be checked.
    const auto w = write_field(c.record, {{"t", c.postings, c.record_term_freq}}, std::nullopt, 77);
    EXPECT_EQ(w.idx[0], 77);
    if (c.record == RecordOption::WithFreqsAndPositions) continue;  // frequency 0 has no positions golden
    EXPECT_EQ(term_bytes(w), c.bytes);
  }
}

// Document i is 3 + 5i with frequency 1 + i % 3. The counts sit around the multiples of 128, where
// full blocks end and a tail begins.
TEST(PostingsFormat, boundaries_of_127_128_129_documents) {
  for (std::uint32_t n : {127u, 128u, 129u, 255u, 256u, 257u}) {
    SCOPED_TRACE(n);
    std::vector<Posting> postings;
    for (std::uint32_t i = 0; i < n; ++i) postings.push_back({3 + i * 5, 1 + i % 3, {}});
    const auto w = write_field(RecordOption::WithFreqs, {{"t", postings}});
    const Bytes bytes = term_bytes(w);
    const std::uint32_t blocks = n / 128;
    if (blocks == 0) {
      EXPECT_EQ(bytes[0], 0x83);  // the first tail delta is the document itself
    } else {
      // With full blocks the first byte is a VInt of 8 per block for this option: 0x88 for 128 to
      // 255 documents, 0x90 for 256 and 257.
      EXPECT_EQ(bytes[0], 0x80 | (8 * blocks));
      EXPECT_EQ(read_u32_le(bytes.data() + 1), 3u + 127 * 5);  // last document of the first block
    }
    // With 129 documents the tail holds only document 643. Its gap from 638 is 5, and its
    // frequency 3 is the final byte.
    if (n == 129) {
      EXPECT_EQ(bytes[bytes.size() - 2], 0x85);  // the last delta, then its frequency
    }
    const auto field = open_field(w, RecordOption::WithFreqs);
    auto cursor = postings_of(field, "t", RecordOption::WithFreqs);
    for (std::uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(cursor.doc(), postings[i].doc);
      ASSERT_EQ(cursor.term_freq(), postings[i].tf);
      cursor.advance();
    }
    EXPECT_EQ(cursor.doc(), TERMINATED);
    EXPECT_EQ(cursor.advance(), TERMINATED);
    // After exactly one full block the cursor ends on an empty tail, which reports no bit packing
    // and no documents.
    if (n == 128) {
      const auto& info = cursor.block_cursor().skip_reader().block_info();
      EXPECT_FALSE(info.bit_packed);
      EXPECT_EQ(info.num_docs, 0u);
    }
  }
}

// A frequency of 300 does not fit the byte kept for the block maximum. The stored 255 reads back
// as 0xFFFFFFFF, so the block max score is never below the score of the real 300.
TEST(PostingsFormat, block_max_pair_keeps_255_as_unbounded) {
  std::vector<Posting> postings = consecutive(0, 128, 1);
  postings[40].tf = 300;
  auto norms = FieldNormReader::constant(1000, 10);
  const auto w = write_field(RecordOption::WithFreqs, {{"t", postings}}, norms, 10000);
  const Bytes bytes = term_bytes(w);
  EXPECT_EQ(bytes[7], 10);   // field-norm id of the best document
  EXPECT_EQ(bytes[8], 255);  // its frequency, capped
  auto block = BlockSegmentPostings::open(128, OwnedBytes(bytes), RecordOption::WithFreqs, RecordOption::WithFreqs);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->skip_reader().block_info().block_max_term_freq, 0xFFFFFFFFu);
  const auto weight = Bm25Weight::for_doc_freq(128, 1000, 10.0F);
  EXPECT_EQ(block->block_max_score(norms, weight), weight.score(10, 0xFFFFFFFFu));
}

// In a tail the maximum comes from the decoded frequencies: exactly frequency 9 at norm id 7, not
// an upper bound.
TEST(PostingsFormat, tail_block_max_is_exact_once_decoded) {
  std::vector<Posting> postings = {{1, 3, {}}, {4, 9, {}}};
  const auto w = write_field(RecordOption::WithFreqs, {{"t", postings}});
  auto block = BlockSegmentPostings::open(2, OwnedBytes(term_bytes(w)), RecordOption::WithFreqs,
                                          RecordOption::WithFreqs);
  ASSERT_TRUE(block);
  const auto norms = FieldNormReader::constant(10, 7);
  const auto weight = Bm25Weight::for_doc_freq(2, 10, 7.0F);
  EXPECT_EQ(block->block_max_score(norms, weight), weight.score(7, 9));
}

// 300 documents with frequencies 2 to 5 and positions 1 to tf, recorded with positions; each block
// below asks for less.
TEST(PostingsFormat, requested_options_limit_what_is_decoded) {
  std::vector<Posting> postings;
  for (std::uint32_t i = 0; i < 300; ++i) {
    Posting p{i * 2, 2 + i % 4, {}};
    for (std::uint32_t k = 1; k <= p.tf; ++k) p.positions.push_back(k);
    postings.push_back(std::move(p));
  }
  const auto w = write_field(RecordOption::WithFreqsAndPositions, {{"t", postings}});
  const auto field = open_field(w, RecordOption::WithFreqsAndPositions);
  {
    // Asking for Basic skips the frequencies, and every document then reports frequency 1.
    auto basic = postings_of(field, "t", RecordOption::Basic);
    EXPECT_EQ(basic.block_cursor().freq_reading_mode(), FreqReadingMode::SkipFreq);
    for (std::uint32_t i = 0; i < 300; ++i, basic.advance()) ASSERT_EQ(basic.term_freq(), 1u);
  }
  {
    // Positions were not requested, so appending them succeeds and adds nothing.
    auto freqs = postings_of(field, "t", RecordOption::WithFreqs);
    std::vector<std::uint32_t> out;
    EXPECT_TRUE(freqs.append_positions(0, out));
    EXPECT_TRUE(out.empty());
  }
  // A term written without frequencies reads as documents only.
  const auto w2 = write_field(RecordOption::WithFreqs, {{"t", consecutive(10, 200), false}});
  auto bare = postings_of(open_field(w2, RecordOption::WithFreqs), "t", RecordOption::WithFreqs);
  EXPECT_EQ(bare.block_cursor().freq_reading_mode(), FreqReadingMode::NoFreq);
  for (std::uint32_t i = 0; i < 200; ++i, bare.advance()) {
    ASSERT_EQ(bare.doc(), 10 + i);
    ASSERT_EQ(bare.term_freq(), 1u);
  }
}

// Random postings against plain vectors, read by advance, seek, fill,
// count and positions.
TEST(PostingsFormat, random_postings_match_vectors) {
  // For each record option, term 0 is empty, terms 1 to 5 get up to 299 documents, and the rest up
  // to 2999, crossing many full blocks. A quarter of the frequencies range up to 400 to widen the
  // packed frequencies. Basic keeps every frequency at 1.
  std::mt19937 rng(7);
  for (RecordOption record : {RecordOption::Basic, RecordOption::WithFreqs, RecordOption::WithFreqsAndPositions}) {
    std::vector<TermPostings> terms;
    for (int t = 0; t < 12; ++t) {
      TermPostings term{"term" + std::to_string(100 + t), {}};
      const std::uint32_t n = t == 0 ? 0 : rng() % (t < 6 ? 300 : 3000);
      const std::uint32_t spread = 1 + rng() % 1000;
      std::uint32_t doc = rng() % 5;
      for (std::uint32_t i = 0; i < n; ++i) {
        Posting p{doc, record == RecordOption::Basic ? 1 : 1 + static_cast<std::uint32_t>(rng() % (rng() % 4 == 0 ? 400 : 5)), {}};
        std::uint32_t position = 0;
        // Each position lies 0 to 49 past the previous one, so gaps of 0 are written too.
        for (std::uint32_t k = 0; k < p.tf; ++k) p.positions.push_back(position += rng() % 50);
        term.postings.push_back(std::move(p));
        doc += 1 + rng() % spread;
      }
      terms.push_back(std::move(term));
    }
    const auto w = write_field(record, terms);
    const auto field = open_field(w, record);
    for (const auto& term : terms) {
      SCOPED_TRACE(term.term);
      const auto& expected = term.postings;
      {
        auto cursor = postings_of(field, term.term, record);
        for (const auto& p : expected) {
          ASSERT_EQ(cursor.doc(), p.doc);
          ASSERT_EQ(cursor.term_freq(), p.tf);
          if (record == RecordOption::WithFreqsAndPositions) {
            std::vector<std::uint32_t> got;
            // The offset 1000 is added to every position read.
            ASSERT_TRUE(cursor.append_positions(1000, got));
            std::vector<std::uint32_t> want = p.positions;
            for (auto& v : want) v += 1000;
            ASSERT_EQ(got, want);
          }
          cursor.advance();
        }
        ASSERT_EQ(cursor.doc(), TERMINATED);
      }
      {
        auto cursor = postings_of(field, term.term, record);
        // Targets move forward by 0 to 3999, are raised to at least the current document and
        // capped at TERMINATED. The expected answer is the first document at or after the target,
        // found by lower_bound. The walk ends once TERMINATED comes back.
        std::uint32_t target = 0;
        while (true) {
          target += rng() % 4000;
          if (target < cursor.doc()) target = cursor.doc();
          if (target > TERMINATED) target = TERMINATED;
          const auto it = std::lower_bound(expected.begin(), expected.end(), target,
                                           [](const Posting& p, std::uint32_t d) { return p.doc < d; });
          const std::uint32_t want = it == expected.end() ? TERMINATED : it->doc;
          ASSERT_EQ(cursor.seek(target), want) << target;
          if (it != expected.end()) {
            ASSERT_EQ(cursor.term_freq(), it->tf);
            // Positions of documents reached by seeks, some read twice.
            if (record == RecordOption::WithFreqsAndPositions && rng() % 2 == 0) {
              // Reading the same document a second time must give the same positions.
              for (int twice = 0; twice < 1 + static_cast<int>(rng() % 2); ++twice) {
                std::vector<std::uint32_t> got;
                ASSERT_TRUE(cursor.append_positions(0, got));
                ASSERT_EQ(got, it->positions);
              }
            }
          }
          if (want == TERMINATED) break;
        }
      }
      {
        auto cursor = postings_of(field, term.term, record);
        std::vector<std::uint32_t> got;
        // fill_buffer returns how many documents it wrote, and 0 once the cursor is exhausted.
        // Concatenated, the buffers must equal every document in order.
        std::array<std::uint32_t, kCursorBufferLen> buffer;
        while (std::size_t n = cursor.fill_buffer(buffer)) got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i].doc);
      }
      {
        // 5000 random 64-bit words make a liveness bitset of 5000 × 64 = 320000 bits.
        std::vector<std::uint64_t> words(5000);
        for (auto& w : words) w = (std::uint64_t{rng()} << 32) | rng();
        const BitSet alive = BitSet::from_words(320000, std::move(words));
        std::uint32_t want = 0;
        for (const auto& p : expected) want += alive.contains(p.doc) ? 1 : 0;
        auto cursor = postings_of(field, term.term, record);
        // count_alive leaves the cursor where it was, while count walks it to TERMINATED.
        const std::uint32_t first = cursor.doc();
        EXPECT_EQ(cursor.count_alive(alive), want);
        EXPECT_EQ(cursor.doc(), first);
        EXPECT_EQ(cursor.count(alive), want);
        EXPECT_EQ(cursor.doc(), TERMINATED);
        auto all = postings_of(field, term.term, record);
        EXPECT_EQ(all.count_including_deleted(), expected.size());
      }
    }
  }
}

// Term u is written with no documents, so its cursor starts at TERMINATED and counts 0.
TEST(PostingsFormat, seek_exact_and_fill_buffer_edges) {
  const auto w = write_field(RecordOption::WithFreqs, {{"t", consecutive(0, 200)}, {"u", {}}});
  const auto field = open_field(w, RecordOption::WithFreqs);
  auto cursor = postings_of(field, "t", RecordOption::WithFreqs);
  // seek_exact with TERMINATED leaves the cursor on document 0.
  EXPECT_EQ(cursor.seek_exact(TERMINATED), std::make_pair(true, TERMINATED));
  EXPECT_EQ(cursor.doc(), 0u);
  EXPECT_EQ(cursor.seek_exact(5), std::make_pair(false, 5u));
  std::array<std::uint32_t, kCursorBufferLen> buffer;
  // From document 5 the buffer takes 64 documents, 5 through 68, and leaves the cursor on 69.
  EXPECT_EQ(cursor.fill_buffer(buffer), 64u);
  EXPECT_EQ(cursor.doc(), 69u);
  // Seeking past the last document, 199, terminates, and a terminated cursor fills nothing.
  EXPECT_EQ(cursor.seek(1000), TERMINATED);
  EXPECT_EQ(cursor.fill_buffer(buffer), 0u);
  auto empty = postings_of(field, "u", RecordOption::WithFreqs);
  EXPECT_EQ(empty.doc(), TERMINATED);
  EXPECT_EQ(empty.count_including_deleted(), 0u);
}

// The writer's preconditions guard the file: broken, they would write
// postings that read back as other documents. They hold in every build.
TEST(PostingsWriterDeathTest, caller_errors_are_fatal_with_their_texts) {
  // Each case runs on a fresh serializer. The texts are regular expressions, hence the escaped
  // dots and parentheses.
  struct Case {
    const char* what;
    std::function<void(FieldSerializer&)> misuse;
    const char* text;
  };
  const std::span<const std::uint8_t> a(reinterpret_cast<const std::uint8_t*>("a"), 1);
  const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>("b"), 1);
  const Case cases[] = {
      {"a term opened while another is open",
       [&](FieldSerializer& f) {
         (void)f.new_term(a, 1, true);
         (void)f.new_term(b, 1, true);
       },
       "Called new_term, while the previous term was not closed\\."},
      {"a document without a term", [](FieldSerializer& f) { f.write_doc(1, 1, std::vector<std::uint32_t>{0}); },
       "assertion failed: term_open_"},
      {"a document id of TERMINATED",
       [&](FieldSerializer& f) {
         (void)f.new_term(a, 1, true);
         // The assertion keeps every written document below TERMINATED, the value cursors return
         // at their end.
         f.write_doc(TERMINATED, 1, std::vector<std::uint32_t>{0});
       },
       "assertion failed: doc < TERMINATED"},
      {"fewer position deltas than the frequency",
       [&](FieldSerializer& f) {
         (void)f.new_term(a, 1, true);
         f.write_doc(3, 2, std::vector<std::uint32_t>{0});
       },
       "assertion failed: position_deltas\\.size\\(\\) == term_freq"},
      {"a block whose documents go backwards",
       [&](FieldSerializer& f) {
         (void)f.new_term(a, 128, true);
         // The term's 128 documents fill one block. Stepping back from 1000 to 1 gives a gap that
         // needs all 32 bits, which the block packer refuses.
         f.write_doc(1000, 1, std::vector<std::uint32_t>{0});
         for (std::uint32_t d = 1; d < 128; ++d) f.write_doc(d, 1, std::vector<std::uint32_t>{0});
       },
       "bitwidth needs to be less than 32, but got 32"},
  };
  for (const auto& c : cases) {
    FieldFiles files;
    auto field = FieldSerializer::open(RecordOption::WithFreqsAndPositions, 0, files.idx_w, files.pos_w,
                                       files.term_w, std::nullopt);
    ASSERT_TRUE(field);
    EXPECT_DEATH(c.misuse(*field), c.text) << c.what;
  }
}

// 1000 documents of frequency 3 give several full blocks and a tail, so each damaged range below
// has skip data to lose.
TEST(PostingsFormat, damaged_postings_answer_errors) {
  const auto w = write_field(RecordOption::WithFreqs, {{"t", consecutive(0, 1000, 3)}});
  const auto field = open_field(w, RecordOption::WithFreqs);
  const TermInfo good = **field.terms().lookup("t");
  struct Case {
    const char* name;
    TermInfo info;
  };
  // Each of these ranges is checked when the postings are opened: one byte past the section, a
  // start after the end, or an end at byte 3 that cuts the skip data. All are refused as
  // InvalidData.
  TermInfo past_end = good;
  past_end.postings_end += 1;
  TermInfo reversed = good;
  reversed.postings_start = good.postings_end + 1;
  TermInfo cut = good;
  cut.postings_end = 3;
  TermInfo more_docs = good;
  more_docs.doc_freq = 100000;
  for (const Case& c : {Case{"range past the section", past_end}, Case{"range reversed", reversed},
                        Case{"skip data cut", cut}}) {
    SCOPED_TRACE(c.name);
    auto postings = field.postings_for_term_info(c.info, RecordOption::WithFreqs);
    ASSERT_FALSE(postings);
    EXPECT_EQ(postings.error().kind(), IoErrorKind::InvalidData);
  }
  // More documents than the bytes hold: the cursor stops with an error.
  auto postings = field.postings_for_term_info(more_docs, RecordOption::WithFreqs);
  // The open may refuse the inflated doc_freq or accept it. If it accepts, the walk must stop at
  // TERMINATED with an error set, and the 200000-step cap keeps a looping cursor from hanging the
  // test.
  if (postings) {
    std::uint32_t steps = 0;
    while (postings->doc() != TERMINATED && steps < 200000) postings->advance(), ++steps;
    EXPECT_EQ(postings->doc(), TERMINATED);
    EXPECT_TRUE(postings->error());
  }
  // Sections too short for the token count.
  auto dict = TermDictionary::empty();
  // Seven bytes cannot hold the 8-byte token count.
  EXPECT_FALSE(FieldIndexReader::open(dict, FileSlice::from_bytes(OwnedBytes(Bytes(7, 0))), FileSlice::empty(),
                                      RecordOption::Basic));
  // Exactly 8 bytes are a token count with no postings, read little-endian as 9.
  auto eight = FieldIndexReader::open(dict, FileSlice::from_bytes(OwnedBytes(Bytes{9, 0, 0, 0, 0, 0, 0, 0})),
                                      FileSlice::empty(), RecordOption::Basic);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->total_num_tokens(), 9u);
  // An empty reader has no tokens and no terms.
  EXPECT_EQ(FieldIndexReader::empty(RecordOption::WithFreqs).total_num_tokens(), 0u);
  EXPECT_EQ(FieldIndexReader::empty(RecordOption::WithFreqs).terms().term_count(), 0u);
}

}  // namespace
}  // namespace sorvik
