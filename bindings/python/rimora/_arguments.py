"""The checks every argument passes before the library sees it.

ctypes would truncate a Python int to a C int without a word (2**32 + 7
becomes 7) and would cut a path at its first NUL byte, so numbers must be
ints within C int range and paths must be whole.
"""
import operator
import os
from typing import Any, Tuple, Union

INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1
FORMATS = ("png", "jpg", "jpeg", "bmp")

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Color = Tuple[int, int, int]


def c_int(where: str, name: str, value: Any) -> int:
    """value as a C int: an int (or an integer type with __index__, such as
    NumPy's), never a bool, a float or a str; TypeError or OverflowError
    naming the argument otherwise."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError("%s: %s must be an int, not %s" % (where, name, type(value).__name__))
    number = operator.index(value)
    if not INT_MIN <= number <= INT_MAX:
        raise OverflowError("%s: %s = %d is outside C int range [%d, %d]"
                            % (where, name, number, INT_MIN, INT_MAX))
    return number


def color(where: str, value: Any) -> Color:
    """(red, green, blue), each a C int; the library takes each modulo 256."""
    parts = None
    if not isinstance(value, (str, bytes)):
        try:
            parts = tuple(value)
        except TypeError:
            pass
    if parts is None or len(parts) != 3:
        raise TypeError("%s: color must be (red, green, blue), not %r" % (where, value))
    return tuple(c_int(where, "color[%d]" % i, part) for i, part in enumerate(parts))


def path(where: str, name: str, value: Any) -> bytes:
    """A str, bytes or os.PathLike path as the bytes the library opens."""
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError("%s: %s must be a str, bytes or os.PathLike path, not %s"
                        % (where, name, type(value).__name__))
    encoded = os.fsencode(value)
    if b"\0" in encoded:
        raise ValueError("%s: %s contains a NUL byte: %r" % (where, name, value))
    return encoded


def image_format(where: str, fmt: Any) -> str:
    """An output format name: png, jpg, jpeg or bmp, in any case."""
    if not isinstance(fmt, str) or fmt.lower() not in FORMATS:
        raise ValueError("%s: fmt must be one of %s, not %r" % (where, ", ".join(FORMATS), fmt))
    return fmt.lower()
