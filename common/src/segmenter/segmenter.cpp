#include "common/src/segmenter/segmenter.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/text.h"
#include "common/src/segmenter/tables.h"

namespace orvel::common {
namespace {

using segmenter_detail::kStates;
using segmenter_detail::Tables;

enum class CharClass : std::uint8_t {
  Han,     // joined by the dictionary and the new-word model
  Letter,  // letters, digits and combining marks: runs stay one word
  Joiner,  // + # & . _ % - : inside blocks, so words like "C++" or "AT&T" can match
  Space,   // separates, never a word
  Other,   // a word of its own
};

bool is_han(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x323AF);
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

CharClass classify(char32_t c) {
  if (c < 0x80) {
    if (is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return CharClass::Letter;
    switch (c) {
      case '+': case '#': case '&': case '.': case '_': case '%': case '-':
        return CharClass::Joiner;
      default:
        return c <= 0x20 || c == 0x7F ? CharClass::Space : CharClass::Other;
    }
  }
  if (is_han(c)) return CharClass::Han;
  if (c <= 0x9F || base::is_unicode_whitespace(c)) return CharClass::Space;
  // Full-width letters and digits are common in Chinese text.
  if ((c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A)) {
    return CharClass::Letter;
  }
  // CJK punctuation, kana and the like: no format characters live between
  // the radicals and the variation selectors.
  if (c >= 0x2E80 && c < 0xFE00) return CharClass::Other;
  const auto type = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
  // Zero-width format characters (joiners, marks of direction) carry no word.
  if (type == U_FORMAT_CHAR) return CharClass::Space;
  // Alphabetic scripts written with spaces (Latin, Greek, Cyrillic, ...) keep
  // their words whole; the scripts from the CJK radicals on are cut per
  // character like punctuation.
  if (c < 0x2E80 && (u_isalnum(static_cast<UChar32>(c)) || type == U_NON_SPACING_MARK ||
                     type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK)) {
    return CharClass::Letter;
  }
  return CharClass::Other;
}

bool in_block(CharClass k) { return k == CharClass::Han || k == CharClass::Letter || k == CharClass::Joiner; }

// Decodes the character at `pos`; a byte that does not start a well-formed
// sequence reads as U+FFFD of length 1, so any bytes can be cut.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  constexpr std::pair<char32_t, std::size_t> kBad{0xFFFD, 1};
  std::size_t len = 0;
  char32_t c = 0, min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (s.size() - pos < len) return kBad;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return kBad;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kBad;
  return {c, len};
}

std::u32string decode_all(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) {
    const auto [c, len] = decode_at(s, pos);
    out.push_back(c);
    pos += len;
  }
  return out;
}

enum : std::uint8_t { kB = 0, kE = 1, kM = 2, kS = 3 };

// The two states each state may follow, in increasing order: a word is
// B M* E or S, so B and S follow a finished word and M and E an open one.
constexpr std::uint8_t kPrev[kStates][2] = {{kE, kS}, {kB, kM}, {kB, kM}, {kE, kS}};

}  // namespace

// The dictionary walk, shared by every cut; kept in this file so that the
// cutter's loops can inline it.

inline Segmenter::Cursor Segmenter::start() const {
  Cursor cur;
  cur.base = Tables::kRoot;
  cur.user_live = !user_[0].children.empty();
  return cur;
}

inline bool Segmenter::step(Cursor& cur, char32_t c) const {
  if (cur.base_live) {
    cur.base = tables_->child(cur.base, c);
    cur.base_live = cur.base != Tables::kNone;
  }
  if (cur.user_live) {
    const auto& children = user_[cur.user].children;
    const auto it = children.find(c);
    cur.user_live = it != children.end();
    if (cur.user_live) cur.user = it->second;
  }
  return cur.base_live || cur.user_live;
}

inline bool Segmenter::cursor_is_word(const Cursor& cur) const {
  if (cur.user_live && user_[cur.user].freq) return *user_[cur.user].freq > 0;
  return cur.base_live && tables_->is_word(cur.base);
}

inline double Segmenter::cursor_log_freq(const Cursor& cur) const {
  if (cur.user_live && user_[cur.user].freq) return user_[cur.user].log_freq;
  return tables_->log_freq(cur.base);
}

inline void Segmenter::prefetch_pair(char32_t a, char32_t b) const {
  if (a < Tables::kHashed) tables_->prefetch_child(static_cast<std::uint32_t>(a), b);
}

