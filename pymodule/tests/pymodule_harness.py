"""Finds the built extension and the stand-ins the tests run it with.

The front end imports the extension as orvel._orvel from its own package
`orvel`, whose orvel.utils.util holds the colour helper the extension
calls, and draws with rich and Textual. rich is the real one here; Textual's
content and style modules and the front end's package are small stand-ins
of ours (stand_ins/), written from what the extension expects of them. The
stand-in package `orvel` is extended with the build directory, so that the
extension is imported under its real name.
"""
import importlib
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
STAND_INS = HERE / "stand_ins"


def build_dir() -> pathlib.Path:
    build = os.environ.get("ORVEL_BINARY_DIR")
    if not build:
        build = HERE.parents[1] / "build" / "test"
    return pathlib.Path(build)


def module_dir() -> pathlib.Path:
    return build_dir() / "pymodule"


def use_stand_ins() -> None:
    if str(STAND_INS) not in sys.path:
        sys.path.insert(0, str(STAND_INS))


def load_module():
    """orvel._orvel from the build tree."""
    use_stand_ins()
    import orvel

    where = str(module_dir())
    if where not in orvel.__path__:
        orvel.__path__.append(where)
    return importlib.import_module("orvel._orvel")
