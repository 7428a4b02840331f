"""Many jobs over a pool of worker processes.

Each worker runs one job at a time, sent to it over its own pipe (with at
most one more waiting there), and answers in order, so the parent always
knows which job a worker is running: a worker that dies, or runs past the
time limit, fails that job alone and is replaced, the job waiting behind it
goes to another, and the others go on.  The parent names each job's
temporary output, so it can remove it when a worker dies or the run is
stopped (Ctrl-C, or the caller leaving frame_iter() early): what is not
framed leaves nothing.
"""
import collections
import multiprocessing
import multiprocessing.connection
import os
import secrets
import signal
import sys
import threading
import time
from typing import Any, Deque, Iterable, Iterator, List, Optional, Tuple

from . import _limits, _work
from ._plan import Failure, Planned, Result, plan

BOOTSTRAP_MESSAGE = (
    "frame_many() was called again by a worker process while it started: worker "
    "processes import the main script, so a script that frames many files must guard "
    "its top level with `if __name__ == \"__main__\":`")


STDIN_MESSAGE = (
    "frame_many(): the main script %s is not a file that worker processes started with %r can "
    "import (a script read from standard input): pass mp_context=\"fork\"")


def default_processes() -> int:
    """The number of workers frame_many() starts by default: one per CPU
    this process may run on (its affinity mask, not every core)."""
    return len(os.sched_getaffinity(0))


def _refuse_bootstrap() -> None:
    # A worker started with forkserver or spawn imports the main script; if
    # that calls frame_many() at its top level, this is a worker still
    # starting.  Leave quietly: the parent says why, once.
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        os._exit(_work.BOOTSTRAP_STATUS)


# How many times in a row a worker may fail to start (a forkserver killed
# while it started it) before the batch gives up.
START_ATTEMPTS = 5

Ended = Tuple[int, str]  # a job's index and its message
Answer = Optional[Tuple[int, Optional[str]]]  # (index, None when framed), or nothing yet


def _refuse_unreadable_main(context: Any) -> None:
    # Workers started with forkserver or spawn import the main script from
    # its file; a script read from standard input has none.
    if context.get_start_method() == "fork":
        return
    main = sys.modules.get("__main__")
    where = getattr(main, "__file__", None)
    if getattr(main, "__spec__", None) is None and where is not None \
            and not os.path.isfile(where):
        raise RuntimeError(STDIN_MESSAGE % (where, context.get_start_method()))


