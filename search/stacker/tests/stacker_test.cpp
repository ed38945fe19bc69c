/*
 * Tests the arena, the block list and the hash tables against their stated layouts and limits. The
 * tests pin the exact addresses where allocations and blocks land, the fatal checks, the hash
 * values of fixed keys and the points where a table grows. Random runs are compared with plain
 * vectors and maps.
 */
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "search/stacker/arena_hashmap.h"
#include "search/stacker/expull.h"
#include "search/stacker/memory_arena.h"

namespace sorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bytes read_all(const ExpUnrolledLinkedList& list, const MemoryArena& arena) {
  Bytes out;
  list.read_to_end(arena, out);
  return out;
}

TEST(MemoryArena, AllocationsStayInsideOnePage) {
  MemoryArena arena;
  EXPECT_EQ(arena.mem_usage(), kArenaPageSize);
  const Addr a = arena.allocate(kArenaPageSize - 8);
  EXPECT_EQ(a, Addr::of(0, 0));
  // Ends exactly at the page's last byte: same page.
  EXPECT_EQ(arena.allocate(8), Addr::of(0, kArenaPageSize - 8));
  // One byte more starts page 1 at offset 0.
  EXPECT_EQ(arena.allocate(1), Addr::of(1, 0));
  // Page 1 already holds one byte, so a full-page allocation opens page 2; n equal to the page
  // size is the largest size accepted.
  EXPECT_EQ(arena.allocate(kArenaPageSize), Addr::of(2, 0));
  EXPECT_EQ(arena.mem_usage(), 3 * kArenaPageSize);
}

TEST(MemoryArena, FreshBytesReadZeroAndWritesReadBack) {
  MemoryArena arena;
  const Addr a = arena.allocate(16);
  for (auto b : arena.read_bytes(a, 16)) EXPECT_EQ(b, 0);
  arena.write_u32(a.offset(4), 0xDEADBEEF);
  EXPECT_EQ(arena.read_u32(a.offset(4)), 0xDEADBEEFu);
  // The low byte 0xEF comes first, as on a little-endian host.
  EXPECT_EQ(arena.read_bytes(a, 8)[4], 0xEF);
  EXPECT_EQ(Addr(7).debug(), "Addr(7)");
}

TEST(MemoryArenaDeathTest, LimitsAreFatalBeforeAnyWrite) {
  EXPECT_DEATH(
      {
        MemoryArena arena;
        arena.allocate(kArenaPageSize + 1);
      },
      "len <= PAGE_SIZE");
  EXPECT_DEATH(
      {
        MemoryArena arena;
        const Addr a = arena.allocate(4);
        arena.write_bytes(a, Bytes(5, 1));
      },
      "outside its allocations");
  // Page 3 was never added, so this read fails the check.
  EXPECT_DEATH(
      {
        MemoryArena arena;
        arena.read_u32(Addr::of(3, 0));
      },
      "outside its allocations");
}

TEST(ExpUnrolledLinkedList, EmptyListReadsNothing) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  // An empty append allocates no block, so head stays null.
  list.append(arena, {});
  EXPECT_TRUE(list.head.is_null());
  EXPECT_TRUE(read_all(list, arena).empty());
}

TEST(ExpUnrolledLinkedList, BlocksDoubleAndLink) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  Bytes eight{1, 2, 3, 4, 5, 6, 7, 8};
  list.append(arena, eight);
  EXPECT_EQ(list.block_num, 3u);
  EXPECT_EQ(list.remaining_cap, 0);
  EXPECT_EQ(list.head, Addr::of(0, 0));
  EXPECT_EQ(list.tail, Addr::of(0, 8));  // at block 3's link slot
  list.append(arena, Bytes{9});
  EXPECT_EQ(list.block_num, 4u);
  // Block 4 holds 16 bytes and one is used, leaving 15.
  EXPECT_EQ(list.remaining_cap, 15);
  // Block 4 follows block 3 and its 4-byte slot, which now points at it.
  EXPECT_EQ(arena.read_u32(Addr::of(0, 8)), Addr::of(0, 12).raw());
  Bytes want = eight;
  want.push_back(9);
  EXPECT_EQ(read_all(list, arena), want);
  // Reading leaves the list as it was.
  EXPECT_EQ(read_all(list, arena), want);
}

