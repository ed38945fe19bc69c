"""Shared harness: starts the real orvel-core the way the front end does."""
import os
import pathlib
import subprocess

import pytest


def core_binary() -> pathlib.Path:
    build = os.environ.get("ORVEL_BINARY_DIR")
    if not build:
        build = pathlib.Path(__file__).resolve().parents[3] / "build" / "test"
    return pathlib.Path(build) / "core" / "orvel-core"


@pytest.fixture
def core_env(tmp_path):
    """An environment with its own XDG_CONFIG_HOME and no inherited log filter."""
    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    env.pop("CORE_LOG", None)
    for key in list(env):
        if key.upper().startswith("ORVEL_") and key != "ORVEL_BINARY_DIR":
            env.pop(key)
    return env


def run_core(args, env, stdin=b"", timeout=30):
    return subprocess.run([str(core_binary()), *args], input=stdin, env=env,
                          capture_output=True, timeout=timeout)
