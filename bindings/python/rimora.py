"""Python bindings for the rimora library (standard library only).

    import rimora
    rimora.shadow("photo.jpg", "framed.png", dx=12, dy=12, blur=20)

Every function takes paths as str, bytes or os.PathLike, returns None on
success, and raises RimoraError with the library's message on failure.
Colours are (red, green, blue) tuples; each component is taken modulo 256.
Calls must not overlap: the library keeps one message buffer per process.

The library is found through the RIMORA_LIBRARY environment variable (a
path), then the system's library search (an installed librimora.so.1),
then the build tree beside these bindings (build/librimora.so).
"""
import ctypes
import ctypes.util
import os

__all__ = ["RimoraError", "solid", "padding", "sides", "rounded", "shadow",
           "init", "cleanup", "last_error", "library_path"]


class RimoraError(RuntimeError):
    """A failed call; str(error) is the library's message."""


def _candidates():
    env = os.environ.get("RIMORA_LIBRARY")
    if env:
        yield env
    found = ctypes.util.find_library("rimora")
    if found:
        yield found
    yield "librimora.so.1"
    here = os.path.dirname(os.path.abspath(__file__))
    yield os.path.join(here, "..", "..", "build", "librimora.so")


def _load():
    errors = []
    for path in _candidates():
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            errors.append(str(e))
    raise ImportError("cannot load librimora: " + "; ".join(errors))


_lib, library_path = _load()
_c_path, _c_int = ctypes.c_char_p, ctypes.c_int

_lib.rimora_init.argtypes, _lib.rimora_init.restype = [], _c_int
_lib.rimora_cleanup.argtypes, _lib.rimora_cleanup.restype = [], None
_lib.rimora_last_error.argtypes, _lib.rimora_last_error.restype = [], ctypes.c_char_p
for _name, _numbers in [("rimora_solid", 4), ("rimora_padding", 4), ("rimora_sides", 7),
                        ("rimora_rounded", 1), ("rimora_shadow", 6)]:
    _f = getattr(_lib, _name)
    _f.argtypes = [_c_path, _c_path] + [_c_int] * _numbers
    _f.restype = _c_int


def _path(p):
    return os.fsencode(p)


def _check(ok):
    if ok != 1:
        raise RimoraError(last_error())


def init():
    """Empties the message buffer (optional)."""
    _lib.rimora_init()


def cleanup():
    """Empties the message buffer (optional)."""
    _lib.rimora_cleanup()


def last_error():
    """The last failure message, or "" when there is none."""
    return _lib.rimora_last_error().decode("utf-8", errors="replace")


def solid(src, dst, width, color=(255, 255, 255)):
    """An opaque border `width` pixels wide on every side."""
    _check(_lib.rimora_solid(_path(src), _path(dst), width, *color))


def padding(src, dst, amount, color=(255, 255, 255)):
    """The same as solid(), as padding."""
    _check(_lib.rimora_padding(_path(src), _path(dst), amount, *color))


def sides(src, dst, top, right, bottom, left, color=(255, 255, 255)):
    """An opaque border with its own width on each side."""
    _check(_lib.rimora_sides(_path(src), _path(dst), top, right, bottom, left, *color))


def rounded(src, dst, radius):
    """Transparent anti-aliased corners of `radius` pixels."""
    _check(_lib.rimora_rounded(_path(src), _path(dst), radius))


def shadow(src, dst, dx=8, dy=8, blur=12, color=(0, 0, 0)):
    """The image over a blurred silhouette of itself, shifted by (dx, dy)."""
    _check(_lib.rimora_shadow(_path(src), _path(dst), dx, dy, blur, *color))
