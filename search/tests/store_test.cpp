/*
 * Tests the document store end to end: StoreWriter packs documents into blocks behind a VecWriter,
 * and StoreReader reopens the bytes to fetch documents by number, iterate them or list block
 * checkpoints. Several tests run every pairing of compressor and threaded writing in kModes.
 * Documents come from doc_bytes, so any stored body can be regenerated and compared. Further tests
 * pin byte layouts (footer, block tail, LZ4 length prefix), the skip index that maps document
 * numbers to blocks and the block cache. They also cover stacking one store onto another and
 * refusal or error reporting for damaged input and failing writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/testing/failing_writes.h"
#include "search/src/directory/managed_directory.h"
#include "search/src/directory/mmap_directory.h"
#include "search/src/schema/doc_binary.h"
#include "search/src/schema/schema.h"
#include "search/src/store/skip_index.h"
#include "search/src/store/store_reader.h"
#include "search/src/store/store_writer.h"
#include "search/tests/test_util.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::VecWriter;

// One writer configuration; kModes holds all four pairings of no compression or LZ4 with single or
// threaded writing.
struct Mode {
  Compressor compressor;
  bool threaded;
};
const Mode kModes[] = {{Compressor::None, false}, {Compressor::Lz4, false}, {Compressor::None, true},
                       {Compressor::Lz4, true}};

// Document i: "doc<i>" padded with letters to a size that varies with i.
Bytes doc_bytes(std::uint32_t i) {
  // Example: i = 40 gives "doc40" followed by 40 % 37 = 3 copies of 'a' + 40 % 26 = 'o', so sizes
  // cycle through 37 lengths and neighbouring documents differ.
  std::string s = "doc" + std::to_string(i) + std::string(i % 37, 'a' + static_cast<char>(i % 26));
  return Bytes(s.begin(), s.end());
}

// Carries the store bytes and the finalized counter out of the shared VecWriter state, which
// outlives the writer.
struct Written {
  Bytes body;
  int finalized = 0;
};

// Stores documents 0 to num_docs - 1 in order, so document number i holds doc_bytes(i); close
// consumes the writer and must succeed before the bytes are taken.
Written write_store(Mode mode, std::size_t block_size, std::uint32_t num_docs) {
  auto state = std::make_shared<VecWriter::State>();
  auto writer = StoreWriter::create(WriteHandle(std::make_unique<VecWriter>(state)), mode.compressor, block_size,
                                    mode.threaded);
  EXPECT_TRUE(writer.has_value());
  for (std::uint32_t i = 0; i < num_docs; ++i) EXPECT_TRUE(writer->store_bytes(doc_bytes(i)));
  EXPECT_TRUE(std::move(*writer).close());
  return {state->bytes, state->finalized};
}

// Copies body into a fresh OwnedBytes so the reader owns its data; cache is the block cache
// capacity, whose effect cache_capacity_decides_what_is_decompressed_again shows.
StoreReader open_store(const Bytes& body, std::size_t cache = 10) {
  auto reader = StoreReader::open(FileSlice::from_bytes(OwnedBytes(Bytes(body))), cache);
  EXPECT_TRUE(reader.has_value()) << reader.error().display();
  return std::move(*reader);
}

Bytes as_vec(const OwnedBytes& b) { return Bytes(b.data(), b.data() + b.len()); }

TEST(StoreTest, empty_store_is_one_byte_and_the_footer) {
  for (const Mode mode : kModes) {
    const Written w = write_store(mode, 16384, 0);
    // An empty store is the single byte 0x80, which checkpoint_block_edges shows is the encoding
    // of an empty checkpoint list, then the footer: version 2 as four little-endian bytes, an
    // eight-byte offset 0 pointing at that byte, the compressor id, and 15 zero bytes, as footer()
    // below builds.
    Bytes expected = {0x80, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, compressor_id(mode.compressor)};
    expected.insert(expected.end(), 15, 0);
    EXPECT_EQ(w.body, expected);
    // The writer finalizes its file exactly once, even with nothing stored.
    EXPECT_EQ(w.finalized, 1);
    const StoreReader reader = open_store(w.body);
    // With no documents, number 0 is already past the end and is reported as an invalid argument
    // rather than corruption.
    const auto missing = reader.get_document_bytes(0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), EngineError::Kind::InvalidArgument);
    EXPECT_EQ(*missing.error().text_payload(), "Failed to lookup Doc #0.");
    EXPECT_FALSE(reader.iter_blocks().next());
  }
}

TEST(StoreTest, documents_round_trip_in_every_mode) {
  for (const Mode mode : kModes) {
    const std::uint32_t n = 700;  // dozens of blocks: two layers of skip index
    // 256-byte blocks hold only a few of these short documents each, so 700 documents spread over
    // many blocks.
    const Written w = write_store(mode, 256, n);
    const StoreReader reader = open_store(w.body);
    EXPECT_EQ(reader.compressor(), mode.compressor);
    EXPECT_EQ(reader.doc_store_version(), 2u);
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto bytes = reader.get_document_bytes(i);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(as_vec(*bytes), doc_bytes(i));
    }
    // Number n is one past the last stored document and is refused with the same message format.
    EXPECT_EQ(*reader.get_document_bytes(n).error().text_payload(), "Failed to lookup Doc #700.");
    const auto checkpoints = reader.block_checkpoints();
    ASSERT_TRUE(checkpoints.has_value());
    EXPECT_GT(checkpoints->size(), 8u);
    // doc_end is exclusive, so the last checkpoint ends at the document count.
    EXPECT_EQ(checkpoints->back().doc_end, n);
  }
}

TEST(StoreTest, version_1_footers_are_read_too) {
  Written w = write_store({Compressor::Lz4, false}, 64, 5);
  // Overwrites the footer's first byte, the low byte of its version, turning version 2 into 1
  // while the blocks stay untouched; the reader accepts it and reports version 1.
  w.body[w.body.size() - kDocStoreFooterLen] = 1;
  const StoreReader reader = open_store(w.body);
  EXPECT_EQ(reader.doc_store_version(), 1u);
  EXPECT_EQ(as_vec(*reader.get_document_bytes(4)), doc_bytes(4));
}

// Blocks evicted from a small cache stay valid for the threads that hold them.
TEST(StoreTest, one_reader_serves_many_threads) {
  // With 64-byte blocks and a cache of two, the four threads keep evicting blocks that other
  // threads may still hold.
  const Written w = write_store({Compressor::Lz4, false}, 64, 300);
  const StoreReader reader = open_store(w.body, 2);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 300; ++i) {
        // Since 7 and 300 share no factor, each thread visits all 300 documents once, starting at
        // t * 13; thread 1 reads 13, 20, 27 and so on.
        const std::uint32_t doc = (i * 7 + static_cast<std::uint32_t>(t) * 13) % 300;
        const auto bytes = reader.get_document_bytes(doc);
        // Failures are counted in an atomic and checked once every thread has joined.
        if (!bytes || as_vec(*bytes) != doc_bytes(doc)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(StoreTest, iteration_skips_deleted_documents) {
  const Written w = write_store({Compressor::Lz4, false}, 64, 40);
  const StoreReader reader = open_store(w.body);
  const std::set<std::uint32_t> deleted = {3, 5, 17};
  // The predicate returns true for documents to keep; next yields an optional wrapping an
  // expected, so an empty optional ends the loop and an error stops it through ASSERT.
  StoreDocIter it = reader.iter_blocks([&](std::uint32_t d) { return !deleted.contains(d); });
  std::vector<Bytes> seen;
  while (auto doc = it.next()) {
    ASSERT_TRUE(doc->has_value());
    seen.push_back(as_vec(**doc));
  }
  std::vector<Bytes> expected;
  for (std::uint32_t i = 0; i < 40; ++i) {
    if (!deleted.contains(i)) expected.push_back(doc_bytes(i));
  }
  EXPECT_EQ(seen, expected);
}

// Each document counts its length plus eight against the 16384-byte block size: 151 documents of
// 100 bytes count 151 * 108 = 16308, still below, and the 152nd brings 16416, so the first block
// ends with doc_end 152.
TEST(StoreTest, cut_rule_counts_eight_bytes_per_document) {
  auto state = std::make_shared<VecWriter::State>();
  auto writer = StoreWriter::create(WriteHandle(std::make_unique<VecWriter>(state)), Compressor::None, 16384, false);
  const Bytes doc(100, 'x');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(writer->store_bytes(doc));
  const Bytes big(20000, 'y');
  ASSERT_TRUE(writer->store_bytes(big));  // closes its block right after it
  // Documents 152 to 199 share the second block with the big one, which ends it at 201, so this
  // last document forms a third block alone.
  ASSERT_TRUE(writer->store_bytes(doc));
  ASSERT_TRUE(std::move(*writer).close());
  const StoreReader reader = open_store(state->bytes);
  const auto checkpoints = *reader.block_checkpoints();
  ASSERT_EQ(checkpoints.size(), 3u);
  EXPECT_EQ(checkpoints[0].doc_end, 152u);
  EXPECT_EQ(checkpoints[1].doc_end, 201u);
  EXPECT_EQ(checkpoints[2].doc_end, 202u);
  // A none block ends with its document count.
  const Bytes& body = state->bytes;
  // The four bytes before byte_end hold the document count as a little-endian u32.
  EXPECT_EQ(Bytes(body.begin() + static_cast<std::ptrdiff_t>(checkpoints[0].byte_end) - 4,
                  body.begin() + static_cast<std::ptrdiff_t>(checkpoints[0].byte_end)),
            (Bytes{152, 0, 0, 0}));
}

TEST(StoreTest, lz4_blocks_begin_with_their_uncompressed_length) {
  // A 1 MiB block size keeps all three documents in one block.
  const Written w = write_store({Compressor::Lz4, false}, 1 << 20, 3);
  std::size_t block_len = 0;
  // The uncompressed block is each document's bytes plus a four-byte offset, then a four-byte
  // count, as documents_of_a_block_end_where_the_next_begins lays out; here 4 + 5 + 6 document
  // bytes and 16 bytes of offsets and count give 31.
  for (std::uint32_t i = 0; i < 3; ++i) block_len += doc_bytes(i).size() + 4;
  block_len += 4;
  // Only the low byte is set because the length fits in one byte; the other three bytes of the
  // little-endian prefix are zero.
  EXPECT_EQ(Bytes(w.body.begin(), w.body.begin() + 4),
            (Bytes{static_cast<std::uint8_t>(block_len), 0, 0, 0}));
}

TEST(SkipIndexTest, layers_grow_by_eights_and_seek_finds_every_block) {
  // Each block covers three documents and ten bytes, so block b spans documents 3b to 3b + 3 and
  // bytes 10b to 10b + 10.
  for (std::uint32_t blocks : {1u, 7u, 8u, 63u, 64u, 100u}) {
    SkipIndexBuilder builder;
    for (std::uint32_t b = 0; b < blocks; ++b) builder.insert({b * 3, b * 3 + 3, b * 10ull, b * 10ull + 10});
    Bytes bytes;
    std::move(builder).write(bytes);
    const auto index = SkipIndex::open(OwnedBytes(bytes));
    ASSERT_TRUE(index.has_value());
    // A layer is added at each power of eight: up to 7 blocks fit one layer, 8 to 63 need two, and
    // 64 and 100 need three.
    const std::size_t layers = blocks < 8 ? 1 : blocks < 64 ? 2 : 3;
    EXPECT_EQ(index->num_layers(), layers) << blocks;
    for (std::uint32_t doc = 0; doc < blocks * 3; ++doc) {
      const auto c = index->seek(doc);
      ASSERT_TRUE(c.has_value()) << doc;
      // seek returns the checkpoint holding doc; doc 7 lies in block 2, which starts at document 6
      // and byte 20.
      EXPECT_EQ(c->doc_start, doc / 3 * 3);
      EXPECT_EQ(c->byte_start, doc / 3 * 10ull);
    }
    // One past the last document has no block.
    EXPECT_FALSE(index->seek(blocks * 3));
    EXPECT_EQ(index->checkpoints()->size(), blocks);
  }
}

TEST(SkipIndexTest, checkpoint_block_edges) {
  Bytes bytes;
  encode_checkpoint_block({}, bytes);
  // An empty list encodes as the single byte 0x80, the same byte that forms an empty store's body.
  EXPECT_EQ(bytes, Bytes({0x80}));
  std::span<const std::uint8_t> rest = bytes;
  // Decoding advances rest past what it consumed, leaving it empty here.
  const auto none = decode_checkpoint_block(&rest);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(rest.empty());

  // Decoding again from the empty span reports end of input, distinct from the InvalidData that
  // damaged bytes give below.
  const auto eof = decode_checkpoint_block(&rest);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind(), IoErrorKind::UnexpectedEof);

  // A count whose VInt never ends, and a cut 64-bit first offset.
  for (const Bytes& damaged : {Bytes{0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, Bytes{0x81, 0x80, 0x01}}) {
    std::span<const std::uint8_t> in = damaged;
    const auto r = decode_checkpoint_block(&in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  }
}

TEST(StoreTest, stacking_shifts_checkpoints_and_keeps_documents) {
  for (const bool threaded : {false, true}) {
    // The source store is always written single-threaded; only the stacking writer alternates
    // between modes.
    const Written source = write_store({Compressor::Lz4, false}, 64, 12);
    const StoreReader source_reader = open_store(source.body);
    const auto source_checkpoints = *source_reader.block_checkpoints();

    auto state = std::make_shared<VecWriter::State>();
    auto writer = StoreWriter::create(WriteHandle(std::make_unique<VecWriter>(state)), Compressor::Lz4, 64, threaded);
    for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(writer->store_bytes(doc_bytes(100 + i)));
    // Appends the source's blocks after the ten documents already stored, so they answer as
    // documents 10 to 21.
    ASSERT_TRUE(writer->stack_store(source_reader));
    ASSERT_TRUE(writer->store_bytes(doc_bytes(999)));
    ASSERT_TRUE(std::move(*writer).close());

    const StoreReader reader = open_store(state->bytes);
    const auto checkpoints = *reader.block_checkpoints();
    const auto shift = std::find_if(checkpoints.begin(), checkpoints.end(),
                                    [](const Checkpoint& c) { return c.doc_start == 10; });
    ASSERT_NE(shift, checkpoints.end());
    // The source's first block starts at byte 0, so its byte_end is its length; the stacked block
    // keeps that length after being shifted.
    EXPECT_EQ(shift->byte_end - shift->byte_start, source_checkpoints[0].byte_end);
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(as_vec(*reader.get_document_bytes(i)), doc_bytes(100 + i));
    for (std::uint32_t i = 0; i < 12; ++i) EXPECT_EQ(as_vec(*reader.get_document_bytes(10 + i)), doc_bytes(i));
    // The document stored after stacking follows the 12 source documents.
    EXPECT_EQ(as_vec(*reader.get_document_bytes(22)), doc_bytes(999));
  }
}

TEST(StoreTest, cache_capacity_decides_what_is_decompressed_again) {
  // 32-byte blocks give at least two blocks for 20 documents.
  const Written w = write_store({Compressor::Lz4, false}, 32, 20);
  const struct {
    std::size_t capacity;
    std::uint64_t misses;
  } cases[] = {{0, 6}, {1, 6}, {100, 2}};
  for (const auto& c : cases) {
    const StoreReader reader = open_store(w.body, c.capacity);
    const auto checkpoints = *reader.block_checkpoints();
    ASSERT_GE(checkpoints.size(), 2u);
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(reader.get_document_bytes(checkpoints[0].doc_start));
      ASSERT_TRUE(reader.get_document_bytes(checkpoints[1].doc_start));
    }
    EXPECT_EQ(reader.cache_stats().misses, c.misses) << c.capacity;
  }
}

TEST(StoreTest, documents_of_a_block_end_where_the_next_begins) {
  // Document bytes "abcd", then one little-endian u32 start offset per document (0 and 1), then
  // the count 2; each document ends where the next begins and the last ends where the offsets
  // begin, so document 1 is bytes 1 to 4.
  const Bytes block = {'a', 'b', 'c', 'd', 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  const OwnedBytes owned{Bytes(block)};
  EXPECT_EQ(StoreReader::doc_range_in_block(owned, 0), (std::pair<std::size_t, std::size_t>{0, 1}));
  EXPECT_EQ(StoreReader::doc_range_in_block(owned, 1), (std::pair<std::size_t, std::size_t>{1, 4}));
  // Index 2 is beyond the block's count, reported as an internal error because the caller picked
  // the wrong block.
  const auto wrong = StoreReader::doc_range_in_block(owned, 2);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), EngineError::Kind::InternalError);
  EXPECT_EQ(*wrong.error().text_payload(), "Attempted to read doc from wrong block");
  // Offset 9 lies past the single data byte, which is reported as corruption.
  const Bytes bad_offsets = {'a', 9, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(StoreReader::doc_range_in_block(OwnedBytes(Bytes(bad_offsets)), 0).error().kind(),
            EngineError::Kind::DataCorruption);
}

// Builds a store footer: the version as four little-endian bytes, the offset as eight, the
// compressor id byte, then 15 zero bytes, 28 bytes in all.
Bytes footer(std::uint32_t version, std::uint64_t offset, std::uint8_t id) {
  Bytes f;
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
  f.push_back(id);
  f.insert(f.end(), 15, 0);
  return f;
}

TEST(StoreTest, refuses_damaged_store_files) {
  // Appends a footer to a body; the body is taken by value so each case builds its own vector.
  auto with = [](Bytes body, const Bytes& foot) {
    body.insert(body.end(), foot.begin(), foot.end());
    return body;
  };
  // Cases in order: one byte short of a footer; versions 3 and 0, while 1 and 2 are read above; an
  // unknown compressor id; an offset past the one-byte body; no skip index bytes at all; and two
  // skip indexes whose layers do not fit.
  const struct {
    Bytes body;
    std::string text;
  } cases[] = {
      {Bytes(27, 0), "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."},
      {with({0x80}, footer(3, 0, 1)), "Invalid doc store version 3"},
      {with({0x80}, footer(0, 0, 1)), "Invalid doc store version 0"},
      {with({0x80}, footer(2, 0, 7)), "unknown compressor id 7"},
      {with({0x80}, footer(2, 2, 1)), "doc store offset beyond the end of the store"},
      {with({}, footer(2, 0, 1)), "Reach end of buffer while reading VInt"},
      {with({0xFF}, footer(2, 0, 1)), "skip index claims more layers than it holds"},
      {with({0x81, 0x85}, footer(2, 0, 1)), "skip index layer outside the index"},
  };
  // Every case must be refused at open, with exactly the expected message.
  for (const auto& c : cases) {
    const auto reader = StoreReader::open(FileSlice::from_bytes(OwnedBytes(Bytes(c.body))), 1);
    ASSERT_FALSE(reader.has_value()) << c.text;
    EXPECT_EQ(reader.error().display(), c.text);
  }
}

TEST(StoreTest, lz4_length_prefix_beyond_the_payload_is_refused) {
  Bytes stored;
  // The first four bytes of an LZ4 block give its uncompressed length, as
  // lz4_blocks_begin_with_their_uncompressed_length shows.
  ASSERT_TRUE(compress_block(Compressor::Lz4, Bytes(50, 'q'), stored));
  stored[0] += 1;  // one byte more than the payload decodes to
  const auto block = decompress_block(Compressor::Lz4, stored);
  ASSERT_FALSE(block.has_value());
  EXPECT_EQ(block.error().display(), "doc store block not completely decompressed, data corruption");
  // Three bytes cannot even hold the length prefix.
  EXPECT_FALSE(decompress_block(Compressor::Lz4, Bytes{1, 2, 3}).has_value());
  // A prefix of 0x7FFFFFFF bytes over a single payload byte must be refused rather than decoded.
  EXPECT_FALSE(decompress_block(Compressor::Lz4, Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0}).has_value());
}

// Every cut and every flipped byte. A cut loses the store footer, so the
// store is refused. A flip is refused, read back as errors, or read back as
// documents: random access and iteration then agree, and where the store is
// uncompressed a flip inside a document changes that document alone, by
// that byte, and whatever is read is a slice of the damaged bytes.
TEST(StoreTest, damaged_stores_read_back_errors_or_their_documents) {
  constexpr std::uint32_t kDocs = 30;
  for (const Compressor compressor : {Compressor::None, Compressor::Lz4}) {
    SCOPED_TRACE(compressor == Compressor::None ? "none" : "lz4");
    // 48-byte blocks spread 30 documents over several blocks, so flips land in documents, offsets,
    // the skip index and the footer.
    const Written w = write_store({compressor, false}, 48, kDocs);
    for (std::size_t i = 0; i < w.body.size(); ++i) {
      // Every proper prefix, from empty to one byte short of the whole store.
      Bytes cut(w.body.begin(), w.body.begin() + static_cast<std::ptrdiff_t>(i));
      EXPECT_FALSE(StoreReader::open(FileSlice::from_bytes(OwnedBytes(std::move(cut))), 2).has_value()) << i;
    }
    // Where each document lies in the uncompressed store.
    std::vector<std::size_t> doc_at;
    // std::search takes the first match; in an uncompressed store each document's bytes appear
    // verbatim, and for LZ4 these positions are never used.
    for (std::uint32_t d = 0; d < kDocs; ++d) {
      const Bytes doc = doc_bytes(d);
      doc_at.push_back(static_cast<std::size_t>(std::search(w.body.begin(), w.body.end(), doc.begin(), doc.end()) -
                                                w.body.begin()));
    }
    int refused = 0;
    int read_back = 0;
    for (std::size_t i = 0; i < w.body.size(); ++i) {
      // Three masks per byte: the lowest bit, the top bit and all eight bits.
      for (const std::uint8_t x : {0x01, 0x80, 0xFF}) {
        Bytes damaged = w.body;
        damaged[i] ^= x;
        const auto reader = StoreReader::open(FileSlice::from_bytes(OwnedBytes(Bytes(damaged))), 2);
        if (!reader) {
          ++refused;
          continue;
        }
        std::vector<std::optional<Bytes>> docs;
        for (std::uint32_t d = 0; d < kDocs; ++d) {
          const auto got = reader->get_document_bytes(d);
          docs.push_back(got ? std::optional<Bytes>(as_vec(*got)) : std::nullopt);
        }
        StoreDocIter it = reader->iter_blocks();
        std::uint32_t d = 0;
        // Iteration runs up to two past kDocs so that extra documents yielded by a damaged store
        // are read too; only numbers that random access also returned are compared.
        for (; d < kDocs + 2; ++d) {
          const auto next = it.next();
          if (!next || !next->has_value()) break;
          if (d < kDocs && docs[d]) {
            EXPECT_EQ(as_vec(**next), *docs[d]) << "byte " << i << " doc " << d;
          }
        }
        // The remaining checks rely on documents being stored verbatim, so they apply to
        // uncompressed stores only.
        if (compressor != Compressor::None) continue;
        std::optional<std::uint32_t> flipped_doc;
        for (std::uint32_t k = 0; k < kDocs; ++k) {
          // flipped_doc is set when byte i lies inside a document's own bytes.
          if (i >= doc_at[k] && i < doc_at[k] + doc_bytes(k).size()) flipped_doc = k;
        }
        for (std::uint32_t k = 0; k < kDocs; ++k) {
          // A flip inside a document must leave every document readable, with only that one
          // differing, by x at the flipped position.
          if (flipped_doc) {
            Bytes expected = doc_bytes(k);
            if (k == *flipped_doc) expected[i - doc_at[k]] ^= x;
            EXPECT_EQ(docs[k], std::optional<Bytes>(expected)) << "byte " << i << " doc " << k;
          }
          if (!docs[k]) continue;
          ++read_back;
          // Whatever is read must appear somewhere in the damaged bytes.
          EXPECT_NE(std::search(damaged.begin(), damaged.end(), docs[k]->begin(), docs[k]->end()), damaged.end())
              << "byte " << i << " doc " << k;
        }
      }
    }
    // At least some flips must be refused at open, and for uncompressed stores some documents must
    // still read back.
    EXPECT_GT(refused, 0);
    if (compressor == Compressor::None) {
      EXPECT_GT(read_back, 0);
    }
  }
}

// A writer whose file fails after some bytes.
class FailingWriter final : public FinalizableWrite {
 public:
  // budget is the byte count handed to FailingWrites::after_bytes, which decides through admit
  // when writes start failing.
  explicit FailingWriter(std::size_t budget) : writes_(orvel::base::testing::FailingWrites::after_bytes(budget)) {}
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t> b) override {
    // Refused writes fail with StorageFull and the text "disk full", which the test below expects
    // to reach the caller unchanged.
    if (!writes_.admit(b.size())) return std::unexpected(IoError(IoErrorKind::StorageFull, "disk full"));
    return b.size();
  }
  // flush and finalize always succeed, so write is the only source of failure.
  IoResult flush() override { return {}; }
  IoResult finalize() override { return {}; }

 private:
  orvel::base::testing::FailingWrites writes_;
};

TEST(StoreTest, a_failing_file_surfaces_at_a_later_block_or_at_close) {
  for (const bool threaded : {false, true}) {
    // 1000-byte blocks with 2000-byte documents cut a block after every document, so the
    // 10000-byte budget runs out well within 50 documents.
    auto writer = StoreWriter::create(WriteHandle(std::make_unique<FailingWriter>(10000)), Compressor::None, 1000,
                                      threaded);
    ASSERT_TRUE(writer.has_value());
    IoResult failure;
    const Bytes doc(2000, 'z');
    // Stops at the first error; a threaded writer may report it only at a later store_bytes call.
    for (int i = 0; i < 50 && failure; ++i) failure = writer->store_bytes(doc);
    // If no store_bytes call saw the error, close must report it.
    if (failure) failure = std::move(*writer).close();
    ASSERT_FALSE(failure.has_value()) << threaded;
    EXPECT_EQ(failure.error().display(), "disk full");
  }
}

// Through a real directory: the file gets the common footer, which the
// directory checks and strips again before the reader sees the body.
TEST(StoreTest, round_trips_through_a_managed_directory) {
  testing::TempDir tmp;
  auto mmap = MmapDirectory::open(tmp.path().string());
  ASSERT_TRUE(mmap.has_value());
  // The mmap directory is copied into the managed wrapper, which adds and checks the common
  // footer.
  auto dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*mmap));
  ASSERT_TRUE(dir.has_value());
  auto handle = dir->open_write("seg.store");
  ASSERT_TRUE(handle.has_value());
  // LZ4, 128-byte blocks and threaded writing, straight into the directory's file handle.
  auto writer = StoreWriter::create(std::move(*handle), Compressor::Lz4, 128, true);
  ASSERT_TRUE(writer.has_value());
  for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(writer->store_bytes(doc_bytes(i)));
  ASSERT_TRUE(std::move(*writer).close());
  auto body = dir->open_read("seg.store");
  ASSERT_TRUE(body.has_value());
  auto reader = StoreReader::open(*body, 100);
  ASSERT_TRUE(reader.has_value());
  for (std::uint32_t i = 0; i < 50; ++i) EXPECT_EQ(as_vec(*reader->get_document_bytes(i)), doc_bytes(i));
}

TEST(StoreTest, stores_documents_by_schema) {
  SchemaBuilder b;
  TextOptions stored;
  stored.stored = true;
  b.add_field_entry({"title", FieldType::text(stored)});
  const Schema schema = std::move(b).build();
  auto state = std::make_shared<VecWriter::State>();
  auto writer = StoreWriter::create(WriteHandle(std::make_unique<VecWriter>(state)), Compressor::Lz4, 16384, true);
  DefaultDocument doc;
  doc.add_text(Field{0}, "标题");
  // store serializes the document according to the schema instead of taking raw bytes.
  ASSERT_TRUE(writer->store(doc, schema));
  ASSERT_TRUE(std::move(*writer).close());
  const StoreReader reader = open_store(state->bytes);
  const auto bytes = reader.get_document_bytes(0);
  // Deserialization takes the store's doc store version, which the reader got from the footer.
  auto back = deserialize_document(bytes->as_slice(), reader.doc_store_version());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get_first(Field{0})->as_str(), "标题");
}

}  // namespace
}  // namespace sorvik
