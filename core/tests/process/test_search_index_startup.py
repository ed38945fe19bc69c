"""The post index at start-up: the first start with stored posts fills it,
a rebuild cut short is wiped and done again, and rows whose commit never
happened are indexed again."""
import sqlite3

from conftest import log_records, run_core


def add_thread(db, thread_id, indexed):
    db.execute(
        "insert into threads (id, forum_id, user_hash, name, title, content, published_at, img,"
        " ext, admin, sage, hide, content_hash, reply_count, cached_at, fresh, indexed)"
        " values (?, 1, 'u', '', '', '你好', '', '', '', 0, 0, 0, 0, 0, '', 1, ?)",
        (thread_id, indexed))


def messages_with_fields(stdout, message):
    return [r["fields"] for r in log_records(stdout) if r["fields"]["message"] == message]


def unindexed(app_dir):
    with sqlite3.connect(app_dir / "data.db") as db:
        return [r[0] for r in db.execute("select id from threads where indexed = 0 order by id")]


def test_stored_posts_fill_the_index_and_an_interrupted_rebuild_is_redone(core_env, app_dir):
    first = run_core([], core_env)
    assert first.returncode == 0, first.stderr
    # Rows written before the index existed carry the flag without being in it.
    with sqlite3.connect(app_dir / "data.db") as db:
        add_thread(db, 1, 1)
        add_thread(db, 2, 0)

    second = run_core([], core_env)
    assert second.returncode == 0, second.stderr
    assert messages_with_fields(second.stdout, "搜索索引重建完成") == [{"message": "搜索索引重建完成", "count": 2}]
    assert unindexed(app_dir) == []

    # A healthy index holding posts: no rebuild.
    third = run_core([], core_env)
    assert third.returncode == 0, third.stderr
    assert messages_with_fields(third.stdout, "搜索索引重建完成") == []

    # What a rebuild killed half-way leaves behind.
    (app_dir / "search_index" / ".rebuild_in_progress").write_bytes(b"")
    fourth = run_core([], core_env)
    assert fourth.returncode == 0, fourth.stderr
    assert len(messages_with_fields(fourth.stdout, "检测到上一次索引重建被中断，已清空索引，开始重建")) == 1
    assert messages_with_fields(fourth.stdout, "搜索索引重建完成") == [{"message": "搜索索引重建完成", "count": 2}]
    assert not (app_dir / "search_index" / ".rebuild_in_progress").exists()


def test_rows_whose_commit_never_happened_are_indexed_at_the_next_start(core_env, app_dir):
    first = run_core([], core_env)
    assert first.returncode == 0, first.stderr
    with sqlite3.connect(app_dir / "data.db") as db:
        add_thread(db, 1, 0)
    second = run_core([], core_env)  # the start-up rebuild
    assert second.returncode == 0, second.stderr
    # A process killed between storing a post and committing its document.
    with sqlite3.connect(app_dir / "data.db") as db:
        add_thread(db, 2, 0)
    third = run_core([], core_env)
    assert third.returncode == 0, third.stderr
    assert messages_with_fields(third.stdout, "搜索索引重建完成") == []
    assert [f["count"] for f in messages_with_fields(third.stdout, "补建未写入搜索索引的帖子")] == [1]
    # Committed at shutdown at the latest, then marked.
    assert unindexed(app_dir) == []
