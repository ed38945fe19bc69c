"""Argument conversion: every wrong argument raises a clear exception that
names the function or the parameter, and never crashes the interpreter."""
import json

import pytest


class Index:
    """An integer by __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BadLength(list):
    """A sequence whose length query fails; iterating still works."""

    def __len__(self):
        raise RuntimeError("no length")


class HugeLength(list):
    """A sequence that claims far more elements than it yields."""

    def __len__(self):
        return 2**62


class NumpyBool:
    """Shaped like numpy.bool_ (module and name), which the flags take."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


NumpyBool.__module__ = "numpy"
NumpyBool.__name__ = "bool_"
NumpyBool.__qualname__ = "bool_"


class Text(str):
    pass


# (function, args, kwargs, exception, text in its message)
REFUSALS = [
    # assignment of arguments to parameters
    ("normalize_endpoint", (), {}, TypeError, "normalize_endpoint() missing required argument 'raw'"),
    ("normalize_endpoint", ("a", "b"), {}, TypeError, "takes 1 positional argument but 2 were given"),
    ("parse_html_to_ast", ("a", None, True, 1), {}, TypeError, "takes from 1 to 3 positional arguments but 4"),
    ("normalize_endpoint", (), {"raw": "a", "extra": 1}, TypeError, "unexpected keyword argument 'extra'"),
    ("parse_html_to_ast", ("x",), {"html": "y"}, TypeError, "multiple values for argument 'html'"),
    ("str_similarity", ("a",), {}, TypeError, "missing required argument 'b'"),
    ("format_date", (), {}, TypeError, "'date_str'"),
    # text parameters
    ("normalize_endpoint", (1,), {}, TypeError, "argument 'raw': expected str, got int"),
    ("str_similarity", (1, None), {}, TypeError, "argument 'a': expected str, got int"),
    ("str_similarity", ("a", b"b"), {}, TypeError, "argument 'b': expected str, got bytes"),
    ("parse_html_to_ast", (None,), {}, TypeError, "argument 'html': expected str, got NoneType"),
    ("parse_ast_to_text", (b"{}",), {}, TypeError, "argument 'ast_json': expected str, got bytes"),
    ("parse_html_to_ast", ("\ud800",), {}, UnicodeEncodeError, "surrogates not allowed"),
    # highlight terms
    ("parse_html_to_ast", ("x", "abc"), {}, TypeError,
     "argument 'highlight_terms': expected a sequence of str, got a single str"),
    ("parse_html_to_ast", ("x", Text("abc")), {}, TypeError, "got a single str"),
    ("parse_html_to_ast", ("x", ["a", 1]), {}, TypeError,
     "argument 'highlight_terms': element 1: expected str, got int"),
    ("parse_html_to_text", ("x", {"a": 1}), {}, TypeError, "argument 'highlight_terms': expected a sequence of str"),
    ("parse_html_to_content", ("x", 5), {}, TypeError, "argument 'highlight_terms': expected a sequence of str"),
    ("parse_html_to_ast", ("x", ["\udc80"]), {}, UnicodeEncodeError, "surrogates not allowed"),
    # flags
    ("parse_html_to_ast", ("x",), {"kaomoji_fix": None}, TypeError,
     "argument 'kaomoji_fix': expected bool, got NoneType"),
    ("parse_html_to_ast", ("x",), {"kaomoji_fix": 1}, TypeError, "argument 'kaomoji_fix': expected bool, got int"),
    ("parse_html_to_text_batch", ([],), {"kaomoji_fix": "yes"}, TypeError, "argument 'kaomoji_fix'"),
    # limits
    ("parse_html_to_content", ("x",), {"limit": -1}, OverflowError, "argument 'limit'"),
    ("parse_html_to_content", ("x",), {"limit": 2**64}, OverflowError, "argument 'limit'"),
    ("parse_ast_to_content", ("",), {"limit": -(2**70)}, OverflowError, "argument 'limit'"),
    ("parse_html_to_content_batch", ([],), {"limit": Index(-3)}, OverflowError, "argument 'limit'"),
    ("parse_html_to_content", ("x",), {"limit": 1.5}, TypeError,
     "argument 'limit': 'float' object cannot be interpreted as an integer"),
    ("parse_ast_first_line_to_content", ("",), {"limit": "3"}, TypeError, "argument 'limit'"),
    # batch items
    ("parse_html_to_ast_batch", ("abc",), {}, TypeError,
     "argument 'items': expected a sequence of (html, terms) tuples, got a single str"),
    ("parse_html_to_ast_batch", (5,), {}, TypeError, "argument 'items': expected a sequence of (html, terms) tuples"),
    ("parse_html_to_ast_batch", ([["<b>x</b>", []]],), {}, TypeError,
     "argument 'items': item 0: expected a tuple (html, terms), got list"),
    ("parse_html_to_text_batch", ([("a", []), ("a", [], 1)],), {}, TypeError,
     "argument 'items': item 1: expected a tuple (html, terms) of 2 elements, got 3 elements"),
    ("parse_html_to_content_batch", ([("a",)],), {}, TypeError, "of 2 elements, got 1 elements"),
    ("parse_html_to_ast_batch", ([("a", None)],), {}, TypeError,
     "argument 'items': item 0: terms: expected a sequence of str, got NoneType"),
    ("parse_html_to_ast_batch", ([("a", "ab")],), {}, TypeError,
     "argument 'items': item 0: terms: expected a sequence of str, got a single str"),
    ("parse_html_to_ast_batch", ([("a", ["x", b"y"])],), {}, TypeError,
     "argument 'items': item 0: terms: element 1: expected str, got bytes"),
    ("parse_html_to_ast_batch", ([(1, [])],), {}, TypeError, "argument 'items': item 0: html: expected str, got int"),
    ("parse_html_to_text_batch", ([("\ud800", [])],), {}, UnicodeEncodeError, "surrogates not allowed"),
]


