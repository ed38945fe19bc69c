// The store's side of the search index: the work that the store's writers
// hand to the index after their own commit.
//
// The writers never touch the index inside a transaction or a lock; they
// call the SEARCH_TASKS sink once their rows are committed, and the sink
// starts each piece of work as a tracked background task and returns at
// once. A task's failure is logged by the task and never reaches the
// writer.
//
// A new or changed thread or reply is stored with its `indexed` flag clear;
// the index sets the flag once the commit holding the post's document has
// succeeded. A flag still clear at the next start (a task that failed, a
// process that died before the commit) gets the post indexed again.
//
// The post index installs its sink at start-up. Until one is installed (and
// in processes without an index) the work is dropped and the flags stay
// clear.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/slot.h"
#include "core/src/models/db/models.h"

namespace orvel::core::storage::db {

// What the action of an index task was, for its failure log. Each label
// ends with one blank.
inline constexpr std::string_view kLabelNewThread = "写入 Thread ";
inline constexpr std::string_view kLabelChangedThread = "更新 Thread ";
inline constexpr std::string_view kLabelNewReply = "写入 Reply ";
inline constexpr std::string_view kLabelChangedReply = "更新 Reply ";

// The kinds of document the post index holds. Their texts ("thread",
// "reply", "my_post") are what the index stores and what a search hit
// carries on the wire; everywhere between, the kind is this enum.
enum class DocKind : std::uint8_t { Thread, Reply, MyPost };
inline constexpr std::string_view kDocTypeThread = "thread";
inline constexpr std::string_view kDocTypeReply = "reply";
inline constexpr std::string_view kDocTypeMyPost = "my_post";
constexpr std::string_view doc_kind_text(DocKind kind) {
  switch (kind) {
    case DocKind::Thread: return kDocTypeThread;
    case DocKind::Reply: return kDocTypeReply;
    case DocKind::MyPost: return kDocTypeMyPost;
  }
  return kDocTypeThread;
}
// The kind a stored text names; nothing for any other text.
constexpr std::optional<DocKind> doc_kind_of_text(std::string_view text) {
  for (const DocKind kind : {DocKind::Thread, DocKind::Reply, DocKind::MyPost}) {
    if (doc_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

// One post handed to the search index.
struct SearchPost {
  DocKind kind = DocKind::Thread;
  std::int32_t id = 0;        // the post's number; minus the local id of an own post
  std::int32_t thread_id = 0; // a head post's own number
  std::string user_hash;
  std::string name;           // as stored: a placeholder is ""
  std::string title;          // as stored: a placeholder is ""
  std::string content;        // the post's HTML
  std::int64_t published_at = 0;  // whole seconds since the Unix epoch

  friend bool operator==(const SearchPost&, const SearchPost&) = default;
};

// The tasks the store starts; every call starts one tracked task and
// returns without waiting for it. Calls come from any thread.
class SearchTasks {
 public:
  virtual ~SearchTasks() = default;

  // Indexes the post, replacing the document of the same id. `label` is one
  // of the four labels above (static text).
  virtual void index_post(SearchPost post, std::string_view label) const = 0;
  // Deletes every document whose id is the post number.
  virtual void delete_post_document(std::int32_t post_id) const = 0;
  // Deletes every document whose thread_id is the number: the head post and
  // all the replies of that thread.
  virtual void delete_thread_documents(std::int32_t thread_id) const = 0;
  // Indexes one own post as a document of type "my_post" with the id
  // -local_id, replacing an earlier one.
  virtual void index_my_post(const models::db::MyPost& row) const = 0;
};

// The installed sink; empty until the post index installs one.
extern base::Slot<SearchTasks> SEARCH_TASKS;

// Calls the installed sink, if any.
void start_index_post(SearchPost post, std::string_view label);
void start_delete_post_document(std::int32_t post_id);
void start_delete_thread_documents(std::int32_t thread_id);
void start_index_my_post(const models::db::MyPost& row);

}  // namespace orvel::core::storage::db
