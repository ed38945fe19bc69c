/*
 * Tests MemoryStore::invalidate against the memory caches. Each call passes a kind, then a thread
 * or reference id, a forum id, a timeline id, a page and an image key, and each test checks which
 * entries that kind drops and which it leaves. The caches come from accessor functions rather than
 * being built per test, so each test keeps to ids of its own. It also checks that a forum's page
 * state keeps its thirty highest pages, and that feed_cache removes entries by a key predicate.
 */
#include "core/src/storage/memory/caches.h"

#include <gtest/gtest.h>

namespace orvel::core::storage::memory {
namespace {

// Only the thread id is set, since the tests check whether an entry is present and not what it
// holds.
api::ThreadPage page_of(std::int32_t id) {
  api::ThreadPage p;
  p.thread.id = id;
  return p;
}

// The page number picks the entries to drop, in both views: for thread 100, page 1 goes with
// either flag and page 2 stays with either flag.
TEST(MemoryStoreInvalidate, thread_page_in_both_views_only) {
  auto& cache = thread_page_cache();
  for (bool po : {false, true}) {
    cache.insert({100, 1, po}, page_of(100));
    cache.insert({100, 2, po}, page_of(100));
  }
  MemoryStore::invalidate(MemoryStore::kThreadPage, 100, 0, 0, 1, "");
  EXPECT_EQ(cache.get({100, 1, false}), nullptr);
  EXPECT_EQ(cache.get({100, 1, true}), nullptr);
  EXPECT_NE(cache.get({100, 2, false}), nullptr);
  EXPECT_NE(cache.get({100, 2, true}), nullptr);
}

TEST(MemoryStoreInvalidate, forum_page_and_its_page_state) {
  for (int page = 1; page <= 5; ++page) {
    forum_threads_cache().insert({7, page}, std::vector<api::Thread>{});
    record_forum_page(7, page, {page * 10});
  }
  // Forum 7 at page 3 loses list page 3 and page 3 of its state, so four of its five recorded
  // pages remain, and page 4 still maps to {40}.
  MemoryStore::invalidate(MemoryStore::kForumThreads, 0, 7, 0, 3, "");
  EXPECT_EQ(forum_threads_cache().get({7, 3}), nullptr);
  auto state = forum_page_state_cache().get(7);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->size(), 4u);
  EXPECT_FALSE(state->contains(3));
  EXPECT_EQ(state->at(4), std::vector<std::int32_t>{40});

  // Page 0 drops the forum's whole state, not its list pages.
  MemoryStore::invalidate(MemoryStore::kForumThreads, 0, 7, 0, 0, "");
  EXPECT_EQ(forum_page_state_cache().get(7), nullptr);
  EXPECT_NE(forum_threads_cache().get({7, 1}), nullptr);

  // A forum without a page state loses only its list page.
  forum_threads_cache().insert({8, 1}, std::vector<api::Thread>{});
  MemoryStore::invalidate(MemoryStore::kForumThreads, 0, 8, 0, 1, "");
  EXPECT_EQ(forum_threads_cache().get({8, 1}), nullptr);
  EXPECT_EQ(forum_page_state_cache().get(8), nullptr);
}

// kLists clears the forum and timeline lists but leaves thread pages whose ids it was given (forum
// 9, timeline 1, page 1); only kTimelineThreads reaches the timeline's page.
TEST(MemoryStoreInvalidate, lists_but_no_thread_list_page) {
  forum_list_cache().insert(SingleKey{}, std::vector<api::ForumGroup>{});
  timeline_list_cache().insert(SingleKey{}, std::vector<api::Timeline>{});
  forum_threads_cache().insert({9, 1}, std::vector<api::Thread>{});
  timeline_threads_cache().insert({1, 1}, std::vector<api::Thread>{});
  MemoryStore::invalidate(MemoryStore::kLists, 0, 9, 1, 1, "");
  EXPECT_EQ(forum_list_cache().get(SingleKey{}), nullptr);
  EXPECT_EQ(timeline_list_cache().get(SingleKey{}), nullptr);
  EXPECT_NE(forum_threads_cache().get({9, 1}), nullptr);
  EXPECT_NE(timeline_threads_cache().get({1, 1}), nullptr);

  MemoryStore::invalidate(MemoryStore::kTimelineThreads, 0, 0, 1, 1, "");
  EXPECT_EQ(timeline_threads_cache().get({1, 1}), nullptr);
}

TEST(MemoryStoreInvalidate, reference_image_and_unknown_types) {
  reference_cache().insert(55, api::Reference{});
  image_cache().insert("thumb:https://img.example:abc.jpg", std::string("bytes"));
  // Kinds 0, 7 and -1 name no cache, so even with a matching reference id and image key nothing is
  // removed.
  for (std::int32_t nothing : {0, 7, -1}) {
    MemoryStore::invalidate(nothing, 55, 0, 0, 0, "thumb:https://img.example:abc.jpg");
  }
  EXPECT_NE(reference_cache().get(55), nullptr);
  EXPECT_NE(image_cache().get("thumb:https://img.example:abc.jpg"), nullptr);

  MemoryStore::invalidate(MemoryStore::kImage, 0, 0, 0, 0, "thumb:https://img.example:abc.JPG");
  EXPECT_NE(image_cache().get("thumb:https://img.example:abc.jpg"), nullptr);  // byte for byte
  MemoryStore::invalidate(MemoryStore::kImage, 0, 0, 0, 0, "thumb:https://img.example:abc.jpg");
  EXPECT_EQ(image_cache().get("thumb:https://img.example:abc.jpg"), nullptr);
  MemoryStore::invalidate(MemoryStore::kReference, 55, 0, 0, 0, "");
  EXPECT_EQ(reference_cache().get(55), nullptr);
}

// With 31 pages recorded, the lowest, page 1, is dropped; the state is ordered, so it then runs
// from 2 to 31.
TEST(ForumPageState, keeps_the_thirty_highest_pages) {
  for (int page = 1; page <= 31; ++page) record_forum_page(11, page, {page});
  auto state = forum_page_state_cache().get(11);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->size(), 30u);
  EXPECT_EQ(state->begin()->first, 2);
  EXPECT_EQ(state->rbegin()->first, 31);
}

TEST(FeedCache, remove_matching_drops_one_subscription) {
  for (int page = 1; page <= 3; ++page) {
    feed_cache().insert({"a", page}, std::vector<api::FeedThread>{});
    feed_cache().insert({"b", page}, std::vector<api::FeedThread>{});
  }
  // The predicate sees each key, so every page of uuid "a" goes in one call while all of "b"
  // stays.
  feed_cache().remove_if([](const FeedPageKey& k) { return k.uuid == "a"; });
  for (int page = 1; page <= 3; ++page) {
    EXPECT_EQ(feed_cache().get({"a", page}), nullptr);
    EXPECT_NE(feed_cache().get({"b", page}), nullptr);
  }
}

}  // namespace
}  // namespace orvel::core::storage::memory
