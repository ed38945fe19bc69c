/*
 * Tests the FST used as a sorted map from byte-string keys to 64-bit outputs. Images are built
 * with FstBuilder into a memory buffer, opened with Fst::open, and queried with fst_lookup_output
 * or walked with FstStream between two bounds. An image holds a 16-byte header of version and
 * type, the node bytes, and a 16-byte footer of key count and root offset, all little-endian
 * 64-bit. image_of builds that layout by hand, so damaged and old-format images can be tried.
 * Golden images pin the encoding, damage must surface as errors, and a property test compares
 * random key sets with std::map.
 */
#include "search/fst/fst.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "search/fst/builder.h"
#include "search/fst/stream.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Inserts keys in the given order, which must already be sorted, and checks that finish reports
// the number of bytes that reached the sink.
Bytes build(const std::vector<std::pair<std::string, std::uint64_t>>& keys) {
  Bytes image;
  auto builder = FstBuilder::create(fst_memory_sink(image));
  EXPECT_TRUE(builder);
  for (const auto& [key, output] : keys) {
    auto r = builder->insert(key, output);
    EXPECT_TRUE(r) << r.error().display();
  }
  auto len = std::move(*builder).finish();
  EXPECT_TRUE(len);
  EXPECT_EQ(*len, image.size());
  return image;
}

Fst open(const Bytes& image) {
  auto fst = Fst::open(OwnedBytes(image));
  EXPECT_TRUE(fst) << fst.error().display();
  return std::move(*fst);
}

// Errors are reported as test failures and then turned into nullopt, so a caller comparing with an
// output also fails.
std::optional<std::uint64_t> lookup(const Fst& fst, std::string_view key) {
  auto r = fst_lookup_output(fst, key);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : std::nullopt;
}

// Little-endian 64-bit encoding, the byte order of the header and footer.
Bytes le64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Header, node bytes, footer.
Bytes image_of(const Bytes& nodes, std::uint64_t num_keys, std::uint64_t root, std::uint64_t version = 2) {
  // The root offset counts from the start of the image, header included. For example, a root on
  // the last of three node bytes is 16 + 2 = 18.
  Bytes out = le64(version);
  const Bytes type = le64(0);
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), nodes.begin(), nodes.end());
  for (std::uint64_t v : {num_keys, root}) {
    const Bytes b = le64(v);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TEST(FstFormat, common_bytes_table) {
  // The first 84 entries of FST_COMMON_BYTES are pinned by this string. The rest are the remaining
  // byte values in ascending order: 32 control bytes, 12 listed ASCII bytes and 128 high bytes,
  // giving 84 + 32 + 12 + 128 = 256 entries.
  const std::string first = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHGWUV,YKJZXQ;)(~[]$!'*@";
  ASSERT_EQ(first.size(), 84u);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(FST_COMMON_BYTES[i], static_cast<std::uint8_t>(first[i]));
  Bytes rest;
  for (int b = 0; b <= 0x1F; ++b) rest.push_back(static_cast<std::uint8_t>(b));
  for (int b : {0x20, 0x22, 0x23, 0x3C, 0x3E, 0x5C, 0x5E, 0x60, 0x7B, 0x7C, 0x7D, 0x7F}) rest.push_back(b);
  for (int b = 0x80; b <= 0xFF; ++b) rest.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(Bytes(FST_COMMON_BYTES.begin() + 84, FST_COMMON_BYTES.end()), rest);
  // fst_common_index is one more than the byte's table position, so 't' at position 0 gives 1. 'W'
  // at position 63 answers 0, and the golden image below stores its byte in full.
  EXPECT_EQ(fst_common_index('t'), 1);
  EXPECT_EQ(fst_common_index('G'), 63);
  EXPECT_EQ(fst_common_index('W'), 0);  // entry 63
  // fst_pack_size counts the bytes a value needs, with a minimum of one: 256 needs two, and the
  // all-ones value needs eight.
  EXPECT_EQ(fst_pack_size(0), 1);
  EXPECT_EQ(fst_pack_size(255), 1);
  EXPECT_EQ(fst_pack_size(256), 2);
  EXPECT_EQ(fst_pack_size(16777215), 3);
  EXPECT_EQ(fst_pack_size(~0ULL), 8);
}

TEST(FstBuilder, golden_images) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint64_t>> keys;
    Bytes image;
  };
  // Each image is compared byte for byte and then read back through lookups. The empty key alone
  // needs no node bytes and has root 0. An uncommon input costs one byte more than a common one,
  // which moves the root from 18 to 19.
  const Case cases[] = {
      {"no keys", {}, image_of({0x00, 0x00, 0x00}, 0, 18)},
      {"the empty key", {{"", 0}}, image_of({}, 1, 0)},
      {"a common input needs no input byte", {{"t", 0}}, image_of({0x00, 0x10, 0x81}, 1, 18)},
      {"an uncommon input is stored", {{"W", 0}}, image_of({0x00, 0x10, 'W', 0x80}, 1, 19)},
      // a is final with a transition on b: a Multi node, then the root
      // pointing at the node just written.
      {"a and ab", {{"a", 0}, {"ab", 1}}, image_of({0x00, 0x01, 0x00, 'b', 0x11, 0x41, 0xC5}, 2, 22)},
      // The x subtree of bx is the one written for ax.
      {"shared suffix", {{"ax", 0}, {"bx", 0}}, image_of({0x00, 0x10, 0xAA, 0x01, 0x01, 'b', 'a', 0x10, 0x02}, 2, 24)},
  };
  for (const Case& c : cases) {
    const Bytes image = build(c.keys);
    EXPECT_EQ(image, c.image) << c.what;
    const Fst fst = open(image);
    EXPECT_EQ(fst.num_keys(), c.keys.size()) << c.what;
    for (const auto& [key, output] : c.keys) EXPECT_EQ(lookup(fst, key), output) << c.what << " " << key;
  }
}