class _Worker:
    """One worker process and the pipe to it.

    The pipe, not the process's sentinel, says when the worker is gone: its
    end closes only when the worker exits.  With the forkserver start
    method the worker is the forkserver's child and the sentinel is the
    forkserver's report of its status; a forkserver killed under a running
    worker closes the sentinel while the worker goes on, so the worker is
    then an orphan: it still answers, and only its status is unknown."""

    def __init__(self, context: Any, cwd: str, memory_limit: Optional[int]):
        self.conn, child = context.Pipe()
        self.process = context.Process(target=_work.serve, args=(child, cwd, memory_limit),
                                       daemon=True)
        try:
            self.process.start()
        except BaseException:
            self.conn.close()
            raise
        finally:
            child.close()
        self.ready = False
        self.orphan = False  # the forkserver died; the worker may live on
        self.gone = False    # its pipe has closed: the worker has exited
        # The jobs sent, in order, with their temporaries: the first is
        # running (since `started`), the one after it waits in the pipe.
        self.jobs: Deque[Tuple[Planned, bytes]] = collections.deque()
        self.started = 0.0

    def waits_on(self) -> List[Any]:
        return [self.conn] if self.orphan else [self.conn, self.process.sentinel]

    def kill(self) -> None:
        if self.gone:
            return
        if self.orphan:
            try:
                os.kill(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        elif self.process.exitcode is None:
            self.process.kill()

    def reap(self) -> Optional[int]:
        """Waits for the worker to end, removes its jobs' temporaries and
        returns its status (None when the forkserver that knew it is gone)."""
        if self.orphan:
            # No one reports an orphan's end but its pipe.
            deadline = time.monotonic() + 10
            while not self.gone and time.monotonic() < deadline:
                try:
                    if self.conn.poll(0.1):
                        self.conn.recv()
                except (EOFError, OSError):
                    self.gone = True
            code = None
        else:
            self.process.join()
            code = self.process.exitcode
        self.conn.close()
        for _, tmp in self.jobs:
            _work.remove(tmp)
        return code


class _Pool:
    def __init__(self, context: Any, size: int, time_limit: Optional[float],
                 memory_limit: Optional[int], max_pixels: Optional[int]):
        self.context, self.size = context, size
        self.time_limit, self.memory_limit = time_limit, memory_limit
        self.limits = (max_pixels or 0, 0)  # as _limits.resolve gives them
        self.cwd = os.getcwd()
        self.token = "%d-%s" % (os.getpid(), secrets.token_hex(4))
        self.workers: List[_Worker] = []
        self.queue: Deque[Planned] = collections.deque()
        self.failed_starts = 0  # workers in a row that died before they were ready

    def run(self, todo: Iterable[Planned], jobs: List[Any]) -> Iterator[Result]:
        self.queue.extend(todo)
        while self.queue or self._busy():
            while len(self.workers) < min(self.size, len(self.queue) + self._busy()):
                self.workers.append(self._start())
            for w in self.workers:
                # A second job waits in a busy worker's pipe, so it never idles
                # between two; only while the queue outlasts one job a worker,
                # so none of the last jobs waits behind another.
                while w.ready and self.queue and (
                        not w.jobs or (len(w.jobs) == 1 and len(self.queue) > len(self.workers))):
                    self._give(w, self.queue.popleft())
            waiting = [each for w in self.workers for each in w.waits_on()]
            ready = multiprocessing.connection.wait(waiting, self._timeout())
            for w in list(self.workers):
                ended = self._collect(w, w.conn in ready, w.process.sentinel in ready)
                if ended:
                    yield Result(ended[0], jobs[ended[0]], ended[1])

    def _start(self) -> _Worker:
        """A new worker.  A forkserver killed a moment before leaves a dead
        socket or pipe behind; the next attempt starts a new forkserver."""
        for attempt in range(START_ATTEMPTS):
            try:
                return _Worker(self.context, self.cwd, self.memory_limit)
            except (EOFError, OSError):
                if attempt == START_ATTEMPTS - 1:
                    raise
                time.sleep(0.05 * (attempt + 1))
        raise AssertionError("unreachable")

    def _busy(self) -> int:
        return sum(1 for w in self.workers if w.jobs)

    def _give(self, w: _Worker, job: Planned) -> None:
        # The worker creates the temporary; its name is this run's and this
        # job's alone, so removing it later can only remove what this run made.
        tmp = _work.temporary(job.dst, "%s-%d" % (self.token, job.index))
        if not w.jobs:
            w.started = time.monotonic()
        w.jobs.append((job, tmp))
        try:
            w.conn.send(_work.Work(job.effect, job.src, job.dst, tmp, job.numbers, self.limits))
        except OSError:
            pass  # the worker is gone: its pipe says so

    def _timeout(self) -> Optional[float]:
        if not self.time_limit or not self._busy():
            return None
        first = min(w.started for w in self.workers if w.jobs)
        return max(0.0, first + self.time_limit - time.monotonic())

    def _collect(self, w: _Worker, readable: bool, reported: bool) -> Answer:
        """What became of worker w: (index, message) when a job of its ended."""
        if readable:
            try:
                answer = w.conn.recv()
            except (EOFError, OSError):
                w.gone = True
            if w.gone:
                return self._replace(w, None)
            if not w.ready:
                w.ready = True
                self.failed_starts = 0
                return None
            job, _ = w.jobs.popleft()
            w.started = time.monotonic()  # the next one starts now
            return job.index, answer
        if reported:
            # The worker's own pipe closes before its status can be told, and
            # that pipe is still open: the forkserver has gone, not the worker.
            w.orphan = True
            return None
        if w.jobs and self.time_limit and time.monotonic() >= w.started + self.time_limit:
            w.kill()
            return self._replace(w, _work.time_exceeded(self.time_limit))
        return None

    def _replace(self, w: _Worker, message: Optional[str]) -> Answer:
        """Worker w is dead or killed: its running job fails, the one waiting
        behind it goes back to the front of the queue."""
        running = w.jobs[0][0] if w.jobs else None
        self.queue.extendleft(reversed([job for job, _ in list(w.jobs)[1:]]))
        code = w.reap()
        self.workers.remove(w)
        if not w.ready:
            self.failed_starts += 1
            if code != _work.BOOTSTRAP_STATUS and self.failed_starts < START_ATTEMPTS:
                return None  # a forkserver killed while it started: start another
            self.stop()
            if code == _work.BOOTSTRAP_STATUS:
                raise RuntimeError(BOOTSTRAP_MESSAGE)
            raise RuntimeError("a worker process could not start (%s)"
                               % _work.worker_died(code, None))
        if running is None:
            return None
        return running.index, message or _work.worker_died(code, self.memory_limit)

    def stop(self) -> None:
        """Stops every worker at once and removes the temporaries of the jobs
        they held; a job already renamed into place stays framed."""
        with _interrupts_held():
            for w in self.workers:
                w.kill()
            for w in self.workers:
                w.reap()
            self.workers = []
            self.queue.clear()


class _interrupts_held:
    """Ctrl-C waits while the pool cleans up (main thread only; a second
    Ctrl-C must not leave temporaries behind)."""

    def __enter__(self) -> None:
        self.old = None
        if threading.current_thread() is threading.main_thread():
            self.old = signal.signal(signal.SIGINT, signal.SIG_IGN)

    def __exit__(self, *exc: Any) -> None:
        if self.old is not None:
            signal.signal(signal.SIGINT, self.old)


def _run(pool: _Pool, todo: List[Planned], refused: List[Result],
         jobs: List[Any]) -> Iterator[Result]:
    yield from refused
    if not todo:
        return
    try:
        yield from pool.run(todo, jobs)
    finally:
        pool.stop()


def _check_limit(name: str, value: Any, kinds: Tuple[type, ...], top: float) -> Optional[Any]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, kinds):
        raise TypeError("%s must be a number, not %s" % (name, type(value).__name__))
    if not 0 <= value <= top:
        raise ValueError("%s must be from 0 to %g, not %r" % (name, top, value))
    return value or None


