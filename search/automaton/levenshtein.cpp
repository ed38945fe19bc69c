/*
 * Builds a byte-level automaton that accepts UTF-8 terms within a small edit distance of a word. A
 * first pass runs a subset construction over positions (word characters consumed, edits spent, a
 * half-done transposition). Its input is reduced to one class per distinct word character plus one
 * class for every other character. A second pass splits each character state into byte states that
 * track a partly read UTF-8 character and the word characters it can still become. It also
 * records, for each byte state, whether it is final and with how many edits. Both passes fail past
 * kLevenshteinMaxStates, and state 0 is the dead state in each.
 */
#include "search/automaton/levenshtein.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>

#include "base/text.h"

namespace sorvik {

namespace {

// A position of the word automaton: i characters of the word consumed with
// e edits; pending marks a transposition half done (the term gave word[i+1]
// and must give word[i] next).
struct Pos {
  std::uint32_t i;
  std::uint8_t e;
  bool pending;
};

// e sits in bits 1-2, which is enough because edits never exceed 2, and pending in bit 0: i=5,
// e=1, pending gives 43. Sorted codes therefore order by i, then e, then pending.
std::uint32_t encode(const Pos& p) { return p.i << 3 | std::uint32_t{p.e} << 1 | (p.pending ? 1u : 0u); }
Pos decode(std::uint32_t v) { return {v >> 3, static_cast<std::uint8_t>((v >> 1) & 3), (v & 1) != 0}; }

// Lies past every code point, so it equals no word character and stands for the other class in
// step.
constexpr char32_t kOther = 0xFFFFFFFF;  // equals no character of any word

std::string utf8_of(char32_t c) {
  std::string s;
  orvel::base::append_utf8(s, c);
  return s;
}

}  // namespace

class LevenshteinBuilder {
 public:
  LevenshteinBuilder(std::vector<char32_t> word, std::uint8_t d, bool transposition, bool prefix)
      : word_(std::move(word)), n_(static_cast<std::uint32_t>(word_.size())), d_(d), transposition_(transposition),
        prefix_(prefix) {
    // The alphabet is the word's distinct characters in sorted order. Class k is alphabet_[k], and
    // class alphabet_.size() is every other character: for "abca" that is a, b, c and a fourth
    // class.
    alphabet_ = word_;
    std::sort(alphabet_.begin(), alphabet_.end());
    alphabet_.erase(std::unique(alphabet_.begin(), alphabet_.end()), alphabet_.end());
  }

  std::expected<LevenshteinDfa, std::string> run() {
    if (auto r = build_chars(); !r) return std::unexpected(r.error());
    return build_bytes();
  }

 private:
  using Set = std::vector<std::uint32_t>;  // sorted encoded positions
  static constexpr std::uint32_t kDeadChar = 0;

  std::size_t classes() const { return alphabet_.size() + 1; }
  std::size_t class_of(char32_t c) const {
    // Binary search over the alphabet; 'z' against "abca" falls in class 3.
    const auto it = std::lower_bound(alphabet_.begin(), alphabet_.end(), c);
    return it != alphabet_.end() && *it == c ? static_cast<std::size_t>(it - alphabet_.begin()) : alphabet_.size();
  }

  // Adds p and every position reachable from it by skipping word
  // characters (each skip an edit).
  void add_closed(std::vector<std::uint32_t>& out, Pos p) const {
    // With d=2 and a three-character word, starting from (0,0) this adds (0,0), (1,1) and (2,2). A
    // pending position, the word's end or the edit cap ends the chain.
    while (true) {
      out.push_back(encode(p));
      if (p.pending || p.e >= d_ || p.i >= n_) return;
      p = {p.i + 1, static_cast<std::uint8_t>(p.e + 1), false};
    }
  }

