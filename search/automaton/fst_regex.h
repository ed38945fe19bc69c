// A regular expression compiled, once, into a deterministic automaton over
// bytes, for walking a term dictionary: a term matches when all of its
// bytes, from the first, lead to a match state.
//
// The pattern (regex_syntax.h) becomes a program of instructions, each
// counted as 24 bytes against the caller's size limit:
//   Match | Jump target | Split first second | Range low high (one byte)
// and the program a table of states (at most kRegexMaxStates), each with a
// 256-entry row of successors, built ahead of any walk. Lazy repetitions,
// anchors and word boundaries are refused: a term must match whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik {

inline constexpr std::size_t kRegexMaxStates = 1000;
inline constexpr std::size_t kRegexInstBytes = 24;

class RegexError {
 public:
  enum class Kind : std::uint8_t { Syntax, CompiledTooBig, TooManyStates, NoLazy, NoEmpty, NoBytes };
  RegexError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const { return kind_; }
  // "Compiled regex exceeds size limit of N bytes", ... (no newline).
  const std::string& display() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

struct RegexInst {
  enum class Kind : std::uint8_t { Match, Jump, Split, Range };
  Kind kind = Kind::Match;
  std::uint32_t a = 0;  // Jump target, Split first, Range low
  std::uint32_t b = 0;  // Split second, Range high
  friend bool operator==(const RegexInst&, const RegexInst&) = default;
};

class FstRegex {
 public:
  // size_limit: bytes the program may take (the query parser passes 10 MiB).
  static std::expected<FstRegex, RegexError> compile(std::string_view pattern, std::size_t size_limit);

  // The automaton a term walk drives. A state is absent once no match is
  // possible any more.
  using State = std::optional<std::uint32_t>;
  State start() const { return 0u; }
  bool is_match(State s) const { return s && states_[*s].is_match; }
  bool can_match(State s) const { return s.has_value(); }
  State accept(State s, std::uint8_t byte) const {
    if (!s) return std::nullopt;
    const std::uint32_t next = states_[*s].next[byte];
    if (next == kNone) return std::nullopt;
    return next;
  }
  // Whether every byte of key, from the start, leads to a match.
  bool matches(std::string_view key) const;

  const std::string& pattern() const { return pattern_; }
  const std::vector<RegexInst>& insts() const { return insts_; }
  std::size_t num_states() const { return states_.size(); }

  // "Regex(<quoted pattern>)\n", the program, "------------\n" and the
  // states with their successors.
  std::string debug_text() const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  struct DfaState {
    std::vector<std::uint32_t> insts;  // live Range and Match instructions: the identity
    std::array<std::uint32_t, 256> next;
    bool is_match = false;
  };
  friend class RegexDfaBuilder;

  std::string pattern_;
  std::vector<RegexInst> insts_;
  std::vector<DfaState> states_;
};

}  // namespace sorvik
