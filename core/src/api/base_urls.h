// The bases that the forum endpoints append their paths to, from the
// configuration of the moment (GLOBAL_SETTINGS), so that a changed setting
// applies to the next request. The configured URLs themselves are settled
// by normalize_base_url and the effective_* functions of the configuration.
#pragma once

#include <string>
#include <string_view>

namespace orvel::core::api {

// "Api" when the base names the forum's web site (contains "kelmar",
// case-sensitive), else "api".
std::string_view api_path_segment(std::string_view base);

// effective_base_api_url + "/" + its segment: every JSON API path goes here.
std::string effective_api_base();
// effective_post_api_url + "/" + its segment: the last-post query.
std::string post_api_base();
// effective_post_api_url + "/Home/Forum": the posting forms.
std::string post_form_base();

}  // namespace orvel::core::api
