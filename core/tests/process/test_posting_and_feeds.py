"""Posting, the user's post list and feed subscriptions of the real service
against the fake forum, called over gRPC as the front end calls them."""
import json
import urllib.parse

import grpc
import pytest

from conftest import serving_core
from test_browsing import client_of, forum, pb, post, thread_page, wait_for  # noqa: F401  (fixtures)

SUCCESS = '<html><body><p class="success">回复成功</p></body></html>'
REFUSED = '<html><body><p class="error">饼干错误</p></body></html>'
BLANK_ERROR = '<html><body><p class="error">  </p></body></html>'
NEITHER = '<html><body><p>维护中</p></body></html>'


@pytest.fixture
def env(core_env, forum):
    core_env["SSL_CERT_FILE"] = forum.ca_file
    base = f"https://127.0.0.1:{forum.port}"
    core_env["ORVEL_BASE_API_URL"] = base
    core_env["ORVEL_POST_API_URL"] = base
    return core_env


def html(forum, path, *pages):
    forum.command(cmd="script", path=path, responses=[{"status": 200, "body": p} for p in pages])


def requests_of(forum, path):
    return forum.command(cmd="requests", path=path)["requests"]


def form_of(record):
    return dict(urllib.parse.parse_qsl(record["body"], keep_blank_values=True))


@pytest.mark.parametrize("page, success, message", [
    (SUCCESS, True, "回复成功"),
    (REFUSED, False, "饼干错误"),
    (BLANK_ERROR, False, "未知错误"),
    (NEITHER, False, "无法解析服务端响应"),
])
def test_post_thread_answers_each_verdict(pb, env, forum, page, success, message):
    html(forum, "/Home/Forum/doPostThread.html", page)
    forum.always("/api/getLastPost", [])
    with serving_core(env) as (proc, host, port):
        r = client_of(pb, host, port).call("PostThread", pb.PostThreadRequest(
            fid=4, content="新串内容", name="名", title="题", water=True, image_name="a.png"), "ActionResponse")
    assert (r.success, r.message) == (success, message)
    [sent] = requests_of(forum, "/Home/Forum/doPostThread.html")
    assert sent["method"] == "POST"
    # No picture bytes: no file part, whatever the name says.
    assert form_of(sent) == {"name": "名", "title": "题", "content": "新串内容", "fid": "4", "water": "true"}


def test_a_post_under_another_cookie_carries_it_on_the_posting_request_only(pb, env, forum, app_dir):
    html(forum, "/Home/Forum/doReplyThread.html", SUCCESS)
    forum.always("/api/getLastPost", [])
    forum.always("/api/thread", thread_page(77, list(range(700, 719)), reply_count=20))
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        config = client.call("GetConfig", pb.EmptyRequest(), "AppConfig")
        config.cookies.add(user_hash="active", cookie_value="cv-active")
        config.cookies.add(user_hash="other", cookie_value="cv-other")
        config.active_user_hash = "active"
        client.call("UpdateConfig", pb.UpdateConfigRequest(config=config), "AppConfig")
        r = client.call("ReplyThread", pb.ReplyThreadRequest(resto=77, content="我的回复", cookie="cv-other"),
                        "ActionResponse")
        assert r.success
        # The reply is recorded in the background, on page 2 (20 replies).
        def recorded():
            posts = client.call("GetMyPosts", pb.GetMyPostsRequest(), "MyPostsResponse").posts
            return [p for p in posts if p.content == "我的回复"]
        wait_for(lambda: recorded(), "the recorded reply")
        [mine] = recorded()
        assert (mine.thread_id, mine.page_num, mine.post_type, mine.user_hash) == (77, 2, 1, "other")
        client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=77, page=1), "ThreadDetailResponse")
    [sent] = requests_of(forum, "/Home/Forum/doReplyThread.html")
    assert "userhash=cv-other" in sent["headers"].get("cookie", "")
    assert form_of(sent)["resto"] == "77"
    for record in requests_of(forum, "/api/thread"):
        assert "cv-other" not in record["headers"].get("cookie", "")


