// Linked beside the service's own main into orvel-core-held-search: before
// main runs, searches for kHeldQuery are made to wait inside their blocking
// work until their stop comes, so that a test of the running service can
// hold one open for as long as it needs and see whether the stop reached it.
#include <chrono>

#include "core/src/storage/search/search_execute.h"

namespace {

constexpr const char* kHeldQuery = "held search";
// Far beyond what any test waits for: a stop that never comes shows up as a
// failed test, not as a hung one.
constexpr std::chrono::seconds kHoldBound{60};

const bool kArmed = [] {
  orvel::core::storage::search::set_search_hold_for_testing(kHeldQuery, kHoldBound);
  return true;
}();

}  // namespace
