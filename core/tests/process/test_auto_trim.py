"""Start-up trimming: with auto_trim enabled, archived threads outside the
configured rules are deleted before the service serves; favourites stay."""
import datetime
import sqlite3

from conftest import log_records, run_core


def store_time(days_ago):
    t = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=8)))
    return (t - datetime.timedelta(days=days_ago)).strftime("%Y-%m-%d %H:%M:%S")


def add_thread(db, thread_id, cached_at):
    db.execute(
        "insert into threads (id, forum_id, user_hash, name, title, content, published_at, img,"
        " ext, admin, sage, hide, content_hash, reply_count, cached_at, fresh, indexed)"
        " values (?, 1, 'u', '', '', 'c', '', '', '', 0, 0, 0, 0, 0, ?, 1, 1)",
        (thread_id, cached_at))


def test_enabled_auto_trim_deletes_old_threads_at_start(core_env, app_dir):
    first = run_core([], core_env)
    assert first.returncode == 0, first.stderr
    config = app_dir / "config.toml"
    text = config.read_text()
    text = text.replace("[auto_trim]\nenabled = false\n", "[auto_trim]\nenabled = true\n")
    text = text.replace("use_min_count = true\n", "use_min_count = false\n")
    config.write_text(text)
    with sqlite3.connect(app_dir / "data.db") as db:
        add_thread(db, 1, store_time(40))  # old
        add_thread(db, 2, store_time(1))   # recent
        add_thread(db, 3, store_time(400))  # old, but a favourite
        db.execute("insert into replies (id, thread_id, page_num, user_hash, name, title, content,"
                   " content_hash, published_at, img, ext, admin, sage, hide, indexed)"
                   " values (11, 1, 1, 'u', '', '', 'r', 0, '', '', '', 0, 0, 0, 1)")
        db.execute("insert into favorites (thread_id, forum_id, forum_name, user_hash, name, title,"
                   " note, cached_at) values (3, 1, '', '', '', '', '', '')")

    second = run_core([], core_env)
    assert second.returncode == 0, second.stderr
    with sqlite3.connect(app_dir / "data.db") as db:
        assert [r[0] for r in db.execute("select id from threads order by id")] == [2, 3]
        assert db.execute("select count(*) from replies").fetchone()[0] == 0
    done = [r for r in log_records(second.stdout)
            if r["fields"]["message"] == "启动时自动清理完成，删除过期串归档"]
    assert [r["fields"]["deleted"] for r in done] == [1]


def test_disabled_auto_trim_deletes_nothing(core_env, app_dir):
    first = run_core([], core_env)
    assert first.returncode == 0, first.stderr
    with sqlite3.connect(app_dir / "data.db") as db:
        add_thread(db, 1, store_time(4000))
    second = run_core([], core_env)
    assert second.returncode == 0, second.stderr
    with sqlite3.connect(app_dir / "data.db") as db:
        assert db.execute("select count(*) from threads").fetchone()[0] == 1
