"""Parsing: batches against single calls, the interpreter lock released
while posts parse, the tree's JSON path with its fallbacks, and the plain
helpers."""
import json
import sys
import threading
import time

import pytest

POSTS = [
    "<b>粗体</b>和<i>斜体</i>",
    "&gt;&gt;No.50000001<br />\n回复 [h]剧透[/h] 内容",
    '<font color="#789922">&gt;绿字</font><br />\n<a href="https://example.com/t/1">链接</a>',
    "",
    "掷骰 <b>4</b><small>[1,6]</small> (´・ω・` )",
    "<ul><li>一</li><li>二</li></ul><blockquote>引用</blockquote>",
]
TERMS = [["粗体"], [], ["链接", "绿"], ["x"], [], ["二"]]
ITEMS = list(zip(POSTS, TERMS))


def without_spoiler_id(meta):
    # Spoiler ids are numbered across the whole process: compare without them.
    return {k: v for k, v in meta.items() if k != "spoiler_id"}


def content_key(content):
    return content.plain, [(s.start, s.end, s.style.given, without_spoiler_id(s.style.meta)) for s in content.spans]


def text_key(text):
    return text.plain, [(s.start, s.end, s.style.bold, s.style.italic, s.style.dim, s.style.link,
                         s.style.color.triplet if s.style.color else None, without_spoiler_id(s.style.meta))
                        for s in text.spans]


def test_batches_equal_single_calls_in_item_order(m):
    asts = m.parse_html_to_ast_batch(ITEMS)
    assert asts == [m.parse_html_to_ast(html, terms or None) for html, terms in ITEMS]
    assert asts == [m.parse_html_to_ast(html, terms) for html, terms in ITEMS]

    texts = m.parse_html_to_text_batch(ITEMS, kaomoji_fix=False)
    assert [text_key(t) for t in texts] == [
        text_key(m.parse_html_to_text(html, terms, kaomoji_fix=False)) for html, terms in ITEMS]

    contents = m.parse_html_to_content_batch(ITEMS, limit=7)
    assert [content_key(c) for c in contents] == [
        content_key(m.parse_html_to_content(html, terms, limit=7)) for html, terms in ITEMS]
    assert [c.plain for c in contents] == [m.parse_html_to_content(h, t, limit=7).plain for h, t in ITEMS]


def test_empty_terms_in_a_batch_mean_no_highlight(m):
    [tree] = m.parse_html_to_ast_batch([("<b>粗体</b>", [])])
    assert "has_highlight" not in json.loads(tree)
    [tree] = m.parse_html_to_ast_batch([("<b>粗体</b>", ["粗"])])
    assert json.loads(tree)["has_highlight"] is True


def test_empty_batches(m):
    assert m.parse_html_to_ast_batch([]) == []
    assert m.parse_html_to_text_batch([]) == []
    assert m.parse_html_to_content_batch(()) == []


def test_class_lookup_happens_even_for_an_empty_batch(m, monkeypatch):
    monkeypatch.setitem(sys.modules, "orvel.utils.util", None)
    with pytest.raises(ImportError):
        m.parse_html_to_text_batch([])
    with pytest.raises(ImportError):
        m.parse_html_to_content_batch([])
    assert m.parse_html_to_ast_batch([("<b>x</b>", [])]) == [m.parse_html_to_ast("<b>x</b>")]


def large_batch():
    post = ("<b>第一行</b>&gt;&gt;No.12345678<br />\n" * 20 + "[h]剧透[/h] https://example.com/t/1 " * 10)
    return [(post + str(i), ["第一"]) for i in range(1500)]


def advances_during(call):
    """Runs `call` while a second Python thread ticks; True when the thread
    ticked in the middle half of the call, which it cannot do while the
    call holds the interpreter lock."""
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.0005)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        while not ticks:
            time.sleep(0.001)
        start = time.monotonic()
        call()
        end = time.monotonic()
    finally:
        done.set()
        thread.join()
    quarter = (end - start) / 4
    return any(start + quarter < t < end - quarter for t in ticks)


@pytest.mark.parametrize("name", ["parse_html_to_ast_batch", "parse_html_to_text_batch", "parse_html_to_content_batch"])
def test_another_thread_runs_while_a_large_batch_parses(m, name):
    items = large_batch()
    assert advances_during(lambda: getattr(m, name)(items))


def test_another_thread_runs_while_one_large_post_parses(m):
    html = "".join(f"<p>段落 {i} <b>粗体</b> &gt;&gt;No.{i}</p>" for i in range(20000))
    assert advances_during(lambda: m.extract_plain_text(html))
    assert advances_during(lambda: m.parse_html_to_ast(html))


def test_threads_parse_at_the_same_time_with_the_same_results(m):
    items = large_batch()[:200]
    expected = m.parse_html_to_ast_batch(items)
    results = [None] * 4

    def work(i):
        results[i] = m.parse_html_to_ast_batch(items)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


# ---- the tree's JSON ----

