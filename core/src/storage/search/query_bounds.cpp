#include "core/src/storage/search/query_bounds.h"

#include <fmt/format.h>

#include "base/text.h"

namespace orvel::core::storage::search {
namespace {

// The words of a text: the runs between Unicode white space.
std::size_t words_of(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const bool space = base::is_unicode_whitespace(base::decode_utf8(text, pos));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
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
  const std::size_t words = words_of(text);
  if (words > kMaxQueryWords) return fmt::format("搜索词过多：{} 个，最多 {} 个", words, kMaxQueryWords);
  return std::nullopt;
}

}  // namespace orvel::core::storage::search
