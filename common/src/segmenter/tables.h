// The segmenter's dictionary and new-word model as read-only tables.
//
// The built-in tables are one blob generated at build time by make_tables.py
// and embedded in the binary, so opening them costs a header check and no
// parsing. Blob layout (little-endian; every section starts on an 8-byte
// boundary, zero-padded):
//
//   blob     := magic header root_bmp first_child label freq log_freq
//               hmm_start hmm_trans emit_index emit_chars emit_prob
//   magic    := "orvseg01"
//   header   := node_count:u32 emit_count:u32 total:u64 word_count:u64
//   root_bmp := u32[65536]        node of the one-character prefix c, 0 = none
//   first_child := u32[node_count + 1]
//   label    := u32[node_count]   code point on the edge into the node (0 for the root)
//   freq     := u32[node_count]   frequency of the word ending here, 0 = prefix only
//   log_freq := f64[node_count]   natural log of freq, 0 when freq is 0
//   hmm_start := f64[4]           start log-probabilities of B, E, M, S
//   hmm_trans := f64[16]          from-state-major, -inf where no transition
//   emit_index := u16[65536]      1 + row in emit_chars for c, 0 = none
//   emit_chars := u32[emit_count] sorted code points
//   emit_prob := f64[emit_count * 4]  per character, B E M S
//
// The trie's nodes are numbered breadth first with the root as 0, so the
// children of node n are exactly the nodes first_child[n] .. first_child[n+1]-1,
// sorted by label.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace orvel::common::segmenter_detail {

inline constexpr int kStates = 4;  // B, E, M, S in this order
inline constexpr double kMissingEmit = -3.14e100;

struct Tables {
  std::span<const std::uint32_t> root_bmp;  // empty when the trie has no BMP shortcut
  std::span<const std::uint32_t> first_child;
  std::span<const std::uint32_t> label;
  std::span<const std::uint32_t> freq;
  std::span<const double> log_freq;
  std::uint64_t total = 0;
  std::uint64_t word_count = 0;

  std::span<const double> hmm_start;
  std::span<const double> hmm_trans;
  std::span<const std::uint16_t> emit_index;
  std::span<const std::uint32_t> emit_chars;
  std::span<const double> emit_prob;

  static constexpr std::uint32_t kNone = 0;  // the root is never a child

  // The child of `node` labelled `c`, or kNone.
  std::uint32_t child(std::uint32_t node, char32_t c) const;
  // The four emission log-probabilities of `c` (kMissingEmit each when the
  // model has never seen it).
  const double* emission(char32_t c) const;
};

// The tables embedded at build time; an error only when the blob is damaged.
std::expected<const Tables*, std::string> builtin_tables();

// The built-in new-word model over a dictionary with no words.
std::expected<const Tables*, std::string> model_only_tables();

}  // namespace orvel::common::segmenter_detail
