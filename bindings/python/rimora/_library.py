"""Loading librimora, declaring its eight functions, and calling them one at
a time per process.

The library's message buffer is one per process: one lock is held across
each call and the reading of its message, so threads may call freely.
"""
import ctypes
import ctypes.util
import os
import threading
from typing import Any, Dict, Iterator, NamedTuple, Optional, Sequence

__all__ = ["RimoraError", "path", "loaded", "call", "init", "cleanup", "last_error"]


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


# How many C ints each effect takes after its two paths.
NUMBERS = {"solid": 4, "padding": 4, "sides": 7, "rounded": 1, "shadow": 6}


class Loaded(NamedTuple):
    lib: ctypes.CDLL
    path: str
    functions: Dict[str, Any]


def _load() -> Loaded:
    errors = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(path)
            break
        except OSError as e:
            errors.append(str(e))
    else:
        raise ImportError("cannot load librimora: " + "; ".join(errors))
    lib.rimora_init.argtypes, lib.rimora_init.restype = [], ctypes.c_int
    lib.rimora_cleanup.argtypes, lib.rimora_cleanup.restype = [], None
    lib.rimora_last_error.argtypes, lib.rimora_last_error.restype = [], ctypes.c_char_p
    functions = {}
    for name, count in NUMBERS.items():
        f = getattr(lib, "rimora_" + name)
        f.argtypes = [ctypes.c_char_p, ctypes.c_char_p] + [ctypes.c_int] * count
        f.restype = ctypes.c_int
        functions[name] = f
    return Loaded(lib, path, functions)


# Loaded when first needed: with the compiled extension, a process may never
# need it (and then reads the CPU switch once, in the extension).
_loaded: Optional[Loaded] = None
_load_lock = threading.Lock()


def loaded() -> Loaded:
    """librimora, loaded and declared (ImportError when it cannot be)."""
    global _loaded
    with _load_lock:
        if _loaded is None:
            _loaded = _load()
        return _loaded


def path() -> str:
    """The librimora that is loaded (loading it)."""
    return loaded().path


# ctypes releases the GIL during a call, and the library's message belongs to
# the whole process: without the lock, another thread's call could replace a
# failure's message before it is read.
_lock = threading.Lock()


def _new_lock_in_child() -> None:
    # A fork taken while another thread held a lock would leave the
    # child's copy held for ever.
    global _lock, _load_lock
    _lock, _load_lock = threading.Lock(), threading.Lock()


os.register_at_fork(after_in_child=_new_lock_in_child)


def call(effect: str, src: bytes, dst: bytes, numbers: Sequence[int]) -> Optional[bytes]:
    """One library call with arguments already checked (paths encoded, every
    number a C int): None on success, else the library's message as bytes."""
    lib = loaded()
    with _lock:
        if lib.functions[effect](src, dst, *numbers) == 1:
            return None
        message: bytes = lib.lib.rimora_last_error()
        return message


def decode(message: bytes) -> str:
    return message.decode("utf-8", errors="replace")


def init() -> None:
    """Empties the message buffer (optional)."""
    lib = loaded().lib
    with _lock:
        lib.rimora_init()


def cleanup() -> None:
    """Empties the message buffer (optional)."""
    lib = loaded().lib
    with _lock:
        lib.rimora_cleanup()


def last_error() -> str:
    """The last failure message in this process, or "" when there is none."""
    lib = loaded().lib
    with _lock:
        message: bytes = lib.rimora_last_error()
    return decode(message)