def node(kind, **fields):
    return {"type": kind, **fields}


def tree_json(children, **root):
    return json.dumps({"type": "root", **root, "children": children}, ensure_ascii=False)


def element_with_child(child):
    return tree_json([node("element", tag_name="b", properties={}, children=[child])])


def test_ast_json_path(m):
    from rich.text import Text
    from textual.content import Content

    empty = m.parse_ast_to_content("")
    assert type(empty) is Content and empty.plain == "" and empty.spans == []
    assert type(m.parse_ast_to_text("")) is Text and m.parse_ast_to_text("").plain == ""

    word = m.parse_ast_to_content("单词")
    assert word.plain == "单词" and word.spans == []

    ast = m.parse_html_to_ast("<b>粗体</b>普通")
    assert content_key(m.parse_ast_to_content(ast)) == content_key(m.parse_html_to_content("<b>粗体</b>普通"))
    assert m.parse_ast_to_text(ast).plain == "粗体普通"
    assert m.parse_ast_to_content(ast, limit=1).plain == "粗..."
    assert m.parse_ast_to_content(ast, limit=0).plain == "..."


# Documents the reader refuses: shown as their own text, unstyled.
UNREADABLE = [
    '{"type":"root"}',                                  # no children
    tree_json([]) + " x",                               # characters after the value
    '{"type":"root","children":[',                     # malformed
    tree_json([node("element")]),                       # element without tag_name
    tree_json([node("text")]),                          # text without value
    tree_json([{"value": "x"}]),                        # node without type
    tree_json([node(1, value="x")]),                    # index form only below the top level
    element_with_child(node("Element", tag_name="i")),  # kinds are exact
    element_with_child(node(" text", value="x")),
    element_with_child(node(-1, value="x")),
    element_with_child(node(0.0, value="x")),
    element_with_child(node(2, value="x")),
    element_with_child(node(True, value="x")),
    element_with_child(node(None, value="x")),
    tree_json([], has_highlight="yes"),
]


@pytest.mark.parametrize("text", UNREADABLE)
def test_unreadable_tree_json_shows_the_raw_text(m, text):
    for fn in (m.parse_ast_to_text, m.parse_ast_to_content, m.parse_ast_first_line_to_content):
        result = fn(text)
        assert result.plain == text and list(result.spans) == []


def test_nested_nodes_may_name_their_kind_by_index(m):
    as_index = element_with_child(node(1, value="文字"))
    as_name = element_with_child(node("text", value="文字"))
    assert content_key(m.parse_ast_to_content(as_index)) == content_key(m.parse_ast_to_content(as_name))
    nested = element_with_child(node(0, tag_name="i", properties={}, children=[node("text", value="斜")]))
    assert m.parse_ast_to_content(nested).spans[0].style.given == {"bold": True, "italic": True}


def test_missing_root_type_and_highlight_have_defaults(m):
    assert m.parse_ast_to_text('{"children":[{"type":"text","value":"x"}]}').plain == "x"


def test_first_line(m):
    ast = m.parse_html_to_ast("<b>第一</b>行<br />\n第二行")
    assert m.parse_ast_first_line_to_content(ast).plain == "第一行"
    assert m.parse_ast_first_line_to_content(ast, limit=2).plain == "第一..."
    assert m.parse_ast_first_line_to_content(m.parse_html_to_ast("一行")).plain == "一行"


def test_limits(m):
    html = "<b>粗体</b>普通"
    assert m.parse_html_to_content(html, limit=None).plain == "粗体普通"
    zero = m.parse_html_to_content(html, limit=0)
    assert zero.plain == "..." and zero.spans == []
    cut = m.parse_html_to_content(html, limit=3)
    assert cut.plain == "粗体普..."
    assert [(s.start, s.end) for s in cut.spans] == [(0, 2)]
    # the empty post is parsed like any other
    assert m.parse_html_to_content("", limit=0).plain == ""
    assert m.parse_html_to_text("").plain == "" and m.parse_html_to_text("").spans == []


# ---- the plain helpers ----

def test_plain_helpers(m, app_env):
    assert m.extract_plain_text("甲<br>乙<p>丙</p>") == "甲\n乙丙"
    assert m.normalize_for_compare(" [6] \n <b>4</b><small>[0,6]</small> ") == "[0,6]\n[0,6]"
    assert m.str_similarity("[6]", "<b>4</b><small>[0,6]</small>") == 1.0
    assert 0.0 < m.str_similarity("abcdef", "abcxyz") < 1.0
    assert m.str_similarity("", "abc") == 0.0
    assert m.format_date("not a date") == "未知时间"
    assert m.format_date("  ") == "未知时间"

    ok, path = m.get_app_dir()
    assert ok is True and path == str(app_env) and app_env.is_dir()


def test_app_dir_failure_is_a_value(m, tmp_path, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(blocker))
    ok, message = m.get_app_dir()
    assert ok is False
    assert message.startswith("获取配置目录失败：") and "os error" in message
