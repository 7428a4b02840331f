"""The checks every argument passes before the library sees it.

ctypes would truncate a Python int to a C int without a word (2**32 + 7
becomes 7) and would cut a path at its first NUL byte, so numbers must be
ints within C int range and paths must be whole.
"""
import operator
import os
from typing import Any, Sequence, SupportsIndex, Tuple, Union

INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1
FORMATS = ("png", "jpg", "jpeg", "bmp")

Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
# What the hints accept: an int or NumPy integer; a colour as any sequence
# of three of them (a tuple, a list).
Number = SupportsIndex
Color = Sequence[SupportsIndex]
RGB = Tuple[int, int, int]


def _is_bool(value: Any) -> bool:
    # Python's bool and NumPy's bool_ both have __index__; neither is a width.
    kind = type(value)
    return isinstance(value, bool) or (kind.__module__ == "numpy" and kind.__name__ == "bool_")


def c_int(where: str, name: str, value: Any) -> int:
    """value as a C int: an int (or an integer type with __index__, such as
    NumPy's), never a bool, a float or a str; TypeError or OverflowError
    naming the argument otherwise."""
    if _is_bool(value) or not hasattr(type(value), "__index__"):
        raise TypeError("%s: %s must be an int, not %s" % (where, name, type(value).__name__))
    try:
        number = operator.index(value)
    except TypeError:  # a NumPy array: only a scalar is one number
        raise TypeError("%s: %s must be an int, not %s" % (where, name, type(value).__name__)) \
            from None
    if not INT_MIN <= number <= INT_MAX:
        raise OverflowError("%s: %s = %d is outside C int range [%d, %d]"
                            % (where, name, number, INT_MIN, INT_MAX))
    return number


def color(where: str, value: Any) -> RGB:
    """(red, green, blue), each a C int; the library takes each modulo 256."""
    parts = None
    if not isinstance(value, (str, bytes)):
        try:
            parts = tuple(value)
        except TypeError:
            pass
    if parts is None or len(parts) != 3:
        raise TypeError("%s: color must be (red, green, blue), not %r" % (where, value))
    red, green, blue = (c_int(where, "color[%d]" % i, part) for i, part in enumerate(parts))
    return red, green, blue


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
