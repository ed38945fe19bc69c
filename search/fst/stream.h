// The keys of a transducer image between two bounds, in increasing byte
// order, with their outputs. The walk keeps its own stack (one frame per
// byte of the current key, never more than the image has nodes), descends
// straight to the lower bound and stops at the first key past the upper.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "search/fst/fst.h"

namespace sorvik {

struct FstBound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::vector<std::uint8_t> key;

  static FstBound unbounded() { return {}; }
  static FstBound included(std::string_view key) { return {Kind::Included, {key.begin(), key.end()}}; }
  static FstBound excluded(std::string_view key) { return {Kind::Excluded, {key.begin(), key.end()}}; }
};

class FstStream {
 public:
  // Borrows the image, which must outlive the stream.
  FstStream(const Fst& fst, FstBound lower, FstBound upper);
  // Every key that starts with prefix.
  static FstStream with_prefix(const Fst& fst, std::string_view prefix);

  // Moves to the next key: true when there is one, false at the end; a
  // damaged image is Corrupt and ends the stream.
  std::expected<bool, FstError> next();

  std::span<const std::uint8_t> key() const { return key_; }
  std::string_view key_text() const { return {reinterpret_cast<const char*>(key_.data()), key_.size()}; }
  std::uint64_t output() const { return output_; }

 private:
  struct Frame {
    FstNode node;
    std::uint64_t output = 0;   // the sum of the outputs on the way to the node
    std::uint32_t next = 0;     // the next transition to follow
    bool on_lower = false;      // the key so far is a prefix of the lower bound
    bool final_seen = false;    // the node's own key was considered
  };

  std::expected<void, FstError> push(std::uint64_t address, std::uint64_t output, bool on_lower);
  bool above_lower() const;
  bool past_upper() const;

  const Fst* fst_;
  FstBound lower_, upper_;
  std::vector<Frame> stack_;
  std::vector<std::uint8_t> key_;
  std::uint64_t output_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace sorvik
