// The forum's sites by role. Configuration falls back to these when no valid
// address is set; post text links relative to the web site are made absolute
// against it. The two web hosts carry "kelmar", which selects the API's "Api"
// path segment.
#pragma once

#include <string_view>

namespace orvel::common {

inline constexpr std::string_view kDefaultApiHost = "api.forum.example";
inline constexpr std::string_view kDefaultImageHost = "image.forum.example";
inline constexpr std::string_view kForumWebOrigin = "https://www.kelmar.example";
inline constexpr std::string_view kForumWebHost = kForumWebOrigin.substr(8);
inline constexpr std::string_view kForumSecondWebHost = "web.kelmar.example";
// Serves the forum notice; it does not follow the configured API base.
inline constexpr std::string_view kNoticeMirrorHost = "notice.forum.example";

}  // namespace orvel::common
