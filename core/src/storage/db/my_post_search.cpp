/*
 * Searches the user's own posts in memory. The store's full list is read, and each row is tested
 * by post number, by exact cookie hash or by content substring, with both sides lower-cased
 * through ICU. The hits are ordered by published_at, and a page is cut from them with the total
 * number of matches kept beside it.
 */
#include "core/src/storage/db/my_post_search.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <unicode/ucasemap.h>

#include "base/text.h"
#include "core/src/storage/db/my_posts.h"

namespace orvel::core::storage::db {
namespace {

// The full lower-case mapping of the root locale, Greek final sigma
// included; a text ICU cannot map is compared as it is.
class Lowercaser {
 public:
  Lowercaser() {
    UErrorCode status = U_ZERO_ERROR;
    map_ = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) map_ = nullptr;
  }
  Lowercaser(const Lowercaser&) = delete;
  Lowercaser& operator=(const Lowercaser&) = delete;
  ~Lowercaser() {
    if (map_ != nullptr) ucasemap_close(map_);
  }

  std::string operator()(std::string_view text) {
    // The size cap keeps the buffer size computed next within int32 for ICU; a larger text, or a
    // map that failed to open, is returned unchanged.
    if (map_ == nullptr || text.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::string(text);
    const auto length = static_cast<std::int32_t>(text.size());
    // A first guess of one and a half times the input plus 16 bytes: a 100-byte text gets a
    // 166-byte buffer.
    std::string out(text.size() + text.size() / 2 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t written = ucasemap_utf8ToLower(map_, out.data(), static_cast<std::int32_t>(out.size()),
                                                text.data(), length, &status);
    // On overflow, ICU reports the length it needs, so a second call with exactly that size can
    // complete.
    if (status == U_BUFFER_OVERFLOW_ERROR && written > 0) {
      out.assign(static_cast<std::size_t>(written), '\0');
      status = U_ZERO_ERROR;
      written = ucasemap_utf8ToLower(map_, out.data(), written, text.data(), length, &status);
    }
    if (U_FAILURE(status) || written < 0) return std::string(text);
    out.resize(static_cast<std::size_t>(written));
    return out;
  }

 private:
  UCaseMap* map_ = nullptr;
};

bool matches(const models::db::MyPost& row, std::string_view query, std::string_view lowered_query,
             MyPostMatch match, Lowercaser& lowered) {
  // Numbers are compared as decimal text against the trimmed query, so "12" matches post 12 while
  // "012" matches nothing.
  if (match.by_number &&
      (std::to_string(row.post_id.value_or(0)) == query || std::to_string(row.local_id) == query)) {
    return true;
  }
  if (match.by_hash && lowered(row.user_hash) == lowered_query) return true;
  // An empty lowered query is found in every content, so with by_content set it matches each row.
  return match.by_content && lowered(row.content).find(lowered_query) != std::string::npos;
}

}  // namespace

MyPostSearchPage match_my_posts(std::vector<models::db::MyPost> listed, std::string_view query, MyPostMatch match,
                                bool ascending, std::uint64_t limit, std::uint64_t offset) {
  // The transport checks its text; a stored or typed bad sequence is read
  // as U+FFFD rather than trusted by the trim below.
  const std::string valid = base::is_valid_utf8(query) ? std::string(query) : base::to_valid_utf8_lossy(query);
  const std::string_view trimmed = base::trim(valid);
  Lowercaser lowered;
  MyPostSearchPage page;
  page.lowered_query = lowered(trimmed);

  std::vector<models::db::MyPost> hits;
  for (auto& row : listed) {
    if (matches(row, trimmed, page.lowered_query, match, lowered)) hits.push_back(std::move(row));
  }
  // stable_sort keeps the listed order among posts with equal published_at; ascending orders
  // published_at from low to high.
  std::stable_sort(hits.begin(), hits.end(), [ascending](const models::db::MyPost& a, const models::db::MyPost& b) {
    return ascending ? a.published_at < b.published_at : b.published_at < a.published_at;
  });

  // Limit and offset come from the caller unchecked: the bounds are taken
  // against the matches, so neither can overflow nor size an allocation.
  const std::uint64_t n = hits.size();
  const std::uint64_t first = std::min(offset, n);
  // With 10 matches, offset 8 and limit 5 give first 8 and last 10, so two rows; offset 20 gives
  // first and last 10, an empty page with total still 10.
  const std::uint64_t last = first + std::min(limit, n - first);
  page.total = n;
  page.rows.assign(std::make_move_iterator(hits.begin() + static_cast<std::ptrdiff_t>(first)),
                   std::make_move_iterator(hits.begin() + static_cast<std::ptrdiff_t>(last)));
  return page;
}

base::Result<MyPostSearchPage> search_my_posts_in_store(LocalStore& store, std::string_view query, MyPostMatch match,
                                                        bool ascending, std::uint64_t limit, std::uint64_t offset) {
  // The whole list is read and filtered in memory; a failed read returns its error unchanged.
  auto listed = list_my_posts(store, false, "");
  if (!listed) return std::unexpected(std::move(listed.error()));
  return match_my_posts(std::move(*listed), query, match, ascending, limit, offset);
}

}  // namespace orvel::core::storage::db
