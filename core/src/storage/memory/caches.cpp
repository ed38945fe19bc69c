/*
 * Defines each of the process's memory caches as a function-local static, so it is built with its
 * limits on first call and shared by every later caller, and adds the hashes for the composite
 * keys. record_forum_page and MemoryStore::invalidate work on those same instances. The first
 * merges a fetched page into a forum's page state, and the second removes the entries one cache
 * type names. Both treat a stored page state as read-only and replace it with an edited copy.
 */
#include "core/src/storage/memory/caches.h"

#include <functional>

namespace orvel::core::storage::memory {
namespace {

using namespace std::chrono_literals;

// Combines a running seed with the next part's hash; the shifts of the seed make the result depend
// on the order in which parts are mixed.
std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// The weight of an image is its length, capped at what a weight can hold.
std::uint32_t image_weight(const std::string&, const std::string& bytes) {
  // An image of 4 GiB or more weighs 0xFFFFFFFF, which is still over the 209715200 limit, so
  // insert does not keep it.
  return bytes.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(bytes.size());
}

}  // namespace

std::size_t ListPageKeyHash::operator()(const ListPageKey& k) const {
  return mix(std::hash<std::int32_t>()(k.id), std::hash<std::int32_t>()(k.page));
}

std::size_t ThreadPageKeyHash::operator()(const ThreadPageKey& k) const {
  // po_only converts to 0 or 1 and is mixed in last, so the full and author-only views of one page
  // usually hash apart.
  return mix(mix(std::hash<std::int32_t>()(k.thread_id), std::hash<std::int32_t>()(k.page)), k.po_only);
}

std::size_t FeedPageKeyHash::operator()(const FeedPageKey& k) const {
  return mix(std::hash<std::string>()(k.uuid), std::hash<std::int32_t>()(k.page));
}

ForumListCache& forum_list_cache() {
  // The single-entry caches hold one value under SingleKey, and each insert replaces it.
  static ForumListCache cache(CacheLimits::capacity(1).live(604800s));
  return cache;
}

TimelineListCache& timeline_list_cache() {
  static TimelineListCache cache(CacheLimits::capacity(1).live(86400s));
  return cache;
}

ThreadListCache& forum_threads_cache() {
  static ThreadListCache cache(CacheLimits::capacity(200).live(30s));
  return cache;
}

ThreadListCache& timeline_threads_cache() {
  static ThreadListCache cache(CacheLimits::capacity(200).live(30s));
  return cache;
}

ForumPageStateCache& forum_page_state_cache() {
  // No expiry is set: a page state leaves only when more than 30 forums are held or when
  // invalidate removes it.
  static ForumPageStateCache cache(CacheLimits::capacity(30));
  return cache;
}

ThreadPageCache& thread_page_cache() {
  // Only idle expiry is set, so a page read at least every six hours stays until it is evicted.
  static ThreadPageCache cache(CacheLimits::capacity(10000).idle(21600s));
  return cache;
}

ReferenceCache& reference_cache() {
  static ReferenceCache cache(CacheLimits::capacity(5000).live(86400s));
  return cache;
}

FeedCache& feed_cache() {
  // Both limits apply: an entry leaves 900 s after it was written even if it is read often, or
  // after 300 s without a read.
  static FeedCache cache(CacheLimits::capacity(100).live(900s).idle(300s));
  return cache;
}

ImageCache& image_cache() {
  // The weigher makes the capacity a byte total (209715200 = 200 MiB), and it also keeps this
  // cache in one unsharded order.
  static ImageCache cache(CacheLimits::capacity(209715200).idle(1800s), image_weight);
  return cache;
}

CdnPathCache& cdn_path_cache() {
  static CdnPathCache cache(CacheLimits::capacity(1).live(86400s));
  return cache;
}

void record_forum_page(std::int32_t forum_id, std::int32_t page, std::vector<std::int32_t> thread_ids) {
  auto& cache = forum_page_state_cache();
  // Stored maps are shared with readers: change a copy, then replace.
  ForumPageState state;
  // A missing or expired state starts as an empty map.
  if (auto old = cache.get(forum_id)) state = *old;
  // A page fetched again replaces its earlier list. Trimming then erases from begin(), which drops
  // the lowest page numbers: with pages 1 to 30 stored, recording page 31 drops page 1.
  state[page] = std::move(thread_ids);
  while (state.size() > kForumPageStatePages) state.erase(state.begin());
  cache.insert(forum_id, std::move(state));
}

void MemoryStore::invalidate(std::int32_t cache_type, std::int32_t thread_id, std::int32_t forum_id,
                             std::int32_t timeline_id, std::int32_t page, std::string_view image_key) {
  switch (cache_type) {
    case kThreadPage:
      // The caller names only thread and page, so both views are removed.
      thread_page_cache().remove({thread_id, page, false});
      thread_page_cache().remove({thread_id, page, true});
      return;
    case kForumThreads: {
      forum_threads_cache().remove({forum_id, page});
      auto& states = forum_page_state_cache();
      // A page of zero or less clears the forum's whole page state; the list entry under that key
      // was already removed above either way.
      if (page <= 0) {
        states.remove(forum_id);
        return;
      }
      auto old = states.get(forum_id);
      if (!old) return;
      // The copy is written back even when the page was not in it, and erasing an absent page
      // changes nothing.
      ForumPageState state = *old;
      state.erase(page);
      states.insert(forum_id, std::move(state));
      return;
    }
    case kTimelineThreads:
      timeline_threads_cache().remove({timeline_id, page});
      return;
    case kReference:
      reference_cache().remove(thread_id);
      return;
    case kLists:
      // SingleKey has only one value, so each of these removes the whole content of its cache.
      forum_list_cache().remove(SingleKey{});
      timeline_list_cache().remove(SingleKey{});
      return;
    case kImage:
      image_cache().remove(std::string(image_key));
      return;
    // kNothing and any unknown type remove nothing.
    default:
      return;
  }
}

}  // namespace orvel::core::storage::memory
