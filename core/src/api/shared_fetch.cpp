/*
 * Shrinks a shared fetch's error chain to its top message over its root cause, while OR-ing
 * together the kinds of every entry in the chain.
 */
#include "core/src/api/shared_fetch.h"

namespace orvel::core::api {

base::Error reduce_shared_error(const base::Error& shared) {
  base::ErrorKind kinds = base::ErrorKind::kNone;
  for (const auto& entry : shared.chain()) kinds = kinds | entry.kinds;
  const std::string& top = shared.message();
  const std::string& root = shared.root_cause();
  if (root.empty() || root == top) return base::Error(top, kinds);
  return base::Error(root, kinds).context(top);
}

}  // namespace orvel::core::api
