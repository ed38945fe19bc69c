// A field's number: the position of its entry in the schema. It sits with
// the shared kit because the directory's composite files key their sections
// by it, below the schema that gives it meaning.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace sorvik {

struct Field {
  std::uint32_t id = 0;
  std::string debug() const { return "Field(" + std::to_string(id) + ")"; }  // "Field(3)"
  friend auto operator<=>(const Field&, const Field&) = default;
};

}  // namespace sorvik