TEST(FstBuilder, empty_images_answer_absent) {
  const Fst none = open(build({}));
  // The 35 bytes are the 32 of header and footer plus the three bytes of the lone node. An image
  // holding only the empty key has no node bytes, so its length is 32.
  EXPECT_EQ(none.len(), 35u);
  for (std::string_view key : {"", "a", "\xff"}) EXPECT_EQ(lookup(none, key), std::nullopt);
  // The dereferenced result is the root's final output, nullopt when the empty key is not in the
  // set.
  EXPECT_EQ(*none.root_final_output(), std::nullopt);
  const Fst empty_key = open(build({{"", 0}}));
  EXPECT_EQ(empty_key.len(), 32u);
  EXPECT_EQ(lookup(empty_key, ""), 0u);
  EXPECT_EQ(lookup(empty_key, "a"), std::nullopt);
  EXPECT_EQ(*empty_key.root_final_output(), 0u);
  // The empty key's output stays on the root even when other keys follow.
  EXPECT_EQ(lookup(open(build({{"", 7}, {"a", 1}})), ""), 7u);
}

TEST(FstBuilder, outputs_move_down_where_a_later_key_has_less) {
  // Lookups sum the outputs along the path, so ab reads 3 on the transition on a plus 2 below it,
  // giving 5.
  const Fst fst = open(build({{"ab", 5}, {"ac", 3}, {"acd", 9}, {"b", 0}}));
  EXPECT_EQ(lookup(fst, "ab"), 5u);
  EXPECT_EQ(lookup(fst, "ac"), 3u);
  EXPECT_EQ(lookup(fst, "acd"), 9u);
  EXPECT_EQ(lookup(fst, "b"), 0u);
  EXPECT_EQ(lookup(fst, "a"), std::nullopt);  // a proper prefix that is no key
  EXPECT_EQ(lookup(fst, "abc"), std::nullopt);
  // The shared transition on a keeps 3; the 2 left of ab's 5 sits below it.
  const auto root = FstNode::decode(fst, fst.root());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->transition(*root->find_input('a'))->output, 3u);
}

