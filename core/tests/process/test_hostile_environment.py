"""Start-up and the front-end channels under an environment that works against
the service: damaged configuration files, odd standard streams, a front end
that stops reading. Each case must end the way the front end can see: one
fatal_error line, or a normal stop."""
import json
import os
import subprocess
import time

import pytest

from conftest import READY_RE, core_binary, messages, run_core

# Generous: the sanitizer build starts in about a second.
BOUND = 60


def wait_for_exit(proc):
    """The exit status, or None when the process still runs after BOUND seconds.
    Reads neither of its pipes."""
    deadline = time.monotonic() + BOUND
    while proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    return proc.poll()


def single_fatal_reason(stderr: bytes) -> str:
    """The reason of the one fatal_error line, which must be UTF-8 JSON."""
    lines = stderr.splitlines()
    assert len(lines) == 1, stderr[:500]
    event = json.loads(lines[0].decode("utf-8"))
    assert list(event) == ["event", "reason"] and event["event"] == "fatal_error"
    return event["reason"]


@pytest.mark.parametrize("text", [
    "x" + ".x" * 14999 + " = 1\n",
    "[" + "x." * 14999 + "x]\n",
], ids=["dotted key", "table header"])
def test_a_key_of_thousands_of_parts_is_one_fatal_error(core_env, app_dir, text):
    app_dir.mkdir(parents=True)
    (app_dir / "config.toml").write_text(text)
    r = run_core([], core_env, timeout=BOUND)
    assert r.returncode == 1, r.stderr[:500]
    reason = single_fatal_reason(r.stderr)
    assert reason.startswith("配置文件初始化失败: 提取配置失败: dotted key of more than 64 parts"), reason
    assert (app_dir / "config.toml").read_text() == text


def test_a_variable_name_of_thousands_of_parts_is_one_fatal_error(core_env):
    name = "ORVEL_" + "x." * 15999 + "x"
    core_env[name] = "1"
    r = run_core([], core_env, timeout=BOUND)
    assert r.returncode == 1
    reason = single_fatal_reason(r.stderr)
    assert reason == f"配置文件初始化失败: 提取配置失败: key nested deeper than 64 levels in environment variable `{name}`"


def test_a_fifo_as_config_is_refused_without_waiting(core_env, app_dir):
    app_dir.mkdir(parents=True)
    os.mkfifo(app_dir / "config.toml")
    r = run_core([], core_env, timeout=BOUND)
    assert r.returncode == 1
    reason = single_fatal_reason(r.stderr)
    assert reason == f"配置文件初始化失败: 提取配置失败: not a regular file: TOML file {app_dir}/config.toml"


def test_fatal_error_line_is_utf8_whatever_the_path_holds(core_env, tmp_path):
    home = os.path.join(os.fsencode(tmp_path), b"\xff\xfe")
    os.makedirs(os.path.join(home, b"orvel"))
    with open(os.path.join(home, b"orvel", b"config.toml"), "wb") as f:
        f.write(b"theme = = 1\n")
    env = {os.fsencode(k): os.fsencode(v) for k, v in core_env.items()}
    env[b"XDG_CONFIG_HOME"] = home
    r = subprocess.run([str(core_binary())], input=b"", env=env, capture_output=True, timeout=BOUND)
    assert r.returncode == 1
    reason = single_fatal_reason(r.stderr)
    assert "/\ufffd\ufffd/orvel/config.toml" in reason, reason


def test_a_symlinked_config_is_saved_through_the_link(core_env, app_dir, tmp_path):
    app_dir.mkdir(parents=True)
    target = tmp_path / "dotfiles" / "orvel.toml"
    target.parent.mkdir()
    target.write_text('theme = "mine"\n')
    (app_dir / "config.toml").symlink_to(target)
    r = run_core([], core_env, timeout=BOUND)
    assert r.returncode == 0, r.stderr
    assert (app_dir / "config.toml").is_symlink()
    saved = target.read_text()
    assert 'theme = "mine"\n' in saved and "subscription_uuids = [\"" in saved


def test_a_save_killed_half_way_leaves_nothing_after_the_next_start(core_env, app_dir):
    app_dir.mkdir(parents=True)
    (app_dir / "config.toml.tmpk9x2m4q1").write_text("theme = \"half")
    r = run_core([], core_env, timeout=BOUND)
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in app_dir.iterdir() if ".tmp" in p.name) == []
    assert "已删除中断保存留下的临时配置文件" in messages(r.stdout)


def test_closed_standard_input_is_the_end_of_input(core_env):
    # `<&-`: descriptor 0 must not be taken by whatever the service opens next.
    r = subprocess.run([str(core_binary())], env=core_env, capture_output=True, timeout=BOUND,
                       preexec_fn=lambda: os.close(0))
    assert r.returncode == 0, r.stderr
    assert READY_RE.match(r.stderr)
    assert "stdin 退出任务完成，可能是 Python 进程被杀掉或主动关闭了 stdin" in messages(r.stdout)


def test_standard_input_that_fails_every_read_is_reported_once_and_ends(core_env, tmp_path):
    directory = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)  # every read: EISDIR
    try:
        r = subprocess.run([str(core_binary())], env=core_env, stdin=directory, capture_output=True,
                           timeout=BOUND)
    finally:
        os.close(directory)
    assert r.returncode == 0, r.stderr
    msgs = messages(r.stdout)
    assert msgs.count("stdin 读取错误，已忽略") == 1
    assert "stdin 退出任务完成，可能是 Python 进程被杀掉或主动关闭了 stdin" in msgs


def test_an_exit_line_of_megabytes_stops(core_env):
    line = b'{"cmd":"exit","pad":"' + b"x" * (2 << 20) + b'"}\n'
    proc = subprocess.Popen([str(core_binary())], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=core_env)
    try:
        assert READY_RE.match(proc.stderr.readline())
        proc.stdin.write(line)
        proc.stdin.flush()
        # Standard input stays open: only the exit line can stop it.
        assert wait_for_exit(proc) == 0
        out = proc.stdout.read()
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0
    assert "stdin 读取错误，已忽略" not in messages(out)


def test_a_front_end_that_never_reads_the_log_can_still_stop_the_service(core_env):
    """Once the log pipe is full, logging threads used to block in write(), and
    with them the exit command and Ctrl+C."""
    proc = subprocess.Popen([str(core_binary())], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=core_env)
    try:
        assert READY_RE.match(proc.stderr.readline())
        # One warn line each, far more than the pipe holds.
        proc.stdin.write(b'{"cmd":"noop-' + b"z" * 50 + b'"}\n' * 3000)
        proc.stdin.write(b'{"cmd":"exit"}\n')
        proc.stdin.flush()
        assert wait_for_exit(proc) == 0, "still running with its log pipe full"
        err = proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
    assert err == b""
