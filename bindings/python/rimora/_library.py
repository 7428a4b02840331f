"""Loading librimora, declaring its eight functions, and calling them one at
a time per process.

The library's message buffer is one per process: one lock is held across
each call and the reading of its message, so threads may call freely.
"""
import ctypes
import ctypes.util
import os
import threading
from typing import Iterator, Optional, Sequence, Tuple

__all__ = ["RimoraError", "library_path", "call", "init", "cleanup", "last_error"]


class RimoraError(RuntimeError):
    """A failed call; str(error) is the library's message."""


def _candidates() -> Iterator[str]:
    env = os.environ.get("RIMORA_LIBRARY")
    if env:
        yield env
    here = os.path.dirname(os.path.abspath(__file__))
    bundled = os.path.join(here, "librimora.so.1")  # copied in by pip (RIMORA_BUNDLE)
    if os.path.exists(bundled):
        yield bundled
    try:  # written by pip (from pkg-config) or cmake --install
        from ._install import LIBRARY  # type: ignore[import]
        yield str(LIBRARY)
    except ImportError:
        pass
    found = ctypes.util.find_library("rimora")
    if found:
        yield found
    yield "librimora.so.1"
    yield os.path.join(here, "..", "..", "..", "build", "librimora.so")


def _load() -> Tuple[ctypes.CDLL, str]:
    errors = []
    for path in _candidates():
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            errors.append(str(e))
    raise ImportError("cannot load librimora: " + "; ".join(errors))


_lib, library_path = _load()

# How many C ints each effect takes after its two paths.
NUMBERS = {"solid": 4, "padding": 4, "sides": 7, "rounded": 1, "shadow": 6}

_lib.rimora_init.argtypes, _lib.rimora_init.restype = [], ctypes.c_int
_lib.rimora_cleanup.argtypes, _lib.rimora_cleanup.restype = [], None
_lib.rimora_last_error.argtypes, _lib.rimora_last_error.restype = [], ctypes.c_char_p
_FUNCTIONS = {}
for _name, _count in NUMBERS.items():
    _f = getattr(_lib, "rimora_" + _name)
    _f.argtypes = [ctypes.c_char_p, ctypes.c_char_p] + [ctypes.c_int] * _count
    _f.restype = ctypes.c_int
    _FUNCTIONS[_name] = _f

# ctypes releases the GIL during a call, and the library's message belongs to
# the whole process: without the lock, another thread's call could replace a
# failure's message before it is read.
_lock = threading.Lock()


def _new_lock_in_child() -> None:
    # A fork taken while another thread held the lock would leave the
    # child's copy held for ever.
    global _lock
    _lock = threading.Lock()


os.register_at_fork(after_in_child=_new_lock_in_child)


def lock() -> threading.Lock:
    """The lock every call that may write the library's message holds."""
    return _lock


def call(effect: str, src: bytes, dst: bytes, numbers: Sequence[int]) -> Optional[bytes]:
    """One library call with arguments already checked (paths encoded, every
    number a C int): None on success, else the library's message as bytes."""
    function = _FUNCTIONS[effect]
    with _lock:
        if function(src, dst, *numbers) == 1:
            return None
        message: bytes = _lib.rimora_last_error()
        return message


def decode(message: bytes) -> str:
    return message.decode("utf-8", errors="replace")


def init() -> None:
    """Empties the message buffer (optional)."""
    with _lock:
        _lib.rimora_init()


def cleanup() -> None:
    """Empties the message buffer (optional)."""
    with _lock:
        _lib.rimora_cleanup()


def last_error() -> str:
    """The last failure message in this process, or "" when there is none."""
    with _lock:
        message: bytes = _lib.rimora_last_error()
    return decode(message)
