// The forum's list-level endpoints: the forum groups with their forums, the
// timelines, the notice, and one page of a forum's or a timeline's thread
// list.
//
//   {api}/getForumList                        groups        FORUM_LIST_CACHE
//   {api}/getTimelineList                     timelines     (by the caller)
//   {api}/showf?id={forum}&page={page}        threads       (by the caller)
//   {api}/timeline?id={timeline}&page={page}  threads       (by the caller)
//   https://{notice mirror}/tolva-notice.json the notice    none
//
// {api} is effective_api_base() at the moment of the call. Every request
// goes through the request core (permits, retries, status and body checks,
// one warning per failure) under its label.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/src/api/http_client.h"
#include "core/src/models/api/models.h"

namespace orvel::core::api {

inline constexpr std::string_view kForumListWhat = "调用 getForumList 接口失败";
inline constexpr std::string_view kTimelineListWhat = "调用 getTimelineList 接口失败";
inline constexpr std::string_view kNoticeWhat = "调用 tolva-notice.json 接口失败";
inline constexpr std::string_view kForumThreadsWhat = "调用 /showf 接口失败";
inline constexpr std::string_view kTimelineThreadsWhat = "调用 /timeline 接口失败";

// A request built and logged but not sent, with the label its failures
// carry. Nothing goes out before the caller sends it.
struct PreparedRequest {
  std::string what;
  HttpRequest request;
};

// The list from FORUM_LIST_CACHE unless `force`, else from the forum; a
// list the forum gives (an empty one too) is cached. The forum's refusal
// fails with "API error: " and its text.
asio::awaitable<base::Result<std::vector<models::api::ForumGroup>>> fetch_forum_list(bool force);

// GET {api}/getTimelineList, for request_json with parse_timelines_response.
PreparedRequest fetch_timeline_list();

// GET of the notice on the notice mirror host, for fetch_body and
// parse_tolva_notice.
PreparedRequest fetch_tolva_notice();

// One page of a forum's (showf) or a timeline's thread list. Ids and pages
// go out unchanged, a negative one with its minus sign. The forum's
// refusal fails with "API error: " and its text.
asio::awaitable<base::Result<std::vector<models::api::Thread>>> fetch_forum_threads(std::int32_t forum_id,
                                                                                   std::int32_t page);
asio::awaitable<base::Result<std::vector<models::api::Thread>>> fetch_timeline_threads(std::int32_t timeline_id,
                                                                                      std::int32_t page);

// "https://" and the notice mirror host, or what tests set instead.
std::string notice_mirror_base();
void set_notice_mirror_base_for_testing(std::string base);

}  // namespace orvel::core::api
