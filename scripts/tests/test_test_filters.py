"""scripts/test-filters splits a folder's test executable into its ctest
entries by the suites each entry's sources define, and checks the split
against the tests the executable lists.

`scan` cases are tiny entries of source text; `check` runs a stand-in
executable that prints a fixed --gtest_list_tests listing.
"""
import pathlib
import subprocess
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "test-filters"


def run(*args):
    return subprocess.run(["/usr/bin/python3", str(SCRIPT), *map(str, args)], capture_output=True, text=True)


def scan(tmp_path, entries):
    """Writes each entry's sources ({name: [text, ...]}) and scans them."""
    args = []
    for name, texts in entries.items():
        args += ["--entry", name]
        for i, text in enumerate(texts):
            path = tmp_path / f"{name}_{i}_test.cpp"
            path.write_text(textwrap.dedent(text))
            args.append(path)
    return run("scan", *args)


FILTER_CASES = [
    ("TEST(Plain, a) {}\nTEST_F(Fixture, b) {}\nTEST(Plain, c) {}", "Plain.*:Fixture.*"),
    # The name may sit on the next line, and macros inside comments and
    # literals are not tests.
    ("TEST(\n    Wrapped,\n    a) {}", "Wrapped.*"),
    ('// TEST(Commented, a)\n/* TEST(Block, b)\n*/ const char* s = "TEST(Quoted, c)";\n'
     'const char* r = R"x(TEST(Raw, d) )" )x";\nint n = 1\'000;\nTEST(Real, e) {}', "Real.*"),
    ("TEST_P(Param, a) {}\nINSTANTIATE_TEST_SUITE_P(Small, Param, ::testing::Values(1));\n"
     "INSTANTIATE_TEST_SUITE_P(Big, Param, ::testing::Values(9));", "Small/Param.*:Big/Param.*"),
    ("TEST_P(Bare, a) {}\nINSTANTIATE_TEST_SUITE_P(, Bare, ::testing::Values(1));", "Bare.*"),
    ("TYPED_TEST_SUITE(Typed, Types);\nTYPED_TEST(Typed, a) {}", "Typed/*"),
    ("TYPED_TEST_SUITE_P(TypedP);\nTYPED_TEST_P(TypedP, a) {}\nREGISTER_TYPED_TEST_SUITE_P(TypedP, a);\n"
     "INSTANTIATE_TYPED_TEST_SUITE_P(Ints, TypedP, IntTypes);", "Ints/TypedP/*"),
    ("TEST_P(OldParam, a) {}\nINSTANTIATE_TEST_CASE_P(Old, OldParam, ::testing::Values(1));", "Old/OldParam.*"),
]


@pytest.mark.parametrize("text,expected", FILTER_CASES)
def test_an_entry_runs_the_suites_its_sources_define(tmp_path, text, expected):
    result = scan(tmp_path, {"one_tests": [text]})
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"one_tests {expected}\n"


def test_each_entry_gets_its_own_filter_and_the_file_holds_them_all(tmp_path):
    (tmp_path / "a_test.cpp").write_text("TEST(Alpha, x) {}\n")
    (tmp_path / "b_test.cpp").write_text("TEST(Beta, x) {}\n")
    (tmp_path / "c_test.cpp").write_text("TEST_F(Gamma, x) {}\n")
    out = tmp_path / "filters"
    result = run("scan", "--write", out, "--entry", "a_tests", tmp_path / "a_test.cpp",
                 "--entry", "bc_tests", tmp_path / "b_test.cpp", tmp_path / "c_test.cpp")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "a_tests Alpha.*\nbc_tests Beta.*:Gamma.*\n"
    assert out.read_text() == result.stdout


SCAN_PROBLEMS = [
    ({"a_tests": ["TEST(Shared, x) {}"], "b_tests": ["\nTEST(Other, y) {}\nTEST(Shared, z) {}"]},
     "b_tests_0_test.cpp:3: suite Shared is defined in the sources of both a_tests"),
    ({"a_tests": ["TEST(Fine, x) {}"], "empty_tests": ["// TEST(Gone, x)\nint helper();"]},
     "empty_tests: no test suite found in its sources"),
    ({"p_tests": ["TEST_P(Lonely, x) {}"]},
     "p_tests: TEST_P suite Lonely is not instantiated"),
    ({"t_tests": ["TYPED_TEST_P(LonelyTyped, x) {}"]},
     "t_tests: TYPED_TEST_P suite LonelyTyped is not instantiated"),
]


@pytest.mark.parametrize("entries,problem", SCAN_PROBLEMS)
def test_a_split_that_would_drop_or_repeat_tests_fails(tmp_path, entries, problem):
    result = scan(tmp_path, entries)
    assert result.returncode == 1
    assert problem in result.stderr
    assert result.stdout == ""


LISTING = """\
Running main() from ./googletest/src/gtest_main.cc
Alpha.
  x
  y
Small/Param.
  a/0  # GetParam() = 1
Typed/0.  # TypeParam = int
  a
"""

CHECK_CASES = [
    ("a Alpha.*\nb Small/Param.*:Typed/*\n", 0, "test filters: 4 tests in 2 entries, ok"),
    # A suite that no entry's filter names.
    ("a Alpha.*\nb Small/Param.*\n", 1,
     "Typed/0.a is run by no entry (re-run the configure step, or teach scripts/test-filters the macro "
     "that defines it)"),
    # One that two entries name.
    ("a Alpha.*:Typed/*\nb Small/Param.*:Typed/*\n", 1, "Typed/0.a is run by 2 entries: a b"),
    # A stale filter.
    ("a Alpha.*\nb Small/Param.*:Typed/*\nc Gone.*\n", 1, "c runs no test"),
]


@pytest.mark.parametrize("filters,code,line", CHECK_CASES)
def test_check_finds_tests_run_by_no_entry_or_by_two(tmp_path, filters, code, line):
    exe = tmp_path / "fake_tests"
    exe.write_text("#!/bin/sh\n[ \"$1\" = --gtest_list_tests ] || exit 3\ncat <<'EOF'\n" + LISTING + "EOF\n")
    exe.chmod(0o755)
    (tmp_path / "filters").write_text(filters)
    result = run("check", exe, tmp_path / "filters")
    assert result.returncode == code, result.stdout
    assert line in result.stdout.splitlines()


def test_check_fails_when_the_executable_cannot_list(tmp_path):
    exe = tmp_path / "broken_tests"
    exe.write_text("#!/bin/sh\necho oops >&2\nexit 1\n")
    exe.chmod(0o755)
    (tmp_path / "filters").write_text("a Alpha.*\n")
    result = run("check", exe, tmp_path / "filters")
    assert result.returncode == 1
    assert "--gtest_list_tests exited with 1" in result.stdout
