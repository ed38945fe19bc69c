// Where the replies that a forum or timeline page lists with each thread
// stand in the thread, for the detection of the user's own posts: the page
// lists the last few replies, and detection needs each one's page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel::core {

inline constexpr std::uint64_t kRepliesPerPage = 19;

struct ListedReplyPlace {
  std::uint64_t ordinal;  // 1-based position among the thread's replies
  std::uint64_t page;     // (ordinal - 1) / 19 + 1
  friend bool operator==(const ListedReplyPlace&, const ListedReplyPlace&) = default;
};

// The places of the `listed` replies shown with a thread whose total reply
// count is `reply_count`: they are its last ones, the first at
// reply_count - listed + 1 (or 1 when the count is smaller), in order.
// Nothing when reply_count is 0.
std::vector<ListedReplyPlace> listed_reply_places(std::uint64_t reply_count, std::size_t listed);

}  // namespace orvel::core
