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

MAGIC = b"orvseg04"
STATES = "BEMS"
MISSING_EMIT = -3.14e100  # log-probability of a character a state never emits
BMP = 0x10000
ROOT = 0xFFFFFFFE  # parent of the first characters
HASHED = 0x10000  # a one-character prefix c < HASHED is node c; others are HASHED + slot
ROOT_FIELD = 0x1FFFFF  # ROOT in a node's 21-bit parent field
NO_PREFIX = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000000))[0]  # NaN
MASK64 = (1 << 64) - 1


def slot_hash(parent, label, bits):
    # Must match child_slot() in tables.h.
    h = ((parent * 0x9E3779B97F4A7C15) ^ (label * 0xC2B2AE3D27D4EB4F)) & MASK64
    return h >> (64 - bits)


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
    """Returns the log-frequencies of the one-character prefixes in the BMP
    (NaN for no prefix, -inf for a prefix that is no word), and every other
    prefix in an open-addressing table keyed by (node of the prefix one
    shorter, last character), parents first: the slots as (parent, label,
    freq) or None, their bit count, and the number of prefixes."""
    root = {}
    freq_of = {}
    for word, freq in words.items():
        if "\0" in word:
            sys.exit("a dictionary word holds a NUL character")
        node = root
        for ch in word:
            node = node.setdefault(ch, {})
        freq_of[id(node)] = freq
    prefixes = 0
    stack = [root]
    while stack:
        node = stack.pop()
        prefixes += len(node)
        stack.extend(node.values())
    bits = max(4, (2 * prefixes).bit_length())  # at most half full
    mask = (1 << bits) - 1
    slots = [None] * (1 << bits)
    first = [NO_PREFIX] * BMP
    queue = []
    for ch in sorted(root):
        if ord(ch) < BMP:
            first[ord(ch)] = log_freq(freq_of.get(id(root[ch]), 0))
            queue.append((ord(ch), root[ch]))
    queue.append((ROOT, {ch: child for ch, child in root.items() if ord(ch) >= BMP}))
    head = 0
    while head < len(queue):
        parent, node = queue[head]
        head += 1
        for ch in sorted(node):
            label = ord(ch)
            i = slot_hash(parent, label, bits)
            while slots[i] is not None:
                i = (i + 1) & mask
            child = node[ch]
            slots[i] = (parent, label, freq_of.get(id(child), 0))
            queue.append((HASHED + i, child))
    return first, slots, bits, prefixes


def log_freq(freq):
    return math.log(freq) if freq > 0 else float("-inf")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    dict_path, model_dir, out_path = sys.argv[1:]
    words, total = read_dictionary(dict_path)
    first, slots, bits, prefixes = build_trie(words)

    # One bit per hash value at two more bits of precision than the slots:
    # most lookups at word boundaries find no child, and this small bitmap
    # stays in cache where the slots would not.
    filter_bits = bits + 2
    bloom = [0] * ((1 << filter_bits) // 64)
    for slot in slots:
        if slot is not None:
            h = slot_hash(slot[0], slot[1], filter_bits)
            bloom[h >> 6] |= 1 << (h & 63)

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
    if bits > 20:
        sys.exit("too many prefixes for 21-bit node ids")
    # Nodes name their frequency by its rank among the distinct ones, which
    # fits a node into 8 bytes.
    freqs = sorted({slot[2] for slot in slots if slot is not None and slot[2] > 0})
    rank = {f: i + 1 for i, f in enumerate(freqs)}

    out.extend(struct.pack("<IIQQII", bits, len(emit_chars), total, len(words), filter_bits, len(freqs) + 1))
    section("d", first)
    for slot in slots:
        if slot is None:
            out.extend(struct.pack("<Q", 0))
            continue
        parent, label, freq = slot
        field = ROOT_FIELD if parent == ROOT else parent
        out.extend(struct.pack("<Q", field | label << 21 | rank.get(freq, 0) << 42))
    section("Q", bloom)
    section("d", [float("-inf")] + [math.log(f) for f in freqs])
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
