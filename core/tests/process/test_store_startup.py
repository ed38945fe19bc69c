"""Start-up opens data.db: the embedded migrations are applied once, and a
migration that fails stops the service with one fatal_error."""
import json
import sqlite3
import threading

import pytest

from conftest import start_core, run_core

MIGRATIONS = [
    (749007968500627574, "0000_init.sql"),
    (34988433447601821, "0001_add_timeline_storage.sql"),
    (8242213637648520547, "0002_make_external_ids_unique.sql"),
    (2059717697410361389, "0003_add_mypost_image.sql"),
    (1436856322565723031, "0004_add_blocked_threads.sql"),
    (1858852559252924886, "0005_favorite_thread_id_key.sql"),
]


def applied(db_path):
    with sqlite3.connect(db_path) as db:
        return sorted(db.execute("select id, name from __brisko_migrations").fetchall(), key=lambda r: r[1])


def test_fresh_start_applies_six_migrations_and_a_rerun_none(core_env, app_dir):
    first = run_core([], core_env)  # end of input: start, then stop
    assert first.returncode == 0, first.stderr
    db_path = app_dir / "data.db"
    rows = applied(db_path)
    assert rows == MIGRATIONS
    with sqlite3.connect(db_path) as db:
        assert db.execute("pragma journal_mode").fetchone()[0] == "wal"

    second = run_core([], core_env)
    assert second.returncode == 0, second.stderr
    assert applied(db_path) == rows  # nothing applied twice


def test_failing_migration_is_one_fatal_error(core_env, app_dir):
    app_dir.mkdir(parents=True)
    with sqlite3.connect(app_dir / "data.db") as db:
        db.execute("create table forum_groups (x)")
    r = run_core([], core_env)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    event = json.loads(lines[0])
    assert event["event"] == "fatal_error"
    assert event["reason"] == ('本地数据库初始化失败: 应用迁移失败: '
                               'table "forum_groups" already exists')
    assert applied(app_dir / "data.db") == []  # its own statements rolled back



def start_together(env, count):
    procs = []
    barrier = threading.Barrier(count)
    lock = threading.Lock()

    def go():
        barrier.wait()
        p = start_core(env)
        with lock:
            procs.append(p)

    threads = [threading.Thread(target=go) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return procs


@pytest.mark.parametrize("round_", range(3))
def test_simultaneous_first_starts_all_apply_migrations_once(core_env, tmp_path, round_):
    # Six services released together on one fresh directory: each waits for
    # the others' migrations instead of failing on them. (A race: a few
    # rounds make a regression show.)
    procs = start_together(core_env, 6)
    try:
        firsts = [p.stderr.readline() for p in procs]
        for p in procs:
            try:
                p.stdin.write(b'{"cmd":"exit"}\n')
                p.stdin.flush()
            except BrokenPipeError:
                pass  # it already ended: its first line says why
        codes = [p.wait(timeout=30) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
    # Only one of them gets the search index for writing; all serve.
    assert [json.loads(line)["event"] for line in firsts] == ["ready"] * 6, firsts
    assert codes == [0] * 6
    assert applied(tmp_path / "config" / "orvel" / "data.db") == MIGRATIONS
