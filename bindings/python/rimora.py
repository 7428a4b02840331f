"""Python bindings for the rimora library (standard library only).

    import rimora
    rimora.shadow("photo.jpg", "framed.png", dx=12, dy=12, blur=20)

Every function takes paths as str, bytes or os.PathLike, returns None on
success, and raises RimoraError with the library's message on failure.
Colours are (red, green, blue) tuples; each component is taken modulo 256.

The library runs one call at a time per process: its message buffer is one
per process.  This module holds one lock across each call and the reading of
its message, so threads may call it freely; their calls run one after
another.  To use every core, frame_many() spreads a list of jobs over a pool
of worker processes:

    failures = rimora.frame_many([("shadow", "a.jpg", "a.png", 12, 12, 20),
                                  ("rounded", "b.png", "b2.png", 16)])
    for f in failures:
        print(f.job[1], f.message)

The library is found through the RIMORA_LIBRARY environment variable (a
path), then the system's library search (an installed librimora.so.1),
then the build tree beside these bindings (build/librimora.so).
"""
import collections
import concurrent.futures
import ctypes
import ctypes.util
import multiprocessing
import os
import threading

__all__ = ["RimoraError", "solid", "padding", "sides", "rounded", "shadow",
           "init", "cleanup", "last_error", "library_path", "frame_many", "Failure"]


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


# ctypes releases the GIL during a call, and the library's message belongs to
# the whole process: without the lock, another thread's call could replace a
# failure's message before it is read.
_lock = threading.Lock()


def _new_lock_in_child():
    # A fork taken while another thread held the lock would leave the
    # child's copy held for ever.
    global _lock
    _lock = threading.Lock()


os.register_at_fork(after_in_child=_new_lock_in_child)


def _message():
    return _lib.rimora_last_error().decode("utf-8", errors="replace")


def _call(function, *args):
    with _lock:
        ok = function(*args)
        message = "" if ok == 1 else _message()
    if ok != 1:
        raise RimoraError(message)


def init():
    """Empties the message buffer (optional)."""
    with _lock:
        _lib.rimora_init()


def cleanup():
    """Empties the message buffer (optional)."""
    with _lock:
        _lib.rimora_cleanup()


def last_error():
    """The last failure message, or "" when there is none."""
    with _lock:
        return _message()


def solid(src, dst, width, color=(255, 255, 255)):
    """An opaque border `width` pixels wide on every side."""
    _call(_lib.rimora_solid, _path(src), _path(dst), width, *color)


def padding(src, dst, amount, color=(255, 255, 255)):
    """The same as solid(), as padding."""
    _call(_lib.rimora_padding, _path(src), _path(dst), amount, *color)


def sides(src, dst, top, right, bottom, left, color=(255, 255, 255)):
    """An opaque border with its own width on each side."""
    _call(_lib.rimora_sides, _path(src), _path(dst), top, right, bottom, left, *color)


def rounded(src, dst, radius):
    """Transparent anti-aliased corners of `radius` pixels."""
    _call(_lib.rimora_rounded, _path(src), _path(dst), radius)


def shadow(src, dst, dx=8, dy=8, blur=12, color=(0, 0, 0)):
    """The image over a blurred silhouette of itself, shifted by (dx, dy)."""
    _call(_lib.rimora_shadow, _path(src), _path(dst), dx, dy, blur, *color)


# ---- Many files over worker processes ---------------------------------------

_EFFECTS = {"solid": solid, "padding": padding, "sides": sides,
            "rounded": rounded, "shadow": shadow}

Failure = collections.namedtuple("Failure", "index job message")
Failure.__doc__ = """A job that failed: its place in the list, the job as given, and the
library's message."""


def _effect_name(effect):
    for name, function in _EFFECTS.items():
        if effect == name or effect is function:
            return name
    raise ValueError("unknown effect %r (one of %s)" % (effect, ", ".join(_EFFECTS)))


def _run_job(job):
    """Runs in a worker process: None on success, else the message."""
    name, src, dst, args, kwargs = job
    try:
        _EFFECTS[name](src, dst, *args, **kwargs)
    except RimoraError as e:
        return str(e)
    return None


def frame_many(jobs, processes=None, mp_context=None):
    """Frames many files at once, over a pool of worker processes.

    Each job is a tuple (effect, src, dst, *args): effect is a name
    ("solid", "padding", "sides", "rounded", "shadow") or one of this
    module's functions, and args are what that function takes after src and
    dst; a dict as the last item gives keyword arguments, e.g.
    ("shadow", "in.jpg", "out.png", {"blur": 20}).

    Returns the failures, in job order, as Failure(index, job, message)
    tuples: an empty list when every job succeeded.  A library failure never
    stops the others.  processes is the number of workers (default: one per
    core); mp_context the multiprocessing context (default "forkserver", so
    no worker inherits this process's threads or locks).  As with any
    process pool, a script that calls this must guard its top level with
    `if __name__ == "__main__":`.
    """
    jobs = list(jobs)
    work = []
    for job in jobs:
        if len(job) < 3:
            raise ValueError("a job is (effect, src, dst, *args), not %r" % (job,))
        args = list(job[3:])
        kwargs = args.pop() if args and isinstance(args[-1], dict) else {}
        work.append((_effect_name(job[0]), os.fspath(job[1]), os.fspath(job[2]),
                     tuple(args), kwargs))
    if not work:
        return []
    if mp_context is None:
        mp_context = multiprocessing.get_context("forkserver")
    workers = min(processes or os.cpu_count() or 1, len(work))
    chunk = max(1, len(work) // (workers * 4))
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=mp_context) as pool:
        results = list(pool.map(_run_job, work, chunksize=chunk))
    return [Failure(i, jobs[i], message)
            for i, message in enumerate(results) if message is not None]
