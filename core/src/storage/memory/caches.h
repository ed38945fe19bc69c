// The process's memory caches in front of the forum API.
//
// Ten caches, each created empty on first use and kept for the life of the
// process; nothing of them is ever written to disk. Their limits and
// expiry:
//
//   cache                    key                       limit        live     idle
//   forum_list_cache         (one entry)               1            7 days   -
//   timeline_list_cache      (one entry)               1            1 day    -
//   forum_threads_cache      (forum, page)             200          30 s     -
//   timeline_threads_cache   (timeline, page)          200          30 s     -
//   forum_page_state_cache   forum                     30           -        -
//   thread_page_cache        (thread, page, po_only)   10000        -        6 h
//   reference_cache          post number               5000         1 day    -
//   feed_cache               (subscription, page)      100          900 s    300 s
//   image_cache              image key                 200 MiB      -        30 min
//   cdn_path_cache           (one entry)               1            1 day    -
//
// Only successful results are stored in them; the callers see to that.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/models/api/models.h"
#include "core/src/storage/memory/memory_cache.h"

namespace orvel::core::storage::memory {

namespace api = ::orvel::core::models::api;

// The one key of the single-entry caches.
struct SingleKey {
  friend bool operator==(SingleKey, SingleKey) = default;
};
struct SingleKeyHash {
  std::size_t operator()(SingleKey) const { return 0; }
};

// A list page of a forum or a timeline.
struct ListPageKey {
  std::int32_t id = 0;
  std::int32_t page = 0;
  friend bool operator==(const ListPageKey&, const ListPageKey&) = default;
};
struct ListPageKeyHash {
  std::size_t operator()(const ListPageKey& k) const;
};

// One page of a thread, in the full or the author-only view.
struct ThreadPageKey {
  std::int32_t thread_id = 0;
  std::int32_t page = 0;
  bool po_only = false;
  friend bool operator==(const ThreadPageKey&, const ThreadPageKey&) = default;
};
struct ThreadPageKeyHash {
  std::size_t operator()(const ThreadPageKey& k) const;
};

// A page of one feed subscription.
struct FeedPageKey {
  std::string uuid;
  std::int32_t page = 0;
  friend bool operator==(const FeedPageKey&, const FeedPageKey&) = default;
};
struct FeedPageKeyHash {
  std::size_t operator()(const FeedPageKey& k) const;
};

// The thread numbers each fetched page of a forum held, by page number.
using ForumPageState = std::map<std::int32_t, std::vector<std::int32_t>>;
inline constexpr std::size_t kForumPageStatePages = 30;

using ForumListCache = MemoryCache<SingleKey, std::vector<api::ForumGroup>, SingleKeyHash>;
using TimelineListCache = MemoryCache<SingleKey, std::vector<api::Timeline>, SingleKeyHash>;
using ThreadListCache = MemoryCache<ListPageKey, std::vector<api::Thread>, ListPageKeyHash>;
using ForumPageStateCache = MemoryCache<std::int32_t, ForumPageState>;
using ThreadPageCache = MemoryCache<ThreadPageKey, api::ThreadPage, ThreadPageKeyHash>;
using ReferenceCache = MemoryCache<std::int32_t, api::Reference>;
using FeedCache = MemoryCache<FeedPageKey, std::vector<api::FeedThread>, FeedPageKeyHash>;
using ImageCache = MemoryCache<std::string, std::string>;
using CdnPathCache = MemoryCache<SingleKey, std::vector<api::CdnPath>, SingleKeyHash>;

ForumListCache& forum_list_cache();
TimelineListCache& timeline_list_cache();
ThreadListCache& forum_threads_cache();
ThreadListCache& timeline_threads_cache();
ForumPageStateCache& forum_page_state_cache();
ThreadPageCache& thread_page_cache();
ReferenceCache& reference_cache();
FeedCache& feed_cache();
ImageCache& image_cache();  // weighs each image by its length in bytes
CdnPathCache& cdn_path_cache();

// After a page of the forum was fetched: stores that page's thread numbers
// in the forum's page state, keeping the 30 highest pages.
void record_forum_page(std::int32_t forum_id, std::int32_t page, std::vector<std::int32_t> thread_ids);

// The fresh-cache entry point of the RPC layer.
class MemoryStore {
 public:
  enum CacheType : std::int32_t {
    kNothing = 0,
    kThreadPage = 1,       // (thread_id, page) in both views
    kForumThreads = 2,     // (forum_id, page) and that page of the forum's page state
    kTimelineThreads = 3,  // (timeline_id, page)
    kReference = 4,        // thread_id as the quoted post's number
    kLists = 5,            // the forum list and the timeline list
    kImage = 6,            // image_key, byte for byte
  };

  // Removes the chosen entries; a key that is not cached is no error, and
  // a type outside 1..6 removes nothing.
  static void invalidate(std::int32_t cache_type, std::int32_t thread_id, std::int32_t forum_id,
                         std::int32_t timeline_id, std::int32_t page, std::string_view image_key);
};

}  // namespace orvel::core::storage::memory
