"""scripts/check-includes keeps the tests of a layer off the layers above it.

A test folder named after a layer (core/tests/storage/db for
core/src/storage/db) may include that layer and those below it, and the
test helpers of folders no higher; other test folders (core/tests/startup)
sit above every layer. Each case is a tiny tree with one include.
"""
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-includes"

# Headers of the tree every case starts from.
HEADERS = [
    "core/src/sql/query.h",
    "core/src/models/db/models.h",
    "core/src/storage/db/store.h",
    "core/tests/storage/db/store_fixture.h",
    "core/tests/api/client_env.h",
]

CASES = [
    # (including file, included header, expected problem or None)
    ("core/tests/sql/query_test.cpp", "core/src/sql/query.h", None),
    ("core/tests/sql/query_test.cpp", "core/src/models/db/models.h",
     "core/tests/sql/query_test.cpp:1: the tests of core/src/sql include the higher layer core/src/models/db"),
    ("core/tests/models/db/models_test.cpp", "core/src/sql/query.h", None),
    ("core/tests/models/db/models_test.cpp", "core/tests/storage/db/store_fixture.h",
     "core/tests/models/db/models_test.cpp:1: the tests of core/src/models/db include the higher layer "
     "core/src/storage/db"),
    ("core/tests/storage/db/forum_test.cpp", "core/tests/api/client_env.h", None),
    ("core/tests/storage/db/store_test.cpp", "core/src/models/db/models.h", None),
    ("core/tests/startup/tasks_test.cpp", "core/src/storage/db/store.h", None),
    ("core/tests/fake_forum/forum.cpp", "core/tests/storage/db/store_fixture.h", None),
]


@pytest.mark.parametrize("source,header,problem", CASES)
def test_tests_of_a_layer_stay_below_the_layers_above(tmp_path, source, header, problem):
    for h in HEADERS:
        (tmp_path / h).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / h).write_text("#pragma once\n")
    (tmp_path / source).parent.mkdir(parents=True, exist_ok=True)
    (tmp_path / source).write_text(f'#include "{header}"\n')
    run = subprocess.run(["/usr/bin/python3", str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    if problem is None:
        assert run.returncode == 0, run.stdout
        assert run.stdout == "include direction: ok\n"
    else:
        assert run.returncode == 1
        assert run.stdout.splitlines() == [problem, "include direction: 1 problem(s)"]
