/*
 * Holds the installed search sink and forwards each store request to it. Each start_ function
 * loads the slot once and does nothing when no sink is installed, so requests made before
 * installation are dropped.
 */
#include "core/src/storage/db/search_tasks.h"

namespace orvel::core::storage::db {

base::Slot<SearchTasks> SEARCH_TASKS;

void start_index_post(SearchPost post, std::string_view label) {
  if (auto sink = SEARCH_TASKS.load()) sink->index_post(std::move(post), label);
}

void start_delete_post_document(std::int32_t post_id) {
  if (auto sink = SEARCH_TASKS.load()) sink->delete_post_document(post_id);
}

void start_delete_thread_documents(std::int32_t thread_id) {
  if (auto sink = SEARCH_TASKS.load()) sink->delete_thread_documents(thread_id);
}

void start_index_my_post(const models::db::MyPost& row) {
  if (auto sink = SEARCH_TASKS.load()) sink->index_my_post(row);
}

}  // namespace orvel::core::storage::db
