// The segmenter's dictionary and new-word model as read-only tables.
//
// The built-in tables are one blob generated at build time by make_tables.py
// and embedded in the binary, so opening them costs a header check and no
// parsing. Blob layout (little-endian; every section starts on an 8-byte
// boundary):
//
//   blob     := magic header first{65536} node{2^slot_bits} filter log_freqs
//               hmm_start hmm_trans emit_index emit_chars emit_prob
//   magic    := "orvseg04"
//   header   := slot_bits:u32 emit_count:u32 total:u64 word_count:u64
//               filter_bits:u32 freq_count:u32
//   first    := log_freq:f64       the one-character prefix c (node id c):
//                 NaN when no word starts with c, -inf when c is no word
//                 itself, else the natural log of its frequency
//   node     := u64: parent (bits 0-20), label (21-41), freq_rank (42-63)
//                 every other prefix of a dictionary word (node id
//                 kHashed + slot), found at the first free slot from
//                 child_slot(parent, label) on (linear probing; the table is
//                 at most half full, slot_bits <= 20). parent is the node id
//                 of the prefix one character shorter, all ones for a first
//                 character outside the BMP; label is the prefix's last code
//                 point; the log-frequency of the word equal to the prefix is
//                 log_freqs[freq_rank]. A free slot is 0.
//   filter   := u64[2^filter_bits / 64]  bit child_slot(parent, label,
//                 filter_bits) is set for every node: a clear bit answers
//                 "no such prefix" without touching the nodes
//   log_freqs := f64[freq_count]   -inf, then the logs of the distinct
//                 frequencies in increasing order
//   hmm_start := f64[4]            start log-probabilities of B, E, M, S
//   hmm_trans := f64[16]           from-state-major, -inf where no transition
//   emit_index := u16[65536]       1 + row in emit_chars for c, 0 = none
//   emit_chars := u32[emit_count]  sorted code points
//   emit_prob := f64[emit_count * 4]   per character, B E M S
//
// A trie stored as a hash of (parent, character) pairs makes each step down a
// word one probe into one cache line, where sorted child lists took two or
// three (and 8-byte nodes keep the table small enough to stay mostly cached); scanning a text is a stream of such steps. Numbering the first
// characters by their code points keeps them in one dense, hot array and
// lets the scan compute, and prefetch, the slot of the next two-character
// prefix before it gets there.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace orvel::common::segmenter_detail {

inline constexpr int kStates = 4;  // B, E, M, S in this order
inline constexpr double kMissingEmit = -3.14e100;

// The fields of a packed node.
inline constexpr std::uint32_t kFieldMask = 0x1FFFFF;
inline std::uint32_t node_parent(std::uint64_t v) { return static_cast<std::uint32_t>(v & kFieldMask); }
inline char32_t node_label(std::uint64_t v) { return static_cast<char32_t>(v >> 21 & kFieldMask); }
inline std::size_t node_freq_rank(std::uint64_t v) { return static_cast<std::size_t>(v >> 42); }

// Must match slot_hash() in make_tables.py; requires 1 <= bits <= 63.
inline std::size_t child_slot(std::uint32_t parent, char32_t label, unsigned bits) {
  const std::uint64_t h = (parent * 0x9E3779B97F4A7C15ull) ^ (label * 0xC2B2AE3D27D4EB4Full);
  return static_cast<std::size_t>(h >> (64 - bits));
}

struct Tables {
  static constexpr std::uint32_t kHashed = 0x10000;
  static constexpr std::uint32_t kRoot = 0xFFFFFFFE;
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  std::span<const double> first;          // 65536, or empty for no words
  std::span<const std::uint64_t> nodes;   // 2^slot_bits, packed
  std::span<const double> log_freqs;      // by frequency rank
  std::span<const std::uint64_t> filter;  // 2^filter_bits bits
  unsigned slot_bits = 0;
  unsigned filter_bits = 0;
  std::uint64_t total = 0;
  std::uint64_t word_count = 0;

  std::span<const double> hmm_start;
  std::span<const double> hmm_trans;
  std::span<const std::uint16_t> emit_index;
  std::span<const std::uint32_t> emit_chars;
  std::span<const double> emit_prob;

  // The prefix `node` followed by `c` (node may be kRoot), or kNone.
  std::uint32_t child(std::uint32_t node, char32_t c) const {
    if (node == kRoot && c < kHashed) {
      return c < first.size() && !std::isnan(first[c]) ? static_cast<std::uint32_t>(c) : kNone;
    }
    if (!may_have_child(node, c)) return kNone;
    const std::uint64_t want = (node == kRoot ? kFieldMask : node) | static_cast<std::uint64_t>(c) << 21;
    constexpr std::uint64_t kKeyMask = (std::uint64_t{1} << 42) - 1;
    const std::size_t mask = nodes.size() - 1;
    for (std::size_t i = child_slot(node, c, slot_bits);; i = (i + 1) & mask) {
      const std::uint64_t v = nodes[i];
      if (v == 0) return kNone;
      if ((v & kKeyMask) == want) return static_cast<std::uint32_t>(kHashed + i);
    }
  }

  // Starts loading the slot where child(node, c) will look, for a caller
  // that knows it will ask soon.
  void prefetch_child(std::uint32_t node, char32_t c) const {
    if (may_have_child(node, c)) __builtin_prefetch(&nodes[child_slot(node, c, slot_bits)]);
  }

  // requires: `node` was returned by child().
  double log_freq(std::uint32_t node) const {
    return node < kHashed ? first[node] : log_freqs[node_freq_rank(nodes[node - kHashed])];
  }
  bool is_word(std::uint32_t node) const { return log_freq(node) != -INFINITY; }

  // The frequency of the word equal to prefix `node`, 0 when no word is.
  // Frequencies below 2^32 survive the round trip through their logarithm.
  std::uint64_t freq(std::uint32_t node) const {
    return is_word(node) ? static_cast<std::uint64_t>(std::llround(std::exp(log_freq(node)))) : 0;
  }

  // The four emission log-probabilities of `c` (kMissingEmit for a state
  // that never emits it), or nullptr when the model has never seen it.
  const double* emission(char32_t c) const;

 private:
  bool may_have_child(std::uint32_t node, char32_t c) const {
    const std::size_t bit = child_slot(node, c, filter_bits);
    return filter[bit >> 6] >> (bit & 63) & 1;
  }
};

// The tables embedded at build time; an error only when the blob is damaged.
std::expected<const Tables*, std::string> builtin_tables();

// Checks every structural promise the lookups rely on (parents, filter bits,
// free slots, emission rows). The blob is made by our own
// build, so opening it checks only its sizes; the tests run this over it.
std::expected<void, std::string> check_tables(const Tables& t);

// The built-in new-word model over a dictionary with no words.
std::expected<const Tables*, std::string> model_only_tables();

}  // namespace orvel::common::segmenter_detail
