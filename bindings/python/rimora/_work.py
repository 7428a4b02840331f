"""One job written the safe way, and the worker process that runs jobs.

The output is written to a temporary file beside it (same directory, same
extension, so the library picks the same format) and renamed into place only
when the library has succeeded: an output is complete or absent, even when
its worker is killed.  The wording of every per-job failure made here (the
limits, a dead worker) is the command-line front end's.
"""
import os
import resource
import secrets
import signal
from contextlib import contextmanager
from typing import Any, Iterator, NamedTuple, Optional, Tuple

from . import _compiled, _library, _limits
from ._effects import check_job
from ._library import RimoraError

# A worker that finds it is running the main script's top level while it
# is still starting (the script lacks its `if __name__ == "__main__":`
# guard) leaves with this status and says nothing; the pool then raises
# one clear error in the parent.
BOOTSTRAP_STATUS = 87


class Work(NamedTuple):
    """One checked job, as sent to a worker."""
    effect: str
    src: bytes
    dst: bytes
    tmp: bytes
    numbers: Tuple[int, ...]
    limits: Tuple[int, int] = (0, 0)  # max_pixels and memory bytes (0: none), as frame_file's


def temporary(dst: bytes, tag: str) -> bytes:
    """The name of dst's temporary file: `.rimora-TAG.EXT` beside dst, the
    same extension so the library picks the same format.  run() creates it
    (a new file, never an existing one)."""
    directory, name = os.path.split(dst)
    return os.path.join(directory, b".rimora-" + tag.encode() + os.path.splitext(name)[1])


def cannot_create(dst: bytes, error: OSError) -> str:
    directory = os.path.dirname(dst) or b"."
    return "cannot create a file in '%s': %s" % (os.fsdecode(directory), error.strerror)


def remove(path: Optional[bytes]) -> None:
    if path:
        try:
            os.unlink(path)
        except OSError:
            pass


def time_exceeded(seconds: float) -> str:
    return "time limit of %s s exceeded" % ("%g" % seconds)


def memory_exceeded(megabytes: int, detail: str) -> str:
    return "memory limit of %d MB exceeded (%s)" % (megabytes, detail)


def worker_died(exitcode: Optional[int], memory_limit: Optional[int]) -> str:
    """What a job whose worker died of `exitcode` (negative: a signal; None:
    unknown, the forkserver that knew it was killed) fails with."""
    if exitcode is None:
        how = "the worker ended (its status was lost with the pool's forkserver)"
    elif exitcode < 0:
        how = "the worker was killed by signal %d (%s)" % (-exitcode, signal.strsignal(-exitcode))
    else:
        how = "the worker exited with status %d" % exitcode
    return memory_exceeded(memory_limit, how) if memory_limit else how


def _limit_memory(megabytes: int) -> Tuple[int, int]:
    old = resource.getrlimit(resource.RLIMIT_AS)
    limit = megabytes << 20
    if old[1] != resource.RLIM_INFINITY:
        limit = min(limit, old[1])
    resource.setrlimit(resource.RLIMIT_AS, (limit, old[1]))
    return old


def run(work: Work, memory_limit: Optional[int] = None) -> Optional[str]:
    """Frames one job into its temporary and renames it over the output:
    None on success, else the message (naming the output, not the
    temporary).  With memory_limit (MB), this process's address space is
    limited to it during the call."""
    try:
        os.close(os.open(work.tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
    except OSError as e:
        return cannot_create(work.dst, e)
    old = _limit_memory(memory_limit) if memory_limit else None
    try:
        with own_temporaries():
            message = _compiled.frame_path(work.effect, work.src, work.tmp, work.numbers,
                                           work.limits)
    finally:
        if old:
            resource.setrlimit(resource.RLIMIT_AS, old)
    if message is None:
        try:
            os.rename(work.tmp, work.dst)
            return None
        except OSError as e:
            text = "cannot rename '%s' to '%s': %s" % (
                os.fsdecode(work.tmp), os.fsdecode(work.dst), e.strerror)
    else:
        text = _library.decode(message.replace(work.tmp, work.dst))
        if memory_limit and ("out of memory" in text or "outofmem" in text):
            text = memory_exceeded(memory_limit, text)
    remove(work.tmp)
    return text


def frame_file(effect: Any, src: Any, dst: Any, *args: Any,
               max_pixels: _limits.Limit = _limits.DEFAULT,
               memory_limit: _limits.Limit = _limits.DEFAULT, **kwargs: Any) -> None:
    """Frames one file as frame_many() does: the arguments checked, the
    output written to a temporary file beside dst and renamed into place
    only on success, so dst is complete or untouched.  max_pixels and
    memory_limit as for the effects' own functions.  Raises as the effect
    does (TypeError, OverflowError, ValueError, RimoraError naming dst)."""
    name, src_b, dst_b, numbers = check_job(effect, src, dst, args, kwargs)
    limits = _limits.resolve("frame_file()", max_pixels, memory_limit)
    tmp = temporary(dst_b, "%d-%s" % (os.getpid(), secrets.token_hex(6)))
    message = run(Work(name, src_b, dst_b, tmp, numbers, limits))
    if message is not None:
        raise RimoraError(message)


@contextmanager
def own_temporaries() -> Iterator[None]:
    """While framing into a temporary of the caller's own, which the caller
    renames into place: the core writes it in place on this thread, so no
    second temporary of the core's exists that killing the process could
    strand.  (Without the extension the library's own save is used.)"""
    if _compiled.native is None:
        yield
        return
    _compiled.native.save_in_place(True)
    try:
        yield
    finally:
        _compiled.native.save_in_place(False)


def serve(conn: Any, cwd: str, memory_limit: Optional[int]) -> None:
    """A pool worker's life: says it is ready, then runs each Work it
    receives and answers with its message (None when framed), until the
    parent sends None or goes away."""
    # Ctrl-C reaches the whole process group: the parent decides what stops.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    os.chdir(cwd)
    # A parent that is gone (killed, or its batch over) ends the worker
    # quietly: a closed pipe is the normal way out, not an error to print.
    try:
        conn.send(("ready", os.getpid()))
        while True:
            work = conn.recv()
            if work is None:
                return
            conn.send(run(work, memory_limit))
    except (EOFError, OSError):
        return
