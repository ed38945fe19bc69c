// Builds a transducer image (fst.h) from keys given in strictly increasing
// byte order, front to back in one pass.
//
// Memory is one stack entry per byte of the current key plus a fixed cache
// of 10,000 two-cell buckets of written nodes: a subtree is written as soon
// as no later key can share it, and a node equal to one the cache still
// holds is not written again. The image is therefore close to minimal, and
// exactly what this algorithm gives for the keys, outputs and cache.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "search/fst/fst_error.h"

namespace sorvik {

class FstBuilder {
 public:
  // Takes the image's bytes in order; a failure ends the build.
  using Sink = std::function<std::expected<void, IoError>(std::span<const std::uint8_t>)>;

  // Writes the header (version 2 and type; every caller passes type 0).
  static std::expected<FstBuilder, FstError> create(Sink sink, std::uint64_t type = 0);
  FstBuilder(FstBuilder&&) noexcept;
  FstBuilder& operator=(FstBuilder&&) noexcept;
  ~FstBuilder();

  // requires nothing of the caller: a key equal to or below the previous
  // one is RepeatedKey / KeyOutOfOrder and changes nothing.
  std::expected<void, FstError> insert(std::span<const std::uint8_t> key, std::uint64_t output);
  std::expected<void, FstError> insert(std::string_view key, std::uint64_t output) {
    return insert(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), output);
  }

  // Writes the remaining nodes and the footer; answers the image's length.
  std::expected<std::uint64_t, FstError> finish() &&;

  std::uint64_t bytes_written() const;

 private:
  struct State;
  explicit FstBuilder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sink of an image built in memory.
inline FstBuilder::Sink fst_memory_sink(std::vector<std::uint8_t>& out) {
  return [&out](std::span<const std::uint8_t> bytes) -> std::expected<void, IoError> {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  };
}

}  // namespace sorvik