std::uint64_t Segmenter::cursor_freq(const Cursor& cur) const {
  if (cur.user_live && user_[cur.user].freq) return *user_[cur.user].freq;
  return cur.base_live ? tables_->freq(cur.base) : 0;
}

bool Segmenter::walk(Cursor& cur, const char32_t* chars, std::size_t n) const {
  cur = start();
  for (std::size_t i = 0; i < n; ++i) {
    if (!step(cur, chars[i])) return false;
  }
  return true;
}

inline bool Segmenter::is_word(const char32_t* chars, std::size_t n) const {
  Cursor cur;
  return walk(cur, chars, n) && cursor_is_word(cur);
}

std::uint64_t Segmenter::freq_of(const char32_t* chars, std::size_t n) const {
  Cursor cur;
  return walk(cur, chars, n) ? cursor_freq(cur) : 0;
}

// The arrays a call works in, kept per thread so that cutting many short
// texts does not allocate them again for each one. Blocks are bounded, so
// neither are these.
namespace {

struct Scratch {
  std::vector<char32_t> chars;
  std::vector<std::size_t> offsets;
  std::vector<CharClass> classes;
  std::vector<double> best;
  std::vector<std::size_t> next;
  std::vector<const double*> rows;
  std::vector<std::uint8_t> back;
  std::vector<std::uint8_t> states;
};
thread_local Scratch scratch;

}  // namespace

// The working state of one call: the current block's characters and the
// arrays of the route and the model, reused from block to block.
class Segmenter::Cutter {
 public:
  enum class Mode { Full, Normal, Search };

  Cutter(const Segmenter& seg, std::string_view text, std::vector<std::string_view>& out, Mode mode,
         bool new_words)
      : seg_(seg),
        text_(text),
        out_(out),
        mode_(mode),
        new_words_(new_words),
        chars_(scratch.chars),
        offsets_(scratch.offsets),
        classes_(scratch.classes),
        best_(scratch.best),
        next_(scratch.next),
        rows_(scratch.rows),
        back_(scratch.back),
        states_(scratch.states) {}

  void run() {
    for (std::size_t pos = 0; pos < text_.size();) {
      auto [c, len] = decode_at(text_, pos);
      CharClass k = classify(c);
      if (!in_block(k)) {
        if (k == CharClass::Other) out_.push_back(text_.substr(pos, len));
        pos += len;
        continue;
      }
      chars_.clear();
      offsets_.clear();
      classes_.clear();
      while (true) {
        chars_.push_back(c);
        offsets_.push_back(pos);
        classes_.push_back(k);
        pos += len;
        if (pos == text_.size() || chars_.size() == Segmenter::kMaxBlockChars) break;
        std::tie(c, len) = decode_at(text_, pos);
        k = classify(c);
        if (!in_block(k)) break;
      }
      offsets_.push_back(pos);
      if (mode_ == Mode::Full) {
        cut_block_full();
      } else {
        cut_block();
      }
    }
  }

 private:
  std::size_t size() const { return chars_.size(); }

  void push(std::size_t a, std::size_t b) { out_.push_back(text_.substr(offsets_[a], offsets_[b] - offsets_[a])); }

  // One word of the normal cut; the search cut puts the dictionary words
  // inside it first.
  void emit(std::size_t a, std::size_t b) {
    if (mode_ == Mode::Search) {
      const std::size_t n = b - a;
      for (const std::size_t gram : {std::size_t{2}, std::size_t{3}}) {
        if (n <= gram) break;
        for (std::size_t i = a; i + gram <= b; ++i) {
          if (seg_.is_word(chars_.data() + i, gram)) push(i, i + gram);
        }
      }
    }
    push(a, b);
  }

  // Fills next_[i] (end of the best route's word at i) and best_[i] (the
  // route's log-probability from i to the end), right to left.
  void route() {
    const std::size_t n = size();
    best_.assign(n + 1, 0.0);
    next_.assign(n + 1, 0);
    const double log_total = seg_.log_total_;
    for (std::size_t i = n; i-- > 0;) {
      // The walk from the next position will first look up the two
      // characters there; start loading that slot now.
      if (i > 0) seg_.prefetch_pair(chars_[i - 1], chars_[i]);
      bool found = false;
      double best = 0.0;
      std::size_t end = i + 1;
      Cursor cur = seg_.start();
      for (std::size_t j = i; j < n && seg_.step(cur, chars_[j]); ++j) {
        if (!seg_.cursor_is_word(cur)) continue;
        const double v = seg_.cursor_log_freq(cur) - log_total + best_[j + 1];
        // Ends come in increasing order, so >= keeps the longer word on ties.
        if (!found || v >= best) best = v, end = j + 1, found = true;
      }
      // A character that is no word counts as frequency 1 (log 0).
      if (!found) best = 0.0 - log_total + best_[i + 1];
      best_[i] = best;
      next_[i] = end;
    }
  }

