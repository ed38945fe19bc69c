"""No call leaks: resident memory, the interpreter's allocated blocks and
the live native heap stay flat over 100,000 calls of every function (and
of a few refused calls), each measured after a warm-up in a fresh
interpreter."""
import json
import os
import subprocess
import sys

import pytest

import pymodule_harness

CALLS = 100_000
PROBES = 4  # interpreters sharing the calls, to keep the wall time down

MAX_RSS_GROWTH = 4 << 20  # bytes: under 42 bytes a call
MAX_BLOCK_GROWTH = 200  # one leaked object a call would be 100,000
MAX_NATIVE_GROWTH = 64 << 10  # bytes; one leaked byte a call would be 100,000


@pytest.mark.long
def test_memory_stays_flat_over_many_calls(tmp_path):
    env = dict(os.environ)
    env["XDG_CONFIG_HOME"] = str(tmp_path / "config")
    if "ASAN_OPTIONS" in env:
        # Freed memory would otherwise sit in the sanitizer's quarantine and
        # grow the resident set by itself; stack traces per allocation only
        # cost time here.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0:malloc_context_size=0"
    probe = str(pymodule_harness.HERE / "leak_probe.py")
    procs = [subprocess.Popen([sys.executable, probe, str(CALLS), str(i), str(PROBES)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for i in range(PROBES)]
    results = {}
    for proc in procs:
        out, err = proc.communicate(timeout=900)
        assert proc.returncode == 0, err
        results.update(json.loads(out))

    assert len(results) >= 20
    growth = {name: dict(zip(("rss", "blocks", "native"), values)) for name, values in results.items()}
    leaks = {name: g for name, g in growth.items()
             if g["rss"] > MAX_RSS_GROWTH or g["blocks"] > MAX_BLOCK_GROWTH or g["native"] > MAX_NATIVE_GROWTH}
    assert not leaks, leaks
