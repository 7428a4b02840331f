"""Python bindings for the rimora library (standard library only).

    import rimora
    rimora.shadow("photo.jpg", "framed.png", dx=12, dy=12, blur=20)

Every function takes paths as str, bytes or os.PathLike, returns None on
success, and raises RimoraError with the library's message on failure.
Numbers must be ints within C int range: anything else raises TypeError or
OverflowError naming the argument, before the library is called.  Colours
are (red, green, blue) tuples; each component is taken modulo 256.

The library runs one call at a time per process: its message buffer is one
per process.  This module holds one lock across each call and the reading of
its message, so threads may call it freely; their calls run one after
another.  To use every core, frame_many() and frame_iter() spread a list of
jobs over worker processes:

    failures = rimora.frame_many([("shadow", "a.jpg", "a.png", 12, 12, 20),
                                  ("rounded", "b.png", "b2.png", 16)])
    for f in failures:
        print(f.job[1], f.message)

frame_bytes() frames an image held in memory; frame_file() frames one file
through a temporary renamed into place, as the pool's workers do.

The library is found through the RIMORA_LIBRARY environment variable (a
path), then a copy bundled in this package, then the path pip (through
pkg-config) or cmake --install recorded, then the system's library search
(an installed librimora.so.1), then the build tree beside these bindings
(build/librimora.so).
"""
from typing import Any

from . import _compiled, _library
from ._library import RimoraError
from ._compiled import cleanup, cpu_path, init, last_error
from ._effects import padding, rounded, shadow, sides, solid
from ._limits import DEFAULT, MAX_PIXELS, get_limits, set_limits
from ._memory import frame_array, frame_bytes
from ._plan import Failure, Result, check_outputs
from ._pool import default_processes, frame_iter, frame_many
from ._work import frame_file

__all__ = ["RimoraError", "solid", "padding", "sides", "rounded", "shadow",
           "init", "cleanup", "last_error", "library_path", "frame_many", "frame_iter",
           "frame_bytes", "frame_file", "check_outputs", "default_processes",
           "Failure", "Result", "cpu_path", "frame_array", "set_limits", "get_limits",
           "DEFAULT", "MAX_PIXELS"]

if _compiled.native is None:
    _library.loaded()  # nothing works without librimora then: say so at import


def __getattr__(name: str) -> Any:
    # library_path: the librimora in use, loaded when first asked for (the
    # extension alone needs none).
    if name == "library_path":
        return _library.path()
    raise AttributeError("module 'rimora' has no attribute %r" % name)
