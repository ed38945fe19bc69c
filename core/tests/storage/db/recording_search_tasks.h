// A search-task sink that records what the store starts, in order, for the
// store's tests. Installed for the life of the object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/storage/db/search_tasks.h"

namespace orvel::core::storage::db::testing {

// One started task: its kind ("index", "delete_post", "delete_thread",
// "index_my_post"), the number it names and, for index tasks, the label.
struct StartedTask {
  std::string kind;
  std::int32_t id = 0;
  std::string label;
  friend bool operator==(const StartedTask&, const StartedTask&) = default;
  friend std::ostream& operator<<(std::ostream& os, const StartedTask& t) {
    return os << "{" << t.kind << ", " << t.id << ", \"" << t.label << "\"}";
  }
};

class RecordingSearchTasks final : public SearchTasks {
 public:
  void index_post(SearchPost post, std::string_view label) const override {
    std::lock_guard lock(mu_);
    tasks_.push_back({"index", post.id, std::string(label)});
    posts_.push_back(std::move(post));
  }
  void delete_post_document(std::int32_t post_id) const override {
    std::lock_guard lock(mu_);
    tasks_.push_back({"delete_post", post_id, ""});
  }
  void delete_thread_documents(std::int32_t thread_id) const override {
    std::lock_guard lock(mu_);
    tasks_.push_back({"delete_thread", thread_id, ""});
  }
  void index_my_post(const models::db::MyPost& row) const override {
    std::lock_guard lock(mu_);
    tasks_.push_back({"index_my_post", row.local_id, ""});
    my_posts_.push_back(row);
  }

  std::vector<StartedTask> take() {
    std::lock_guard lock(mu_);
    posts_.clear();
    my_posts_.clear();
    return std::exchange(tasks_, {});
  }
  std::vector<SearchPost> posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  std::vector<models::db::MyPost> my_posts() const {
    std::lock_guard lock(mu_);
    return my_posts_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<StartedTask> tasks_;
  mutable std::vector<SearchPost> posts_;
  mutable std::vector<models::db::MyPost> my_posts_;
};

// Installs a recording sink while it lives.
class SearchTaskRecorder {
 public:
  SearchTaskRecorder() : sink_(std::make_shared<RecordingSearchTasks>()) { SEARCH_TASKS.store(sink_); }
  ~SearchTaskRecorder() { SEARCH_TASKS.store(nullptr); }
  SearchTaskRecorder(const SearchTaskRecorder&) = delete;
  SearchTaskRecorder& operator=(const SearchTaskRecorder&) = delete;

  std::vector<StartedTask> take() { return sink_->take(); }
  const RecordingSearchTasks& sink() const { return *sink_; }

 private:
  std::shared_ptr<RecordingSearchTasks> sink_;
};

}  // namespace orvel::core::storage::db::testing
