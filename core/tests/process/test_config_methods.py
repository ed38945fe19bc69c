"""The configuration methods of the real service over gRPC: the cleaning
rules of UpdateConfig checked against the written config.toml and a
following GetConfig, refusals that leave the file alone, and cache
invalidation."""
import tomllib

import grpc
import pytest

from conftest import serving_core
from test_browsing import client_of, pb  # noqa: F401  (pb is a fixture)

BUILTIN_WORDS = ["肥肥", "肥哥", "肥姐", "老肥", "小肥", "串主", "饼干", "岛民", "岛友"]


def submitted(pb):
    c = pb.AppConfig(
        theme="   ",
        active_user_hash="nobody",
        subscription_uuids=["u-1", "u-2"],
        active_subscription_uuid="",
        app_log_level="WARNING",
        log_level="bogus",
        use_system_proxy=True,
        proxy_url="  http://127.0.0.1:8080  ",
        proxy_username=" user ",
        proxy_password="  secret  ",
        encrypted_dns_url=" https://dns.example/dns-query ",
        base_api_url="  https://api.example/  ",
        post_api_url="http://post.example",
        image_cdn_url="https://img.example///",
        minimal_mode=True,
        classic_link_color=True,
        use_builtin_search_words=True,
    )
    c.cookies.add(user_hash="  alice  ", cookie_value="  v1  ")
    c.cookies.add(user_hash="bob", cookie_value="   ")
    return c


# (field, value answered and read back by GetConfig, value in config.toml)
EXPECTED = [
    ("theme", "textual-dark", "textual-dark"),
    ("active_user_hash", "alice", "alice"),
    ("subscription_uuids", ["u-1", "u-2"], ["u-1", "u-2"]),
    ("active_subscription_uuid", "u-1", "u-1"),
    ("app_log_level", "warning", "warning"),
    ("log_level", "info", "info"),
    ("use_system_proxy", True, True),
    ("proxy_url", "http://127.0.0.1:8080", "http://127.0.0.1:8080"),
    ("proxy_username", "user", "user"),
    ("proxy_password", "  secret  ", "  secret  "),
    ("encrypted_dns_url", "https://dns.example/dns-query", "https://dns.example/dns-query"),
    ("base_api_url", "  https://api.example/  ", "  https://api.example/  "),
    ("post_api_url", "", ""),
    ("image_cdn_url", "https://img.example", "https://img.example"),
    ("minimal_mode", True, True),
    ("no_image_mode", False, False),
    ("classic_link_color", True, True),
    ("search_extra_words", BUILTIN_WORDS, BUILTIN_WORDS),
    ("use_builtin_search_words", True, True),
]


def value_of(message, field):
    v = getattr(message, field)
    return v if isinstance(v, (str, bool)) else list(v)


def test_update_config_cleans_saves_and_answers_what_is_stored(pb, core_env, app_dir):
    with serving_core(core_env) as (proc, host, port):
        client = client_of(pb, host, port)
        answer = client.call("UpdateConfig", pb.UpdateConfigRequest(config=submitted(pb)), "AppConfig")
        again = client.call("GetConfig", pb.EmptyRequest(), "AppConfig")
        stored = tomllib.loads((app_dir / "config.toml").read_text())
    for field, answered, written in EXPECTED:
        assert value_of(answer, field) == answered, field
        assert value_of(again, field) == answered, field
        assert stored[field] == written, field
    # Only the first cookie survives, trimmed.
    assert [(c.user_hash, c.cookie_value) for c in answer.cookies] == [("alice", "v1")]
    assert stored["cookies"] == [{"user_hash": "alice", "cookie_value": "v1"}]
    # An absent policy is stored all zero and false, and is always answered.
    assert again.HasField("auto_trim")
    assert stored["auto_trim"] == {"enabled": False, "use_recent_days": False, "keep_recent_days": 0,
                                   "use_min_count": False, "keep_min_count": 0, "count_by_published_at": False}
    assert list(again.favorites) == []