  Set normalized(std::vector<std::uint32_t> v) const {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    // At one position, fewer edits make more edits redundant.
    Set out;
    // v is sorted, so for one i and pending the smallest e comes first and drops the later ones:
    // (3,1) and (3,2) keep only (3,1).
    for (std::uint32_t x : v) {
      const Pos p = decode(x);
      bool dominated = false;
      for (std::uint32_t y : out) {
        const Pos q = decode(y);
        if (q.i == p.i && q.pending == p.pending && q.e <= p.e) dominated = true;
      }
      if (!dominated) out.push_back(x);
    }
    return out;
  }

  Set step(const Set& set, char32_t c) const {
    std::vector<std::uint32_t> next;
    for (std::uint32_t x : set) {
      const Pos p = decode(x);
      // A pending transposition survives only if this character is word[i]; it then skips two
      // characters for one edit in total.
      if (p.pending) {
        if (word_[p.i] == c) add_closed(next, {p.i + 2, static_cast<std::uint8_t>(p.e + 1), false});
        continue;
      }
      // A matching character advances without an edit.
      if (p.i < n_ && word_[p.i] == c) add_closed(next, {p.i + 1, p.e, false});
      if (p.e < d_) {
        const auto e1 = static_cast<std::uint8_t>(p.e + 1);
        add_closed(next, {p.i, e1, false});                     // a character the word lacks
        if (p.i < n_) add_closed(next, {p.i + 1, e1, false});   // a different character
        // A transposition starts only when the term's character is word[i+1] and differs from
        // word[i]; its edit is charged when it completes.
        if (transposition_ && p.i + 1 < n_ && word_[p.i + 1] == c && word_[p.i] != c) {
          next.push_back(encode({p.i, p.e, true}));
        }
      }
    }
    return normalized(std::move(next));
  }

  // The least edits of a position at the word's end, or nothing.
  std::optional<std::uint8_t> final_edits(const Set& set) const {
    std::optional<std::uint8_t> best;
    for (std::uint32_t x : set) {
      const Pos p = decode(x);
      if (!p.pending && p.i == n_ && (!best || p.e < *best)) best = p.e;
    }
    return best;
  }

  std::uint8_t least_edits(const Set& set) const {
    // Starts at d_, so the result never exceeds the cap.
    std::uint8_t best = d_;
    for (std::uint32_t x : set) best = std::min(best, decode(x).e);
    return best;
  }

