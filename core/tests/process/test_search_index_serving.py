"""The post index while the real service runs: a thread served from the
archive without its index flag is indexed again, and a service killed with
SIGKILL while it archives posts loses no post whose commit it had
acknowledged (flagged in the store); the next start indexes the rest."""
import datetime
import signal
import sqlite3
import time

from conftest import READY_RE, log_records, run_core, serving_core, start_core
from test_browsing import (client_of, env, forum, list_entry, pb, rows,  # noqa: F401 (fixtures)
                           wait_for)


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def index_document_count(client):
    stats = client.call("GetStorageStats", client.pb.EmptyRequest(), "StorageStatsResponse")
    return stats.index_document_count


def flags(app_dir):
    """(flagged, unflagged) ids of the stored threads and replies."""
    flagged, unflagged = set(), set()
    for table in ("threads", "replies"):
        for post_id, indexed in rows(app_dir, f"SELECT id, indexed FROM {table}"):
            (flagged if indexed else unflagged).add(post_id)
    return flagged, unflagged


def test_a_thread_served_from_the_archive_without_its_flag_is_indexed_again(pb, core_env, app_dir):
    with serving_core(core_env) as (proc, host, port):
        client = client_of(pb, host, port)
        with sqlite3.connect(app_dir / "data.db", timeout=10) as db:
            db.execute("INSERT INTO threads (id, forum_id, user_hash, name, title, content, published_at, img, ext, "
                       "admin, sage, hide, content_hash, reply_count, cached_at, fresh, indexed) VALUES "
                       "(900, 4, 'u', '', 't', '自愈主贴', '', '', '', 0, 0, 0, 0, 2, ?, 1, 0)", (now_text(),))
            for reply_id in (901, 902):
                db.execute("INSERT INTO replies (id, thread_id, page_num, user_hash, name, title, content, "
                           "content_hash, published_at, img, ext, admin, sage, hide, indexed) VALUES "
                           "(?, 900, 1, 'u', '', '', '自愈回复', 0, '', '', '', 0, 0, 0, 0)", (reply_id,))
        # Past a tick of the commit loop: nothing else indexes these rows.
        time.sleep(0.7)
        assert flags(app_dir) == (set(), {900, 901, 902})
        assert index_document_count(client) == 0

        page = client.call("GetThreadDetail", pb.GetThreadDetailRequest(thread_id=900, page=1),
                           "ThreadDetailResponse")
        assert [r.entry.post.id for r in page.thread.replies] == [901, 902]
        wait_for(lambda: flags(app_dir) == ({900, 901, 902}, set()), "the self-heal's flags")
        assert index_document_count(client) == 3
        client.channel.close()


def test_sigkill_while_archiving_loses_no_acknowledged_post(pb, env, forum, app_dir):
    # Pages enough for a loaded machine: the walk ends at the first frozen
    # state that has both kinds of rows, or after a minute of patience.
    pages = 2000
    forum.answer("/api/showf", *[[list_entry(10_000 + n * 100 + i) for i in range(20)] for n in range(pages)])
    proc = start_core(env)
    try:
        m = READY_RE.match(proc.stderr.readline())
        assert m
        client = client_of(pb, m.group(1).decode(), int(m.group(2)))
        # Archive page after page; the commit loop commits every half second
        # meanwhile. Once some commits were acknowledged, the service is
        # frozen and killed if more posts were archived since the last one.
        started = time.monotonic()
        for n in range(1, pages + 1):
            client.call("GetForumThreadList", pb.GetForumThreadListRequest(forum_id=4, page=n),
                        "ThreadListResponse")
            if time.monotonic() - started < 1.2:
                continue
            if time.monotonic() - started > 60:
                break
            proc.send_signal(signal.SIGSTOP)
            flagged, unflagged = flags(app_dir)
            if flagged and unflagged:
                break
            proc.send_signal(signal.SIGCONT)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
        client.channel.close()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -signal.SIGKILL

    acknowledged, rest = flags(app_dir)
    assert acknowledged, "no commit was acknowledged before the kill"
    assert rest, "nothing was left uncommitted at the kill"

    # The next start keeps the index and indexes only the rows left unflagged.
    restarted = run_core([], env)
    assert restarted.returncode == 0, restarted.stderr
    messages = [r["fields"] for r in log_records(restarted.stdout)]
    assert [f["message"] for f in messages if f["message"] == "搜索索引重建完成"] == []
    assert [f["count"] for f in messages if f["message"] == "补建未写入搜索索引的帖子"] == [len(rest)]
    assert flags(app_dir) == (acknowledged | rest, set())

    # One document for every stored post: no acknowledged one went missing.
    with serving_core(env) as (proc, host, port):
        client = client_of(pb, host, port)
        assert index_document_count(client) == len(acknowledged) + len(rest)
        client.channel.close()
