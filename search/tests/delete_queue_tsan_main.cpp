// The delete queue's concurrency test alone, for a ThreadSanitizer build.
#include <cstdio>

#include "search/tests/delete_queue_stress.h"

int main() {
  for (int round = 0; round < 5; ++round) {
    const std::string fault = sorvik::testing::run_delete_queue_stress(4, 2000, 6);
    if (!fault.empty()) {
      std::fprintf(stderr, "%s\n", fault.c_str());
      return 1;
    }
  }
  return 0;
}
