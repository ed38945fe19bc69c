/*
 * UTF-8 helpers: validation, decoding and encoding of single scalars, counting, trimming by
 * White_Space, and cutting with a marker. valid_sequence_length is the one strict check, used by
 * is_valid_utf8 and to_valid_utf8_lossy. decode_utf8 and trim trust the lead byte. count_chars,
 * prefix_bytes and cut_before look only at whether a byte is a continuation byte, so they step
 * through any bytes. The log and character truncations limit characters; cut_before limits bytes.
 */
#include "base/text.h"

#include <string>

namespace orvel::base {

namespace {

// Length of the well-formed sequence at s[pos], or 0 when it is not one.
std::size_t valid_sequence_length(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // Length checks come before cont() reads the following bytes, so a sequence cut off at the end
  // returns 0 without reading past s.
  const std::size_t left = s.size() - pos;
  auto cont = [&](std::size_t i) {
    return (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  // Leads 0x80 to 0xC1, which are continuation bytes or the start of an overlong two-byte form,
  // reach the final return 0, as do leads from 0xF5 up.
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    // E0 followed by a second byte below A0 would encode a value below U+0800, which fits in two
    // bytes; ED A0 and above encode U+D800 to U+DFFF.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    // F4 90 or higher would encode a value above U+10FFFF.
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t n = valid_sequence_length(s, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// The lead byte alone picks the length, and each following byte gives its low six bits. For
// example, E4 B8 AD gives (0x4 << 12) | (0x38 << 6) | 0x2D = U+4E2D.
char32_t decode_utf8(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F); };
  char32_t c;
  if (b0 < 0x80) {
    c = b0;
    pos += 1;
  } else if (b0 < 0xE0) {
    c = (static_cast<char32_t>(b0 & 0x1F) << 6) | at(1);
    pos += 2;
  } else if (b0 < 0xF0) {
    c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    pos += 3;
  } else {
    c = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    pos += 4;
  }
  return c;
}

// This is the inverse of decode_utf8. For example, U+00A0 gives 0xC0 | (0xA0 >> 6) = C2, then 0x80
// | 0x20 = A0.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Counts bytes that are not continuation bytes, so a stray lead byte counts as one and a stray
// 0x80 counts as none.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are White_Space; U+200B just above them is not.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    // Decodes one scalar at a time from the front and stops at the first one that is not white
    // space.
    if (!is_unicode_whitespace(decode_utf8(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!is_unicode_whitespace(decode_utf8(s, p))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Returns the offset of the lead byte that starts character n+1, which is the byte length of the
// first n characters. For "一二三四" with n = 2, the lead bytes sit at 0, 3, 6 and 9, so the result is
// 6.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return i;
      ++chars;
    }
  }
  return s.size();
}

std::string truncate_body_for_log(std::string_view s) {
  // Trimming first means that surrounding white space neither counts toward the limit nor appears;
  // the marker reports the trimmed text's character count.
  const std::string_view t = trim(s);
  const std::size_t total = count_chars(t);
  if (total <= kLogBodyLimit) return std::string(t);
  std::string out(t.substr(0, prefix_bytes(t, kLogBodyLimit)));
  out += truncation_marker(total);
  return out;
}

std::string truncation_marker(std::size_t total_chars) {
  return "\u2026(已截断，共 " + std::to_string(total_chars) + " 字符)";
}

std::string cut_before(std::string_view value, std::size_t limit) {
  // A value of exactly limit bytes is returned whole, and the check guarantees value[limit] exists
  // below.
  if (limit >= value.size()) return std::string(value);
  const auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  // Back to the first byte of the character the limit falls into (at most
  // three steps in well-formed text).
  std::size_t end = limit;
  // For 254 'a' and then F0 9F 99 82, end moves from 256 to 255 and stops at 254, the F0 lead. For
  // all-continuation bytes, it stops after three steps.
  for (int step = 0; step < 3 && end > 0 && continues(value[end]); ++step) --end;
  std::string out(value.substr(0, end));
  out += truncation_marker(count_chars(value));
  return out;
}

std::string cut_echoed_value(std::string_view value) { return cut_before(value, kEchoedValueBytes); }

// Same as truncate_body_for_log, but the limit comes from the caller and the cut ends in a bare
// ellipsis.
std::string truncate_chars(std::string_view s, std::size_t max_chars) {
  const std::string_view t = trim(s);
  if (count_chars(t) <= max_chars) return std::string(t);
  std::string out(t.substr(0, prefix_bytes(t, max_chars)));
  out += "\u2026";
  return out;
}

std::string to_valid_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t n = valid_sequence_length(s, pos);
    // A rejected byte is replaced and scanning resumes at the very next byte. For example, a cut
    // E4 B8 yields two U+FFFD: E4 is rejected, then B8.
    if (n == 0) {
      out += "\uFFFD";
      ++pos;
    } else {
      out.append(s.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

}  // namespace orvel::base
