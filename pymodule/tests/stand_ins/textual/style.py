"""Stand-in for textual.style.Style.

Keeps exactly the keyword arguments it was made with (`given`), the
metadata of from_meta (`meta`), and combines two styles with `+` the way
Textual does: the right side wins where it says something. `from_meta_calls`
counts the from_meta calls, so tests can tell whether metadata was passed.
"""
FIELDS = {"foreground", "background", "bold", "dim", "italic", "underline", "strike", "link", "reverse"}


class Style:
    from_meta_calls = 0

    def __init__(self, **kwargs) -> None:
        unknown = set(kwargs) - FIELDS
        if unknown:
            raise TypeError(f"unexpected style keywords {sorted(unknown)}")
        self.given = dict(kwargs)
        self.meta = {}

    @classmethod
    def from_meta(cls, meta: dict) -> "Style":
        if not isinstance(meta, dict):
            raise TypeError("meta must be a dict")
        Style.from_meta_calls += 1
        style = cls()
        style.meta = dict(meta)
        return style

    def __add__(self, other):
        if not isinstance(other, Style):
            return NotImplemented
        combined = Style()
        combined.given = {**self.given, **other.given}
        combined.meta = {**self.meta, **other.meta}
        return combined

    def __repr__(self) -> str:
        return f"Style({self.given!r}, meta={self.meta!r})"
