"""Styled text: real rich Text objects and (stand-in) Textual Content
objects with the spans, styles and metadata of the rendered post."""
import json
import sys

import pytest
from rich.style import Style as RichStyle
from rich.text import Span as RichSpan
from rich.text import Text

from orvel.utils import util
from textual import content as textual_content
from textual import style as textual_style

LINK = "https://example.com/t/1"
LINK_BLUE = util.Color(0x00, 0x88, 0xCC)


def style_key(style):
    """What a rich Style says, without its random link id (which makes two
    equal styles with a link or metadata compare unequal)."""
    color = style.color.triplet if style.color else None
    return (color, style.bold, style.italic, style.dim, style.strike, style.underline, style.link, style.meta)


def spans_key(spans):
    return [(s.start, s.end, style_key(s.style)) for s in spans]


def spoiler_ids(spans):
    ids = [s.style.meta.get("spoiler_id") for s in spans]
    assert all(i is None or (isinstance(i, str) and i.isdigit()) for i in ids)
    return ids


# (html, terms, plain, spans as (start, end, Style keyword arguments))
RICH_CASES = [
    ("<b>粗体</b>普通", None, "粗体普通", [(0, 2, dict(bold=True))]),
    ("<i>斜</i><s>删</s><u>下</u><small>小</small>", None, "斜删下小",
     [(0, 1, dict(italic=True)), (1, 2, dict(strike=True)), (2, 3, dict(underline=True)), (3, 4, dict(dim=True))]),
    (f'<a href="{LINK}">链接</a>', None, "链接",
     [(0, 2, dict(underline=True, link=LINK, color="#0088CC", meta={"link": True}))]),
    ("&gt;&gt;No.123 回复", None, ">>No.123 回复", [(0, 8, dict(color="#789922", meta={"reply_post_id": 123}))]),
    ("掷骰<b>4</b><small>[1,6]</small>", None, "掷骰4[1,6]",
     [(2, 3, dict(bold=True, color="#FA8072")), (3, 8, dict(dim=True, color="#FA8072"))]),
    ("粗体与细体", ["粗体"], "粗体与细体", [(0, 2, dict(meta={"highlight": True}))]),
    # a colour the front end refuses leaves a span without colour
    ('<font color="nosuchcolour">字</font>', None, "字", [(0, 1, dict())]),
    ("<blockquote>引用</blockquote>", None, "  ▎ 引用",
     [(0, 4, dict(meta={"quote-bar": True})), (4, 6, dict(italic=True, meta={"quote": True}))]),
    ("没有样式", None, "没有样式", []),
]


@pytest.mark.parametrize("html,terms,plain,spans", RICH_CASES)
def test_rich_text_with_its_spans_and_styles(m, html, terms, plain, spans):
    text = m.parse_html_to_text(html, terms)
    assert type(text) is Text
    assert text.plain == plain
    assert spans_key(text.spans) == spans_key(RichSpan(a, b, RichStyle(**kwargs)) for a, b, kwargs in spans)
    for span in text.spans:
        assert type(span) is RichSpan and type(span.style) is RichStyle
    # the tree's JSON renders the same
    assert spans_key(m.parse_ast_to_text(m.parse_html_to_ast(html, terms)).spans) == spans_key(text.spans)


def test_rich_spoilers_carry_their_id_as_text(m):
    text = m.parse_html_to_text("[h]剧透[/h] 与 [h]&gt;&gt;No.5[/h]")
    assert text.plain == "剧透 与 >>No.5"
    first, second = text.spans
    a, b = spoiler_ids(text.spans)
    assert a != b
    assert (first.start, first.end, first.style.meta) == (0, 2, {"spoiler_id": a})
    assert (second.start, second.end) == (5, 11)
    assert second.style.meta == {"reply_post_id": 5, "spoiler_id": b}
    assert second.style.color.triplet == (0x78, 0x99, 0x22)


def reply_ref_tree(ref_id):
    properties = {} if ref_id is None else {"ref-id": ref_id}
    return json.dumps({"type": "root", "children": [
        {"type": "element", "tag_name": "reply-ref", "properties": properties,
         "children": [{"type": "text", "value": "r"}]}]})


# ref-id -> the metadata value, or None when the key is left out
REPLY_IDS = [
    ("123", 123), ("-5", -5), ("+7", 7), ("0", 0), ("2147483647", 2147483647), ("-2147483648", -2147483648),
    ("12a", None), ("", None), ("+", None), ("-", None), ("99999999999", None), ("2147483648", None),
    ("-2147483649", None), ("+-5", None), (" 5", None), ("5 ", None), ("１２", None), ("True", None),
    ("true", True), (None, True),
]


@pytest.mark.parametrize("ref_id,value", REPLY_IDS)
def test_reply_post_id_metadata(m, ref_id, value):
    tree = reply_ref_tree(ref_id)
    [span] = m.parse_ast_to_text(tree).spans
    expected = {} if value is None else {"reply_post_id": value}
    assert span.style.meta == expected
    assert [type(v) for v in span.style.meta.values()] == [type(v) for v in expected.values()]

    calls = textual_style.Style.from_meta_calls
    [span] = m.parse_ast_to_content(tree).spans
    assert span.style.meta == expected
    assert textual_style.Style.from_meta_calls == calls + (value is not None)
    assert span.style.given == {"foreground": util.Color(0x78, 0x99, 0x22)}