def test_get_last_post_asks_once(pb, env, forum):
    forum.command(cmd="script", path="/api/getLastPost", responses=[
        {"status": 200, "body": json.dumps({"id": 5, "resto": 9, "now": "2024-01-02(二)11:04:05",
                                            "user_hash": "u", "content": "c"})},
        {"status": 503, "body": "busy"}, {"status": 200, "body": "[]"}])
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        last = client.call("GetLastPost", pb.EmptyRequest(), "LastPostResponse")
        assert (last.found, last.id, last.resto, last.user_hash, last.content) == (True, 5, 9, "u", "c")
        assert last.now.startswith("2024-01-02 ")
        with pytest.raises(grpc.RpcError) as err:
            client.call("GetLastPost", pb.EmptyRequest(), "LastPostResponse")
        assert err.value.code() == grpc.StatusCode.INTERNAL
        assert err.value.details().startswith("getLastPost 失败｜")
        assert len(requests_of(forum, "/api/getLastPost")) == 2
        assert not client.call("GetLastPost", pb.EmptyRequest(), "LastPostResponse").found


def test_my_posts_upsert_and_backfill_answer_the_stored_row(pb, env):
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        row = client.call("UpsertMyPost", pb.UpsertMyPostRequest(
            post_type=1, thread_id=50, user_hash="u", content="placeholder text",
            published_at="2024-01-02 11:04:05"), "MyPost")
        assert row.local_id > 0 and not row.HasField("post_id") and row.thread_id == 50 and row.post_type == 1
        updated = client.call("UpdateMyPostIds", pb.UpdateMyPostIdsRequest(
            local_id=row.local_id, new_post_id=900), "MyPost")
        assert (updated.local_id, updated.post_id, updated.thread_id, updated.content) == \
            (row.local_id, 900, 50, "placeholder text")
        with pytest.raises(grpc.RpcError) as err:
            client.call("UpdateMyPostIds", pb.UpdateMyPostIdsRequest(local_id=row.local_id + 99,
                                                                     new_post_id=5), "MyPost")
        assert err.value.code() == grpc.StatusCode.NOT_FOUND
        threads_only = client.call("GetMyPosts", pb.GetMyPostsRequest(filter_by_type=True, post_type=7),
                                   "MyPostsResponse")
        assert list(threads_only.posts) == []
        replies = client.call("GetMyPosts", pb.GetMyPostsRequest(filter_by_type=True, post_type=1),
                              "MyPostsResponse")
        assert [p.post_id for p in replies.posts] == [900]


def feed_thread(id):
    return {"id": id, "fid": 4, "img": "", "ext": "", "now": "2024-01-02(二)11:04:05", "user_hash": "u",
            "name": "无名氏", "title": "无标题", "content": f"串{id}", "admin": 0}


def test_feeds_are_cached_per_uuid_and_dropped_on_a_change(pb, env, forum):
    forum.answer("/api/feed", [feed_thread(1)], [feed_thread(2)], [feed_thread(3)], [feed_thread(4)])
    forum.answer("/api/addFeed", {"success": True, "msg": "订阅成功"}, {"success": False})
    forum.answer("/api/delFeed", "取消成功")
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)

        def ids(uuid, page, force=False):
            r = client.call("GetFeedList", pb.GetFeedListRequest(uuid=uuid, page=page, force_refresh=force),
                            "FeedListResponse")
            return [t.id for t in r.threads]

        assert ids("A", 1) == [1] and ids("A", 2) == [2] and ids("B", 1) == [3]
        assert ids("A", 1) == [1] and len(requests_of(forum, "/api/feed")) == 3
        assert client.call("AddFeed", pb.AddFeedRequest(uuid="A", tid=-5), "MessageResponse").message == "订阅成功"
        assert ids("B", 1) == [3]          # another uuid's pages stay
        assert ids("A", 1) == [4]          # this uuid's pages were dropped
        assert "tid=-5" in (requests_of(forum, "/api/addFeed")[0]["body"] + requests_of(forum, "/api/addFeed")[0]["query"])
        with pytest.raises(grpc.RpcError) as err:
            client.call("AddFeed", pb.AddFeedRequest(uuid="A", tid=1), "MessageResponse")
        assert err.value.code() == grpc.StatusCode.INTERNAL
        assert err.value.details() == "添加订阅失败｜订阅操作失败: 未知错误"
        assert client.call("DelFeed", pb.DelFeedRequest(uuid="A", tid=1), "MessageResponse").message == "取消成功"
        # The forum refusing the list: status 13 with its text.
        forum.answer("/api/feed", "该订阅不存在")
        with pytest.raises(grpc.RpcError) as err:
            ids("C", 1)
        assert err.value.code() == grpc.StatusCode.INTERNAL
        assert err.value.details() == "获取订阅列表失败｜API error: 该订阅不存在"
