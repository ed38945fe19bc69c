"""Start-up, the front-end channels and shutdown, through the real binary."""
import json
import os
import signal
import socket
import stat
import subprocess

import pytest

from conftest import (READY_RE, VERSION, assert_only_event_lines, core_binary, log_records,
                      messages, run_core, serving_core, start_core)


def test_ready_line_is_exact_and_the_port_accepts(core_env):
    with serving_core(core_env) as (proc, host, port):
        family = socket.AF_INET6 if host == "::1" else socket.AF_INET
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect((host, port))


def test_first_start_writes_config_owner_only_and_second_leaves_it(core_env, app_dir):
    first = run_core([], core_env)
    assert first.returncode == 0, first.stderr
    path = app_dir / "config.toml"
    assert stat.S_IMODE(os.stat(app_dir).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    text = path.read_text("utf-8")
    assert "subscription_uuids = [\"" in text
    assert "search_extra_words = [\n    \"" in text
    assert "本地订阅 UUID 为空，已自动生成 v4 UUID" in messages(first.stdout)
    before = os.stat(path)

    second = run_core([], core_env)
    assert second.returncode == 0, second.stderr
    after = os.stat(path)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert path.read_text("utf-8") == text
    assert "本地订阅 UUID 为空，已自动生成 v4 UUID" not in messages(second.stdout)


def test_invalid_toml_is_one_fatal_error_and_the_file_is_kept(core_env, app_dir):
    app_dir.mkdir(parents=True)
    broken = b'theme = "unterminated\n'
    (app_dir / "config.toml").write_bytes(broken)
    r = run_core([], core_env)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    event = json.loads(lines[0])
    assert list(event) == ["event", "reason"]
    assert event["event"] == "fatal_error"
    assert event["reason"].startswith("配置文件初始化失败: 提取配置失败: ")
    assert "line 1" in event["reason"]
    assert (app_dir / "config.toml").read_bytes() == broken


@pytest.mark.parametrize("name", ["ORVEL_MOUSE_BACK", "orvel_mouse_back"])
def test_bad_environment_value_fails_start_up(core_env, name):
    core_env[name] = "yes"
    r = run_core([], core_env)
    assert r.returncode == 1
    assert r.stderr == (
        '{"event":"fatal_error","reason":"配置文件初始化失败: 提取配置失败: invalid type: '
        'string \\"yes\\", expected a boolean for key `mouse_back` in environment variable `'
        + name + '`"}\n').encode("utf-8")


def test_environment_values_are_not_written_to_the_file(core_env, app_dir):
    core_env["ORVEL_PROXY_PASSWORD"] = "secret"
    core_env["Orvel_Theme"] = "nord"
    r = run_core([], core_env)
    assert r.returncode == 0, r.stderr
    text = (app_dir / "config.toml").read_text("utf-8")
    assert 'proxy_password = ""\n' in text and 'theme = ""\n' in text
    assert b"secret" not in r.stdout


@pytest.mark.parametrize("stdin, stops_on", [
    (b"", "eof"),
    (b'{"cmd":"exit"}\n', "exit"),
    (b'  {"cmd":"exit","extra":[1,{"a":null}]}  \r\n', "exit"),
    (b'{"cmd":"exit"}', "exit"),
    (b'{"cmd":"Exit"}\n{"cmd":" exit"}\n{"cmd":"status"}\n', "eof"),
    (b'["exit"]\n{"cmd":null}\n{}\n{"cmd":"exit"}{"cmd":"exit"}\nexit\n', "eof"),
    (b"\n \t\n\xe3\x80\x80\n", "eof"),
    (b'\xff\xfe\n{"cmd":"exit"}\n', "exit"),
])
def test_stdin_commands(core_env, stdin, stops_on):
    core_env["CORE_LOG"] = "debug"
    r = run_core([], core_env, stdin=stdin)
    assert r.returncode == 0, r.stderr
    assert READY_RE.match(r.stderr), r.stderr
    msgs = messages(r.stdout)
    eof_msg = "stdin 退出任务完成，可能是 Python 进程被杀掉或主动关闭了 stdin"
    assert (eof_msg in msgs) == (stops_on == "eof")
    assert ("通过 stdin 收到 exit 指令" in msgs) == (stops_on == "exit")
    records = log_records(r.stdout)
    unknown = [x["fields"]["command"] for x in records
               if x["fields"]["message"] == "收到未知指令，已忽略"]
    invalid = [x["fields"]["raw"] for x in records
               if x["fields"]["message"] == "stdin 收到无效 JSON，已忽略"]
    errors = [x for x in records if x["fields"]["message"] == "stdin 读取错误，已忽略"]
    if stdin.startswith(b'{"cmd":"Exit"}'):
        assert unknown == ["Exit", " exit", "status"]
    elif stdin.startswith(b'["exit"]'):
        assert invalid == ['["exit"]', '{"cmd":null}', "{}",
                           '{"cmd":"exit"}{"cmd":"exit"}', "exit"]
    elif stdin.startswith(b"\xff"):
        assert len(errors) == 1
    else:
        assert unknown == [] and invalid == [] and errors == []
    # The watcher logs the end of input after sending the notice, so that
    # line may land among the shutdown lines.
    # The engine's own debug records (the index writer letting its lock go)
    # may land among them too.
    service = [r["fields"]["message"] for r in records if not r["target"].startswith("sorvik")]
    tail = [m for m in service if m != eof_msg][-4:]
    assert tail == ["正在优雅关闭服务端...", "正在执行优雅清理...", "在途后台任务已全部完成", "清理完毕，安全退出"]
    assert "接收到 stdin 退出信号..." in msgs
    assert_only_event_lines(r.stderr)


def test_sigint_logs_the_shutdown_sequence_and_exits_zero(core_env):
    proc = start_core(core_env)
    try:
        assert READY_RE.match(proc.stderr.readline())
        proc.send_signal(signal.SIGINT)
        # Standard input stays open: the stop comes from the signal alone.
        proc.wait(timeout=30)
        out, err = proc.stdout.read(), proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0
    assert err == b""
    info = [(r["level"], r["fields"]["message"]) for r in log_records(out)]
    assert info[-4:] == [
        ("INFO", "接收到 Ctrl+C 终止信号..."),
        ("INFO", "正在优雅关闭服务端..."),
        ("INFO", "在途后台任务已全部完成"),
        ("INFO", "清理完毕，安全退出"),
    ]


def test_debug_log_names_the_listening_address(core_env):
    core_env["CORE_LOG"] = "debug"
    r = run_core([], core_env)
    assert r.returncode == 0
    host, port = READY_RE.match(r.stderr).groups()
    started = [x for x in log_records(r.stdout) if x["fields"]["message"].startswith("服务已启动在 ")]
    assert len(started) == 1
    assert started[0]["fields"] == {"message": f"服务已启动在 {host.decode()}:{port.decode()}",
                                    "port": int(port), "host": host.decode()}
    assert started[0]["level"] == "DEBUG"


def test_log_shows_start_and_effective_endpoint(core_env):
    core_env["CORE_LOG"] = "debug"
    r = run_core([], core_env)
    records = log_records(r.stdout)
    assert records[0]["fields"] == {"message": "服务启动中...", "version": VERSION}
    assert any(x["fields"]["message"] == "生效的基础 JSON API 端点（默认）" for x in records)
    assert any(x["fields"]["message"] == "数据与配置根目录" for x in records)


def test_without_ipv6_loopback_ready_names_ipv4(core_env):
    """A fresh network namespace has no usable ::1, so the IPv4 fallback binds."""
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot create a network namespace here")
    r = subprocess.run(["unshare", "-n", str(core_binary())], input=b"", env=core_env,
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    m = READY_RE.match(r.stderr)
    assert m and m.group(1) == b"127.0.0.1", r.stderr
    warn = [x for x in log_records(r.stdout)
            if x["fields"]["message"] == "IPv6 回环 [::1]:0 绑定失败，回退到 127.0.0.1"]
    assert len(warn) == 1 and warn[0]["level"] == "WARN" and warn[0]["fields"]["error"]


def test_descriptor_exhaustion_fails_cleanly(core_env):
    """Under ever smaller descriptor limits the service either starts, or
    fails start-up with one fatal_error, or (when even the listener cannot be
    opened) ends with "Error: " and status 1; it never panics."""
    import resource

    if b"__asan_init" in core_binary().read_bytes():
        # The sanitizers' own checks need descriptors and misfire without them.
        pytest.skip("needs a build without sanitizers (ORVEL_BINARY_DIR=build/release)")

    def limited(n):
        return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))

    saw_error_exit = False
    for n in range(24, 3, -1):
        r = subprocess.run([str(core_binary())], input=b"", env=core_env, capture_output=True,
                           timeout=30, preexec_fn=limited(n))
        if r.returncode == 127:  # too few descriptors to load the libraries
            continue
        assert b"Panic" not in r.stderr, (n, r.stderr)
        assert r.returncode in (0, 1), (n, r.returncode, r.stderr)
        if r.stderr.startswith(b"Error: "):
            assert r.returncode == 1
            assert r.stderr == b"Error: Too many open files (os error 24)\n", r.stderr
            saw_error_exit = True
    assert saw_error_exit
