// Time stamps shown to the user.
#pragma once

#include <string>
#include <string_view>

namespace orvel::common {

// Shown when a time stamp is empty or cannot be read.
inline constexpr std::string_view kUnknownTime = "未知时间";

// The instant an ISO time stamp names, shown at the fixed offset +08:00 as
// "YYYY-MM-DD HH:MM:SS" (fractions of a second dropped), whatever zone or
// offset the input names. Accepted, after trimming Unicode white space:
//
//   zoned   := date-time [offset] zone-annotation *annotation
//   instant := date-time offset
//   date-time  := YYYY "-" MM "-" DD ("T" | "t" | " ") hh ":" mm ":" ss ["." 1*DIGIT]
//   offset     := "Z" | "z" | ("+" | "-") hh ":" mm
//   zone-annotation := "[" ["!"] (zone-name | ("+" | "-") hh ":" mm) "]"
//   annotation := "[" ["!"] key "=" value "]"
//
// A zone name is looked up in the system's time-zone database. Without an
// offset, a local time that a clock change skips is read with the offset
// before the change, one that it repeats as the earlier instant; an offset
// that the zone does not have at that instant makes the text unreadable,
// as does an unknown annotation marked critical with "!". Second 60 reads
// as 59. Anything else gives kUnknownTime.
std::string format_date(std::string_view date_str);

}  // namespace orvel::common