@pytest.mark.parametrize("name,args,kwargs,error,text", REFUSALS,
                         ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSALS)])
def test_refuses_wrong_arguments(m, name, args, kwargs, error, text):
    with pytest.raises(error) as raised:
        getattr(m, name)(*args, **kwargs)
    assert text in str(raised.value)


def test_refusal_of_an_interpreter_conversion_keeps_the_original_as_cause(m):
    with pytest.raises(OverflowError) as raised:
        m.parse_html_to_content("x", limit=-1)
    assert isinstance(raised.value.__cause__, OverflowError)


def test_conversion_stops_at_the_first_wrong_parameter_in_declaration_order(m):
    # a is looked at before b, html before highlight_terms before kaomoji_fix
    with pytest.raises(TypeError, match="'a'"):
        m.str_similarity(1, 2)
    with pytest.raises(TypeError, match="'highlight_terms'"):
        m.parse_html_to_content("x", "terms", None, -1)
    with pytest.raises(TypeError, match="'kaomoji_fix'"):
        m.parse_html_to_content("x", None, None, -1)


POST = "<b>甲</b>乙 (´・ω・` )"


def ast_of(m, *args, **kwargs):
    return json.loads(m.parse_html_to_ast(POST, *args, **kwargs))


def test_accepted_forms_of_each_argument(m):
    plain = ast_of(m)
    # terms: a tuple reads as the same list; an empty list as None
    assert ast_of(m, ("甲",)) == ast_of(m, ["甲"]) != plain
    assert ast_of(m, []) == ast_of(m, None) == plain
    assert "has_highlight" not in ast_of(m, [])
    # sequences whose length query fails or lies are read by iteration
    assert ast_of(m, BadLength(["甲"])) == ast_of(m, ["甲"])
    assert ast_of(m, HugeLength(["甲"])) == ast_of(m, ["甲"])
    # subclasses of str are text
    assert m.parse_html_to_ast(Text(POST)) == m.parse_html_to_ast(POST)
    # a NumPy boolean is a flag
    assert ast_of(m, kaomoji_fix=NumpyBool(False)) == ast_of(m, kaomoji_fix=False)
    assert ast_of(m, kaomoji_fix=NumpyBool(True)) == ast_of(m, kaomoji_fix=True)
    # limits through __index__, bool being an int
    assert m.parse_html_to_content(POST, limit=Index(1)).plain == "甲..."
    assert m.parse_html_to_content(POST, limit=True).plain == "甲..."
    assert m.parse_html_to_content(POST, limit=2**64 - 1).plain == m.parse_html_to_content(POST).plain
    # items: any sequence of tuples, and tuple subclasses
    from collections import namedtuple

    Item = namedtuple("Item", "html terms")
    assert m.parse_html_to_ast_batch((Item(POST, ()),)) == m.parse_html_to_ast_batch([(POST, [])])
    assert m.parse_html_to_ast_batch(BadLength([(POST, [])])) == [m.parse_html_to_ast(POST)]


def test_kaomoji_fix_defaults_to_on(m):
    on = m.parse_html_to_content(POST).plain
    off = m.parse_html_to_content(POST, kaomoji_fix=False).plain
    assert "\u00a0" in on and "\u00a0" not in off
    assert m.parse_html_to_content(POST, kaomoji_fix=True).plain == on


def test_a_failing_iterator_raises_its_own_error(m):
    class Failing(list):
        """Yields its elements, then fails."""

        def __iter__(self):
            yield from list.__iter__(self)
            raise KeyError("gone")

    with pytest.raises(KeyError):
        m.parse_html_to_ast("x", Failing(["a"]))
    with pytest.raises(KeyError):
        m.parse_html_to_ast_batch(Failing([("a", [])]))
    with pytest.raises(KeyError):
        m.parse_html_to_text_batch([("a", Failing(["a"]))])
