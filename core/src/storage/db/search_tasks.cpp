#include "core/src/storage/db/search_tasks.h"

#include <chrono>

#include "core/src/models/db/store_time.h"

namespace orvel::core::storage::db {

base::Slot<SearchTasks> SEARCH_TASKS;

namespace {

std::int64_t epoch_seconds(std::string_view store_time) {
  const auto t = models::db::parse_store_time(store_time);
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

SearchPost search_post_of(const models::db::Thread& row) {
  return SearchPost{"thread", row.id,      row.id,      row.user_hash,
                    row.name, row.title,   row.content, epoch_seconds(row.published_at)};
}

SearchPost search_post_of(const models::db::Reply& row) {
  return SearchPost{"reply",  row.id,    row.thread_id, row.user_hash,
                    row.name, row.title, row.content,   epoch_seconds(row.published_at)};
}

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