  std::uint32_t char_state(Set set) {
    if (set.empty()) return kDeadChar;
    // In prefix mode, a set that can already end the word is replaced by the single end position
    // with its fewest edits, so all such sets with the same count share one state.
    if (prefix_) {
      // Once the word is within reach, every continuation matches.
      if (auto e = final_edits(set)) {
        set = {encode({n_, *e, false})};
      }
    }
    // ids_ keys the normalized set, giving each distinct set one id; the empty set always maps to
    // the dead state 0.
    if (auto it = ids_.find(set); it != ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(sets_.size());
    ids_.emplace(set, id);
    sets_.push_back(std::move(set));
    return id;
  }

  std::expected<void, std::string> build_chars() {
    sets_.push_back({});  // the dead state
    std::vector<std::uint32_t> start;
    add_closed(start, {0, 0, false});
    start_char_ = char_state(normalized(std::move(start)));
    // sets_ grows while rows are built, so the loop runs until no new set appears; the cap is
    // checked before each state.
    for (std::size_t s = 1; s < sets_.size(); ++s) {
      if (sets_.size() > kLevenshteinMaxStates) return std::unexpected(too_large());
      // trans_ is resized both before and after computing the row because char_state may add
      // states meanwhile. Every new row starts all dead, which also covers state 0.
      trans_.resize(sets_.size(), std::vector<std::uint32_t>(classes(), kDeadChar));
      std::vector<std::uint32_t> row(classes());
      // In prefix mode, a state that can end the word loops to itself on every class, so any
      // continuation stays a match.
      const bool absorbing = prefix_ && final_edits(sets_[s]).has_value();
      for (std::size_t k = 0; k < classes(); ++k) {
        row[k] = absorbing ? static_cast<std::uint32_t>(s)
                           : char_state(step(sets_[s], k < alphabet_.size() ? alphabet_[k] : kOther));
      }
      trans_.resize(sets_.size(), std::vector<std::uint32_t>(classes(), kDeadChar));
      trans_[s] = std::move(row);
    }
    trans_.resize(sets_.size(), std::vector<std::uint32_t>(classes(), kDeadChar));
    return {};
  }

  static std::string too_large() {
    return "the Levenshtein automaton of the word exceeds " + std::to_string(kLevenshteinMaxStates) + " states";
  }

  // A byte state: a character state and the part of a character read so
  // far, described by what it can still become.
  struct Partial {
    std::uint32_t char_state = 0;
    std::uint8_t need = 0;  // continuation bytes still to come; 0 at a character boundary
    std::uint8_t lo = 0x80, hi = 0xBF;  // the next byte's valid range
    std::vector<std::pair<std::uint32_t, std::string>> candidates;  // word characters still possible: class, rest
  };

  // Writes every field, including the raw bytes of the ids, into a string used as a hash key;
  // partials with equal fields get equal keys.
  static std::string key_of(const Partial& p) {
    std::string k(reinterpret_cast<const char*>(&p.char_state), 4);
    k.push_back(static_cast<char>(p.need));
    k.push_back(static_cast<char>(p.lo));
    k.push_back(static_cast<char>(p.hi));
    for (const auto& [cls, rest] : p.candidates) {
      k.append(reinterpret_cast<const char*>(&cls), 4);
      k.push_back(static_cast<char>(rest.size()));
      k += rest;
    }
    return k;
  }

  std::uint32_t byte_state(Partial p) {
    if (p.char_state == kDeadChar) return LevenshteinDfa::kDead;
    // Mid-character with no word character left to complete, the character can only fall into the
    // other class. If that class leads to the dead state from here, the partial is dead too.
    if (p.need > 0 && p.candidates.empty() && trans_[p.char_state][alphabet_.size()] == kDeadChar) {
      return LevenshteinDfa::kDead;  // no completion leads anywhere
    }
    const std::string key = key_of(p);
    if (auto it = byte_ids_.find(key); it != byte_ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(partials_.size());
    byte_ids_.emplace(key, id);
    partials_.push_back(std::move(p));
    return id;
  }

  // A finished character resets to a boundary partial of the character state it leads to.
  std::uint32_t after_char(std::uint32_t char_state, std::size_t cls) {
    return byte_state(Partial{trans_[char_state][cls], 0, 0x80, 0xBF, {}});
  }

  std::expected<LevenshteinDfa, std::string> build_bytes() {
    LevenshteinDfa dfa;
    partials_.push_back({});  // dead
    // The byte automaton starts at the character start, at a character boundary.
    dfa.start_ = byte_state(Partial{start_char_, 0, 0x80, 0xBF, {}});
    for (std::size_t s = 1; s < partials_.size(); ++s) {
      if (partials_.size() > kLevenshteinMaxStates) return std::unexpected(too_large());
      std::array<std::uint32_t, 256> row{};
      const Partial p = partials_[s];
      // The row is computed before resizing because next_byte may add partials; the table then
      // grows to cover them.
      for (unsigned b = 0; b < 256; ++b) row[b] = next_byte(p, static_cast<std::uint8_t>(b));
      dfa.table_.resize(partials_.size());
      dfa.table_[s] = row;
    }
    dfa.table_.resize(partials_.size());
    dfa.table_[0].fill(LevenshteinDfa::kDead);
    dfa.distance_.resize(partials_.size());
    for (std::size_t s = 1; s < partials_.size(); ++s) {
      const Partial& p = partials_[s];
      const Set& set = sets_[p.char_state];
      // Only a state at a character boundary can be final, and its distance is the fewest edits
      // among positions at the word's end. Any other state carries the fewest edits spent by any
      // of its positions.
      const auto final = p.need == 0 ? final_edits(set) : std::nullopt;
      dfa.distance_[s] = final ? LevenshteinDfa::Distance{true, *final}
                               : LevenshteinDfa::Distance{false, least_edits(set)};
    }
    return dfa;
  }

  std::uint32_t next_byte(const Partial& p, std::uint8_t b) {
    const std::size_t other = alphabet_.size();
    if (p.need == 0) {
      // An ASCII byte is a whole character at once.
      if (b < 0x80) return after_char(p.char_state, class_of(b));
      Partial q{p.char_state, 0, 0x80, 0xBF, {}};
      // Lead bytes choose how many continuation bytes follow. The narrowed ranges after E0, ED, F0
      // and F4 reject overlong forms, surrogates and values above U+10FFFF; C0, C1, F5-FF and
      // stray continuation bytes lead to the dead state.
      if (b >= 0xC2 && b <= 0xDF) {
        q.need = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        q.need = 2;
        if (b == 0xE0) q.lo = 0xA0;
        if (b == 0xED) q.hi = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        q.need = 3;
        if (b == 0xF0) q.lo = 0x90;
        if (b == 0xF4) q.hi = 0x8F;
      } else {
        return LevenshteinDfa::kDead;
      }
      // Candidates are the word characters whose encoding has this length and this lead byte, each
      // kept with its remaining bytes.
      for (std::size_t k = 0; k < alphabet_.size(); ++k) {
        const std::string enc = utf8_of(alphabet_[k]);
        if (enc.size() == q.need + 1u && static_cast<std::uint8_t>(enc[0]) == b) {
          q.candidates.push_back({static_cast<std::uint32_t>(k), enc.substr(1)});
        }
      }
      return byte_state(std::move(q));
    }
    // The next byte must lie in the range the lead byte allows.
    if (b < p.lo || b > p.hi) return LevenshteinDfa::kDead;
    Partial q{p.char_state, static_cast<std::uint8_t>(p.need - 1), 0x80, 0xBF, {}};
    for (const auto& [cls, rest] : p.candidates) {
      if (static_cast<std::uint8_t>(rest[0]) == b) q.candidates.push_back({cls, rest.substr(1)});
    }
    // Distinct characters have distinct encodings, so at most one candidate survives all bytes;
    // with none left, the character belongs to the other class. For the word "é" (C3 A9), C3 then
    // A9 gives é's class, and C3 then A8 the other class.
    if (q.need == 0) return after_char(p.char_state, q.candidates.empty() ? other : q.candidates[0].first);
    return byte_state(std::move(q));
  }

  std::vector<char32_t> word_;
  std::uint32_t n_;
  std::uint8_t d_;
  bool transposition_, prefix_;
  std::vector<char32_t> alphabet_;
  std::vector<Set> sets_;
  std::map<Set, std::uint32_t> ids_;
  std::vector<std::vector<std::uint32_t>> trans_;  // [char state][class]
  std::uint32_t start_char_ = 0;
  std::vector<Partial> partials_;
  std::unordered_map<std::string, std::uint32_t> byte_ids_;
};

std::expected<LevenshteinDfa, std::string> LevenshteinDfa::build(std::string_view word, std::uint8_t max_distance,
                                                                 bool transposition_cost_one, bool prefix) {
  // Invalid input is refused before decoding. The distance is capped at 2, so max_distance 5
  // builds the same automaton as 2.
  if (!orvel::base::is_valid_utf8(word)) return std::unexpected(std::string("the word is not valid UTF-8"));
  std::vector<char32_t> chars;
  for (std::size_t pos = 0; pos < word.size();) chars.push_back(orvel::base::decode_utf8(word, pos));
  return LevenshteinBuilder(std::move(chars), std::min<std::uint8_t>(max_distance, 2), transposition_cost_one, prefix)
      .run();
}

// Stops at the dead state; otherwise the final state decides.
bool LevenshteinDfa::matches(std::string_view key) const {
  std::uint32_t s = start_;
  for (unsigned char b : key) {
    s = accept(s, b);
    if (s == kDead) return false;
  }
  return is_match(s);
}

}  // namespace sorvik
