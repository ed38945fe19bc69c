"""The methods over the local store, called over gRPC on the real service:
favourites and history round trips, and storage maintenance: a second start
refused while the first runs, the status polled to its outcome, and a
shutdown during a run that leaves the store consistent."""
import sqlite3
import threading
import time

import grpc
import pytest

from conftest import serving_core
from test_browsing import client_of, pb, rows, wait_for  # noqa: F401 (pb is a fixture)


def add_threads(app_dir, ids):
    with sqlite3.connect(app_dir / "data.db", timeout=10) as db:
        for i in ids:
            db.execute("INSERT INTO threads (id, forum_id, user_hash, name, title, content, published_at, img, ext, "
                       "admin, sage, hide, content_hash, reply_count, cached_at, fresh, indexed) VALUES "
                       "(?, 4, 'u', '', 't', 'c', '', '', '', 0, 0, 0, 0, 1, '2024-01-01 00:00:00', 1, 1)", (i,))
            db.execute("INSERT INTO replies (id, thread_id, page_num, user_hash, name, title, content, "
                       "content_hash, published_at, img, ext, admin, sage, hide, indexed) VALUES "
                       "(?, ?, 1, 'u', '', '', 'r', 0, '', '', '', 0, 0, 0, 1)", (i * 100, i))


class WriteLock:
    """Holds the database's write lock from another connection."""

    def __init__(self, app_dir):
        self.db = sqlite3.connect(app_dir / "data.db", timeout=10, isolation_level=None, check_same_thread=False)
        self.db.execute("BEGIN IMMEDIATE")

    def release(self):
        self.db.execute("COMMIT")
        self.db.close()


def status(client):
    return client.call("GetStorageMaintenanceStatus", client.pb.EmptyRequest(), "MaintenanceStatusResponse")


def test_favourites_and_history_round_trip(pb, core_env, app_dir):
    with serving_core(core_env) as (proc, host, port):
        client = client_of(pb, host, port)
        add_threads(app_dir, [7])
        saved = client.call("SetFavorite", pb.SetFavoriteRequest(thread_id=7, favorite=True, note="n"),
                            "FlagPairResponse")
        assert (saved.success, saved.state) == (True, True)
        checked = client.call("CheckFavorites", pb.CheckFavoritesRequest(thread_ids=[7, 8, 7]), "CheckResponse")
        assert list(checked.thread_ids) == [7]
        listed = client.call("ListFavorites", pb.ListFavoritesRequest(page=-3, limit=-1), "FavoritesResponse")
        assert [(i.thread_id, i.title, i.note) for i in listed.items] == [(7, "t", "n")]
        assert client.call("TouchThreadView", pb.TouchThreadViewRequest(thread_id=7, page=2, top_reply_id=700),
                           "SuccessResponse").success
        history = client.call("ListHistory", pb.ListHistoryRequest(page=9), "HistoryResponse")
        assert [(i.thread.post.id, i.last_viewed_page, i.last_viewed_reply_id) for i in history.items] == \
            [(7, 2, 700)]
        with pytest.raises(grpc.RpcError) as refused:
            client.call("ClearCache", pb.ClearCacheRequest(mode=3), "SuccessResponse")
        assert refused.value.code() == grpc.StatusCode.INVALID_ARGUMENT
        assert refused.value.details() == "未知的清理模式: 3"
        assert rows(app_dir, "SELECT COUNT(*) FROM threads") == [(1,)]
        client.channel.close()


def test_a_second_start_is_refused_and_the_status_polled_to_the_outcome(pb, core_env, app_dir):
    with serving_core(core_env) as (proc, host, port):
        client = client_of(pb, host, port)
        add_threads(app_dir, [1, 2, 3])
        first = status(client)
        assert not first.running and not first.HasField("last_success")
        lock = WriteLock(app_dir)
        try:
            assert client.call("ClearCache", pb.ClearCacheRequest(mode=1, forum_id=4), "SuccessResponse").success
            assert status(client).running
            assert not client.call("ClearCache", pb.ClearCacheRequest(mode=0), "SuccessResponse").success
            assert not client.call("TrimStorage", pb.TrimStorageRequest(), "SuccessResponse").success
        finally:
            lock.release()
        wait_for(lambda: not status(client).running, "the clear to end")
        done = status(client)
        assert done.last_success and done.last_error == ""
        assert (done.last_deleted, done.last_kept) == (3, 0)
        assert rows(app_dir, "SELECT COUNT(*) FROM threads") == [(0,)]
        assert rows(app_dir, "SELECT COUNT(*) FROM replies") == [(0,)]
        client.channel.close()


def test_a_shutdown_during_maintenance_leaves_the_store_consistent(pb, core_env, app_dir):
    with serving_core(core_env) as (proc, host, port):
        client = client_of(pb, host, port)
        add_threads(app_dir, range(1, 51))
        lock = WriteLock(app_dir)
        assert client.call("ClearCache", pb.ClearCacheRequest(mode=0), "SuccessResponse").success
        client.channel.close()
        # The exit is asked for while the job waits for the lock.
        threading.Timer(0.5, lock.release).start()
    assert rows(app_dir, "PRAGMA integrity_check") == [("ok",)]
    threads = rows(app_dir, "SELECT COUNT(*) FROM threads")[0][0]
    assert threads in (0, 50)
    assert rows(app_dir, "SELECT COUNT(*) FROM replies WHERE thread_id NOT IN (SELECT id FROM threads)") == [(0,)]
