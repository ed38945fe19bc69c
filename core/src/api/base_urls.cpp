/*
 * Builds the forum request bases from the settings of the moment, read on each call. JSON bases
 * get "/Api" or "/api" appended, and the form base gets "/Home/Forum".
 */
#include "core/src/api/base_urls.h"

#include "core/src/config/forum_site.h"
#include "core/src/config/settings.h"

namespace orvel::core::api {
namespace {

std::string with_segment(std::string base) {
  const std::string_view segment = api_path_segment(base);
  base += '/';
  base += segment;
  return base;
}

}  // namespace

std::string_view api_path_segment(std::string_view base) {
  // The segment is chosen from the configured base itself, so a base naming "kelmar" gets "Api".
  return base.find("kelmar") != std::string_view::npos ? "Api" : "api";
}

std::string effective_api_base() { return with_segment(effective_base_api_url(*GLOBAL_SETTINGS.load())); }

std::string post_api_base() { return with_segment(effective_post_api_url(*GLOBAL_SETTINGS.load())); }

std::string post_form_base() { return effective_post_api_url(*GLOBAL_SETTINGS.load()) + "/Home/Forum"; }

}  // namespace orvel::core::api
