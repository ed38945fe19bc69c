// What the handlers share, handed to the method table once by main: the
// open store first. Handlers read it and give copies of its handles to the
// background tasks they start; nothing here changes while the service runs.
#pragma once

#include <memory>

#include "core/src/storage/db/store.h"

namespace core::v1 {}

namespace orvel::core::handlers {

namespace v1 = ::core::v1;

struct HandlerContext {
  // data.db, open with its migrations. requires: not null while serving.
  std::shared_ptr<storage::db::LocalStore> store;
};

}  // namespace orvel::core::handlers
