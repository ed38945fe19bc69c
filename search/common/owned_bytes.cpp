/*
 * Implements OwnedBytes as a pointer and length into storage kept alive by a type-erased shared
 * owner. Slicing copies the owner, so every sub-range keeps the whole storage alive. Empty values
 * point at a static one-byte array, so the data pointer is never null.
 */
#include "search/common/owned_bytes.h"

#include "base/panic.h"

namespace sorvik {

namespace {
// One byte rather than none, so the array has a valid address for empty values to point at.
const std::uint8_t kEmpty[1] = {0};
}

OwnedBytes::OwnedBytes() : owner_(), data_(kEmpty), len_(0) {}

// data_ is taken before the owner is moved into owner_; moving the shared_ptr leaves the vector in
// place, so the pointer stays valid.
OwnedBytes::OwnedBytes(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  data_ = owner->empty() ? kEmpty : owner->data();
  len_ = owner->size();
  owner_ = std::move(owner);
}

OwnedBytes OwnedBytes::from_string(std::string_view text) {
  return OwnedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A null pointer is replaced only when the length is zero; any other pointer is kept as given.
OwnedBytes::OwnedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t len)
    : owner_(std::move(owner)), data_(len == 0 && data == nullptr ? kEmpty : data), len_(len) {}

// Example: for length 10, slice(2, 5) points at data_ + 2 with length 3 and shares the owner.
OwnedBytes OwnedBytes::slice(std::size_t start, std::size_t end) const {
  if (start > end) {
    orvel::base::panic("slice index starts at " + std::to_string(start) + " but ends at " +
                       std::to_string(end));
  }
  if (end > len_) {
    orvel::base::panic("range end index " + std::to_string(end) + " out of range for slice of length " +
                       std::to_string(len_));
  }
  OwnedBytes out = *this;
  out.data_ = data_ + start;
  out.len_ = end - start;
  return out;
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(std::size_t mid) const {
  if (mid > len_) orvel::base::panic("mid > len");
  return {slice(0, mid), slice(mid, len_)};
}

// Returns the first n bytes and moves this view past them. Example: length 10, advance(4) gives a
// 4-byte head and leaves this view at length 6.
OwnedBytes OwnedBytes::advance(std::size_t n) {
  if (n > len_) orvel::base::panic("mid > len");
  OwnedBytes head = slice(0, n);
  data_ += n;
  len_ -= n;
  return head;
}

// Shows at most the first 10 bytes in decimal, for example "OwnedBytes([1, 2, 3], len=3)".
std::string OwnedBytes::debug() const {
  std::string out = "OwnedBytes([";
  const std::size_t shown = len_ < 10 ? len_ : 10;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += std::to_string(data_[i]);
  }
  out += "], len=" + std::to_string(len_) + ")";
  return out;
}

}  // namespace sorvik
