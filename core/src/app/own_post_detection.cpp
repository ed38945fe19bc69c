/*
 * Computes the 1-based ordinal and page of each reply listed with a thread, counting back from the
 * thread's reply count.
 */
#include "core/src/app/own_post_detection.h"

namespace orvel::core {

std::vector<ListedReplyPlace> listed_reply_places(std::uint64_t reply_count, std::size_t listed) {
  std::vector<ListedReplyPlace> places;
  if (reply_count == 0 || listed == 0) return places;
  const std::uint64_t g = listed;
  // For example, count 40 and listed 3 give ordinals 38, 39 and 40, on pages 2, 3 and 3.
  std::uint64_t ordinal = reply_count < g ? 1 : reply_count - g + 1;
  places.reserve(listed);
  for (std::size_t i = 0; i < listed; ++i, ++ordinal) {
    places.push_back({ordinal, (ordinal - 1) / kRepliesPerPage + 1});
  }
  return places;
}

}  // namespace orvel::core
