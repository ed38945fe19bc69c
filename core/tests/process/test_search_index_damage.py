"""A file of the post index damaged while the service was down, in a way
that only a search can find (its bytes overwritten, its length, tables and
footer intact): the search that meets it answers the damage, the index
starts over and is refilled from the archive, and the searches after that
find every post again. (A file cut short is found when the index opens, and
handled there.)"""
import glob
import shutil
import sqlite3
import struct

import grpc
import pytest

from conftest import core_env_in, run_core, serving_core
from test_browsing import client_of, pb, wait_for  # noqa: F401 (fixtures)

# Enough posts for several blocks of postings, of stored documents and of
# the term dictionary in every segment.
THREADS, REPLIES = 1500, 2
POSTS = THREADS * (1 + REPLIES)
FIRST_THREAD = 1000


def archive(app_dir):
    with sqlite3.connect(app_dir / "data.db", timeout=10) as db:
        reply_id = 100000
        for thread_id in range(FIRST_THREAD, FIRST_THREAD + THREADS):
            db.execute("INSERT INTO threads (id, forum_id, user_hash, name, title, content, published_at, img, ext,"
                       " admin, sage, hide, content_hash, reply_count, cached_at, fresh, indexed) VALUES"
                       " (?, 4, 'u', '', '', ?, '2024-01-02 11:04:05', '', '', 0, 0, 0, 0, ?, '', 1, 0)",
                       (thread_id, f"w{thread_id} common text", REPLIES))
            for _ in range(REPLIES):
                reply_id += 1
                db.execute("INSERT INTO replies (id, thread_id, page_num, user_hash, name, title, content,"
                           " content_hash, published_at, img, ext, admin, sage, hide, indexed) VALUES"
                           " (?, ?, 1, 'u', '', '', ?, 0, '2024-01-02 11:04:05', '', '', 0, 0, 0, 0)",
                           (reply_id, thread_id, f"w{reply_id} common text"))


def index_status(client, pb):
    return client.call("GetSearchIndexStatus", pb.EmptyRequest(), "SearchIndexStatusResponse")


def rebuilt(client, pb):
    status = index_status(client, pb)
    return status.HasField("last_rebuild_success") and not status.rebuilding


@pytest.fixture(scope="module")
def indexed_home(pb, tmp_path_factory):
    """A configuration home whose archive and index hold the posts."""
    home = tmp_path_factory.mktemp("indexed") / "config"
    env = core_env_in(home)
    assert run_core([], env).returncode == 0  # creates the store
    archive(home / "orvel")
    with serving_core(env) as (proc, host, port):  # the start-up rebuild
        client = client_of(pb, host, port)
        wait_for(lambda: rebuilt(client, pb), "the start-up rebuild", timeout=300)
        assert index_status(client, pb).document_count == POSTS
        client.channel.close()
    return home


def data_end(data, extension):
    """Where the records of a segment file end: the tables that follow
    them, which opening the segment reads and checks, and the footer stay
    whole. A composite file (terms, postings, positions) ends with its
    section table and the table's length; the document store with the
    offset of its skip index, 24 bytes before the end of its own footer."""
    footer_len = struct.unpack("<I", data[-8:-4])[0]
    body_end = len(data) - 8 - footer_len
    if extension == "store":
        return struct.unpack("<Q", data[body_end - 24:body_end - 16])[0]
    table_len = struct.unpack("<I", data[body_end - 4:body_end])[0]
    return body_end - 4 - table_len


def flip_records(index_dir, extension):
    """Every 501st byte of the records of each file of the kind inverted."""
    files = glob.glob(f"{index_dir}/*.{extension}")
    assert files
    for path in files:
        data = bytearray(open(path, "rb").read())
        for i in range(0, data_end(data, extension), 501):
            data[i] ^= 0xFF
        open(path, "wb").write(bytes(data))


def search(client, pb, query):
    return client.call("Search", pb.SearchRequest(query=query, limit=5), "SearchResponse")


def probes():
    """Searches that together read most of the index: a phrase and a word
    that every post holds, and the words of posts all over it."""
    yield '"common text"'
    yield "common"
    for thread_id in range(FIRST_THREAD, FIRST_THREAD + THREADS, 25):
        yield f"w{thread_id}"
        yield f"w{100000 + (thread_id - FIRST_THREAD) * REPLIES + 1}"


def first_damage_met(client, pb):
    for query in probes():
        try:
            answer = search(client, pb, query)
        except grpc.RpcError as error:
            return error
        # Damage that opening the index finds is healed at the start.
        assert not answer.rebuilding
    return None


@pytest.mark.parametrize("extension", ["term", "idx", "store", "pos"])
def test_damage_met_by_a_search_is_healed_from_the_archive(pb, indexed_home, tmp_path, extension):
    home = tmp_path / "config"
    shutil.copytree(indexed_home, home)
    flip_records(home / "orvel" / "search_index", extension)
    env = core_env_in(home)
    logs = []
    with serving_core(env, logs=logs) as (proc, host, port):
        client = client_of(pb, host, port)
        met = first_damage_met(client, pb)
        assert met is not None, "no search met the damage"
        assert met.code() == grpc.StatusCode.INTERNAL
        assert met.details().startswith("搜索执行失败"), met.details()

        try:
            wait_for(lambda: rebuilt(client, pb), "the index refilled", timeout=300)
            refilled = True
        except AssertionError:
            refilled = False  # the service's log, read once it has ended, says why
        if refilled:
            status = index_status(client, pb)
            assert (status.last_rebuild_success, status.document_count) == (True, POSTS)
            for query in probes():
                assert search(client, pb, query).total > 0, query
            assert search(client, pb, "common").total == POSTS
            best = search(client, pb, f"w{FIRST_THREAD + 7}").hits[0]
            assert (best.id, best.post.content) == (FIRST_THREAD + 7, f"w{FIRST_THREAD + 7} common text")
        client.channel.close()
    messages = [r["fields"]["message"] for r in logs]
    assert refilled, f"timed out waiting for the index refilled after {met.details()!r}; log: {logs[-40:]}"
    assert messages.count("索引文件损坏，已清空索引，开始重建") == 1
    assert [r["fields"]["count"] for r in logs if r["fields"]["message"] == "搜索索引重建完成"] == [POSTS]