  void cut_block() {
    route();
    const std::size_t n = size();
    std::size_t run = n;  // start of the pending run of one-character steps
    for (std::size_t i = 0; i < n;) {
      const std::size_t j = next_[i];
      if (j - i > 1) {
        if (run < i) leftovers(run, i);
        run = n;
        emit(i, j);
      } else if (run == n) {
        run = i;
      }
      i = j;
    }
    if (run < n) leftovers(run, n);
  }

  // Characters the route left on their own, [a, b).
  void leftovers(std::size_t a, std::size_t b) {
    if (new_words_) {
      if (b - a == 1) return emit(a, b);
      // The route split a dictionary word on purpose: keep its characters apart.
      if (seg_.is_word(chars_.data() + a, b - a)) {
        for (std::size_t i = a; i < b; ++i) emit(i, i + 1);
        return;
      }
    }
    for (std::size_t x = a; x < b;) {
      std::size_t y = x + 1;
      if (classes_[x] == CharClass::Han) {
        if (new_words_) {
          while (y < b && classes_[y] == CharClass::Han) ++y;
          new_word_step(x, y);
        } else {
          emit(x, y);
        }
      } else {
        while (y < b && classes_[y] != CharClass::Han) ++y;
        plain(x, y);
      }
      x = y;
    }
  }

  // Non-Han leftovers: runs of letters and digits (with a decimal part and a
  // percent sign) are words; joiners stand alone.
  void plain(std::size_t a, std::size_t b) {
    for (std::size_t x = a; x < b;) {
      std::size_t z = x + 1;
      if (classes_[x] == CharClass::Letter) {
        while (z < b && classes_[z] == CharClass::Letter) ++z;
        if (z + 1 < b && chars_[z] == '.' && is_ascii_digit(chars_[z + 1])) {
          z += 2;
          while (z < b && is_ascii_digit(chars_[z])) ++z;
        }
        if (z < b && chars_[z] == '%') ++z;
      }
      emit(x, z);
      x = z;
    }
  }

  // The Han characters [a, b). A character the model has never seen would
  // add the same huge penalty to every path and wash out what the model
  // knows about its neighbours for the rest of the run, so it stands alone
  // and the runs on either side are tagged apart.
  void new_word_step(std::size_t a, std::size_t b) {
    const Tables& t = *seg_.tables_;
    rows_.resize(b - a);
    for (std::size_t i = a; i < b; ++i) rows_[i - a] = t.emission(chars_[i]);
    for (std::size_t x = a; x < b;) {
      std::size_t y = x + 1;
      if (rows_[x - a] == nullptr) {
        emit(x, y);
      } else {
        while (y < b && rows_[y - a] != nullptr) ++y;
        viterbi(rows_.data() + (x - a), x, y);
      }
      x = y;
    }
  }

  // Tags each of the characters [a, b) B, E, M or S by the most probable
  // path and cuts after every E and S. rows[k] are the emission
  // log-probabilities of character a + k.
  void viterbi(const double* const* rows, std::size_t a, std::size_t b) {
    const Tables& t = *seg_.tables_;
    const std::size_t n = b - a;
    back_.resize(n * kStates);
    double v[kStates];
    for (int s = 0; s < kStates; ++s) v[s] = t.hmm_start[s] + rows[0][s];
    for (std::size_t k = 1; k < n; ++k) {
      const double* e = rows[k];
      double nv[kStates];
      for (int s = 0; s < kStates; ++s) {
        const std::uint8_t p0 = kPrev[s][0], p1 = kPrev[s][1];
        const double v0 = v[p0] + t.hmm_trans[p0 * kStates + s] + e[s];
        const double v1 = v[p1] + t.hmm_trans[p1 * kStates + s] + e[s];
        // Ties go to the later state, a fixed rule so cuts are reproducible.
        const bool later = v1 >= v0;
        nv[s] = later ? v1 : v0;
        back_[k * kStates + s] = later ? p1 : p0;
      }
      std::copy(nv, nv + kStates, v);
    }
    std::uint8_t state = v[kS] >= v[kE] ? kS : kE;
    states_.resize(n);
    for (std::size_t k = n; k-- > 0;) {
      states_[k] = state;
      state = back_[k * kStates + state];
    }
    std::size_t start = a;
    for (std::size_t k = 0; k < n; ++k) {
      if (states_[k] == kE || states_[k] == kS) {
        emit(start, a + k + 1);
        start = a + k + 1;
      }
    }
    if (start < b) emit(start, b);
  }

