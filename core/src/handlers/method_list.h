// The methods of core.v1.CoreService in the order of the service
// definition: name, request message, response message. Unary methods answer
// one message; the streaming ones answer a stream of ImageResponse.
//
// Expand with two macros, UNARY(name, request, response) and
// STREAM(name, request, response).
#pragma once

// The list has 50 entries: two STREAM (GetImage and GetRandomCover) and 48 UNARY. Message names
// are bare, so an expansion must add the namespace itself. Request and response types repeat
// across entries: EmptyRequest alone serves eleven methods, and ThreadListResponse and
// ActionResponse recur. An expansion that defines something per message type, rather than per
// method name, would therefore collide. Entries have no separator between them, so UNARY and
// STREAM must each emit a complete item. A new method needs a trailing backslash on every line but
// the last.
#define ORVEL_CORE_SERVICE_METHODS(UNARY, STREAM)                                     \
  UNARY(Echo, EchoRequest, MessageResponse)                                           \
  UNARY(CallAction, CallActionRequest, ActionResponse)                                \
  UNARY(GetForumList, GetForumListRequest, ForumListResponse)                         \
  UNARY(GetTimelineList, GetTimelineListRequest, TimelineListResponse)                \
  UNARY(GetForumThreadList, GetForumThreadListRequest, ThreadListResponse)            \
  UNARY(GetTimelineThreadList, GetTimelineThreadListRequest, ThreadListResponse)      \
  UNARY(GetThreadDetail, GetThreadDetailRequest, ThreadDetailResponse)                \
  UNARY(GetThreadDetailPoOnly, GetThreadDetailPoOnlyRequest, ThreadDetailResponse)    \
  STREAM(GetImage, GetImageRequest, ImageResponse)                                    \
  UNARY(GetReference, GetReferenceRequest, ReferenceResponse)                         \
  UNARY(GetConfig, EmptyRequest, AppConfig)                                           \
  UNARY(UpdateConfig, UpdateConfigRequest, AppConfig)                                 \
  UNARY(InvalidateCache, InvalidateCacheRequest, SuccessResponse)                     \
  UNARY(Search, SearchRequest, SearchResponse)                                        \
  UNARY(RebuildSearchIndex, EmptyRequest, SuccessResponse)                            \
  UNARY(GetSearchIndexStatus, EmptyRequest, SearchIndexStatusResponse)                \
  UNARY(ParseHtmlToAstBatch, ParseHtmlToAstBatchRequest, ParseHtmlToAstBatchResponse) \
  UNARY(PostThread, PostThreadRequest, ActionResponse)                                \
  UNARY(ReplyThread, ReplyThreadRequest, ActionResponse)                              \
  UNARY(GetLastPost, EmptyRequest, LastPostResponse)                                  \
  UNARY(GetMyPosts, GetMyPostsRequest, MyPostsResponse)                               \
  UNARY(UpsertMyPost, UpsertMyPostRequest, MyPost)                                    \
  UNARY(UpdateMyPostIds, UpdateMyPostIdsRequest, MyPost)                              \
  UNARY(GetFeedList, GetFeedListRequest, FeedListResponse)                            \
  UNARY(AddFeed, AddFeedRequest, MessageResponse)                                     \
  UNARY(DelFeed, DelFeedRequest, MessageResponse)                                     \
  UNARY(SetFavorite, SetFavoriteRequest, FlagPairResponse)                            \
  UNARY(GetFavoriteStatus, GetFavoriteStatusRequest, SuccessResponse)                 \
  UNARY(CheckFavorites, CheckFavoritesRequest, CheckResponse)                         \
  UNARY(ListFavorites, ListFavoritesRequest, FavoritesResponse)                       \
  UNARY(ClearFavorites, EmptyRequest, ClearResponse)                                  \
  UNARY(SetBlockedThread, SetBlockedThreadRequest, FlagPairResponse)                  \
  UNARY(GetBlockedThreadStatus, GetBlockedThreadStatusRequest, SuccessResponse)       \
  UNARY(CheckBlockedThreads, CheckBlockedThreadsRequest, CheckResponse)               \
  UNARY(ListBlockedThreads, ListBlockedThreadsRequest, BlockedThreadsResponse)        \
  UNARY(ClearBlockedThreads, EmptyRequest, ClearResponse)                             \
  UNARY(GetStorageStats, EmptyRequest, StorageStatsResponse)                          \
  UNARY(ClearCache, ClearCacheRequest, SuccessResponse)                               \
  UNARY(TrimStorage, TrimStorageRequest, SuccessResponse)                             \
  UNARY(GetStorageMaintenanceStatus, EmptyRequest, MaintenanceStatusResponse)         \
  UNARY(ListTips, ListTipsRequest, TipsResponse)                                      \
  UNARY(DeleteTip, DeleteTipRequest, SuccessResponse)                                 \
  UNARY(ClearTips, ClearTipsRequest, ClearResponse)                                   \
  UNARY(ListHistory, ListHistoryRequest, HistoryResponse)                             \
  UNARY(ClearHistory, EmptyRequest, ClearResponse)                                    \
  UNARY(GetThreadHistory, GetThreadHistoryRequest, ThreadHistoryResponse)             \
  UNARY(TouchThreadView, TouchThreadViewRequest, SuccessResponse)                     \
  STREAM(GetRandomCover, EmptyRequest, ImageResponse)                                 \
  UNARY(GetTolvaNotice, EmptyRequest, NoticeResponse)                                 \
  UNARY(SetNoticeDismiss, SetNoticeDismissRequest, NoticeDismissResponse)
