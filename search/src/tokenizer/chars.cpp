#include "search/src/tokenizer/chars.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace sorvik {

char32_t next_char(std::string_view text, std::size_t& pos) {
  // A character is at most four bytes: decoding within that window keeps
  // the decoder's int32 indexes small whatever the length of the text.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + pos);
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, window, c);
  pos += static_cast<std::size_t>(i);
  return c < 0 ? kReplacementChar : static_cast<char32_t>(c);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_ascii_whitespace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

namespace {

bool is_ascii(std::string_view text) {
  // Eight bytes at a time: most tokens are short ASCII words.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) & 0x80) return false;
  return true;
}

// Whether lower-casing would leave the text as it is because every
// character is lower-case ASCII or in U+3000..U+9FFF (CJK symbols, kana,
// the unified ideographs: no case there). Most tokens of Chinese text are
// such words and single characters.
bool caseless(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') return false;
      ++i;
      continue;
    }
    // Lead bytes E3..E9 start exactly U+3000..U+9FFF; two continuation
    // bytes make the sequence well-formed.
    if (b < 0xE3 || b > 0xE9 || i + 2 >= n || (s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80) {
      return false;
    }
    i += 3;
  }
  return true;
}

}  // namespace

void to_lowercase(std::string& text, std::string& scratch) {
  if (caseless(text)) return;
  if (is_ascii(text)) {
    for (char& ch : text)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + ('a' - 'A'));
    return;
  }
  scratch.clear();
  scratch.reserve(std::max<std::size_t>(50, text.size()));
  const std::string_view view(text);
  for (std::size_t pos = 0; pos < view.size();) {
    const std::size_t start = pos;
    const char32_t c = next_char(view, pos);
    if (c == kReplacementChar && view.substr(start, pos - start) != "\xEF\xBF\xBD") {
      scratch.append(view.substr(start, pos - start));  // ill-formed bytes stay as they were
    } else if (c == 0x130) {
      // The one character whose unconditional lower-case mapping is longer
      // than one character: capital I with dot above.
      scratch.append("i\xCC\x87");
    } else {
      orvel::base::append_utf8(scratch, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
  }
  text.swap(scratch);
}

}  // namespace sorvik