  void cut_block_full() {
    const std::size_t n = size();
    std::size_t covered = 0;  // characters before this are inside a word given already
    for (std::size_t i = 0; i < n; ++i) {
      bool any = false;
      Cursor cur = seg_.start();
      for (std::size_t j = i; j < n && seg_.step(cur, chars_[j]); ++j) {
        if (j > i && seg_.cursor_is_word(cur)) {
          push(i, j + 1);
          covered = std::max(covered, j + 1);
          any = true;
        }
      }
      if (any || i < covered) continue;
      std::size_t z = i + 1;
      if (classes_[i] == CharClass::Letter) {
        while (z < n && classes_[z] == CharClass::Letter) ++z;
      }
      push(i, z);
      covered = z;
    }
  }

  const Segmenter& seg_;
  std::string_view text_;
  std::vector<std::string_view>& out_;
  Mode mode_;
  bool new_words_;

  // Borrowed from the thread's scratch, whose capacity outlives the call.
  std::vector<char32_t>& chars_;
  std::vector<std::size_t>& offsets_;  // byte offset of each character, then the block's end
  std::vector<CharClass>& classes_;
  std::vector<double>& best_;
  std::vector<std::size_t>& next_;
  std::vector<const double*>& rows_;
  std::vector<std::uint8_t>& back_;
  std::vector<std::uint8_t>& states_;
};

Segmenter::Segmenter(const Tables* tables)
    : tables_(tables), user_(1), total_(tables->total), log_total_(std::log(std::max<double>(total_, 1))) {}

std::expected<Segmenter, std::string> Segmenter::builtin() {
  const auto tables = segmenter_detail::builtin_tables();
  if (!tables) return std::unexpected(tables.error());
  return Segmenter(*tables);
}

std::expected<Segmenter, std::string> Segmenter::model_only() {
  const auto tables = segmenter_detail::model_only_tables();
  if (!tables) return std::unexpected(tables.error());
  return Segmenter(*tables);
}

std::uint64_t Segmenter::frequency(std::string_view word) const {
  const std::u32string chars = decode_all(word);
  return freq_of(chars.data(), chars.size());
}

bool Segmenter::add_word(std::string_view word, std::optional<std::uint64_t> freq) {
  if (!base::is_valid_utf8(word)) return false;
  word = base::trim(word);
  if (word.empty()) return false;
  const std::u32string chars = decode_all(word);

  std::uint64_t f = 0;
  if (freq) {
    f = *freq;
  } else {
    // The probability of the best cut the word has now; one more than that
    // (in frequency) makes the whole word the better route.
    std::vector<std::string_view> parts;
    cut(word, false, parts);
    const double total = std::max<double>(static_cast<double>(total_), 1.0);
    double p = 1.0;
    for (const std::string_view part : parts) {
      p *= static_cast<double>(std::max<std::uint64_t>(frequency(part), 1)) / total;
    }
    f = std::max<std::uint64_t>(static_cast<std::uint64_t>(p * total) + 1, freq_of(chars.data(), chars.size()));
  }

  std::uint32_t node = 0;
  for (const char32_t c : chars) {
    const auto it = user_[node].children.find(c);
    if (it != user_[node].children.end()) {
      node = it->second;
      continue;
    }
    const auto next = static_cast<std::uint32_t>(user_.size());
    user_[node].children.emplace(c, next);
    user_.emplace_back();
    node = next;
  }
  user_[node].freq = f;
  user_[node].log_freq = f > 0 ? std::log(static_cast<double>(f)) : 0.0;
  total_ += f;
  log_total_ = std::log(std::max<double>(static_cast<double>(total_), 1.0));
  return true;
}

void Segmenter::cut_full(std::string_view text, std::vector<std::string_view>& out) const {
  Cutter(*this, text, out, Cutter::Mode::Full, false).run();
}

void Segmenter::cut(std::string_view text, bool new_words, std::vector<std::string_view>& out) const {
  Cutter(*this, text, out, Cutter::Mode::Normal, new_words).run();
}

void Segmenter::cut_for_search(std::string_view text, bool new_words, std::vector<std::string_view>& out) const {
  Cutter(*this, text, out, Cutter::Mode::Search, new_words).run();
}

}  // namespace orvel::common
