"""The browsing methods of the real service against the fake forum, called
over gRPC as the front end calls them: where each answer comes from (memory,
the archive, the forum), the replay notices, the tips kept once, and the
statuses of a forum that is down or refuses."""
import importlib.util
import json
import os
import pathlib
import sqlite3
import subprocess
import time

import grpc
import pytest

from conftest import serving_core

SERVICE = "/core.v1.CoreService/"
FAKE_FORUM = pathlib.Path(__file__).resolve().parents[1] / "fake_forum" / "fake_forum.py"
PROTO_ROOT = pathlib.Path(__file__).resolve().parents[2] / "proto"


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    """The core.v1 messages, generated for Python from the service definition."""
    out = tmp_path_factory.mktemp("pb")
    subprocess.run(["protoc", f"-I{PROTO_ROOT}", f"--python_out={out}", "core/v1/core.proto"], check=True)
    spec = importlib.util.spec_from_file_location("core_v1_pb2", out / "core" / "v1" / "core_pb2.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Forum:
    """The fake forum as a child process, driven by its command lines."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(FAKE_FORUM)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        hello = json.loads(self.proc.stdout.readline())
        self.port = hello["https_port"]
        self.ca_file = hello["ca_file"]

    def command(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        assert reply["ok"], reply
        return reply

    def answer(self, path, *bodies):
        """The next requests of the path get these JSON bodies in turn."""
        self.command(cmd="script", path=path,
                     responses=[{"status": 200, "body": json.dumps(b, ensure_ascii=False)} for b in bodies])

    def always(self, path, body):
        self.command(cmd="default", path=path,
                     response={"status": 200, "body": json.dumps(body, ensure_ascii=False)})

    def asked(self, path):
        return len(self.command(cmd="requests", path=path)["requests"])

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30) == 0


@pytest.fixture
def forum():
    f = Forum()
    yield f
    f.close()


@pytest.fixture
def env(core_env, forum):
    core_env["SSL_CERT_FILE"] = forum.ca_file
    core_env["ORVEL_BASE_API_URL"] = f"https://127.0.0.1:{forum.port}"
    return core_env


class Client:
    def __init__(self, pb, channel):
        self.pb = pb
        self.channel = channel

    def call(self, method, request, response):
        stub = self.channel.unary_unary(SERVICE + method, request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=getattr(self.pb, response).FromString)
        return stub(request, timeout=60)


def client_of(pb, host, port):
    target = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
    return Client(pb, grpc.insecure_channel(target))


def post(id, content="内容", user_hash="abcdefg", reply_count=0, fid=None, **extra):
    p = {"id": id, "user_hash": user_hash, "name": "无名氏", "title": "无标题", "content": content,
         "now": "2024-01-02(二)11:04:05", "img": "", "ext": "", "admin": 0, "sage": 0, "Hide": 0,
         "ReplyCount": reply_count}
    if fid is not None:
        p["fid"] = fid
    p.update(extra)
    return p


def list_entry(id, replies=(), reply_count=0):
    return dict(post(id, reply_count=reply_count, fid=4), Replies=list(replies), RemainReplies=0)


def thread_page(thread_id, reply_ids, reply_count, tips=()):
    replies = [post(r, content=f"回复{r}", fid=4) for r in reply_ids] + list(tips)
    return dict(post(thread_id, reply_count=reply_count, fid=4), Replies=replies)


def wait_for(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def rows(app_dir, sql, *args):
    with sqlite3.connect(app_dir / "data.db", timeout=10) as db:
        return db.execute(sql, args).fetchall()


def forum_groups():
    forum_record = {"id": 4, "fgroup": 1, "sort": 1, "name": "综合版1", "showName": "综合", "msg": "m",
                    "interval": 30, "safe_mode": 0, "auto_delete": 0, "thread_count": 7,
                    "permission_level": 0, "forum_fuse_id": 0, "createdAt": "2012-01-01 08:00:00",
                    "updateAt": "2012-01-01 08:00:00", "status": "n"}
    return [{"id": 1, "sort": 1, "name": "综合", "status": "n", "forums": [forum_record]}]


def test_lists_come_from_the_store_after_a_restart(pb, env, forum):
    forum.always("/api/getForumList", forum_groups())
    forum.always("/api/getTimelineList", [{"id": 1, "name": "综合线", "display_name": "综合", "notice": "",
                                           "max_page": 20}])
    for run in range(2):
        with serving_core(env) as (proc, host, port):
            client = client_of(pb, host, port)
            groups = client.call("GetForumList", pb.GetForumListRequest(), "ForumListResponse")
            timelines = client.call("GetTimelineList", pb.GetTimelineListRequest(), "TimelineListResponse")
            assert [g.name for g in groups.groups] == ["综合"]
            assert groups.groups[0].forums[0].show_name == "综合"
            assert groups.groups[0].forums[0].created_at == "2012-01-01 00:00:00"
            assert [(t.id, t.name, t.max_page) for t in timelines.timelines] == [(1, "综合线", 20)]
            client.channel.close()
    # The second run answered from the store: the forum was asked once each.
    assert forum.asked("/api/getForumList") == 1
    assert forum.asked("/api/getTimelineList") == 1


def test_forum_replays_are_noticed_and_not_archived(pb, env, forum, app_dir):
    same = [list_entry(500), list_entry(501)]
    # Pages 4 and 5 the same; later pages 3 and 9 give it again.
    forum.answer("/api/showf", same, same, same, same)
    forum.always("/api/timeline", same)
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)

        def page(n):
            return client.call("GetForumThreadList", pb.GetForumThreadListRequest(forum_id=4, page=n),
                               "ThreadListResponse")

        first = page(4)
        assert (first.notice, first.max_page) == ("", 0)
        assert [t.thread.post.id for t in first.threads] == [500, 501]
        assert first.threads[0].thread.fid == 4
        assert first.threads[0].thread.post.now == "2024-01-02 03:04:05"
        fifth = page(5)
        assert fifth.notice == "检测到第 5 页起内容重复，已到达有意义的最大页数。"
        assert fifth.max_page == 4
        # Asked from the cache again: still the replay.
        assert page(5).max_page == 4
        # An earlier page that repeats later ones names itself.
        third = page(3)
        assert (third.notice, third.max_page) == ("检测到第 4 页起内容重复，已到达有意义的最大页数。", 3)
        assert forum.asked("/api/showf") == 3
        # A timeline page never carries a notice, however it repeats.
        for n in (1, 2):
            tl = client.call("GetTimelineThreadList", pb.GetTimelineThreadListRequest(timeline_id=1, page=n),
                             "ThreadListResponse")
            assert (tl.notice, tl.max_page) == ("", 0)
        # The first page without a replay was archived.
        wait_for(lambda: len(rows(app_dir, "select id from threads")) == 2, "the list sync")
        client.channel.close()


def test_thread_pages_from_the_archive_by_page_shape(pb, env, forum, app_dir):
    page1 = thread_page(100, range(1001, 1020), reply_count=40)
    page3 = thread_page(100, [1039, 1040], reply_count=40)
    forum.answer("/api/thread", page1, page3)
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)

        def detail(n, preview=False):
            return client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=100, page=n, preview=preview),
                               "ThreadDetailResponse")

        fetched1 = detail(1)
        assert [r.entry.post.id for r in fetched1.thread.replies] == list(range(1001, 1020))
        assert fetched1.thread.thread.post.name == "无名氏"
        fetched3 = detail(3)
        assert [r.entry.post.id for r in fetched3.thread.replies] == [1039, 1040]
        wait_for(lambda: len(rows(app_dir, "select id from replies where thread_id = 100")) == 21, "the archive")
        assert forum.asked("/api/thread") == 2
        # A full page 1 and a last page of 2 (40 = 19 + 19 + 2) answer from
        # the archive, in the same shape as fetched.
        archived1 = detail(1)
        archived3 = detail(3)
        assert forum.asked("/api/thread") == 2
        for archived, fetched in ((archived1, fetched1), (archived3, fetched3)):
            assert archived.thread.thread == fetched.thread.thread
            assert [r.entry.post for r in archived.thread.replies] == [r.entry.post for r in fetched.thread.replies]
            # An archived reply keeps no forum of its own.
            assert {r.entry.fid for r in archived.thread.replies} == {0}
        # Page 2 holds nothing archived: fetched.
        forum.answer("/api/thread", thread_page(100, range(1020, 1039), reply_count=40))
        detail(2)
        assert forum.asked("/api/thread") == 3
        # A thread archived from a preview read is not fresh: fetched again.
        preview_page = thread_page(150, [1501], reply_count=1)
        forum.answer("/api/thread", preview_page, preview_page)
        client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=150, page=1, preview=True),
                    "ThreadDetailResponse")
        wait_for(lambda: rows(app_dir, "select fresh from threads where id = 150") == [(0,)], "the preview archive")
        client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=150, page=1), "ThreadDetailResponse")
        assert forum.asked("/api/thread") == 5
        # A thread without replies: its page 1 answers from the archive with none.
        forum.answer("/api/thread", thread_page(160, [], reply_count=0))
        client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=160, page=1), "ThreadDetailResponse")
        wait_for(lambda: rows(app_dir, "select id from threads where id = 160") == [(160,)], "the empty thread")
        empty = client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=160, page=1),
                            "ThreadDetailResponse")
        assert empty.thread.thread.post.id == 160 and len(empty.thread.replies) == 0
        assert forum.asked("/api/thread") == 6
        client.channel.close()


def test_a_thread_page_repeating_an_archived_one_is_a_guest_replay(pb, env, forum, app_dir):
    page1 = thread_page(200, range(2001, 2020), reply_count=50)
    forum.answer("/api/thread", page1, page1)
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=200, page=1), "ThreadDetailResponse")
        wait_for(lambda: len(rows(app_dir, "select id from replies where thread_id = 200")) == 19, "the archive")
        second = client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=200, page=2),
                             "ThreadDetailResponse")
        assert second.notice == "检测到第 2 页起内容重复，可能是游客模式，需应用有效饼干。"
        assert second.max_page == 1
        assert [r.entry.post.id for r in second.thread.replies] == list(range(2001, 2020))
        client.channel.close()
    # Nothing was archived for page 2.
    assert rows(app_dir, "select count(*) from replies where thread_id = 200 and page_num = 2") == [(0,)]


def test_tips_are_kept_once_by_content(pb, env, forum, app_dir):
    tip = post(9999, content="本串为提示")
    other = post(9998, content="另一条提示")
    forum.answer("/api/thread",
                 thread_page(300, [3001], reply_count=1, tips=[tip, dict(tip, id=9997)]),
                 thread_page(301, [3101], reply_count=1, tips=[tip, other]))
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        first = client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=300, page=1),
                            "ThreadDetailResponse")
        assert [(t.post.id, t.tip_id) for t in first.tips] == [(9999, 0), (9997, 0)]
        wait_for(lambda: len(rows(app_dir, "select id from tips")) == 1, "the first tips")
        client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=301, page=1), "ThreadDetailResponse")
        wait_for(lambda: len(rows(app_dir, "select id from tips")) == 2, "the second tips")
        client.channel.close()
    stored = rows(app_dir, "select api_id, content, name, title from tips order by id")
    assert stored == [(9999, "本串为提示", "", ""), (9998, "另一条提示", "", "")]


def test_own_posts_are_detected_from_lists_and_pages(pb, env, forum, app_dir):
    env["ORVEL_COOKIES"] = '[{user_hash = "mine123", cookie_value = "v"}]'
    forum.answer("/api/showf", [list_entry(700, replies=[post(7005, user_hash="mine123", fid=4)], reply_count=20)])
    forum.command(cmd="default", path="/api/thread", response={"status": 200, "body": json.dumps(
        dict(post(710, user_hash="mine123", fid=4), Replies=[]), ensure_ascii=False)})
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        client.call("GetForumThreadList", pb.GetForumThreadListRequest(forum_id=4, page=1), "ThreadListResponse")
        # The reply is the 20th of 20 shown last: page 2.
        wait_for(lambda: rows(app_dir, "select post_id, thread_id, page_num, post_type from my_posts")
                 == [(7005, 700, 2, "reply")], "the reply of the list")
        client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=710, page=1), "ThreadDetailResponse")
        wait_for(lambda: (710, 710, 1, "thread") in rows(
            app_dir, "select post_id, thread_id, page_num, post_type from my_posts"), "the thread of the page")
        client.channel.close()


def test_a_forum_error_object_answers_13(pb, env, forum):
    forum.always("/api/showf", {"success": False, "error": "版块不存在"})
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        with pytest.raises(grpc.RpcError) as failed:
            client.call("GetForumThreadList", pb.GetForumThreadListRequest(forum_id=999, page=1),
                        "ThreadListResponse")
        assert failed.value.code() == grpc.StatusCode.INTERNAL
        assert failed.value.details() == "API 请求出错｜API error: 版块不存在"
        client.channel.close()


def test_the_forum_down_answers_14(pb, core_env, forum):
    # Nothing listens on the port: every attempt fails to connect. The
    # socket holds it bound, never listening, for the whole test, so that
    # no other process can take it meanwhile.
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        refused = s.getsockname()[1]
        core_env["ORVEL_BASE_API_URL"] = f"https://127.0.0.1:{refused}"
        with serving_core(core_env) as (proc, host, port):
            client = client_of(pb, host, port)
            with pytest.raises(grpc.RpcError) as failed:
                client.call("GetForumList", pb.GetForumListRequest(), "ForumListResponse")
            assert failed.value.code() == grpc.StatusCode.UNAVAILABLE
            assert failed.value.details().startswith("API 请求出错｜网络请求异常：")
            client.channel.close()
