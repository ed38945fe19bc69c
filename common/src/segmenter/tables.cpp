/*
 * Embeds the table blob in the binary's read-only data and reads it in place: the parser checks
 * the header and cuts the blob into typed spans in layout order, so a Tables points straight into
 * the embedded bytes and copies nothing. The built-in tables are parsed once into a function-local
 * static. The model-only tables copy those spans, keep the model sections and empty every
 * dictionary section. check_tables re-checks the structure that lookups assume, and emission finds
 * a character's model row.
 */
#include "common/src/segmenter/tables.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

// The blob goes into the read-only data of the binary as it is; pages are
// only faulted in when a lookup touches them.
asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".globl orvel_segmenter_tables_begin\n"
    ".hidden orvel_segmenter_tables_begin\n"
    "orvel_segmenter_tables_begin:\n"
    ".incbin \"" ORVEL_SEGMENTER_TABLES "\"\n"
    ".globl orvel_segmenter_tables_end\n"
    ".hidden orvel_segmenter_tables_end\n"
    "orvel_segmenter_tables_end:\n"
    ".popsection\n");

// These names match the labels the assembly block defines, and extern "C" keeps them unmangled so
// the linker can join the two.
extern "C" const unsigned char orvel_segmenter_tables_begin[];
extern "C" const unsigned char orvel_segmenter_tables_end[];

namespace orvel::common::segmenter_detail {
namespace {

// The spans reinterpret the blob's bytes directly, so the host byte order must match the blob's.
static_assert(std::endian::native == std::endian::little, "the table blob is little-endian");

constexpr std::string_view kMagic = "orvseg04";
// The first-character array and the emission index each have one entry per code point of the Basic
// Multilingual Plane.
constexpr std::size_t kBmp = 0x10000;

// Hands out the sections of the blob in order, checking every length.
class SectionReader {
 public:
  SectionReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

