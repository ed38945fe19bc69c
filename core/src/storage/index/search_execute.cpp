#include "core/src/storage/index/search_execute.h"

namespace orvel::core::storage::index {

base::Result<SearchOutcome> search_execute(SearchParams params) {
  (void)params;
  return base::make_error(std::string(kIndexNotInitialized));
}

}  // namespace orvel::core::storage::index
