#include "core/src/models/db/models.h"

namespace orvel::core::sql {

using models::db::Forum;
using models::db::ForumGroup;
using models::db::Reply;
using models::db::Thread;

// A "belongs to" relation names the local field holding the other record's
// key (always field 1, referring to field 0); a "has many" relation names
// the "belongs to" relation on the other side.

std::vector<RelationSchema> ModelTraits<ForumGroup>::relations() {
  return {{"forums", RelationKind::kHasMany, "Forum", 0, 0, "group", &register_model<Forum>}};
}

std::vector<RelationSchema> ModelTraits<Forum>::relations() {
  return {{"group", RelationKind::kBelongsTo, "ForumGroup", 1, 0, "", &register_model<ForumGroup>}};
}

std::vector<RelationSchema> ModelTraits<Thread>::relations() {
  return {{"forum", RelationKind::kBelongsTo, "Forum", 1, 0, "", &register_model<Forum>},
          {"replies", RelationKind::kHasMany, "Reply", 0, 0, "thread", &register_model<Reply>}};
}

std::vector<RelationSchema> ModelTraits<Reply>::relations() {
  return {{"thread", RelationKind::kBelongsTo, "Thread", 1, 0, "", &register_model<Thread>}};
}

}  // namespace orvel::core::sql

namespace orvel::core::models::db {

void register_all_models(sql::ModelRegistry& registry) {
  ForumGroup::register_model(registry);
  Forum::register_model(registry);
  Thread::register_model(registry);
  Reply::register_model(registry);
  MyPost::register_model(registry);
  Favorite::register_model(registry);
  BlockedThread::register_model(registry);
  Tip::register_model(registry);
  Notice::register_model(registry);
  Timeline::register_model(registry);
}

}  // namespace orvel::core::models::db