TEST(FstBuilder, refuses_keys_out_of_order_and_keeps_going) {
  Bytes image;
  auto builder = FstBuilder::create(fst_memory_sink(image));
  ASSERT_TRUE(builder->insert("ab", 1));
  // A rejected insert leaves the builder unchanged, so later valid keys still go in and the count
  // at the end is 2.
  auto before = builder->insert("a", 2);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), FstError::Kind::KeyOutOfOrder);
  EXPECT_EQ(
      before.error().display(),
      "Error inserting out-of-order key: a. (Previous key was ab.) Keys must be\ninserted in lexicographic order.");
  auto twice = builder->insert("ab", 3);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "Error inserting duplicate key: ab.");
  EXPECT_EQ(twice.error().debug(), "Fst(Error inserting duplicate key: ab.)");
  const std::uint8_t not_utf8[] = {0xFF, 0x01};
  // The empty key after ab counts as out of order, not as a duplicate. Keys that are not UTF-8
  // print as a list of byte values.
  EXPECT_EQ(
      builder->insert(std::span<const std::uint8_t>(), 0).error().display(),
      "Error inserting out-of-order key: . (Previous key was ab.) Keys must be\ninserted in lexicographic order.");
  ASSERT_TRUE(builder->insert(not_utf8, 4));
  EXPECT_EQ(builder->insert(not_utf8, 4).error().display(), "Error inserting duplicate key: [255, 1].");
  ASSERT_TRUE(std::move(*builder).finish());
  const Fst fst = open(image);
  EXPECT_EQ(fst.num_keys(), 2u);
  EXPECT_EQ(lookup(fst, "ab"), 1u);
  EXPECT_EQ(lookup(fst, "\xff\x01"), 4u);
}

// The sink fails every call. It is called only once, at finish, because the header and nodes wait
// in the builder's buffer until then. Its error comes back with kind Io and the sink's text.
TEST(FstBuilder, writer_failures_reach_the_caller) {
  int calls = 0;
  auto failing = [&calls](std::span<const std::uint8_t>) -> std::expected<void, IoError> {
    ++calls;
    return std::unexpected(IoError(IoErrorKind::Other, "disk full"));
  };
  auto builder = FstBuilder::create(failing);
  ASSERT_TRUE(builder);  // the header waits in the buffer
  ASSERT_TRUE(builder->insert("a", 1));
  auto r = std::move(*builder).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FstError::Kind::Io);
  EXPECT_EQ(r.error().display(), "disk full");
  EXPECT_EQ(calls, 1);
}

// A root with one transition per byte value from first on, to the final leaf.
Bytes root_with(std::size_t n) {
  std::vector<std::pair<std::string, std::uint64_t>> keys;
  for (std::size_t i = 0; i < n; ++i) keys.emplace_back(std::string(1, static_cast<char>(i)), i);
  return build(keys);
}

TEST(FstFormat, transition_counts_and_input_index) {
  struct Case {
    std::size_t n;
    bool count_byte;
    std::uint8_t count;
    bool index;
  };
  // Up to 63 transitions fit in the root's state byte. At 64 the state byte is 0 and the count
  // sits in the byte before it, where 256 is stored as 1. A 256-byte input index appears from 33
  // transitions on.
  for (const Case c :
       {Case{2, false, 0, false}, Case{32, false, 0, false}, Case{33, false, 0, true}, Case{63, false, 0, true},
        Case{64, true, 64, true}, Case{255, true, 255, true}, Case{256, true, 1, true}}) {
    const Bytes image = root_with(c.n);
    const Fst fst = open(image);
    const std::uint8_t state = image[fst.root()];
    EXPECT_EQ(state, c.count_byte ? 0 : c.n) << c.n;
    if (c.count_byte) {
      EXPECT_EQ(image[fst.root() - 1], c.count) << c.n;
    }
    const auto root = FstNode::decode(fst, fst.root());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->num_transitions(), c.n);
    // Outputs 0..n-1 need one byte each: sizes, outputs, deltas, inputs, index.
    const std::size_t expected_len = 32 + 2 + (c.count_byte ? 1 : 0) + 3 * c.n + (c.index ? 256 : 0);
    EXPECT_EQ(image.size(), expected_len) << c.n;
    for (std::size_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(lookup(fst, std::string(1, static_cast<char>(i))), i) << c.n;
    }
  }
}