TEST(ExpUnrolledLinkedList, BlockSizeCapsAt32KiB) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  std::size_t total = 0;
  // 8 + 16 + … + 32,768 = 65,528 bytes fill blocks 3 through 15 exactly.
  for (std::uint32_t k = 3; k <= 15; ++k) total += std::size_t{1} << k;
  list.append(arena, Bytes(total, 7));
  EXPECT_EQ(list.block_num, 15u);
  EXPECT_EQ(list.remaining_cap, 0);
  list.append(arena, Bytes{1});
  EXPECT_EQ(list.block_num, 16u);
  // Block 16 is capped at 32,768 bytes like block 15, so one byte leaves 32,767.
  EXPECT_EQ(list.remaining_cap, 32767);
  EXPECT_EQ(read_all(list, arena).size(), total + 1);
}

TEST(ExpUnrolledLinkedList, PiecesOfAnySizeReadBackAsTheirConcatenation) {
  std::mt19937 rng(7);
  MemoryArena arena;
  // Several lists share the arena, interleaved, as the column writers do.
  std::vector<ExpUnrolledLinkedList> lists(5);
  std::vector<Bytes> want(5);
  for (int step = 0; step < 3000; ++step) {
    const std::size_t l = rng() % lists.size();
    // Every 100th step may append up to 69,999 bytes, which crosses several blocks in one call.
    Bytes piece(rng() % (step % 100 == 0 ? 70000 : 40));
    for (auto& b : piece) b = static_cast<std::uint8_t>(rng());
    lists[l].append(arena, piece);
    want[l].insert(want[l].end(), piece.begin(), piece.end());
  }
  for (std::size_t l = 0; l < lists.size(); ++l) EXPECT_EQ(read_all(lists[l], arena), want[l]) << l;
}

TEST(ExpUnrolledLinkedListDeathTest, CorruptHeaderIsFatal) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  list.append(arena, Bytes{1});
  // Block 3 holds 8 bytes, so 9 is impossible and trips the check; tail is Addr(1) after the one
  // byte written at offset 0.
  list.remaining_cap = 9;
  EXPECT_DEATH(read_all(list, arena),
               "remaining_cap \\(9\\) > block_size \\(8\\)\\. This indicates a serious bug, please report! "
               "\\(block_num=3, head=Addr\\(0\\), tail=Addr\\(1\\)\\)");
}

TEST(ArenaKeyHash, SeededMurmur2) {
  struct Case {
    std::string_view key;
    std::uint32_t hash;
  };
  const Case cases[] = {
      {"", 0xd883a4e0}, {"a", 0x1b292f1d}, {"ab", 0x91eaec4a}, {"abc", 0x7b292b52}, {"abcd", 0x9a4a761a},
      {"hello world", 0x6c171617},
  };
  // The expected values pin the seed and the handling of keys 0 to 4 bytes long and of a longer
  // one.
  for (const auto& c : cases) EXPECT_EQ(arena_key_hash(as_bytes(c.key)), c.hash) << c.key;
}

