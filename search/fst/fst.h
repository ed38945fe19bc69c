// An immutable finite-state transducer image: a minimal acyclic automaton
// over bytes that maps keys to u64 outputs, read in place.
//
//   image  := version:u64 LE (1 or 2)  type:u64 LE  node*  key_count:u64 LE
//             root:u64 LE
//
// A node's address is the offset of its last byte, the state byte; its
// first byte is its start. Children are stored before their parents, so
// every transition points below the start of its node; address 0 is the
// final leaf (final, no transitions, output 0, never stored) and 1 is the
// builder's "no node". Outputs and target deltas (start - target, 0 for the
// final leaf) are packed little-endian in their minimal 1 to 8 bytes. The
// two top bits of the state select the kind; in increasing offset:
//
//   SingleNext (11)  [input]  state             one transition, output 0,
//                                               to the node just before
//   Single (10)      [output:osize] delta:tsize sizes [input] state
//   Multi (0f)       [final_output:osize] output:osize{N} delta:tsize{N}
//                    input{N} [index:256] sizes [count] state
//
// sizes is tsize << 4 | osize. In a one-transition state the low six bits
// are the input's common index (its entry in FST_COMMON_BYTES + 1, when at
// most 63); 0 means the input byte is stored before the state. In Multi, f
// is the final flag and the low six bits are N (1 to 63), else a count
// byte follows (N, 256 stored as 1); transition N-1 is stored first and 0
// last; nodes of more than 32 transitions carry a 256-byte index from input
// byte to transition number (255: none) in version 2 images. A key's output
// is the sum of its transitions' outputs plus the final output it ends on.
//
// Opening checks only the header and footer; every node is checked as it
// is decoded, so a damaged image answers FstError (Corrupt) and nothing
// outside the image is ever read. Every target lies below the start of its
// node, so walks always end.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "search/common/owned_bytes.h"
#include "search/fst/fst_error.h"

namespace sorvik {

inline constexpr std::uint64_t kFstVersion = 2;
inline constexpr std::uint64_t kFstFinalLeaf = 0;
inline constexpr std::uint64_t kFstNoNode = 1;

// The bytes most often met on one-transition nodes first, then every other
// byte value in increasing order.
extern const std::array<std::uint8_t, 256> FST_COMMON_BYTES;
// The common index of a byte: its entry + 1 when at most 63, else 0.
std::uint8_t fst_common_index(std::uint8_t byte);

// The minimal number of little-endian bytes that hold v (1 for 0).
std::uint8_t fst_pack_size(std::uint64_t v);

enum class FstNodeKind : std::uint8_t { SingleNext, Single, Multi, FinalLeaf };

struct FstTransition {
  std::uint8_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t target = 0;
};

class Fst;

// One decoded node; a view into its image.
class FstNode {
 public:
  static std::expected<FstNode, FstError> decode(const Fst& fst, std::uint64_t address);

  std::uint64_t address() const { return address_; }
  FstNodeKind kind() const { return kind_; }
  bool is_final() const { return final_; }
  std::uint64_t final_output() const { return final_output_; }
  std::uint32_t num_transitions() const { return num_transitions_; }

  // The number of the transition on byte, or nothing.
  std::optional<std::uint32_t> find_input(std::uint8_t byte) const;
  // requires: i < num_transitions(). A target outside the image is Corrupt.
  std::expected<FstTransition, FstError> transition(std::uint32_t i) const;
  std::uint8_t input(std::uint32_t i) const;

 private:
  std::span<const std::uint8_t> image_;
  std::uint64_t address_ = 0;
  FstNodeKind kind_ = FstNodeKind::FinalLeaf;
  bool final_ = true;
  bool has_index_ = false;
  std::uint8_t single_input_ = 0;
  std::uint8_t tsize_ = 0;
  std::uint8_t osize_ = 0;
  std::uint32_t num_transitions_ = 0;
  std::uint64_t final_output_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t above_inputs_ = 0;  // Multi: the offset just above the inputs
  std::uint64_t index_at_ = 0;      // Multi with index: offset of its entry 0
};

class Fst {
 public:
  // Checks the header and footer only.
  static std::expected<Fst, FstError> open(OwnedBytes image);

  std::uint64_t version() const { return version_; }
  std::uint64_t type() const { return type_; }
  std::uint64_t len() const { return image_.len(); }
  std::uint64_t num_keys() const { return num_keys_; }
  std::uint64_t root() const { return root_; }
  std::span<const std::uint8_t> bytes() const { return image_.as_slice(); }

  // Whether the empty key is present, and its output.
  std::expected<std::optional<std::uint64_t>, FstError> root_final_output() const;

 private:
  Fst() = default;
  OwnedBytes image_;
  std::uint64_t version_ = 0;
  std::uint64_t type_ = 0;
  std::uint64_t num_keys_ = 0;
  std::uint64_t root_ = 0;
};

// The output of key, or nothing when it is absent.
std::expected<std::optional<std::uint64_t>, FstError> fst_lookup_output(const Fst& fst,
                                                                        std::span<const std::uint8_t> key);
inline std::expected<std::optional<std::uint64_t>, FstError> fst_lookup_output(const Fst& fst, std::string_view key) {
  return fst_lookup_output(fst, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

}  // namespace sorvik
