// What a sorted-string table stores beside each key, per value kind. Each
// block holds one value section in front of its keys:
//
//   void        (term dictionaries)   nothing
//   ranges      (column directories)  n:leb128 b0:leb128 (b_i - b_i-1:leb128){n-1}
//               n = keys + 1 boundaries; key i's range is b_i .. b_i+1
//   block addrs (version-2 indexes)   n:leb128 start:leb128 (len:leb128 ord_delta:leb128){n}
//               entry j spans start_j .. start_j + len_j, start_j+1 = its end,
//               and its first ordinal is the sum of the deltas 0 ..= j
//
// A Writer gathers the values of the block being written and serialises
// them; a Reader decodes one block's section and answers its values by
// index. Readers check every count and length against the bytes they are
// given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sorvik {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Where a block lies in a table's block region (its length field included)
// and the ordinal of its first key.
struct BlockAddr {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t first_ordinal = 0;
  friend bool operator==(const BlockAddr&, const BlockAddr&) = default;
};

struct VoidValues {
  struct Value {
    friend bool operator==(const Value&, const Value&) = default;
  };
  class Writer {
   public:
    void push(const Value&) {}
    void serialize(std::vector<std::uint8_t>&) const {}
    void clear() {}
  };
  class Reader {
   public:
    // Bytes consumed, or nothing when the section is damaged.
    std::optional<std::size_t> load(std::span<const std::uint8_t>) { return 0; }
    // Whether the section holds a value for key i of the block.
    bool has(std::size_t) const { return true; }
    const Value& value(std::size_t) const { return value_; }

   private:
    Value value_;
  };
};

struct RangeValues {
  using Value = ByteRange;
  class Writer {
   public:
    // requires: the range starts where the previous one of the table ended
    // (a fatal check).
    void push(const ByteRange& range);
    void serialize(std::vector<std::uint8_t>& out) const;
    // Starts the next block; the table's last end is kept for the check.
    void clear() { boundaries_.clear(); }

   private:
    std::vector<std::uint64_t> boundaries_;
    std::optional<std::uint64_t> last_end_;
  };
  class Reader {
   public:
    std::optional<std::size_t> load(std::span<const std::uint8_t> bytes);
    bool has(std::size_t i) const { return i < ranges_.size(); }
    const ByteRange& value(std::size_t i) const { return ranges_[i]; }

   private:
    std::vector<ByteRange> ranges_;
  };
};

struct BlockAddrValues {
  using Value = BlockAddr;
  class Reader {
   public:
    std::optional<std::size_t> load(std::span<const std::uint8_t> bytes);
    bool has(std::size_t i) const { return i < addrs_.size(); }
    const BlockAddr& value(std::size_t i) const { return addrs_[i]; }

   private:
    std::vector<BlockAddr> addrs_;
  };
};

}  // namespace sorvik