TEST(FstFormat, version_one_images_have_no_input_index) {
  // A root of 33 transitions to the final leaf, no outputs: deltas, inputs
  // (last first), sizes, state.
  Bytes nodes(33, 0x00);
  for (int i = 32; i >= 0; --i) nodes.push_back(static_cast<std::uint8_t>('A' + i));
  nodes.push_back(0x10);
  nodes.push_back(33);
  // The nodes are 33 + 33 + 2 = 68 bytes, so the root, on the last node byte, is 16 + 67 = 83.
  const std::uint64_t root = 16 + nodes.size() - 1;
  const Fst v1 = open(image_of(nodes, 33, root, 1));
  for (int i = 0; i < 33; ++i) EXPECT_EQ(lookup(v1, std::string(1, static_cast<char>('A' + i))), 0u);
  EXPECT_EQ(lookup(v1, "0"), std::nullopt);
  // The same bytes as version 2 would need an index they do not have.
  const Fst v2 = open(image_of(nodes, 33, root, 2));
  // Version 2 expects an input index here, so reading these bytes as one yields a Corrupt error,
  // not a wrong answer.
  auto r = fst_lookup_output(v2, "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FstError::Kind::Corrupt);
}

TEST(FstFormat, opening_checks_header_and_footer) {
  struct Case {
    Bytes image;
    FstError::Kind kind;
    std::string text_start;
  };
  const std::string not_an_fst =
      "Error opening FST: An unknown error occurred. This usually means you're trying\nto read data that isn't "
      "actually an encoded FST.";
  // Thirty-one zero bytes, and a version-2 image with three node bytes, no keys and root 0, both
  // fail as NotAnFst. Versions 0 and 3 fail as BadVersion. A version-1 image with no node bytes
  // opens.
  const Case cases[] = {
      {Bytes(31, 0), FstError::Kind::NotAnFst, not_an_fst},
      {image_of({0x00, 0x00, 0x00}, 0, 0), FstError::Kind::NotAnFst, not_an_fst},
      {image_of({}, 0, 0, 0), FstError::Kind::BadVersion,
       "Error opening FST: expected API version 2, got API version 0.\n"},
      {image_of({}, 0, 0, 3), FstError::Kind::BadVersion,
       "Error opening FST: expected API version 2, got API version 3.\n"},
  };
  for (const Case& c : cases) {
    auto fst = Fst::open(OwnedBytes(c.image));
    ASSERT_FALSE(fst);
    EXPECT_EQ(fst.error().kind(), c.kind);
    EXPECT_TRUE(fst.error().display().starts_with(c.text_start)) << fst.error().display();
  }
  EXPECT_TRUE(Fst::open(OwnedBytes(image_of({}, 0, 0, 1))));
}

TEST(FstFormat, damaged_nodes_are_errors_not_reads_outside) {
  struct Case {
    const char* what;
    Bytes image;
  };
  const Case cases[] = {
      {"root beyond the nodes", image_of({0x00, 0x00, 0x00}, 0, 1000)},
      {"root inside the header", image_of({0x00, 0x00, 0x00}, 0, 7)},
      {"multi node cut by the header", image_of({0x00, 0x00, 0x00}, 0, 17)},
      {"target size above 8", image_of({0x00, 0x90, 0x81}, 1, 18)},
      {"output size above 8", image_of({0x00, 0x19, 0x81}, 1, 18)},
      {"target before the nodes", image_of({0xFF, 0x10, 0x81}, 1, 18)},
      {"single-next node first", image_of({0xC1}, 1, 16)},
      {"multi node with transitions but no target size", image_of({'a', 0x00, 0x01}, 1, 18)},
      {"multi node longer than the image", image_of({0x00, 0x10, 0x05}, 1, 18)},
  };
  // Each image passes Fst::open. The damage is found when a node is decoded, both by a lookup and
  // by the first step of an unbounded stream.
  for (const Case& c : cases) {
    auto fst = Fst::open(OwnedBytes(c.image));
    ASSERT_TRUE(fst) << c.what;
    auto r = fst_lookup_output(*fst, "t");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), FstError::Kind::Corrupt) << c.what;
    FstStream stream(*fst, FstBound::unbounded(), FstBound::unbounded());
    // next returns an expected, so false here means an error, not the end of the stream.
    EXPECT_FALSE(stream.next()) << c.what;
  }
}

