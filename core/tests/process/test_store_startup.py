"""Start-up opens data.db: the embedded migrations are applied once, and a
migration that fails stops the service with one fatal_error."""
import json
import sqlite3

from conftest import run_core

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
