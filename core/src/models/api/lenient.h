// The forum's lenient scalars.
//
// The forum is loose about the JSON kind of some fields:
//   flag  := true | false | integer 1 | integer 0 | number ~1.0 | number 0.0
//          | string holding any of these (or "true"/"false" in any case)
//   int   := integer in range | string holding a decimal integer in range
// Each reader tries its alternatives in a fixed order on the buffered
// value; the texts of the failures are those the forum client has always
// reported.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/json.h"

namespace orvel::core::models::api {

// Errors: "The number is neither 1 nor 0", "The number is neither 1.0 nor
// 0.0", "Could not parse boolean from a string: <text>",
// "data did not match any variant of untagged enum AnythingOrBool".
std::expected<bool, std::string> read_lenient_bool(const base::JsonValue& value);

// Errors for a string: "cannot parse integer from empty string", "invalid
// digit found in string", "number too large to fit in target type",
// "number too small to fit in target type"; for anything else that is not
// an integer in range: "data did not match any variant of untagged enum
// StringOrInt".
std::expected<std::int32_t, std::string> read_lenient_i32(const base::JsonValue& value);
std::expected<std::uint32_t, std::string> read_lenient_u32(const base::JsonValue& value);

}  // namespace orvel::core::models::api
