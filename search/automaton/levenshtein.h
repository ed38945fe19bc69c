// Levenshtein automata: for a word, a maximum edit distance (0 to 2) and
// whether swapping two adjacent characters counts as one edit, a
// deterministic automaton over UTF-8 key bytes that accepts exactly the
// keys whose text is within the distance of the word (edits counted in
// characters), or, as a prefix automaton, the keys that begin with such a
// text.
//
// Built in two steps: the subset construction over the positions of the
// word (position, edits used, and a pending transposition) gives a DFA over
// characters whose alphabet is the word's distinct characters plus "any
// other"; reading UTF-8 bytes then adds one state per distinct partial
// character that still matters. State 0 is the only dead state; only whole,
// valid UTF-8 characters move the character automaton.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik {

// Words whose automaton would pass this many byte states are refused,
// which bounds the memory of a fuzzy query (a kilobyte per state).
inline constexpr std::size_t kLevenshteinMaxStates = 50000;

class LevenshteinDfa {
 public:
  // requires: max_distance at most 2 (callers check and report it).
  // Fails with a message when the word is not UTF-8 or the automaton would
  // be too large.
  static std::expected<LevenshteinDfa, std::string> build(std::string_view word, std::uint8_t max_distance,
                                                          bool transposition_cost_one, bool prefix);

  // The distance a state stands for: exact in a match state, else a lower
  // bound on what any continuation can reach.
  struct Distance {
    bool exact = false;
    std::uint8_t value = 0;
  };

  using State = std::uint32_t;
  static constexpr std::uint32_t kDead = 0;
  std::uint32_t start() const { return start_; }
  std::uint32_t accept(std::uint32_t state, std::uint8_t byte) const { return table_[state][byte]; }
  bool is_match(std::uint32_t state) const { return distance_[state].exact; }
  bool can_match(std::uint32_t state) const { return state != kDead; }
  Distance distance(std::uint32_t state) const { return distance_[state]; }
  std::size_t num_states() const { return table_.size(); }

  // Runs the whole key.
  bool matches(std::string_view key) const;

 private:
  std::uint32_t start_ = 0;
  std::vector<std::array<std::uint32_t, 256>> table_;
  std::vector<Distance> distance_;
  friend class LevenshteinBuilder;
};

}  // namespace sorvik
