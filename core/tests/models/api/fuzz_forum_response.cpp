// Fuzzes the forum answer decoders: no body may crash them, a body decodes
// the same way every time, and a thread page the same way reply by reply as
// from one tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/testing/fuzz_target.h"
#include "core/src/models/api/models.h"

using namespace orvel::core::models::api;

ORVEL_FUZZ_TARGET(fuzz_forum_response) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto page = parse_thread_page_response(body);
  if (page != parse_thread_page_response(body)) std::abort();
  // Reply by reply or as one tree: one outcome.
  if (page != parse_thread_page_response_as_tree(body)) std::abort();
  (void)parse_thread_list_response(body);
  (void)parse_forum_groups_response(body);
  (void)parse_timelines_response(body);
  (void)parse_reference_response(body);
  (void)parse_cdn_paths_response(body);
  (void)parse_feed_response(body);
  (void)parse_last_post_response(body);
  (void)parse_tolva_notice(body);
  return 0;
}