def frame_iter(jobs: Iterable[Any], processes: Optional[int] = None, *,
               overwrite: bool = False, time_limit: Optional[float] = None,
               memory_limit: Optional[int] = None, max_pixels: Optional[int] = None,
               mp_context: Any = None) -> Iterator[Result]:
    """Frames many files over worker processes, yielding a Result(index, job,
    message) for each job as it ends (message None when it was framed), so
    a caller can show progress.  The jobs refused before any work come first.
    See frame_many() for the jobs and the options.

    Leaving the loop early (break, an exception, Ctrl-C) stops the workers
    at once and leaves no partial output."""
    _refuse_bootstrap()
    jobs = list(jobs)
    if processes is not None:
        if isinstance(processes, bool) or not isinstance(processes, int):
            raise TypeError("processes must be an int, not %s" % type(processes).__name__)
        if processes < 1:
            raise ValueError("processes must be at least 1, not %d" % processes)
    time_limit = _check_limit("time_limit", time_limit, (int, float), 1e6)
    memory_limit = _check_limit("memory_limit", memory_limit, (int,), 1 << 30)
    max_pixels = _limits.checked("", "max_pixels", max_pixels)
    todo, refused = plan(jobs, overwrite)
    if mp_context is None or isinstance(mp_context, str):
        context = multiprocessing.get_context(mp_context or "forkserver")
    else:
        context = mp_context
    _refuse_unreadable_main(context)
    pool = _Pool(context, min(processes or default_processes(), max(1, len(todo))),
                 time_limit, memory_limit, max_pixels)
    return _run(pool, todo, refused, jobs)


def frame_many(jobs: Iterable[Any], processes: Optional[int] = None, *,
               overwrite: bool = False, time_limit: Optional[float] = None,
               memory_limit: Optional[int] = None, max_pixels: Optional[int] = None,
               mp_context: Any = None) -> List[Failure]:
    """Frames many files at once over worker processes; returns the failures
    in job order as Failure(index, job, message), [] when all were framed.

    Each job is a tuple (effect, src, dst, *args): effect a name ("solid",
    "padding", "sides", "rounded", "shadow") or one of this module's
    functions, args what that function takes after src and dst, and a dict
    as the last item its keyword arguments, e.g.
    ("shadow", "in.jpg", "out.png", {"blur": 20}).

    Every job is checked before any work: a malformed one (unknown effect,
    wrong arguments, a number that is not an int in C int range), outputs
    that two jobs would write, and an output that is its job's own input
    (unless overwrite=True) fail alone; the rest run.  A failed call, a
    worker that dies (its job fails saying so; the worker is replaced) and
    the limits never stop the others.

    processes: the number of workers (default: one per CPU this process may
    run on).  time_limit: seconds a job may run before its worker is killed
    and it fails "time limit of S s exceeded".  memory_limit: megabytes of
    address space a worker may use during a job (RLIMIT_AS, the interpreter
    included); a job that needs more fails "memory limit of MB MB exceeded
    (...)".  max_pixels: the most pixels an input's header may declare (a job
    over it fails "image of WxH (N pixels) is over max_pixels = M"; it needs
    the compiled extension; None, the default, for none: the module's
    set_limits() does not reach the workers).  None or 0: no limit.  mp_context: the multiprocessing context or
    its name (default "forkserver", so no worker inherits this process's
    threads).

    Each output is written to a hidden temporary file beside it and renamed
    into place on success: on Ctrl-C (KeyboardInterrupt, raised within a
    moment) every output is complete or absent.  Worker processes import the
    main script, so a script calling this must guard its top level with
    `if __name__ == "__main__":`; without it this raises RuntimeError, as it
    does for a script read from standard input (which workers cannot import:
    it needs mp_context="fork").  A killed forkserver loses no job: its
    running workers go on and answer, new ones come from a new forkserver."""
    results = frame_iter(jobs, processes, overwrite=overwrite, time_limit=time_limit,
                         memory_limit=memory_limit, max_pixels=max_pixels,
                         mp_context=mp_context)
    failures = [Failure(r.index, r.job, r.message) for r in results if r.message is not None]
    return sorted(failures, key=lambda f: f.index)