def test_cookies_all_dropped_leave_no_active_identity(pb, core_env, app_dir):
    c = pb.AppConfig(active_user_hash="alice", subscription_uuids=[])
    c.cookies.add(user_hash=" ", cookie_value="v")
    with serving_core(core_env) as (proc, host, port):
        answer = client_of(pb, host, port).call("UpdateConfig", pb.UpdateConfigRequest(config=c), "AppConfig")
    assert list(answer.cookies) == [] and answer.active_user_hash == ""
    assert list(answer.subscription_uuids) == [] and answer.active_subscription_uuid == ""


@pytest.mark.parametrize("config, message", [
    (None, "config 不能为空"),
    ({"proxy_url": "ftp://127.0.0.1:21"}, None),
    ({"proxy_url": "http://127.0.0.1"}, None),
    ({"encrypted_dns_url": "udp://8.8.8.8"}, None),
])
def test_refused_updates_leave_the_file_and_settings_alone(pb, core_env, app_dir, config, message):
    with serving_core(core_env) as (proc, host, port):
        client = client_of(pb, host, port)
        before = (app_dir / "config.toml").read_bytes()
        settings_before = client.call("GetConfig", pb.EmptyRequest(), "AppConfig")
        request = pb.UpdateConfigRequest() if config is None else pb.UpdateConfigRequest(config=pb.AppConfig(**config))
        with pytest.raises(grpc.RpcError) as err:
            client.call("UpdateConfig", request, "AppConfig")
        assert err.value.code() == grpc.StatusCode.INVALID_ARGUMENT
        if message is not None:
            assert err.value.details() == message
        else:
            assert err.value.details()
        assert (app_dir / "config.toml").read_bytes() == before
        assert client.call("GetConfig", pb.EmptyRequest(), "AppConfig") == settings_before


def test_a_read_only_config_file_is_not_replaced(pb, core_env, app_dir):
    # The replacement renames over the file, which a writable folder allows
    # whatever the file's own mode says.
    import os
    import stat
    with serving_core(core_env) as (proc, host, port):
        client = client_of(pb, host, port)
        path = app_dir / "config.toml"
        before = path.read_bytes()
        settings_before = client.call("GetConfig", pb.EmptyRequest(), "AppConfig")
        os.chmod(path, 0o444)
        try:
            with pytest.raises(grpc.RpcError) as err:
                client.call("UpdateConfig", pb.UpdateConfigRequest(config=pb.AppConfig(theme="other")), "AppConfig")
            assert err.value.details() == "保存配置失败｜Permission denied (os error 13)"
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o444
            assert path.read_bytes() == before
            assert client.call("GetConfig", pb.EmptyRequest(), "AppConfig") == settings_before
        finally:
            os.chmod(path, 0o600)


def test_concurrent_updates_leave_one_whole_configuration(pb, core_env, app_dir):
    import concurrent.futures
    with serving_core(core_env) as (proc, host, port):
        client = client_of(pb, host, port)

        def update(i):
            return client.call("UpdateConfig", pb.UpdateConfigRequest(
                config=pb.AppConfig(theme=f"t{i}", search_extra_words=[f"w{i}"])), "AppConfig")

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(update, range(16)))
        final = client.call("GetConfig", pb.EmptyRequest(), "AppConfig")
        stored = tomllib.loads((app_dir / "config.toml").read_text())
    # The file and the slot hold the same call's values, never a mixture.
    i = final.theme[1:]
    assert list(final.search_extra_words) == [f"w{i}"]
    assert stored["theme"] == final.theme and stored["search_extra_words"] == [f"w{i}"]


def test_invalidate_cache_answers_success_for_any_type(pb, core_env):
    with serving_core(core_env) as (proc, host, port):
        client = client_of(pb, host, port)
        for t in (0, 1, 2, 3, 4, 5, 6, 99, -1):
            r = client.call("InvalidateCache", pb.InvalidateCacheRequest(cache_type=t, thread_id=1, page=1,
                                                                         image_key="x"), "SuccessResponse")
            assert r.success
