"""The version flag: exact output, status 0, nothing else touched."""
import pytest

from conftest import run_core


@pytest.mark.parametrize("args", [["-v"], ["--version"], ["other", "--version"]])
def test_version_flag_prints_version_and_creates_nothing(args, core_env, tmp_path):
    r = run_core(args, core_env)
    assert r.returncode == 0
    assert r.stdout == b"orvel-core 0.1.49\n"
    assert r.stderr == b""
    assert not (tmp_path / "config").exists()


@pytest.mark.parametrize("args", [["-V"], ["--Version"], ["-version"]])
def test_other_spellings_are_not_the_version_flag(args, core_env):
    r = run_core(args, core_env)
    assert b"orvel-core 0.1.49\n" != r.stdout
