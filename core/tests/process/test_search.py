"""The search methods of the real service, called over gRPC as the front end
calls them: a thread read from the (fake) forum is found by a Chinese word
once the commit loop has run, every scope answers in the order asked, a
rebuild asked over RPC is polled to its end, and the user's own posts are
still found when no index can be opened."""
import re
import sqlite3
import time

import grpc

from conftest import assert_only_event_lines, log_records, serving_core, start_core
from test_browsing import client_of, forum, env, pb, post, thread_page, wait_for  # noqa: F401 (fixtures)

ALL, THREADS_ONLY, MY_POSTS, STORED_THREADS = 0, 1, 2, 3
RELEVANCE, NEWEST, OLDEST = 0, 1, 2


def search(client, query, scope=ALL, **fields):
    return client.call("Search", client.pb.SearchRequest(query=query, scope=scope, **fields), "SearchResponse")


def ready_client(pb, proc):
    """The `ready` line of a started service and a client of it."""
    ready = proc.stderr.readline()
    m = re.match(rb'^\{"event":"ready","host":"([^"]+)","port":(\d+),', ready)
    assert m, ready
    return ready, client_of(pb, m.group(1).decode(), int(m.group(2)))


def index_status(client):
    return client.call("GetSearchIndexStatus", client.pb.EmptyRequest(), "SearchIndexStatusResponse")


def test_an_archived_thread_is_found_by_a_chinese_word_without_being_asked(pb, env, forum):
    page = dict(post(100, content="今天苹果发布了新手机", reply_count=2, fid=4), Replies=[
        post(101, content="苹果手机太贵了", fid=4), post(102, content="我更喜欢华为", fid=4)])
    forum.answer("/api/thread", page)
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=100, page=1), "ThreadDetailResponse")
        read_at = time.monotonic()
        found = search(client, "苹果")
        # The commit loop makes it searchable in about half a second (the
        # post index benchmark measures it); the bound only keeps a loaded
        # machine from failing the test.
        while len(found.hits) < 2 and time.monotonic() - read_at < 15.0:
            time.sleep(0.02)
            found = search(client, "苹果")
        assert sorted(h.id for h in found.hits) == [100, 101], found
        assert found.total == 2 and not found.rebuilding
        assert "content:苹果" in found.terms
        by_id = {h.id: h for h in found.hits}
        assert (by_id[100].doc_type, by_id[100].thread_id, by_id[100].page) == ("thread", 100, 1)
        assert by_id[100].post.content == "今天苹果发布了新手机"
        assert by_id[101].doc_type == "reply" and by_id[101].post.content == "苹果手机太贵了"
        assert all(h.score > 0 for h in found.hits)

        threads_only = search(client, "苹果", THREADS_ONLY)
        assert [h.id for h in threads_only.hits] == [100]
        # Time order: newest first, no scores; paging past the end keeps the count.
        newest = search(client, "手机", sort_order=1)
        assert [h.score for h in newest.hits] == [0.0] * len(newest.hits)
        past = search(client, "苹果", limit=10, offset=4294967295)
        assert (len(past.hits), past.total) == (0, 2)
        # Text the grammar refuses drops out of the query: an answer, never
        # a failed call.
        refused = search(client, "苹果 title:( content:/[/")
        assert (len(refused.hits), refused.total) == (0, 0)
        client.channel.close()


def at(hour):
    """A forum time on 2 January 2024 (the forum's own zone), one per hour."""
    return f"2024-01-02(二){hour:02d}:00:00"


def rebuilt(client):
    """Asks for a rebuild and polls it to its successful end."""
    assert client.call("RebuildSearchIndex", client.pb.EmptyRequest(), "SuccessResponse").success
    deadline = time.monotonic() + 20
    status = index_status(client)
    while (status.rebuilding or not status.HasField("last_rebuild_success")) and time.monotonic() < deadline:
        time.sleep(0.02)
        status = index_status(client)
    return status