TEST(FstFormat, flipped_bytes_never_read_outside_the_image) {
  std::vector<std::pair<std::string, std::uint64_t>> keys;
  for (int i = 0; i < 300; ++i)
    keys.emplace_back("k" + std::to_string(1000 + i * 7), static_cast<std::uint64_t>(i) * 977);
  const Bytes good = build(keys);
  // The fixed seed makes the damaged images the same on every run.
  std::mt19937 rng(17);
  for (int round = 0; round < 3000; ++round) {
    Bytes bad = good;
    // Only node bytes are replaced, never the 16-byte header or footer. Every damaged image
    // therefore opens, and the damage is met during lookups and streaming.
    for (int flips = 1 + round % 4; flips > 0; --flips)
      bad[16 + rng() % (bad.size() - 32)] = static_cast<std::uint8_t>(rng());
    auto fst = Fst::open(OwnedBytes(bad));
    ASSERT_TRUE(fst);
    for (int i = 0; i < 5; ++i) (void)fst_lookup_output(*fst, keys[rng() % keys.size()].first);
    FstStream stream(*fst, FstBound::included("k1"), FstBound::unbounded());
    // The step limit ends the walk if damaged offsets make the stream revisit nodes.
    for (int steps = 0; steps < 1000; ++steps) {
      auto more = stream.next();
      if (!more || !*more) break;
    }
  }
}

// Random keys over a small alphabet with 0x00 and 0xFF, so that prefixes
// are shared often; sometimes the empty key.
std::map<std::string, std::uint64_t> random_keys(std::mt19937_64& rng, std::size_t n) {
  // The alphabet holds bytes at both ends of the range. The string is built in parts so that the
  // NUL byte is kept.
  static const std::string alphabet = std::string("ab\xff") + std::string(1, '\0') + "z";
  std::map<std::string, std::uint64_t> keys;
  // One set in three draws outputs from 0 to 3, so many keys share outputs. The others take random
  // 64-bit values shifted right by a random amount, so their byte sizes vary.
  const std::uint64_t output_range = rng() % 3 == 0 ? 4 : ~0ULL;  // few or wide outputs
  while (keys.size() < n) {
    std::string key;
    const std::size_t len = rng() % 12;
    for (std::size_t i = 0; i < len; ++i) key += alphabet[rng() % alphabet.size()];
    // emplace ignores a repeated key, so the loop runs until n distinct keys exist. A drawn length
    // of 0 gives the empty key.
    keys.emplace(std::move(key), output_range == ~0ULL ? rng() >> (rng() % 64) : rng() % output_range);
  }
  return keys;
}

// Takes the stream by value and stops at its end or at its first error, which also fails the test.
// Keys must arrive strictly increasing.
std::map<std::string, std::uint64_t> stream_all(FstStream stream) {
  std::map<std::string, std::uint64_t> out;
  std::string previous;
  while (true) {
    auto more = stream.next();
    EXPECT_TRUE(more) << more.error().display();
    if (!more || !*more) break;
    const std::string key(stream.key_text());
    EXPECT_TRUE(out.empty() || previous < key) << "keys out of order";
    previous = key;
    out.emplace(key, stream.output());
  }
  return out;
}

