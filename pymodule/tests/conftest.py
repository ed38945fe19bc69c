import pytest

import pymodule_harness

# The test modules import the stand-ins at their top.
pymodule_harness.use_stand_ins()


@pytest.fixture(scope="session")
def m():
    """The extension module, imported as the front end imports it."""
    return pymodule_harness.load_module()


@pytest.fixture
def app_env(tmp_path, monkeypatch):
    """A configuration directory of the test's own."""
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    return tmp_path / "config" / "orvel"