  template <typename T>
  bool next(std::size_t count, std::span<const T>& out) {
    // Dividing the remaining bytes avoids overflow in count * sizeof(T). For example, with 20
    // bytes left and T = double, 20 / 8 = 2, so a request for 3 fails.
    if (count > (size_ - pos_) / sizeof(T)) return false;
    // The cast relies on alignment: the base is 16-aligned, the header is 40 bytes and every
    // section starts on a multiple of 8.
    out = {reinterpret_cast<const T*>(data_ + pos_), count};
    pos_ += count * sizeof(T);
    // Rounds up to the next multiple of 8. For example, 13 becomes 16, and 16 stays 16.
    pos_ += (8 - pos_ % 8) % 8;
    // Padding after the last section may run past the end; clamping lets at_end still see the
    // exact end.
    pos_ = std::min(pos_, size_);
    return true;
  }
  bool at_end() const { return pos_ == size_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::expected<Tables, std::string> parse(const unsigned char* data, std::size_t size) {
  struct Header {
    char magic[8];
    std::uint32_t slot_bits;
    std::uint32_t emit_count;
    std::uint64_t total;
    std::uint64_t word_count;
    std::uint32_t filter_bits;
    std::uint32_t freq_count;
  } header;
  static_assert(sizeof(Header) == 40);
  if (size < sizeof header) return std::unexpected("segmenter tables: truncated header");
  // The header is copied out with memcpy, so its fields are read without any alignment requirement
  // on the data.
  std::memcpy(&header, data, sizeof header);
  if (std::string_view(header.magic, 8) != kMagic) return std::unexpected("segmenter tables: bad magic");
  // A filter_bits of at least 6 gives the filter at least one 64-bit word.
  if (header.slot_bits < 1 || header.slot_bits > 20 || header.freq_count == 0 || header.filter_bits < 6 || header.filter_bits > 36) {
    return std::unexpected("segmenter tables: bad table size");
  }

  Tables t;
  t.slot_bits = header.slot_bits;
  t.filter_bits = header.filter_bits;
  t.total = header.total;
  t.word_count = header.word_count;
  SectionReader r(data + sizeof header, size - sizeof header);
  const std::size_t k = header.emit_count;
  // Only the section sizes are checked here, and any leftover bytes fail. Contents are left to
  // check_tables.
  if (!(r.next(kBmp, t.first) && r.next(std::size_t{1} << t.slot_bits, t.nodes) &&
        r.next((std::size_t{1} << t.filter_bits) / 64, t.filter) && r.next(header.freq_count, t.log_freqs) && r.next(kStates, t.hmm_start) &&
        r.next(kStates * kStates, t.hmm_trans) && r.next(kBmp, t.emit_index) && r.next(k, t.emit_chars) &&
        r.next(k * kStates, t.emit_prob) && r.at_end())) {
    return std::unexpected("segmenter tables: sections do not match the header");
  }
  return t;
}

}  // namespace

std::expected<void, std::string> check_tables(const Tables& t) {
  const std::size_t n = t.nodes.size();
  if (n != 0 && (n != std::size_t{1} << t.slot_bits)) return std::unexpected("bad node count");
  if (t.filter.size() != (std::size_t{1} << t.filter_bits) / 64) return std::unexpected("bad filter size");
  // Ids below kHashed are first characters indexed by code point, where NaN means no such prefix.
  // Other ids are kHashed plus a slot, and a slot of 0 is free.
  const auto is_prefix = [&](std::uint32_t id) {
    if (id < Tables::kHashed) return id < t.first.size() && !std::isnan(t.first[id]);
    return id - Tables::kHashed < n && t.nodes[id - Tables::kHashed] != 0;
  };
  // Rank 0 must be -inf, because is_word tests against it. Every other rank must be at least 0,
  // that is, a frequency of 1 or more. The negated comparison also rejects NaN.
  if (n != 0 && (t.log_freqs.empty() || t.log_freqs[0] != -INFINITY)) return std::unexpected("bad frequencies");
  for (std::size_t r = 1; r < t.log_freqs.size(); ++r) {
    if (!(t.log_freqs[r] >= 0.0)) return std::unexpected("bad frequency rank " + std::to_string(r));
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = t.nodes[i];
    if (v == 0) continue;
    ++used;
    const char32_t label = node_label(v);
    const std::uint32_t field = node_parent(v);
    // An all-ones parent field marks a first character outside the BMP. Such a label must be at
    // least kHashed, because BMP first characters live in first, not in the nodes.
    const std::uint32_t parent = field == kFieldMask ? Tables::kRoot : field;
    if (label == 0 || (parent == Tables::kRoot ? label < Tables::kHashed : !is_prefix(parent))) {
      return std::unexpected("bad parent or label at slot " + std::to_string(i));
    }
    if (node_freq_rank(v) >= t.log_freqs.size()) return std::unexpected("bad frequency at slot " + std::to_string(i));
    // Reachable from its parent: the filter bit is set and probing finds it
    // before a free slot.
    if (t.child(parent, label) != Tables::kHashed + i) {
      return std::unexpected("unreachable slot " + std::to_string(i));
    }
  }
  // A miss in linear probing stops only at a free slot, so free slots must remain. For example, 5
  // used slots out of 8 fails, since 10 > 8.
  if (2 * used > n) return std::unexpected("table more than half full");
  for (const std::uint16_t row : t.emit_index) {
    // An index value is 1 + row, with 0 meaning none, so a value equal to the size is still valid.
    if (row > t.emit_chars.size()) return std::unexpected("bad emission index");
  }
  if (t.emit_prob.size() != t.emit_chars.size() * kStates) return std::unexpected("bad emission rows");
  return {};
}

const double* Tables::emission(char32_t c) const {
  std::size_t row = 0;
  if (c < kBmp) {
    row = emit_index[c];
  } else {
    // Code points outside the BMP are found by binary search in the sorted list. Adding 1 to the
    // position gives the same 1-based row convention as emit_index.
    const auto it = std::lower_bound(emit_chars.begin(), emit_chars.end(), static_cast<std::uint32_t>(c));
    if (it != emit_chars.end() && *it == c) row = static_cast<std::size_t>(it - emit_chars.begin()) + 1;
  }
  return row == 0 ? nullptr : emit_prob.data() + (row - 1) * kStates;
}

std::expected<const Tables*, std::string> builtin_tables() {
  // Initialization of a function-local static runs once and is thread-safe. A parse error is
  // cached as well, so every call returns the same error.
  static const std::expected<Tables, std::string> tables =
      parse(orvel_segmenter_tables_begin,
            static_cast<std::size_t>(orvel_segmenter_tables_end - orvel_segmenter_tables_begin));
  if (!tables) return std::unexpected(tables.error());
  return &*tables;
}

std::expected<const Tables*, std::string> model_only_tables() {
  // No prefixes: the filter answers "none" to every lookup.
  static constexpr std::uint64_t kEmptyFilter[] = {0};
  static const std::expected<Tables, std::string> tables = []() -> std::expected<Tables, std::string> {
    const auto builtin = builtin_tables();
    if (!builtin) return std::unexpected(builtin.error());
    // Copying a Tables copies only spans, so the model sections still point into the built-in
    // blob.
    Tables t = **builtin;
    // With first empty, child() rejects every BMP first character through its size check. With
    // nodes empty, check_tables skips the node checks, and the one-word filter still matches (1 <<
    // 6) / 64.
    t.first = {};
    t.nodes = {};
    t.log_freqs = {};
    t.slot_bits = 0;
    t.filter = kEmptyFilter;
    t.filter_bits = 6;
    t.total = 0;
    t.word_count = 0;
    return t;
  }();
  if (!tables) return std::unexpected(tables.error());
  return &*tables;
}

}  // namespace orvel::common::segmenter_detail
