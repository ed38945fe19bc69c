// One document queued for indexing, stamped with the opstamp it was given
// when the caller added it.
#pragma once

#include "search/src/index/opstamp.h"
#include "search/src/schema/document.h"

namespace sorvik {

struct AddOperation {
  Opstamp opstamp = 0;
  DefaultDocument document;
};

}  // namespace sorvik