# (html, plain, spans as (start, end, given keyword arguments, meta))
TEXTUAL_CASES = [
    ("<b>粗体</b>普通", "粗体普通", [(0, 2, {"bold": True}, {})]),
    (f'<a href="{LINK}">链接</a>', "链接",
     [(0, 2, {"underline": True, "link": LINK, "foreground": LINK_BLUE}, {"link": True})]),
    ('<font color="nosuchcolour">字</font>', "字", [(0, 1, {}, {})]),
    ("<h2>标题</h2>", "标题", [(0, 2, {"bold": True, "foreground": util.Color(0x00, 0xAD, 0xB5)}, {})]),
    ("没有样式", "没有样式", []),
]


@pytest.mark.parametrize("html,plain,spans", TEXTUAL_CASES)
def test_textual_content_with_its_spans_and_styles(m, html, plain, spans):
    content = m.parse_html_to_content(html)
    assert type(content) is textual_content.Content
    assert content.plain == plain
    got = [(s.start, s.end, s.style.given, s.style.meta) for s in content.spans]
    assert got == spans
    for span in content.spans:
        assert type(span) is textual_content.Span
    for span, (_, _, given, _) in zip(content.spans, spans):
        if "foreground" in given:  # the colour object itself, not its hex form
            assert type(span.style.given["foreground"]) is util.Color


def test_flags_that_are_not_set_are_not_passed(m):
    [span] = m.parse_html_to_content("<b>x</b>").spans
    assert span.style.given == {"bold": True}
    [span] = m.parse_html_to_text("<b>x</b>").spans
    assert span.style.italic is None and span.style.dim is None


def test_colour_function_failures_drop_only_the_colour(m, monkeypatch):
    def refuse(name):
        raise RuntimeError("no colours today")

    monkeypatch.setattr(util, "parse_textual_color_by_name", refuse)
    [span] = m.parse_html_to_text(f'<a href="{LINK}">链接</a>').spans
    assert style_key(span.style) == style_key(RichStyle(underline=True, link=LINK, meta={"link": True}))
    [span] = m.parse_html_to_content(f'<a href="{LINK}">链接</a>').spans
    assert span.style.given == {"underline": True, "link": LINK}


def test_colour_without_hex_reaches_textual_only(m, monkeypatch):
    marker = object()
    monkeypatch.setattr(util, "parse_textual_color_by_name", lambda name: marker)
    [span] = m.parse_html_to_text("<h1>t</h1>").spans
    assert span.style == RichStyle(bold=True)
    [span] = m.parse_html_to_content("<h1>t</h1>").spans
    assert span.style.given == {"bold": True, "foreground": marker}


def test_colour_function_is_looked_up_at_every_call(m, monkeypatch):
    seen = []

    def record(name):
        seen.append(name)
        return util.Color(1, 2, 3)

    monkeypatch.setattr(util, "parse_textual_color_by_name", record)
    [span] = m.parse_html_to_text('<font color=" \'Salmon\' ">x</font>').spans
    assert seen == ["salmon"]
    assert span.style.color.triplet == (1, 2, 3)


def test_interrupts_in_the_colour_function_are_not_swallowed(m, monkeypatch):
    def interrupt(name):
        raise KeyboardInterrupt

    monkeypatch.setattr(util, "parse_textual_color_by_name", interrupt)
    with pytest.raises(KeyboardInterrupt):
        m.parse_html_to_text("<h1>t</h1>")
    with pytest.raises(KeyboardInterrupt):
        m.parse_html_to_content_batch([("<h1>t</h1>", [])])


def test_a_failing_style_class_fails_the_whole_call(m, monkeypatch):
    class Refusing(textual_style.Style):
        def __init__(self, **kwargs):
            if kwargs.get("italic"):
                raise ValueError("no italics")
            super().__init__(**kwargs)

    monkeypatch.setattr(textual_style, "Style", Refusing)
    assert m.parse_html_to_content("<b>x</b>").spans[0].style.given == {"bold": True}
    with pytest.raises(ValueError, match="no italics"):
        m.parse_html_to_content("<b>x</b><i>y</i>")
    with pytest.raises(ValueError, match="no italics"):
        m.parse_html_to_content_batch([("<b>x</b>", []), ("<i>y</i>", []), ("z", [])])


def test_missing_front_end_module_fails_every_builder(m, monkeypatch):
    monkeypatch.setitem(sys.modules, "orvel.utils.util", None)
    calls = [
        lambda: m.parse_html_to_text("plain"),
        lambda: m.parse_html_to_content(""),
        lambda: m.parse_html_to_text_batch([("plain", [])]),
        lambda: m.parse_html_to_content_batch([("plain", [])]),
        lambda: m.parse_ast_to_text(""),
        lambda: m.parse_ast_to_content("not json"),
        lambda: m.parse_ast_first_line_to_content(m.parse_html_to_ast("x")),
    ]
    for call in calls:
        with pytest.raises(ImportError):
            call()
    assert m.parse_html_to_ast("plain")


def test_missing_attribute_fails_with_attribute_error(m, monkeypatch):
    monkeypatch.delattr(util, "parse_textual_color_by_name")
    with pytest.raises(AttributeError):
        m.parse_html_to_text("x")
    monkeypatch.undo()
    monkeypatch.delattr(textual_content, "Span")
    with pytest.raises(AttributeError):
        m.parse_html_to_content("x")
