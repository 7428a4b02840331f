"""The compiled extension rimora._native, where it is: the file the
RIMORA_NATIVE environment variable names (a build tree's), else the one
installed in this package; None without either (the package then frames
through librimora alone)."""
import importlib.util
import os
from types import ModuleType
from typing import Any, Callable, Optional, Sequence, Tuple

from . import _library


def _load() -> Optional[ModuleType]:
    path = os.environ.get("RIMORA_NATIVE")
    if path:
        found = importlib.util.spec_from_file_location("rimora._native", path)
        if found is None or found.loader is None:
            raise ImportError("RIMORA_NATIVE=%s is not an extension module" % path)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module
    try:
        from . import _native
    except ImportError:
        return None
    return _native


native = _load()


def need(what: str) -> ModuleType:
    """The extension, for a function that has no other way to work."""
    if native is None:
        raise ImportError("%s needs the compiled extension rimora._native, which this "
                          "installation lacks (see README: From Python)" % what)
    return native


def cpu_path() -> str:
    """Which kernels the core uses in this process: "scalar", "sse2" or
    "avx2".  RIMORA_CPU (one of those words, read once when the core loads)
    chooses; without it, or naming a path this CPU lacks, the best path this
    CPU has.  Needs the compiled extension (ImportError without it)."""
    name: str = need("cpu_path()").cpu_path()
    return name


def run(function: Callable[..., Any], *args: Any) -> Tuple[Any, Optional[bytes]]:
    """Calls one of the extension's frame functions: (its result, None), or
    (None, the failure's message as bytes, as ctypes gives the library's).
    The core keeps each thread's message, so the message is the call's own."""
    result = function(*args)
    if isinstance(result, str):
        return None, result.encode("utf-8", "surrogateescape")
    return result, None


def frame_path(effect: str, src: bytes, dst: bytes, numbers: Sequence[int],
               limits: Tuple[int, int] = (0, 0)) -> Optional[bytes]:
    """One file framed into another, arguments checked: through the
    extension (the GIL released; `limits` as _limits.resolve gives them)
    where it is, else through librimora (unlimited).  None on success, else
    the library's message as bytes."""
    if native is None:
        return _library.call(effect, src, dst, numbers)
    return run(native.frame_path, effect, tuple(numbers), src, dst, *limits)[1]


# The extension carries its own copy of the core, with its own message: with
# it, the package's calls go through it, and so do these three.

def init() -> None:
    """Empties the message buffer (optional)."""
    if native is not None:
        native.clear()
    else:
        _library.init()


def cleanup() -> None:
    """Empties the message buffer (optional)."""
    if native is not None:
        native.clear()
    else:
        _library.cleanup()


def last_error() -> str:
    """The last failure message in this process, or "" when there is none."""
    if native is not None:
        text: str = native.last_error()
        return text
    return _library.last_error()
