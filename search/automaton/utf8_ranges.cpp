/*
 * Splits a range of scalar values into pieces whose UTF-8 encodings form a product of per-byte
 * ranges, so each piece becomes one Utf8Sequence. A stack of pending ranges is split first around
 * surrogates, then where the encoded length changes, then where continuation bytes do not span the
 * full 80..BF. Each split pushes the upper half first, so the lower half pops next and the output
 * comes out in increasing order.
 */
#include "search/automaton/utf8_ranges.h"

#include <utility>

namespace sorvik {

namespace {

// Standard UTF-8 encoding without checks. Callers pass only non-surrogate scalars up to 10FFFF.
int encode(char32_t c, std::uint8_t out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<std::uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

std::vector<Utf8Sequence> utf8_sequences(char32_t start, char32_t end) {
  std::vector<Utf8Sequence> out;
  // Pending ranges, the next one to split on top.
  std::vector<std::pair<char32_t, char32_t>> todo{{start, end}};
  while (!todo.empty()) {
    auto [s, e] = todo.back();
    todo.pop_back();
    if (s > e) continue;
    // Surrogates have no encoding.
    if (s <= 0xDFFF && e >= 0xD800) {
      if (e > 0xDFFF) todo.push_back({0xE000, e});
      if (s < 0xD800) todo.push_back({s, 0xD7FF});
      continue;
    }
    // Split where the encoded length changes.
    bool split = false;
    // For example, 70..90 becomes 70..7F and 80..90.
    for (char32_t max : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}}) {
      if (s <= max && max < e) {
        todo.push_back({max + 1, e});
        todo.push_back({s, max});
        split = true;
        break;
      }
    }
    if (split) continue;
    if (e < 0x80) {
      Utf8Sequence seq;
      seq.len = 1;
      seq.ranges[0] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(e)};
      out.push_back(seq);
      continue;
    }
    // Split until every continuation position spans all of 80..BF or the
    // leading bytes agree, so the sequence is a product of byte ranges.
    for (int i = 1; i < 4; ++i) {
      // m masks the low 6*i bits. For example, 85..105 splits into 85..BF (C2 85-BF) and C0..105.
      // The latter splits into C0..FF (C3 80-BF) and 100..105 (C4 80-85).
      const char32_t m = (char32_t{1} << (6 * i)) - 1;
      if ((s & ~m) != (e & ~m)) {
        if ((s & m) != 0) {
          todo.push_back({(s | m) + 1, e});
          todo.push_back({s, s | m});
          split = true;
          break;
        }
        if ((e & m) != m) {
          todo.push_back({e & ~m, e});
          todo.push_back({s, (e & ~m) - 1});
          split = true;
          break;
        }
      }
    }
    if (split) continue;
    // With no split needed, the bytes of the two ends paired position by position give the ranges.
    std::uint8_t a[4], b[4];
    const int n = encode(s, a);
    encode(e, b);
    Utf8Sequence seq;
    seq.len = static_cast<std::uint8_t>(n);
    for (int i = 0; i < n; ++i) seq.ranges[i] = {a[i], b[i]};
    out.push_back(seq);
  }
  return out;
}

}  // namespace sorvik
