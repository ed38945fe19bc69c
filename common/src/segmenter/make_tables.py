#!/usr/bin/python3
"""Turns the word-frequency dictionary and the new-word model into the
segmenter's embedded table (the layout is described in tables.h).

usage: make_tables.py DICT.TXT MODEL_DIR OUT.BIN

DICT.TXT has one "word frequency [tag]" entry per line; a word listed twice
keeps its last frequency, while the total counts every line (so the
probabilities match the ones the dictionary's own users see). MODEL_DIR holds
the three pickled probability tables prob_start.p, prob_trans.p and
prob_emit.p: plain dicts of floats keyed by state letters and characters.
"""

import math
import os
import pickle
import struct
import sys

MAGIC = b"orvseg01"
STATES = "BEMS"
MISSING_EMIT = -3.14e100  # log-probability of a character a state never emits
BMP = 0x10000


class _DataOnly(pickle.Unpickler):
    # The tables are plain containers of strings and floats; refuse anything
    # that would make unpickling run code.
    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"unexpected object {module}.{name} in model table")


def load_pickle(path):
    with open(path, "rb") as f:
        return _DataOnly(f).load()


def read_dictionary(path):
    words = {}
    total = 0
    with open(path, "rb") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.decode("utf-8").strip()
            if not line:
                continue
            parts = line.split(" ")
            if len(parts) < 2:
                sys.exit(f"{path}:{lineno}: expected 'word frequency'")
            word, freq = parts[0], int(parts[1])
            if freq < 0 or freq >= 2**32:
                sys.exit(f"{path}:{lineno}: frequency out of range")
            words[word] = freq
            total += freq
    return words, total


def build_trie(words):
    """Returns nodes in breadth-first order as (char, freq, children) where the
    children of every node are consecutive and sorted by character."""
    root = {}
    freq_of = {}
    for word, freq in words.items():
        node = root
        for ch in word:
            node = node.setdefault(ch, {})
        freq_of[id(node)] = freq
    order = [(0, 0, root)]
    first_child = []
    head = 0
    while head < len(order):
        _, _, node = order[head]
        first_child.append(len(order))
        for ch in sorted(node):
            child = node[ch]
            order.append((ord(ch), freq_of.get(id(child), 0), child))
        head += 1
    first_child.append(len(order))
    return order, first_child


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    dict_path, model_dir, out_path = sys.argv[1:]
    words, total = read_dictionary(dict_path)
    nodes, first_child = build_trie(words)
    n = len(nodes)

    root_bmp = [0] * BMP
    for node_id in range(first_child[0], first_child[1]):
        cp = nodes[node_id][0]
        if cp < BMP:
            root_bmp[cp] = node_id

    start = load_pickle(os.path.join(model_dir, "prob_start.p"))
    trans = load_pickle(os.path.join(model_dir, "prob_trans.p"))
    emit = load_pickle(os.path.join(model_dir, "prob_emit.p"))
    emit_chars = sorted({ord(ch) for table in emit.values() for ch in table})
    if len(emit_chars) >= 0xFFFF:
        sys.exit("too many characters in the emission table")
    emit_index = [0] * BMP
    for i, cp in enumerate(emit_chars):
        if cp < BMP:
            emit_index[cp] = i + 1

    out = bytearray()

    def section(fmt, values):
        out.extend(struct.pack(f"<{len(values)}{fmt}", *values))
        out.extend(b"\0" * (-len(out) % 8))

    out.extend(MAGIC)
    out.extend(struct.pack("<IIQQ", n, len(emit_chars), total, len(words)))
    section("I", root_bmp)
    section("I", first_child)
    section("I", [cp for cp, _, _ in nodes])
    section("I", [freq for _, freq, _ in nodes])
    section("d", [math.log(freq) if freq > 0 else 0.0 for _, freq, _ in nodes])
    section("d", [start[s] for s in STATES])
    section("d", [trans.get(a, {}).get(b, float("-inf")) for a in STATES for b in STATES])
    section("H", emit_index)
    section("I", emit_chars)
    section("d", [emit[s].get(chr(cp), MISSING_EMIT) for cp in emit_chars for s in STATES])

    tmp = out_path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
