#include "core/src/storage/search/query_bounds.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace orvel::core::storage::search {
namespace {

// The largest word and the largest closed phrase, in characters, and the
// number of words. A quote still open at the end closes no phrase: the
// search reads its text as words.
struct TextShape {
  std::size_t words = 0;
  std::size_t longest_word = 0;
  std::size_t longest_phrase = 0;
};

TextShape shape_of(std::string_view text) {
  TextShape shape;
  std::size_t word = 0, phrase = 0;
  bool in_word = false, in_quotes = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = base::decode_utf8(text, pos);
    const bool space = base::is_unicode_whitespace(c);
    if (space) {
      in_word = false;
      word = 0;
      continue;
    }
    if (!in_word) {
      in_word = true;
      ++shape.words;
    }
    if (c == U'"') {
      if (in_quotes && phrase > shape.longest_phrase) shape.longest_phrase = phrase;
      in_quotes = !in_quotes;
      phrase = 0;
      continue;
    }
    if (++word > shape.longest_word) shape.longest_word = word;
    if (in_quotes) ++phrase;
  }
  return shape;
}

}  // namespace

std::optional<std::string> query_bounds_refusal(std::string_view query) {
  const std::string lossy = base::is_valid_utf8(query) ? std::string() : base::to_valid_utf8_lossy(query);
  const std::string_view text = lossy.empty() ? query : std::string_view(lossy);
  // The length first, before the text is walked any further.
  if (text.size() > kMaxQueryChars) {
    const std::size_t chars = base::count_chars(text);
    if (chars > kMaxQueryChars) return fmt::format("搜索内容过长：{} 个字符，最多 {} 个", chars, kMaxQueryChars);
  }
  const TextShape shape = shape_of(text);
  if (shape.words > kMaxQueryWords) return fmt::format("搜索词过多：{} 个，最多 {} 个", shape.words, kMaxQueryWords);
  const std::size_t longest = std::max(shape.longest_word, shape.longest_phrase);
  if (longest > kMaxQueryWordChars) {
    return fmt::format("搜索词过长：{} 个字符，一个词或引号内的短语最多 {} 个", longest, kMaxQueryWordChars);
  }
  return std::nullopt;
}

}  // namespace orvel::core::storage::search
