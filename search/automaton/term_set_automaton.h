// A set of wanted byte strings as an automaton over a transducer image of
// its own (every output 0): walking a term dictionary with it intersects
// the two, entering only prefixes both share.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "search/fst/fst.h"
#include "search/fst/fst_error.h"

namespace sorvik {

class TermSetAutomaton {
 public:
  // values in strictly increasing byte order (RepeatedKey or KeyOutOfOrder
  // otherwise); the empty value makes the empty key a member.
  static std::expected<TermSetAutomaton, FstError> build(std::span<const std::vector<std::uint8_t>> values);

  // A node address of the set's image, absent once no member can follow.
  using State = std::optional<std::uint64_t>;
  State start() const { return fst_->root(); }
  State accept(State s, std::uint8_t byte) const;
  bool is_match(State s) const;
  bool can_match(State s) const { return s.has_value(); }

  const Fst& fst() const { return *fst_; }

 private:
  explicit TermSetAutomaton(std::shared_ptr<const Fst> fst) : fst_(std::move(fst)) {}
  std::shared_ptr<const Fst> fst_;
};

}  // namespace sorvik
