"""Shared harness: starts the real orvel-core the way the front end does."""
import contextlib
import json
import os
import pathlib
import re
import subprocess

import pytest

READY_RE = re.compile(
    rb'^\{"event":"ready","host":"(::1|127\.0\.0\.1)","port":(\d+),'
    rb'"search":\{"available":true,"writable":true\}\}\n$')


def project_version() -> str:
    """The version the project declares (CMakeLists.txt, its one place)."""
    source = os.environ.get("ORVEL_SOURCE_DIR") or pathlib.Path(__file__).resolve().parents[3]
    text = (pathlib.Path(source) / "CMakeLists.txt").read_text()
    return re.search(r"project\(orvel\b[^)]*\bVERSION ([0-9.]+)", text).group(1)


VERSION = project_version()


def core_binary() -> pathlib.Path:
    build = os.environ.get("ORVEL_BINARY_DIR")
    if not build:
        build = pathlib.Path(__file__).resolve().parents[3] / "build" / "test"
    return pathlib.Path(build) / "core" / "orvel-core"


@pytest.fixture
def core_env(tmp_path):
    """An environment with its own XDG_CONFIG_HOME and no inherited log filter."""
    return core_env_in(tmp_path / "config")


def core_env_in(config_home):
    """core_env with the given XDG_CONFIG_HOME (for fixtures wider than one test)."""
    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = str(config_home)
    env.pop("CORE_LOG", None)
    # The service is built with AddressSanitizer here: let it hunt leaks too
    # (the harness turns that off for the Python interpreter itself).
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] = "detect_leaks=1"
    for key in list(env):
        if key.upper().startswith("ORVEL_"):
            env.pop(key)
    # A configured image host: the start-up probe then asks no forum, and the
    # service's traffic stays on this machine.
    env["ORVEL_IMAGE_CDN_URL"] = "https://127.0.0.1:9"
    return env


@pytest.fixture
def app_dir(tmp_path):
    return tmp_path / "config" / "orvel"


def run_core(args, env, stdin=b"", timeout=30):
    r = subprocess.run([str(core_binary()), *args], input=stdin, env=env,
                       capture_output=True, timeout=timeout)
    assert_only_event_lines(r.stderr)
    return r


def start_core(env, args=()):
    return subprocess.Popen([str(core_binary()), *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


@contextlib.contextmanager
def serving_core(env, args=(), logs=None):
    """A started service whose `ready` line was read; on leaving the block it
    is told to exit and must end with status 0 and nothing more on stderr.
    Its log records are appended to `logs` when given."""
    proc = start_core(env, args)
    try:
        line = proc.stderr.readline()
        m = READY_RE.match(line)
        assert m, line
        yield proc, m.group(1).decode(), int(m.group(2))
        proc.stdin.write(b'{"cmd":"exit"}\n')
        proc.stdin.flush()
        out, err = proc.communicate(timeout=30)
        if logs is not None:
            logs.extend(log_records(out))
    finally:
        if proc.poll() is None:
            proc.kill()
    # Both at once, so a failed exit shows what the service printed.
    assert (proc.returncode, err) == (0, b"")
    assert_only_event_lines(line + err)


def log_records(stdout: bytes):
    """The JSON log lines of a run, in order."""
    return [json.loads(line) for line in stdout.decode("utf-8").splitlines() if line]


def messages(stdout: bytes):
    return [r["fields"]["message"] for r in log_records(stdout)]


def assert_only_event_lines(stderr: bytes):
    """Standard error carries nothing but compact event lines, "event" first."""
    assert stderr.endswith(b"\n") or stderr == b""
    for line in stderr.splitlines():
        assert line.startswith(b'{"event":"'), line
        value = json.loads(line)
        assert list(value)[0] == "event"