TEST(SharedArenaHashMap, CapacityAndGrowth) {
  // A power of two is kept as it is.
  EXPECT_EQ(SharedArenaHashMap::with_capacity(1000).num_slots(), 512u);
  EXPECT_EQ(SharedArenaHashMap::with_capacity(1024).num_slots(), 1024u);
  MemoryArena arena;
  auto one = SharedArenaHashMap::with_capacity(1);
  one.mutate_or_create<std::uint32_t>(arena, as_bytes("a"), [](auto) { return 1u; });
  // With 1 slot and 0 entries, 1 <= 0 is false, so the first insert fills the only slot without
  // growing.
  EXPECT_EQ(one.num_slots(), 1u);
  one.mutate_or_create<std::uint32_t>(arena, as_bytes("a"), [](auto v) { return *v + 1; });
  // Now 1 <= 2 * 1, so the call grows to max(8, 2) = 8 slots before it looks up.
  EXPECT_EQ(one.num_slots(), 8u);

  SharedArenaHashMap def;
  EXPECT_EQ(def.num_slots(), 4u);
  EXPECT_EQ(def.mem_usage(), 32u);
  def.mutate_or_create<std::uint32_t>(arena, as_bytes("x"), [](auto) { return 0u; });
  def.mutate_or_create<std::uint32_t>(arena, as_bytes("y"), [](auto) { return 0u; });
  // At the second insert 4 <= 2 * 1 is false, so the table stays at 4 slots.
  EXPECT_EQ(def.num_slots(), 4u);
  // The call that finds two entries grows the table, even for a known key.
  def.mutate_or_create<std::uint32_t>(arena, as_bytes("x"), [](auto v) { return *v; });
  EXPECT_EQ(def.num_slots(), 8u);
}

TEST(SharedArenaHashMapDeathTest, ZeroCapacityIsFatal) {
  EXPECT_DEATH(SharedArenaHashMap::with_capacity(0), "assertion failed: n > 0");
}

TEST(ArenaHashMap, EmptyKeyAndLongKeys) {
  ArenaHashMap map;
  // The empty key is stored as a record of zero length.
  map.mutate_or_create<std::uint64_t>({}, [](auto v) { return v ? *v : 42; });
  EXPECT_EQ(map.get<std::uint64_t>({}), 42u);
  std::string long_key(70000, 'k');
  // The two keys differ only at index 65535, the first byte past the cut.
  long_key[65535] = 'x';
  map.mutate_or_create<std::uint64_t>(as_bytes(long_key), [](auto) { return 5; });
  // Only the first 65,535 bytes count.
  std::string other(70000, 'k');
  EXPECT_EQ(map.get<std::uint64_t>(as_bytes(other)), 5u);
  EXPECT_EQ(map.get<std::uint64_t>(as_bytes(other.substr(0, 65535))), 5u);
  // 65,534 bytes is a different, shorter key, so it is absent.
  EXPECT_FALSE(map.get<std::uint64_t>(as_bytes(other.substr(0, 65534))).has_value());
  std::size_t stored_len = 0;
  map.for_each([&](std::span<const std::uint8_t> key, Addr) { stored_len = std::max(stored_len, key.size()); });
  EXPECT_EQ(stored_len, 65535u);
  // The two entries are the empty key and the cut long key.
  EXPECT_EQ(map.len(), 2u);
}

TEST(ArenaHashMap, ManyKeysAgainstAModel) {
  std::mt19937 rng(11);
  ArenaHashMap map;
  std::map<std::string, std::uint32_t> model;
  for (int i = 0; i < 50000; ++i) {
    std::string key = std::to_string(rng() % 20000);
    // Up to two trailing zero bytes make keys that must stay distinct from their shorter forms.
    key.append(rng() % 3, '\0');
    const auto got = map.mutate_or_create<std::uint32_t>(as_bytes(key), [](std::optional<std::uint32_t> v) {
      return v ? *v + 1 : 1u;
    });
    EXPECT_EQ(got, ++model[key]);
  }
  EXPECT_EQ(map.len(), model.size());
  // The half-full rule keeps at least two slots per entry after these inserts.
  EXPECT_LE(2 * map.len(), map.table().num_slots());
  std::map<std::string, std::uint32_t> seen;
  map.for_each([&](std::span<const std::uint8_t> key, Addr value) {
    const std::string k(key.begin(), key.end());
    EXPECT_FALSE(seen.contains(k)) << k;
    seen[k] = map.read_value<std::uint32_t>(value);
  });
  EXPECT_EQ(seen, model);
  // Each slot is 8 bytes, and the arena counts whole pages.
  EXPECT_EQ(map.mem_usage(), map.table().num_slots() * 8 + map.arena().mem_usage());
}

}  // namespace
}  // namespace sorvik
