"""The version flag: exact output, status 0, nothing else touched."""
import subprocess

import pytest

from conftest import VERSION, core_binary, run_core, serving_core

VERSION_LINE = f"orvel-core {VERSION}\n".encode()


@pytest.mark.parametrize("args", [["-v"], ["--version"], ["other", "--version"], ["-v", "--version"]])
def test_version_flag_prints_version_and_creates_nothing(args, core_env, tmp_path):
    r = run_core(args, core_env)
    assert r.returncode == 0
    assert r.stdout == VERSION_LINE
    assert r.stderr == b""
    assert not (tmp_path / "config").exists()


@pytest.mark.parametrize("program_name", ["-v", "--version"])
def test_program_name_counts_as_an_argument(program_name, core_env, tmp_path):
    # Every process argument is looked at, the program name included: a
    # service started under that name prints its version instead of starting.
    r = subprocess.run([program_name], executable=str(core_binary()), input=b"", env=core_env,
                       capture_output=True, timeout=30)
    assert r.stdout == VERSION_LINE
    assert r.stderr == b""
    assert r.returncode == 0
    assert not (tmp_path / "config").exists()


@pytest.mark.parametrize("args", [["-V"], ["--Version"], ["-version"], ["--version=1"]])
def test_other_spellings_are_not_the_version_flag(args, core_env, app_dir):
    # The service starts as without the argument: ready, serving, a clean exit.
    with serving_core(core_env, args):
        assert app_dir.is_dir()