def test_every_scope_and_sort_answers_in_its_order(pb, env, forum, app_dir):
    # Every post has its own time, and no two orders of the hits agree.
    forum.answer("/api/thread",
                 dict(post(300, content="手机 三百", reply_count=3, fid=4, now=at(10)), Replies=[
                     post(301, content="手机 甲", fid=4, now=at(12)), post(302, content="手机 乙", fid=4, now=at(11)),
                     post(303, content="手机 丙", fid=4, now=at(13))]),
                 dict(post(400, content="手机 四百", reply_count=1, fid=4, now=at(9)), Replies=[
                     post(401, content="手机 丁", fid=4, now=at(14))]))
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        for thread_id in (300, 400):
            client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=thread_id, page=1),
                        "ThreadDetailResponse")
        with sqlite3.connect(app_dir / "data.db", timeout=10) as db:
            for post_id, at_text in ((12345, "2024-01-01 10:00:00"), (12346, "2024-01-03 10:00:00"),
                                     (12347, "2024-01-02 10:00:00")):
                db.execute("INSERT INTO my_posts (post_id, thread_id, page_num, post_type, forum_id, user_hash,"
                           " content, published_at, img, ext) VALUES (?, 300, 1, 'reply', 4, 'me', '手机 自己', ?,"
                           " '', '')", (post_id, at_text))
        # The rebuild indexes the own posts written straight into the store.
        assert rebuilt(client).last_rebuild_success
        wait_for(lambda: index_status(client).document_count == 9, "every post in the index")

        newest_posts = [401, 303, 301, 302, 300, 400]
        newest_threads = [300, 400]
        newest_own = [12346, 12347, 12345]
        cases = [
            (ALL, NEWEST, newest_posts),
            (ALL, OLDEST, newest_posts[::-1]),
            (THREADS_ONLY, NEWEST, newest_threads),
            (THREADS_ONLY, OLDEST, newest_threads[::-1]),
            (STORED_THREADS, NEWEST, newest_posts),
            (STORED_THREADS, OLDEST, newest_posts[::-1]),
            # Own posts have no relevance order: newest first unless asked.
            (MY_POSTS, RELEVANCE, newest_own),
            (MY_POSTS, NEWEST, newest_own),
            (MY_POSTS, OLDEST, newest_own[::-1]),
        ]
        for scope, sort, want in cases:
            found = search(client, "手机", scope, sort_order=sort)
            ids = [h.post.id for h in found.hits]
            assert ids == want, (scope, sort, found)
            assert found.total == len(want)
            assert [h.score for h in found.hits] == [0.0] * len(want), (scope, sort)
            # A page is the slice of the whole list.
            page = search(client, "手机", scope, sort_order=sort, limit=2, offset=1)
            assert [h.post.id for h in page.hits] == want[1:3], (scope, sort)
        for scope, want in ((ALL, newest_posts), (THREADS_ONLY, newest_threads), (STORED_THREADS, newest_posts)):
            found = search(client, "手机", scope, sort_order=RELEVANCE)
            assert sorted(h.id for h in found.hits) == sorted(want), scope
            scores = [h.score for h in found.hits]
            assert all(s > 0 for s in scores) and scores == sorted(scores, reverse=True), (scope, scores)
        client.channel.close()


def test_a_rebuild_asked_over_rpc_is_polled_to_its_end(pb, env, forum):
    forum.answer("/api/thread", thread_page(200, [201, 202, 203], reply_count=3))
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=200, page=1), "ThreadDetailResponse")
        wait_for(lambda: search(client, "回复201").total == 1, "the archived page in the index")

        before = index_status(client)
        assert before.available and not before.rebuilding
        assert not before.HasField("last_rebuild_success")
        status = rebuilt(client)
        assert status.last_rebuild_success, status
        assert status.last_rebuild_error == ""
        wait_for(lambda: index_status(client).document_count == 4, "the rebuilt index's count")
        assert [h.id for h in search(client, "回复202").hits] == [202]
        client.channel.close()


def test_own_posts_are_found_in_the_store_when_no_index_opens(pb, core_env, app_dir):
    # A file where the index folder belongs: the index cannot open, the
    # service runs without search.
    app_dir.mkdir(parents=True)
    (app_dir / "search_index").write_bytes(b"not a folder")
    first = start_core(core_env)
    ready = first.stderr.readline()
    assert re.match(rb'^\{"event":"ready",.*"search":\{"available":false,"writable":false\}\}\n$', ready), ready
    first.stdin.write(b'{"cmd":"exit"}\n')
    first.stdin.flush()
    first.communicate(timeout=30)
    with sqlite3.connect(app_dir / "data.db") as db:
        for post_id, content, at in ((12345, "第一条 Hello", "2024-01-01 10:00:00"),
                                     (12346, "第二条 hello", "2024-01-02 10:00:00"),
                                     (12347, "无关", "2024-01-03 10:00:00")):
            db.execute("INSERT INTO my_posts (post_id, thread_id, page_num, post_type, forum_id, user_hash, content,"
                       " published_at, img, ext) VALUES (?, 7, 1, 'reply', 4, 'me', ?, ?, '', '')",
                       (post_id, content, at))

    proc = start_core(core_env)
    try:
        ready, client = ready_client(pb, proc)
        status = index_status(client)
        assert not status.available and not status.HasField("document_count")

        found = search(client, " HELLO ", MY_POSTS)
        assert [h.post.id for h in found.hits] == [12346, 12345]  # newest first
        assert list(found.terms) == ["hello"] and found.total == 2
        assert {h.score for h in found.hits} == {1.0} and {h.doc_type for h in found.hits} == {"reply"}
        assert all(h.id < 0 for h in found.hits)
        by_number = search(client, "12347", MY_POSTS, search_fields=[3])
        assert [h.post.content for h in by_number.hits] == ["无关"]
        oldest = search(client, "hello", MY_POSTS, sort_order=2, limit=1)
        assert [h.post.id for h in oldest.hits] == [12345] and oldest.total == 2

        try:
            search(client, "hello", ALL)
            raise AssertionError("a search without an index was answered")
        except grpc.RpcError as e:
            assert e.code() == grpc.StatusCode.INTERNAL
            assert e.details() == "搜索执行失败｜搜索引擎未初始化"
        client.channel.close()
        proc.stdin.write(b'{"cmd":"exit"}\n')
        proc.stdin.flush()
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert (proc.returncode, err) == (0, b"")
    assert_only_event_lines(ready + err)
    assert "Sorvik 本地发言搜索不可用，降级为 DB LIKE 匹配" in [r["fields"]["message"] for r in log_records(out)]


