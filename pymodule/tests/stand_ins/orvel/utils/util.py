"""Stand-in for the front end's colour helper.

The extension calls parse_textual_color_by_name with the colour text of a
span: for rich it reads the result's `hex`, for Textual it passes the
result on as the style's foreground. Unknown names raise, as the front
end's helper does for a colour it cannot read.
"""
from typing import NamedTuple

NAMED = {
    "red": (255, 0, 0),
    "green": (0, 128, 0),
    "blue": (0, 0, 255),
    "salmon": (250, 128, 114),
    "white": (255, 255, 255),
}


class Color(NamedTuple):
    r: int
    g: int
    b: int

    @property
    def hex(self) -> str:
        return f"#{self.r:02X}{self.g:02X}{self.b:02X}"


def parse_textual_color_by_name(name: str) -> Color:
    if len(name) == 7 and name.startswith("#"):
        value = int(name[1:], 16)
        return Color(value >> 16, (value >> 8) & 0xFF, value & 0xFF)
    if name in NAMED:
        return Color(*NAMED[name])
    raise ValueError(f"unknown colour {name!r}")
