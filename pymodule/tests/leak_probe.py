"""Calls every function of the extension many times in a fresh interpreter
and prints, per function, how much resident memory, the interpreter's
allocated blocks and (under AddressSanitizer) the live native heap grew
over the calls. Run by test_pymodule_memory.

    leak_probe.py COUNT [SLICE SLICES]

runs the calls whose index modulo SLICES is SLICE, so that several probes
can share the work.
"""
import ctypes
import gc
import json
import os
import sys

import pymodule_harness

m = pymodule_harness.load_module()

PAGE = os.sysconf("SC_PAGE_SIZE")
POST = '<b>粗</b>&gt;&gt;No.1<br />\n[h]剧[/h]<a href="https://e.com/x">链</a>(´・ω・` )'
AST = m.parse_html_to_ast(POST, ["粗"])
ITEMS = [(POST, ["粗"])]


def native_live_bytes():
    try:
        fn = ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
    except AttributeError:
        return lambda: 0
    fn.restype = ctypes.c_size_t
    return fn


live_bytes = native_live_bytes()


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def refused(fn, *args, **kwargs):
    def call():
        try:
            fn(*args, **kwargs)
        except (TypeError, OverflowError, ValueError):
            return
        raise AssertionError(f"{fn.__name__} accepted a wrong argument")
    return call


CALLS = {
    "normalize_endpoint": lambda: m.normalize_endpoint("https://img.example.com/"),
    "normalize_base_api_url": lambda: m.normalize_base_api_url("http://bad"),
    "normalize_log_level": lambda: m.normalize_log_level(" Warn "),
    "normalize_app_log_level": lambda: m.normalize_app_log_level("warn"),
    "get_app_dir": lambda: m.get_app_dir(),
    "validate_proxy_url": lambda: m.validate_proxy_url("socks5://h:1080").normalized,
    "validate_encrypted_dns": lambda: m.validate_encrypted_dns("udp://x").error,
    "format_date": lambda: m.format_date("2024-05-01T12:00:00+09:00"),
    "normalize_for_compare": lambda: m.normalize_for_compare(POST),
    "str_similarity": lambda: m.str_similarity(POST, "粗"),
    "parse_html_to_content": lambda: m.parse_html_to_content(POST, ["粗"], limit=8),
    "parse_html_to_content_batch": lambda: m.parse_html_to_content_batch(ITEMS, limit=8),
    "parse_html_to_text": lambda: m.parse_html_to_text(POST, ["粗"]),
    "parse_html_to_text_batch": lambda: m.parse_html_to_text_batch(ITEMS),
    "parse_ast_to_content": lambda: m.parse_ast_to_content(AST, 8),
    "parse_ast_first_line_to_content": lambda: m.parse_ast_first_line_to_content(AST),
    "parse_ast_to_text": lambda: m.parse_ast_to_text("not json"),
    "parse_html_to_ast_batch": lambda: m.parse_html_to_ast_batch(ITEMS),
    "parse_html_to_ast": lambda: m.parse_html_to_ast(POST, ("粗",)),
    "extract_plain_text": lambda: m.extract_plain_text(POST),
    # refusals release what they converted before failing
    "refused terms element": refused(m.parse_html_to_ast, POST, ["粗", 1]),
    "refused batch item": refused(m.parse_html_to_text_batch, [(POST, ["粗"]), (POST, None)]),
    "refused limit": refused(m.parse_html_to_content, POST, None, True, -1),
    "refused keyword": refused(m.str_similarity, "a", b="b", c="c"),
    "refused surrogate": refused(m.parse_html_to_content_batch, [(POST, ["\ud800"])]),
    "UrlCheck properties": lambda: (CHECK.normalized, CHECK.error),
}
CHECK = m.validate_proxy_url("http://h:80")


def measure(call, count):
    for _ in range(max(count // 20, 100)):
        call()
    gc.collect()
    before = rss(), sys.getallocatedblocks(), live_bytes()
    for _ in range(count):
        call()
    gc.collect()
    after = rss(), sys.getallocatedblocks(), live_bytes()
    return [a - b for a, b in zip(after, before)]


if __name__ == "__main__":
    count = int(sys.argv[1])
    part, parts = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (0, 1)
    names = list(CALLS)[part::parts]
    print(json.dumps({name: measure(CALLS[name], count) for name in names}))
