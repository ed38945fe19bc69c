// Open-addressing hash tables from byte-string keys to fixed-size values,
// whose entries are records in a memory arena:
//
//   record := key length:u16 LE, key bytes, value (sizeof(V) bytes)
//   slot   := record Addr:u32 (null: empty), key hash:u32
//
// Keys are cut to their first 65,535 bytes before hashing, comparing and
// storing. Probing is linear from (hash + 1) & mask; the table doubles
// (to at least 8 slots) whenever it is half full, moving slots by their
// stored hash without touching the records. Values are trivially copyable
// and read and written by copy.
//
// SharedArenaHashMap takes the arena on every call, so several maps can
// share one; ArenaHashMap owns its arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "search/stacker/memory_arena.h"

namespace sorvik {

inline constexpr std::size_t kMaxArenaKeyLen = 65535;

// MurmurHash2, 32-bit, of the key with the tables' fixed seed.
std::uint32_t arena_key_hash(std::span<const std::uint8_t> key);

class SharedArenaHashMap {
 public:
  SharedArenaHashMap() : SharedArenaHashMap(4) {}
  // The largest power of two not above n slots. requires: n > 0.
  static SharedArenaHashMap with_capacity(std::size_t n) { return SharedArenaHashMap(n); }

  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  std::size_t num_slots() const { return table_.size(); }
  std::size_t mem_usage() const { return table_.size() * sizeof(Slot); }

  // Looks the key up and stores update(stored value or nothing) under it,
  // inserting the key when absent; returns what was stored.
  template <class V, class F>
  V mutate_or_create(MemoryArena& arena, std::span<const std::uint8_t> key, F&& update) {
    return mutate_or_create_hashed<V>(arena, key, hash_of(key), std::forward<F>(update));
  }

  // The hash the table files the key under (after the cut).
  static std::uint32_t hash_of(std::span<const std::uint8_t> key) { return arena_key_hash(cut(key)); }

  // Starts loading the slot a key of this hash is probed from, so that a
  // caller holding several keys can overlap their cache misses.
  void prefetch_slot(std::uint32_t hash) const { __builtin_prefetch(&table_[(hash + 1) & mask_]); }

  // Starts loading the record the first probed slot of this hash points
  // at, when that slot holds a key of the same hash (most likely the key
  // itself). Best after prefetch_slot has had time to land.
  void prefetch_record(const MemoryArena& arena, std::uint32_t hash) const {
    const Slot& slot = table_[(hash + 1) & mask_];
    if (!slot.addr.is_null() && slot.hash == hash) __builtin_prefetch(arena.read_bytes(slot.addr, 2).data());
  }

  // mutate_or_create with the key's hash_of already known.
  template <class V, class F>
  V mutate_or_create_hashed(MemoryArena& arena, std::span<const std::uint8_t> key, std::uint32_t hash, F&& update) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (table_.size() <= 2 * len_) resize();
    key = cut(key);
    for (std::uint32_t probe = hash + 1;; ++probe) {
      Slot& slot = table_[probe & mask_];
      if (slot.addr.is_null()) {
        const V value = update(std::optional<V>());
        const Addr record = arena.allocate(2 + key.size() + sizeof(V));
        std::uint8_t* p = arena.slice_mut(record, 2 + key.size() + sizeof(V));
        const auto n = static_cast<std::uint16_t>(key.size());
        std::memcpy(p, &n, 2);
        if (!key.empty()) std::memcpy(p + 2, key.data(), key.size());
        std::memcpy(p + 2 + key.size(), &value, sizeof(V));
        slot = Slot{record, hash};
        ++len_;
        return value;
      }
      if (slot.hash == hash && key_matches(arena, slot.addr, key)) {
        std::uint8_t* p = arena.slice_mut(slot.addr.offset(static_cast<std::uint32_t>(2 + key.size())), sizeof(V));
        V stored;
        std::memcpy(&stored, p, sizeof(V));
        const V value = update(std::optional<V>(stored));
        std::memcpy(p, &value, sizeof(V));
        return value;
      }
    }
  }

  // The value stored under key, if any.
  template <class V>
  std::optional<V> get(const MemoryArena& arena, std::span<const std::uint8_t> key) const {
    key = cut(key);
    const std::uint32_t hash = arena_key_hash(key);
    for (std::uint32_t probe = hash + 1;; ++probe) {
      const Slot& slot = table_[probe & mask_];
      if (slot.addr.is_null()) return std::nullopt;
      if (slot.hash == hash && key_matches(arena, slot.addr, key)) {
        return read_value<V>(arena, slot.addr.offset(static_cast<std::uint32_t>(2 + key.size())));
      }
    }
  }

  // Calls f(key bytes, value Addr) for every entry, in slot order.
  template <class F>
  void for_each(const MemoryArena& arena, F&& f) const {
    for (const Slot& slot : table_) {
      if (slot.addr.is_null()) continue;
      const auto key = record_key(arena, slot.addr);
      f(key, slot.addr.offset(static_cast<std::uint32_t>(2 + key.size())));
    }
  }

  template <class V>
  static V read_value(const MemoryArena& arena, Addr value_addr) {
    V v;
    std::memcpy(&v, arena.read_bytes(value_addr, sizeof(V)).data(), sizeof(V));
    return v;
  }

 private:
  struct Slot {
    Addr addr = Addr::null();
    std::uint32_t hash = 0;
  };
  static_assert(sizeof(Slot) == 8);

  explicit SharedArenaHashMap(std::size_t n);
  void resize();
  static std::span<const std::uint8_t> cut(std::span<const std::uint8_t> key) {
    return key.size() > kMaxArenaKeyLen ? key.first(kMaxArenaKeyLen) : key;
  }
  static std::span<const std::uint8_t> record_key(const MemoryArena& arena, Addr record) {
    const auto head = arena.read_bytes(record, 2);
    std::uint16_t n;
    std::memcpy(&n, head.data(), 2);
    return arena.read_bytes(record.offset(2), n);
  }
  static bool key_matches(const MemoryArena& arena, Addr record, std::span<const std::uint8_t> key) {
    const auto stored = record_key(arena, record);
    return stored.size() == key.size() && (key.empty() || std::memcmp(stored.data(), key.data(), key.size()) == 0);
  }

  std::vector<Slot> table_;
  std::uint32_t mask_ = 0;
  std::size_t len_ = 0;
};

class ArenaHashMap {
 public:
  ArenaHashMap() = default;
  static ArenaHashMap with_capacity(std::size_t n) { return ArenaHashMap(SharedArenaHashMap::with_capacity(n)); }

  std::size_t len() const { return map_.len(); }
  bool is_empty() const { return map_.is_empty(); }
  std::size_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }
  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }
  SharedArenaHashMap& table() { return map_; }
  const SharedArenaHashMap& table() const { return map_; }

  template <class V, class F>
  V mutate_or_create(std::span<const std::uint8_t> key, F&& update) {
    return map_.mutate_or_create<V>(arena_, key, std::forward<F>(update));
  }
  template <class V>
  std::optional<V> get(std::span<const std::uint8_t> key) const {
    return map_.get<V>(arena_, key);
  }
  template <class F>
  void for_each(F&& f) const {
    map_.for_each(arena_, std::forward<F>(f));
  }
  template <class V>
  V read_value(Addr value_addr) const {
    return SharedArenaHashMap::read_value<V>(arena_, value_addr);
  }

 private:
  explicit ArenaHashMap(SharedArenaHashMap map) : map_(std::move(map)) {}
  SharedArenaHashMap map_;
  MemoryArena arena_;
};

}  // namespace sorvik
