"""The test build's fuzz replay driver (base/testing/fuzz_replay_main.cpp).

Each folder's fuzz targets share one replay executable, chosen by name on
the command line; a wrong name, a missing or empty corpus or a target that
faults must fail the run, never pass for a clean one. The cases drive base's
replay executable through its probe target (base/tests/fuzz_replay_probe.cpp),
which prints every input it is given and faults on demand.
"""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def replay_binary() -> pathlib.Path:
    build = os.environ.get("ORVEL_BINARY_DIR") or ROOT / "build" / "test"
    return pathlib.Path(build) / "base" / "fuzz_replay_base_tests"


pytestmark = pytest.mark.skipif(not replay_binary().exists(), reason="needs the test build's replay executables")


def run(*args):
    return subprocess.run([str(replay_binary()), *map(str, args)], capture_output=True, text=True, timeout=60)


@pytest.fixture
def corpus(tmp_path):
    """A seed directory holding inputs out of order and a subdirectory."""
    seeds = tmp_path / "seeds"
    seeds.mkdir()
    for name, body in [("b", "second"), ("c", ""), ("a", "first")]:
        (seeds / name).write_text(body)
    (seeds / "nested").mkdir()
    (seeds / "nested" / "ignored").write_text("not replayed")
    return seeds


def test_lists_the_targets_of_its_folder():
    r = run("--list")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["fuzz_base_json", "fuzz_replay_probe"]


def test_replays_files_and_directories_in_sorted_order(corpus, tmp_path):
    extra = tmp_path / "0-extra"
    extra.write_text("extra")
    r = run("fuzz_replay_probe", corpus, extra)
    assert r.returncode == 0, r.stderr
    # Each input reaches the target with exactly its own bytes; the files of
    # a subdirectory are not inputs.
    assert r.stdout.splitlines() == [
        "input 5 extra",
        "input 5 first",
        "input 6 second",
        "input 0 ",
        "fuzz_replay_probe: replayed 4 inputs",
    ]


@pytest.mark.parametrize(
    "args, message",
    [
        (["no_such_target", "SEEDS"], "unknown fuzz target no_such_target; this executable holds:\n"
                                      "fuzz_base_json\nfuzz_replay_probe\n"),
        (["fuzz_replay_probe", "EMPTY"], "fuzz_replay_probe: no seed inputs found\n"),
        (["fuzz_replay_probe"], "fuzz_replay_probe: no seed inputs found\n"),
        # A target whose seed folder was never made, as ctest runs it.
        (["fuzz_replay_probe", "MISSING"], "cannot read MISSING\n"),
        ([], "usage: "),
        (["--empty-input-only"], "usage: "),
        # The empty input alone is no replay: a target needs seeds.
        (["fuzz_replay_probe", "--empty-input-only"], "usage: "),
        (["fuzz_replay_probe", "SEEDS", "--empty-input-only"], "usage: "),
    ],
)
def test_refuses_what_would_replay_nothing(args, message, corpus, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    places = {"SEEDS": corpus, "EMPTY": empty, "MISSING": tmp_path / "missing"}
    args = [places.get(a, a) for a in args]
    r = run(*args)
    assert r.returncode != 0
    assert r.stdout == ""
    assert r.stderr.startswith(message.replace("MISSING", str(tmp_path / "missing")))


@pytest.mark.parametrize(
    "fault, report",
    [
        ("abort", ""),
        # The target gets a copy of exactly the input's size, so that
        # AddressSanitizer reports a read past its end.
        ("overread", "heap-buffer-overflow"),
    ],
)
def test_a_target_that_faults_fails_the_run(fault, report, corpus):
    (corpus / "b").write_text(fault)
    r = run("fuzz_replay_probe", corpus)
    assert r.returncode != 0
    assert r.stdout.splitlines() == ["input 5 first", f"input {len(fault)} {fault}"]
    assert report in r.stderr
