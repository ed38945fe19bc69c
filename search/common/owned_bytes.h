// Immutable byte views that share their storage.
//
// An OwnedBytes is a (pointer, length) view plus a reference-counted owner
// that keeps the bytes alive: a heap vector, a static range, or a read-only
// memory map. Copying, slicing and splitting adjust the view and add one
// reference; they never copy bytes. Dropping the last view of a memory map
// unmaps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik {

class OwnedBytes {
 public:
  // The empty view over a static range.
  OwnedBytes();
  static OwnedBytes empty() { return OwnedBytes(); }
  // A view over the whole vector, which the view then owns.
  explicit OwnedBytes(std::vector<std::uint8_t> bytes);
  static OwnedBytes from_string(std::string_view text);
  // A view over [data, data + len) kept alive by owner.
  OwnedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t len);

  const std::uint8_t* data() const { return data_; }
  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  std::span<const std::uint8_t> as_slice() const { return {data_, len_}; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data_), len_};
  }
  // The owner, for tests that check two views share one source.
  const void* owner_id() const { return owner_.get(); }

  // requires: start <= end <= len() (a fatal check otherwise).
  OwnedBytes slice(std::size_t start, std::size_t end) const;
  // (bytes before mid, the rest); requires mid <= len() ("mid > len").
  std::pair<OwnedBytes, OwnedBytes> split(std::size_t mid) const;
  // Drops the first n bytes from this view and returns them; requires n <= len().
  OwnedBytes advance(std::size_t n);

  // "OwnedBytes([b0, b1, ...], len=N)" with at most the first 10 bytes.
  std::string debug() const;

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_;
  std::size_t len_;
};

}  // namespace sorvik