// A key of the set, one byte shorter or longer, or a short random string.
// The keys come as the sorted vector the image is built from, so that
// picking one is not a walk through the map.
std::string random_probe(std::mt19937_64& rng, const std::vector<std::pair<std::string, std::uint64_t>>& keys) {
  // Half the probes start from a real key, kept as is, made one byte shorter, or made one random
  // byte longer. The rest are random strings of up to five symbols, possibly empty.
  if (!keys.empty() && rng() % 2) {
    std::string probe = keys[rng() % keys.size()].first;
    switch (rng() % 3) {
      case 0:
        if (!probe.empty()) probe.pop_back();
        break;
      case 1:
        probe.push_back(static_cast<char>(rng()));
        break;
      default:
        break;
    }
    return probe;
  }
  std::string probe;
  // The literal holds five characters, the NUL among them, so indexing modulo 5 reaches each one.
  for (std::size_t len = rng() % 6; len > 0; --len) probe.push_back("ab\xff\0z"[rng() % 5]);
  return probe;
}

TEST(FstProperty, random_key_sets_look_up_and_stream_like_a_map) {
  std::mt19937_64 rng(20261213);
  for (std::size_t n : {0, 1, 2, 3, 10, 100, 1000, 10000, 100000}) {
    const auto keys = random_keys(rng, n);
    std::vector<std::pair<std::string, std::uint64_t>> sorted(keys.begin(), keys.end());
    const Bytes image = build(sorted);
    const Fst fst = open(image);
    ASSERT_EQ(fst.num_keys(), n);
    for (const auto& [key, output] : keys) ASSERT_EQ(lookup(fst, key), output) << n;
    for (int i = 0; i < 2000; ++i) {
      const std::string probe = random_probe(rng, sorted);
      const auto it = keys.find(probe);
      ASSERT_EQ(lookup(fst, probe), it == keys.end() ? std::nullopt : std::optional(it->second)) << n;
    }
    // An unbounded stream must yield exactly the map, in order.
    EXPECT_EQ(stream_all(FstStream(fst, FstBound::unbounded(), FstBound::unbounded())), keys);
    // Each range streams the map as well: fewer of them over the largest set.
    for (int i = 0, ranges = n >= 100000 ? 3 : 20; i < ranges; ++i) {
      std::string lo = random_probe(rng, sorted), hi = random_probe(rng, sorted);
      // Once ordered, either bound may still be exclusive, so equal bounds with one side excluded
      // expect no keys.
      if (hi < lo) std::swap(lo, hi);
      const bool lo_in = rng() % 2, hi_in = rng() % 2;
      std::map<std::string, std::uint64_t> expected;
      // The expected keys come from the map: start at lo, skip lo itself when it is exclusive, and
      // stop past hi, or at hi when it is exclusive.
      for (auto it = keys.lower_bound(lo); it != keys.end(); ++it) {
        if (!lo_in && it->first == lo) continue;
        if (it->first > hi || (!hi_in && it->first == hi)) break;
        expected.insert(*it);
      }
      FstStream stream(fst, lo_in ? FstBound::included(lo) : FstBound::excluded(lo),
                       hi_in ? FstBound::included(hi) : FstBound::excluded(hi));
      ASSERT_EQ(stream_all(std::move(stream)), expected) << n;
      std::map<std::string, std::uint64_t> from_lo(keys.lower_bound(lo), keys.end());
      ASSERT_EQ(stream_all(FstStream(fst, FstBound::included(lo), FstBound::unbounded())), from_lo);
      std::map<std::string, std::uint64_t> with_prefix;
      for (auto it = keys.lower_bound(lo); it != keys.end() && it->first.starts_with(lo); ++it) with_prefix.insert(*it);
      // with_prefix must stream exactly the keys that begin with lo, which in sorted order run
      // contiguously from lower_bound(lo).
      ASSERT_EQ(stream_all(FstStream::with_prefix(fst, lo)), with_prefix) << n;
    }
  }
}

}  // namespace
}  // namespace sorvik
