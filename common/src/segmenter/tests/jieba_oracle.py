#!/usr/bin/python3
"""Cuts text with Debian's python3-jieba, the reference the segmenter's cuts
are compared with.

usage: jieba_oracle.py MODE IN OUT
  MODE cut | cut_hmm | search | search_hmm: each line of IN becomes one line
       of OUT, its words joined by tabs; white space words are left out, as
       the segmenter never gives them.
  MODE time_search: cuts IN (one post per line) for search without the
       new-word step and writes to OUT the seconds it took, dictionary loading
       excluded.
  MODE time_init: writes to OUT the seconds that loading the dictionary took
       and the growth of the process's peak resident memory in KiB; IN is
       not read.
"""

import logging
import resource
import sys
import time


def main():
    mode, in_path, out_path = sys.argv[1:4]
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    import jieba

    jieba.setLogLevel(logging.ERROR)
    jieba.initialize()
    if mode == "time_init":
        elapsed = time.perf_counter() - start
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss_before
        with open(out_path, "w") as f:
            f.write(f"{elapsed:.6f} {grown}\n")
        return
    with open(in_path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if mode == "time_search":
        start = time.perf_counter()
        for line in lines:
            for _ in jieba.cut_for_search(line, HMM=False):
                pass
        elapsed = time.perf_counter() - start
        with open(out_path, "w") as f:
            f.write(f"{elapsed:.6f}\n")
        return
    cut = {
        "cut": lambda s: jieba.cut(s, HMM=False),
        "cut_hmm": lambda s: jieba.cut(s, HMM=True),
        "search": lambda s: jieba.cut_for_search(s, HMM=False),
        "search_hmm": lambda s: jieba.cut_for_search(s, HMM=True),
    }[mode]
    with open(out_path, "w", encoding="utf-8") as f:
        for line in lines:
            f.write("\t".join(w for w in cut(line) if w.strip()) + "\n")


if __name__ == "__main__":
    main()
