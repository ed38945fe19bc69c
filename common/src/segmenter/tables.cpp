#include "common/src/segmenter/tables.h"

#include <algorithm>
#include <bit>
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

extern "C" const unsigned char orvel_segmenter_tables_begin[];
extern "C" const unsigned char orvel_segmenter_tables_end[];

namespace orvel::common::segmenter_detail {
namespace {

static_assert(std::endian::native == std::endian::little, "the table blob is little-endian");

constexpr std::string_view kMagic = "orvseg01";
constexpr std::size_t kBmp = 0x10000;

// Hands out the sections of the blob in order, checking every length.
class SectionReader {
 public:
  SectionReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

  template <typename T>
  bool next(std::size_t count, std::span<const T>& out) {
    if (count > (size_ - pos_) / sizeof(T)) return false;
    out = {reinterpret_cast<const T*>(data_ + pos_), count};
    pos_ += count * sizeof(T);
    pos_ += (8 - pos_ % 8) % 8;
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
    std::uint32_t node_count;
    std::uint32_t emit_count;
    std::uint64_t total;
    std::uint64_t word_count;
  } header;
  static_assert(sizeof(Header) == 32);
  if (size < sizeof header) return std::unexpected("segmenter tables: truncated header");
  std::memcpy(&header, data, sizeof header);
  if (std::string_view(header.magic, 8) != kMagic) return std::unexpected("segmenter tables: bad magic");
  if (header.node_count == 0) return std::unexpected("segmenter tables: no root node");

  Tables t;
  t.total = header.total;
  t.word_count = header.word_count;
  SectionReader r(data + sizeof header, size - sizeof header);
  const std::size_t n = header.node_count, k = header.emit_count;
  if (!(r.next(kBmp, t.root_bmp) && r.next(n + 1, t.first_child) && r.next(n, t.label) && r.next(n, t.freq) &&
        r.next(n, t.log_freq) && r.next(kStates, t.hmm_start) && r.next(kStates * kStates, t.hmm_trans) &&
        r.next(kBmp, t.emit_index) && r.next(k, t.emit_chars) && r.next(k * kStates, t.emit_prob) && r.at_end())) {
    return std::unexpected("segmenter tables: sections do not match the header");
  }
  // Lookups index by these values without further checks, so vet them once.
  for (std::size_t i = 0; i < n; ++i) {
    if (t.first_child[i] > t.first_child[i + 1] || t.first_child[i + 1] > n || t.first_child[i] <= i) {
      return std::unexpected("segmenter tables: bad child ranges");
    }
  }
  if (t.first_child[n] != n) return std::unexpected("segmenter tables: bad child ranges");
  for (const std::uint32_t node : t.root_bmp) {
    if (node >= n) return std::unexpected("segmenter tables: bad root entry");
  }
  for (const std::uint16_t row : t.emit_index) {
    if (row > k) return std::unexpected("segmenter tables: bad emission index");
  }
  return t;
}

constexpr double kMissingRow[kStates] = {kMissingEmit, kMissingEmit, kMissingEmit, kMissingEmit};

}  // namespace

std::uint32_t Tables::child(std::uint32_t node, char32_t c) const {
  if (node == 0 && c < kBmp && !root_bmp.empty()) return root_bmp[c];
  const std::uint32_t* begin = label.data() + first_child[node];
  const std::uint32_t* end = label.data() + first_child[node + 1];
  // Most nodes below the first level have a handful of children.
  if (end - begin <= 8) {
    for (const std::uint32_t* p = begin; p != end; ++p) {
      if (*p == c) return static_cast<std::uint32_t>(p - label.data());
    }
    return kNone;
  }
  const std::uint32_t* p = std::lower_bound(begin, end, static_cast<std::uint32_t>(c));
  return p != end && *p == c ? static_cast<std::uint32_t>(p - label.data()) : kNone;
}

const double* Tables::emission(char32_t c) const {
  std::size_t row = 0;
  if (c < kBmp) {
    row = emit_index[c];
  } else {
    const auto it = std::lower_bound(emit_chars.begin(), emit_chars.end(), static_cast<std::uint32_t>(c));
    if (it != emit_chars.end() && *it == c) row = static_cast<std::size_t>(it - emit_chars.begin()) + 1;
  }
  return row == 0 ? kMissingRow : emit_prob.data() + (row - 1) * kStates;
}

std::expected<const Tables*, std::string> builtin_tables() {
  static const std::expected<Tables, std::string> tables =
      parse(orvel_segmenter_tables_begin,
            static_cast<std::size_t>(orvel_segmenter_tables_end - orvel_segmenter_tables_begin));
  if (!tables) return std::unexpected(tables.error());
  return &*tables;
}

std::expected<const Tables*, std::string> model_only_tables() {
  static constexpr std::uint32_t kFirstChild[] = {1, 1};
  static constexpr std::uint32_t kZero[] = {0};
  static constexpr double kZeroLog[] = {0.0};
  static const std::expected<Tables, std::string> tables = []() -> std::expected<Tables, std::string> {
    const auto builtin = builtin_tables();
    if (!builtin) return std::unexpected(builtin.error());
    Tables t = **builtin;
    t.root_bmp = {};
    t.first_child = kFirstChild;
    t.label = kZero;
    t.freq = kZero;
    t.log_freq = kZeroLog;
    t.total = 0;
    t.word_count = 0;
    return t;
  }();
  if (!tables) return std::unexpected(tables.error());
  return &*tables;
}

}  // namespace orvel::common::segmenter_detail
