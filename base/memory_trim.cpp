#include "base/memory_trim.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvel::base {

void give_back_free_memory() {
#if defined(__GLIBC__)
  // 0: keep no padding at the top of the main heap; every arena's free
  // pages in the middle of its heap go back too.
  (void)::malloc_trim(0);
#endif
}

}  // namespace orvel::base