def test_costly_requests_are_refused_by_their_bound_or_answered_as_a_typed_query(pb, env, forum):
    page = dict(post(300, content="今天苹果发布了新手机", reply_count=1, fid=4), Replies=[
        post(301, content="苹果手机太贵了", fid=4)])
    forum.answer("/api/thread", page)
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=300, page=1), "ThreadDetailResponse")
        wait_for(lambda: search(client, "苹果").total == 2, "the archived page in the index")
        plain = search(client, "苹果", search_fields=[2])

        # Each family of the attack at the sizes that cost minutes, and just
        # past its bound; the text names the bound that refused it.
        refused = [
            ("a" * 20000, "搜索内容过长：20000 个字符，最多 500 个"),
            ("苹" * 33000, "搜索内容过长：33000 个字符，最多 500 个"),
            ("苹" * 501, "搜索内容过长：501 个字符，最多 500 个"),
            (" ".join(["苹果"] * 10000), "搜索内容过长：29999 个字符，最多 500 个"),
            (" ".join(["苹果"] * 101), "搜索词过多：101 个，最多 100 个"),
            (" OR ".join(f"w{i}" for i in range(20000)), "搜索内容过长：188886 个字符，最多 500 个"),
            (" OR ".join(["苹果"] * 51), "搜索词过多：101 个，最多 100 个"),
        ]
        for query, text in refused:
            for scope in (ALL, MY_POSTS):
                try:
                    search(client, query, scope)
                    raise AssertionError(f"{query[:20]}… was answered")
                except grpc.RpcError as e:
                    assert (e.code(), e.details()) == (grpc.StatusCode.INVALID_ARGUMENT, text), query[:20]

        # Repeated field codes search as the code given once.
        for codes in ([2] * 4000, [2] * 100000, [2, 7, 2, -1, 2]):
            again = search(client, "苹果", search_fields=codes)
            assert (sorted(h.id for h in again.hits), again.total, list(again.terms)) == \
                (sorted(h.id for h in plain.hits), plain.total, list(plain.terms))
        # What a person types or pastes, at the bounds, searches as it
        # always did.
        typed = search(client, " ".join(["苹果"] * 100))
        assert sorted(h.id for h in typed.hits) == [300, 301] and typed.total == 2
        assert search(client, "苹果 " + "果" * 497).total == 0
        pasted = search(client, "今天苹果发布了新手机" * 50)
        assert pasted.total == 0
        quoted = search(client, '"苹果手机太贵了"')
        assert [h.id for h in quoted.hits] == [301]
        client.channel.close()


def test_own_posts_answered_before_a_kill_are_found_after_the_restart(pb, env):
    # Each UpsertMyPost is answered before its post reaches the index; the
    # process is then killed without a chance to commit anything more.
    proc = start_core(env)
    try:
        _, client = ready_client(pb, proc)
        for i in range(1, 121):
            client.call("UpsertMyPost", pb.UpsertMyPostRequest(
                post_id=70000 + i, thread_id=50, post_type=1, user_hash="me",
                content=f"杀进程之前 ownkill{i}", published_at="2024-01-02 11:04:05"), "MyPost")
        client.channel.close()
        proc.kill()
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        wait_for(lambda: search(client, "杀进程之前", MY_POSTS, limit=500).total == 120,
                 "every own post in the index after the restart")
        found = search(client, "杀进程之前", MY_POSTS, limit=500)
        assert sorted(h.post.id for h in found.hits) == [70000 + i for i in range(1, 121)]
        client.channel.close()
