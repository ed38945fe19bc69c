"""Stand-in for textual.content: Content(text="", spans=None) with `plain`
and `spans`, and the Span tuple (start, end, style)."""
from typing import Any, NamedTuple


class Span(NamedTuple):
    start: int
    end: int
    style: Any


class Content:
    def __init__(self, text: str = "", spans=None) -> None:
        if not isinstance(text, str):
            raise TypeError("Content text must be str")
        self.plain = text
        self.spans = list(spans) if spans is not None else []
        for span in self.spans:
            if not isinstance(span, Span):
                raise TypeError("spans must hold Span")

    def __repr__(self) -> str:
        return f"Content({self.plain!r}, spans={self.spans!r})"
