"""scripts/install-deps lists exactly the header packages that the code uses.

A package missing from the list breaks the build on a fresh machine (this
one already has it); a header package that nothing includes is installed
for nothing. Both are read off the tree's own `#include <...>` lines, the
system data paths it names (/usr/lib, /usr/share) and dpkg's file lists.
"""
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCE_DIRS = ["base", "common", "search", "core", "pymodule"]
BENCH_DIRS = ["bench"]
INCLUDE_ROOTS = [pathlib.Path("/usr/include"), pathlib.Path("/usr/include/x86_64-linux-gnu"),
                 *sorted(pathlib.Path("/usr/include").glob("python3*"))]
# The compiler's own headers: they come with build-essential.
TOOLCHAIN = re.compile(r"^(libc6-dev|linux-libc-dev|libstdc\+\+-\d+-dev|libgcc-\d+-dev|libcrypt-dev)$")
# Packages the build needs although no source includes their headers.
USED_WITHOUT_INCLUDE = {
    # CMake's GTest package (from libgtest-dev) names gmock's library, and
    # find_package(GTest) fails when that file is missing.
    "libgmock-dev",
}

pytestmark = pytest.mark.skipif(shutil.which("dpkg-query") is None, reason="needs dpkg")


def listed_packages():
    text = (ROOT / "scripts" / "install-deps").read_text()
    base = re.search(r'^PACKAGES="(.*?)"', text, re.S | re.M).group(1).split()
    bench = re.search(r'--bench\) PACKAGES="\$PACKAGES ([^"]*)"', text).group(1).split()
    return set(base), set(bench)


def system_files(dirs):
    """The system headers the sources include by <...> and the data paths
    that the sources and build files name."""
    found = {}
    include = re.compile(r"^\s*#\s*include\s*<([^>]+)>", re.M)
    data_path = re.compile(r"/usr/(?:lib|share)/[^\s\"');$]+")
    for d in dirs:
        for src in (ROOT / d).rglob("*"):
            if not src.is_file():
                continue
            if src.suffix in (".h", ".hpp", ".cc", ".cpp", ".py", ".cmake") or src.name == "CMakeLists.txt":
                text = src.read_text(errors="replace")
                for path in data_path.findall(text):
                    if pathlib.Path(path).exists():
                        found.setdefault(path.rstrip("/"), f"{src.relative_to(ROOT)}: {path}")
            if src.suffix not in (".h", ".hpp", ".cc", ".cpp"):
                continue
            for name in include.findall(text):
                for root in INCLUDE_ROOTS:
                    path = root / name
                    if path.is_file():
                        found.setdefault(str(path.resolve()), f"{src.relative_to(ROOT)}: <{name}>")
                        break
    return found


def owners(paths):
    """Header path -> the package that ships it (paths no package owns are left out)."""
    if not paths:
        return {}
    r = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True)
    out = {}
    for line in r.stdout.splitlines():
        pkgs, _, path = line.partition(": ")
        out[path] = pkgs.split(",")[0].split(":")[0].strip()
    return out


def ships_headers(package):
    r = subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True)
    return r.returncode == 0 and any(line.startswith("/usr/include/") for line in r.stdout.splitlines())


def used_packages(dirs):
    headers = system_files(dirs)
    return {pkg: headers[path] for path, pkg in owners(sorted(headers)).items()
            if path in headers and not TOOLCHAIN.match(pkg)}


def test_every_included_header_package_is_installed():
    base, bench = listed_packages()
    missing = {pkg: where for pkg, where in used_packages(SOURCE_DIRS).items() if pkg not in base}
    assert missing == {}
    missing = {pkg: where for pkg, where in used_packages(BENCH_DIRS).items() if pkg not in base | bench}
    assert missing == {}


def test_every_installed_header_package_is_included():
    base, bench = listed_packages()
    used = set(used_packages(SOURCE_DIRS)) | USED_WITHOUT_INCLUDE
    unused = sorted(p for p in base if p not in used and ships_headers(p))
    assert unused == []
    used |= set(used_packages(BENCH_DIRS))
    unused = sorted(p for p in bench if p not in used and ships_headers(p))
    assert unused == []
