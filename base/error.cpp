/*
 * Implements Error over a vector of entries kept outermost first. context inserts at the front,
 * has_kind tests the kind bits of every entry, and the two renderers walk the vector in order.
 */
#include "base/error.h"

namespace orvel::base {

Error::Error(std::string message, ErrorKind kinds) {
  chain_.push_back(Entry{std::move(message), kinds});
}

Error Error::context(std::string message) const& {
  // Copies so that the lvalue stays unchanged, then reuses the rvalue overload.
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
  // The new context carries no kind flags; the kinds come from the entries it wraps.
  chain_.insert(chain_.begin(), Entry{std::move(message), ErrorKind::kNone});
  return std::move(*this);
}

bool Error::has_kind(ErrorKind kind) const {
  for (const auto& e : chain_) {
    if ((static_cast<std::uint8_t>(e.kinds) & static_cast<std::uint8_t>(kind)) != 0) return true;
  }
  return false;
}

std::string Error::chain_text() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i].message;
  }
  return out;
}

std::string Error::report() const {
  std::string out = chain_.front().message;
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  // A single cause is written without a number; two or more causes are numbered from 0.
  if (chain_.size() == 2) {
    out += "\n    ";
    out += chain_[1].message;
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += "\n    ";
    out += std::to_string(i - 1);
    out += ": ";
    out += chain_[i].message;
  }
  return out;
}

bool operator==(const Error& a, const Error& b) {
  if (a.chain_.size() != b.chain_.size()) return false;
  for (std::size_t i = 0; i < a.chain_.size(); ++i) {
    if (a.chain_[i].message != b.chain_[i].message || a.chain_[i].kinds != b.chain_[i].kinds)
      return false;
  }
  return true;
}

}  // namespace orvel::base
