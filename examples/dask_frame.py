#!/usr/bin/env python3
"""Frames many files over a Dask cluster, in tasks of a few files each.

    dask_frame.py [--scheduler ADDRESS | --workers N] [-o OUT_DIR] [-f FORMAT]
                  [--overwrite] [--ship] [--timeout S] EFFECT NUMBERS... FILE...

      --scheduler ADDRESS   a running scheduler (tcp://HOST:PORT)
      --workers N           a local cluster of N processes on 127.0.0.1, 1..1024
                            (default: one per CPU this process may use)
  -o, --output-dir DIR      write the outputs into DIR (made if missing), or
                            to an fsspec URL the workers write
  -f, --format FMT          png, jpg, jpeg or bmp
      --overwrite           allow an output to replace its input
      --ship                no shared file system: send the files' bytes
      --timeout S           seconds without a scheduler that has a worker
                            before the run stops (30), 1..1000000
      --dashboard [ADDR]    the local cluster's dashboard (127.0.0.1:8787)
      --worker-dashboards   each local worker's dashboard, on 127.0.0.1
  -h, --help                this text

for example

    dask_frame.py --scheduler tcp://10.0.0.5:8786 -o framed shadow 12 12 20 0 0 0 photos/*.jpg

The command line is read as rimora-frame reads its many-file form: EFFECT
and its numbers (solid WIDTH R G B, padding PADDING R G B, sides TOP RIGHT
BOTTOM LEFT R G B, rounded RADIUS, shadow DX DY BLUR R G B; whole numbers in
C int range, colours 0..255), options anywhere before `--`, outputs named
OUT_DIR/STEM.FORMAT (without -o: STEM_framed.FORMAT beside the input), the
same file given twice framed once, and inputs that would write one output,
or replace their own input without --overwrite, failing before any work.

Each failure is printed as `dask_frame: FILE: MESSAGE` and the run ends
with `dask_frame: N framed, M failed` (`, K not done` when the scheduler
was lost for --timeout seconds, or the run was interrupted).  Exit status:
0 all framed, 1 some failed or not done, 2 a wrong command line or a run
that could not start, 130 interrupted (Ctrl-C).

Workers write the outputs themselves (a shared file system), or with --ship
get the inputs' bytes from here (or read fsspec URLs) and send the outputs'
bytes back, written here.  See README.md, "Over a Dask cluster".
"""
import collections
import errno
import glob
import logging
import os
import re
import secrets
import signal
import stat
import sys
import tempfile
import time
import zipfile

_HERE = os.path.dirname(os.path.abspath(__file__))
_BINDINGS = os.path.join(_HERE, "..", "bindings", "python")
if os.path.isdir(_BINDINGS) and _BINDINGS not in sys.path:
    sys.path.insert(0, _BINDINGS)

PROG = "dask_frame"
# name: (how many numbers, where the colour starts or -1, their names)
EFFECTS = {"solid": (4, 1, "WIDTH R G B"), "padding": (4, 1, "PADDING R G B"),
           "sides": (7, 4, "TOP RIGHT BOTTOM LEFT R G B"), "rounded": (1, -1, "RADIUS"),
           "shadow": (6, 3, "DX DY BLUR R G B")}
FORMATS = ("png", "jpg", "jpeg", "bmp")
INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1
MAX_WORKERS, MAX_SECONDS = 1024, 1000000
PLUGIN = "rimora-bindings"
TEMP_PREFIX = ".rimora-dask-"
URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
# A task is sized to run about TASK_SECONDS, within these bounds.
TASK_SECONDS, TASK_FILES, TASK_BYTES = 0.5, 1000, 64 << 20
# (short, long, takes a value)
OPTIONS = [("o", "output-dir", True), ("f", "format", True), (None, "overwrite", False),
           (None, "scheduler", True), (None, "workers", True), (None, "timeout", True),
           (None, "ship", False), (None, "dashboard", None), (None, "worker-dashboards", False),
           ("h", "help", False)]


class UsageError(Exception):
    """A wrong command line: exit status 2."""


class StartError(Exception):
    """A run that could not start: one line, exit status 2."""


# ---- The command line -------------------------------------------------------

def whole_number(text, lo, hi):
    """Decimal digits with an optional '-' and nothing else, within lo..hi;
    None otherwise (no spaces, no '+', no '_', no other digits)."""
    digits = text[1:] if text.startswith("-") else text
    if not digits or not all("0" <= c <= "9" for c in digits):
        return None
    value = int(text)
    return value if lo <= value <= hi else None


def _looks_numeric(text):
    return whole_number(text, -float("inf"), float("inf")) is not None


def _count(option, text, lo, hi, unit=""):
    value = whole_number(text, lo, hi)
    if value is None:
        raise UsageError("%s takes a whole number%s from %d to %d, not '%s'"
                         % (option, unit, lo, hi, text))
    return value


def _apply(o, name, value):
    if name == "output-dir":
        if not value:
            raise UsageError("-o takes a folder name, not an empty one")
        o["out_dir"] = value
    elif name == "format":
        if value.lower() not in FORMATS:
            raise UsageError("unknown format '%s' (png, jpg, jpeg or bmp)" % value)
        o["format"] = value.lower()
    elif name == "workers":
        o["workers"] = _count("--workers", value, 1, MAX_WORKERS)
    elif name == "timeout":
        o["timeout"] = _count("--timeout", value, 1, MAX_SECONDS, " of seconds")
    elif name == "dashboard":
        o["dashboard"] = value or "127.0.0.1:8787"
    elif name == "help":
        print(__doc__.strip())
        raise SystemExit(0)
    else:
        o[name.replace("-", "_")] = value if value is not None else True


def parse(argv):
    """The options and operands as a dict; UsageError for a wrong line."""
    o = {"out_dir": None, "format": None, "overwrite": False, "scheduler": None,
         "workers": None, "timeout": 30, "ship": False, "dashboard": None,
         "worker_dashboards": False}
    pos, dashdash, i = [], False, 0
    while i < len(argv):
        a = argv[i]
        i += 1
        if dashdash or not a.startswith("-") or a == "-" or _looks_numeric(a):
            pos.append(a)
            continue
        if a == "--":
            dashdash = True
            continue
        if a.startswith("--"):
            name, eq, value = a[2:].partition("=")
            found = [d for d in OPTIONS if d[1] == name]
            if not found:
                raise UsageError("unknown option '--%s'" % name)
            takes = found[0][2]
            if takes is False and eq:
                raise UsageError("--%s takes no value" % name)
            if takes and not eq:
                if i >= len(argv):
                    raise UsageError("--%s takes a value" % name)
                value, i = argv[i], i + 1
            elif takes is None and not eq:  # --dashboard [ADDRESS]
                value = None
                if i < len(argv) and not argv[i].startswith("-") and argv[i] not in EFFECTS:
                    value, i = argv[i], i + 1
            _apply(o, name, None if takes is False else value)
            continue
        for k, c in enumerate(a[1:], 1):  # -o out, -oout, -hf png
            found = [d for d in OPTIONS if d[0] == c]
            if not found:
                raise UsageError("unknown option '-%s'" % c)
            if not found[0][2]:
                _apply(o, found[0][1], None)
                continue
            value = a[k + 1:]
            if not value:
                if i >= len(argv):
                    raise UsageError("-%s takes a value" % c)
                value, i = argv[i], i + 1
            _apply(o, found[0][1], value)
            break
    if not pos:
        raise UsageError(None)
    if pos[0] not in EFFECTS:
        raise UsageError("unknown effect '%s'" % pos[0])
    count, colour, names = EFFECTS[pos[0]]
    what = "%s takes %d number%s (%s)" % (pos[0], count, "" if count == 1 else "s", names)
    if len(pos) < 1 + count:
        raise UsageError(what + " and then the files")
    numbers = []
    for k, text in enumerate(pos[1:1 + count]):
        n = whole_number(text, INT_MIN, INT_MAX)
        if n is None:
            raise UsageError("not a whole number in int range: '%s'" % text)
        if 0 <= colour <= k < colour + 3 and not 0 <= n <= 255:
            raise UsageError("colours are 0..255, not %d" % n)
        numbers.append(n)
    files = pos[1 + count:]
    if not files:
        raise UsageError(what + " and then the files")
    # One number too many reads as a file: refused unless such a file exists.
    if _looks_numeric(files[0]) and not dashdash and not os.path.exists(files[0]):
        raise UsageError(what + ", not more")
    if o["scheduler"] and o["workers"]:
        raise UsageError("--scheduler and --workers do not go together")
    if o["scheduler"] and o["dashboard"]:
        raise UsageError("--dashboard opens a local cluster's dashboard (not with --scheduler)")
    o.update(effect=pos[0], numbers=numbers, files=files)
    return o


def arguments(effect, numbers):
    """The command line's numbers as the Python function's arguments."""
    if EFFECTS[effect][1] >= 0:
        return tuple(numbers[:-3]) + (tuple(numbers[-3:]),)
    return tuple(numbers)


# ---- Inputs and outputs -----------------------------------------------------

def output_path(o, src):
    """Where src's output goes: -o's folder or beside src, named as
    rimora-frame names it (STEM.FORMAT with -o or --overwrite, else
    STEM_framed.FORMAT; FORMAT is -f's, or the input's own extension when it
    is a format, else png)."""
    base = src.rstrip("/").rsplit("/", 1)[-1]
    stem, ext = os.path.splitext(base)
    fmt = o["format"] or (ext[1:] if ext[1:].lower() in FORMATS else "png")
    name = (stem or base) + ("" if o["out_dir"] or o["overwrite"] else "_framed") + "." + fmt
    folder = o["out_dir"] if o["out_dir"] is not None else (
        "" if URL.match(src) else os.path.dirname(src))
    return folder.rstrip("/") + "/" + name if folder else name


def _kind(mode):
    for test, kind in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a device"),
                       (stat.S_ISBLK, "a device"), (stat.S_ISDIR, "a folder"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "not a file"


def plan(o):
    """The files to frame as [(src, dst)], and the failures found before any
    work as {index in that list: message}.  A file given twice (by any
    spelling) is kept once; inputs that are not regular files fail, and so
    do outputs written twice or replacing their input (rimora.check_outputs)."""
    import rimora
    pairs, refused, seen = [], {}, set()
    for src in o["files"]:
        if not (o["ship"] and URL.match(src)):
            try:
                st = os.stat(src)
            except OSError:
                st = None  # a missing input is the library's to report
            if st is not None and stat.S_ISREG(st.st_mode):
                if (st.st_dev, st.st_ino) in seen:
                    continue
                seen.add((st.st_dev, st.st_ino))
            elif st is not None:
                refused[len(pairs)] = "not a regular file (%s)" % _kind(st.st_mode)
        elif src in seen:
            continue
        else:
            seen.add(src)
        pairs.append((src, output_path(o, src)))
    checked = [k for k in range(len(pairs)) if k not in refused]
    outputs = rimora.check_outputs([pairs[k] for k in checked], o["overwrite"],
                                   allowed_by="--overwrite")
    for k, message in outputs.items():
        refused[checked[k]] = message
    return pairs, refused


def check_numbers(effect, args):
    """The numbers checked by the library itself, as rimora-frame checks
    them: a call on an empty path refuses them before opening it."""
    import rimora
    try:
        getattr(rimora, effect)("", "", *args)
    except rimora.RimoraError as e:
        if not str(e).startswith("cannot decode"):
            raise UsageError(str(e))


def prepare_folders(pairs, out_dir):
    """Makes -o's folder and tries each output folder once: StartError when
    one takes no new file (-o an existing file, a folder in /proc)."""
    if out_dir:
        try:
            os.makedirs(out_dir, exist_ok=True)
        except OSError as e:
            reason = os.strerror(errno.ENOTDIR) if isinstance(e, FileExistsError) else e.strerror
            raise StartError("cannot make the folder '%s': %s" % (out_dir, reason))
    for folder in sorted({os.path.dirname(d) or "." for _, d in pairs}):
        try:
            fd, probe = tempfile.mkstemp(prefix=TEMP_PREFIX + "probe-", dir=folder)
            os.close(fd)
            os.unlink(probe)
        except OSError as e:
            raise StartError("cannot make files in '%s': %s" % (folder, e.strerror or e))


def sweep(folders, tag):
    """Removes this run's temporaries (a killed task's) from the folders."""
    for folder in folders:
        for path in glob.glob(os.path.join(glob.escape(folder), TEMP_PREFIX + tag + "-*")):
            try:
                os.unlink(path)
            except OSError:
                pass


def _output_state(path):
    try:
        st = os.stat(path)
        return (st.st_dev, st.st_ino, st.st_mtime_ns, st.st_size)
    except OSError:
        return None


def write_atomically(dst, data, tag):
    """dst written through a temporary beside it renamed into place: None,
    or the message."""
    folder = os.path.dirname(dst) or "."
    try:
        fd, tmp = tempfile.mkstemp(prefix=TEMP_PREFIX + tag + "-", dir=folder,
                                   suffix=os.path.splitext(dst)[1])
    except OSError as e:
        return "cannot create a file in '%s': %s" % (folder, e.strerror)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o666 & ~_umask())
        os.rename(tmp, dst)
        return None
    except OSError as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        return "cannot write '%s': %s" % (dst, e.strerror)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# ---- On the workers ---------------------------------------------------------

def frame_batch(effect, args, items, tag):
    """One task: each (src, dst) of items framed in this worker's process.
    src is a path, an fsspec URL, or the input's bytes (shipped); dst a path
    the worker writes, an fsspec URL, or a format whose bytes come back.
    Returns ([(message or None, output bytes or None)], seconds)."""
    import rimora
    started = time.monotonic()
    results = []
    for src, dst in items:
        try:
            if isinstance(src, str) and not URL.match(src) and not URL.match(dst):
                results.append((_frame_path(rimora, effect, args, src, dst, tag), None))
                continue
            if isinstance(src, str):
                src = _read_url(src)
            fmt = dst if dst in FORMATS else os.path.splitext(dst)[1][1:].lower()
            data = rimora.frame_bytes(effect, src, fmt, *args)
            if URL.match(dst):
                import fsspec
                with fsspec.open(dst, "wb") as f:
                    f.write(data)
                data = None
            results.append((None, data))
        except (rimora.RimoraError, OSError, ValueError) as e:
            results.append((str(e) or type(e).__name__, None))
    return results, time.monotonic() - started


def _read_url(url):
    import fsspec
    try:
        with fsspec.open(url, "rb") as f:
            return f.read()
    except Exception as e:  # fsspec's backends raise their own kinds
        raise OSError("cannot read '%s': %s" % (url, getattr(e, "strerror", None)
                                                 or type(e).__name__))


def _frame_path(rimora, effect, args, src, dst, tag):
    """src framed into a temporary beside dst, renamed over dst when framed."""
    from rimora import _work
    folder, name = os.path.split(dst)
    tmp = os.path.join(folder, "%s%s-%s%s" % (TEMP_PREFIX, tag, secrets.token_hex(6),
                                              os.path.splitext(name)[1]))
    try:
        # The library writes this run's temporary in place, so a killed
        # task leaves only it, which the run sweeps.
        with _work.own_temporaries():
            getattr(rimora, effect)(src, tmp, *args)
        os.rename(tmp, dst)
        return None
    except rimora.RimoraError as e:
        message = str(e).replace(tmp, dst)
    except OSError as e:
        message = "cannot rename '%s' to '%s': %s" % (tmp, dst, e.strerror)
    try:
        os.unlink(tmp)
    except OSError:
        pass
    return message


# ---- On the client: tasks sized as they go, and the run that survives -------

class Outcome:
    """How a run ended: failures as [(src, dst, message)] in the order of
    pairs, the pairs not done, and why the run stopped early (None when
    every file ended)."""

    def __init__(self, failures, not_done, stopped):
        self.failures, self.not_done, self.stopped = failures, not_done, stopped


class _Sizer:
    """Sizes each task to run about TASK_SECONDS from the seconds per byte
    measured so far (a file counts as at least 4 kB), within TASK_FILES
    files and TASK_BYTES bytes; a first task holds one file."""

    def __init__(self):
        self.rate = None

    def learn(self, seconds, sizes):
        rate = seconds / max(1, sum(max(s, 4096) for s in sizes))
        self.rate = rate if self.rate is None else (self.rate + rate) / 2

    def take(self, pending, sizes, share):
        batch, spent, total = [], 0.0, 0
        limit = min(TASK_FILES, max(1, share))
        while pending and len(batch) < limit:
            size = sizes[pending[0]]
            if batch and (total + size > TASK_BYTES or self.rate is None
                          or spent + max(size, 4096) * self.rate > TASK_SECONDS):
                break
            batch.append(pending.popleft())
            total += size
            spent += max(size, 4096) * (self.rate or 0)
        return batch


def _task_failure(error):
    """The message of a task that raised instead of returning one."""
    from distributed import KilledWorker
    if isinstance(error, KilledWorker):
        return ("its worker died while framing it (tried %d times, the last on %s)"
                % (error.allowed_failures + 1, error.last_worker.address))
    return "%s: %s" % (type(error).__name__, str(error).splitlines()[0] if str(error) else "")


def _scheduler(client):
    """(the scheduler's id, its workers' threads) while the client is
    connected to a scheduler that has a worker, else None."""
    try:
        info = client.scheduler_info() if client.status == "running" else {}
    except Exception:  # between two schedulers
        info = {}
    threads = sum(w.get("nthreads", 1) for w in (info.get("workers") or {}).values())
    return (info.get("id"), threads) if threads else None


def frame_files(client, effect, pairs, args, timeout=30, ship=False, on_reconnect=None):
    """Frames every (src, dst) of pairs with `effect` and `args` (as the rimora
    function takes them after src and dst) on the cluster, in tasks sized to
    run about half a second.  Workers get absolute paths (with ship: the
    inputs' bytes, or URLs, and the outputs come back as bytes written here);
    messages name the files as given.  A task whose worker died is tried
    again file by file, so only the file that kills workers fails.  When the
    client has had no scheduler with a worker for `timeout` seconds the run
    stops; tasks lost with a scheduler that comes back are sent again (after
    on_reconnect()).  Returns an Outcome."""
    from distributed import KilledWorker
    if effect not in EFFECTS:
        raise ValueError("unknown effect %r" % effect)
    tag = "%d-%s" % (os.getpid(), secrets.token_hex(4))  # this run's temporaries
    pairs = [(os.fspath(s), os.fspath(d)) for s, d in pairs]
    remote = [URL.match(s) is not None for s, _ in pairs]
    sent = [(s if remote[i] else os.path.abspath(s), d if URL.match(d) else os.path.abspath(d))
            for i, (s, d) in enumerate(pairs)]
    sizes = []
    for i, (s, _) in enumerate(sent):
        try:
            sizes.append(0 if remote[i] else os.stat(s).st_size)
        except OSError:
            sizes.append(0)
    before = [None if ship else _output_state(d) for _, d in sent]
    messages, done = [None] * len(pairs), [False] * len(pairs)
    pending, alone = collections.deque(range(len(pairs))), collections.deque()
    inflight, sizer = {}, _Sizer()

    def item(i):
        src, dst = sent[i]
        if ship and not remote[i]:
            try:
                with open(src, "rb") as f:
                    src = f.read()
            except OSError:  # in the library's words, as when a worker reads it
                return None, "cannot decode '%s': can't fopen" % pairs[i][0]
        if ship and not URL.match(dst):
            dst = os.path.splitext(dst)[1][1:].lower()
        return (src, dst), None

    def submit(batch):
        items = []
        for i in batch:
            it, message = item(i)
            if it is None:
                messages[i], done[i] = message, True
            else:
                items.append((i, it))
        if items:
            try:
                future = client.submit(frame_batch, effect, args, [it for _, it in items], tag,
                                       pure=False)
            except Exception:  # the scheduler went away meanwhile: sent again later
                pending.extendleft(reversed([i for i, _ in items]))
                return False
            inflight[future] = [i for i, _ in items]
        return True

    def finish(i, message, data):
        if message is None and data is not None:
            message = write_atomically(pairs[i][1], data, tag)
        elif message is not None:
            (s, d), (abs_s, abs_d) = pairs[i], sent[i]
            message = (message.replace(abs_d, d).replace(abs_s, s).replace("<input>", s)
                       .replace("<output.%s>" % os.path.splitext(d)[1][1:].lower(), d))
        messages[i], done[i] = message, True

    def _loop():
        """Sends and gathers tasks until every file ended: None, or why it stopped."""
        last_contact, scheduler = time.monotonic(), (_scheduler(client) or (None,))[0]
        while pending or alone or inflight:
            now, seen = time.monotonic(), _scheduler(client)
            if seen and seen[0] != scheduler:
                try:  # a new scheduler: its workers need what the old one gave them
                    if on_reconnect is not None:
                        on_reconnect()
                    scheduler = seen[0]
                except Exception:  # lost again
                    seen = None
            if seen:
                last_contact, workers = now, seen[1]
                while (pending or alone) and len(inflight) < 2 * workers:
                    batch = [alone.popleft()] if alone else sizer.take(
                        pending, sizes, len(pending) // (2 * workers))
                    if not submit(batch):
                        break
            elif now - last_contact > timeout:
                return "no contact with a scheduler that has a worker for %d s" % timeout
            finished = [f for f in inflight if f.done()]
            if not finished:
                time.sleep(0.02)
                continue
            for future in finished:
                batch = inflight.pop(future)
                if future.status == "finished":
                    try:
                        results, seconds = future.result(timeout=timeout)
                    except Exception:  # lost on its way here: sent again
                        pending.extendleft(reversed(batch))
                        continue
                    sizer.learn(seconds, [sizes[i] for i in batch])
                    for i, (message, data) in zip(batch, results):
                        finish(i, message, data)
                elif future.status == "error":
                    try:
                        error = future.exception(timeout=timeout)
                    except Exception:  # lost on its way here: sent again
                        pending.extendleft(reversed(batch))
                        continue
                    if isinstance(error, KilledWorker) and len(batch) > 1:
                        alone.extend(batch)  # the file that kills workers fails alone
                    else:
                        for i in batch:
                            finish(i, _task_failure(error), None)
                else:  # cancelled: its scheduler was lost; sent again when one is back
                    pending.extendleft(reversed(batch))
        return None

    try:
        stopped = _loop()
    except KeyboardInterrupt:
        stopped = "interrupted"
    if inflight and client.status == "running":
        try:
            client.cancel(list(inflight))
        except Exception:
            pass
    not_done = []
    for i in range(len(pairs)):
        if done[i]:
            continue
        if not ship and before[i] != _output_state(sent[i][1]) and \
                _output_state(sent[i][1]) is not None:
            done[i] = True  # its worker renamed a complete output into place
        else:
            not_done.append(pairs[i])
    sweep({os.path.dirname(d) for _, d in sent if not URL.match(d)}, tag)
    failures = [(s, d, m) for (s, d), m, ok in zip(pairs, messages, done) if ok and m is not None]
    return Outcome(failures, not_done, stopped)


# ---- The cluster ------------------------------------------------------------

def ship_bindings(client):
    """Sends the rimora package and this module to every worker, present
    and future (a worker restarted by its nanny too), as one zip file."""
    import rimora
    from distributed.diagnostics.plugin import UploadFile
    package = os.path.dirname(os.path.abspath(rimora.__file__))
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "rimora_bindings.zip")
        with zipfile.ZipFile(path, "w") as z:
            for name in sorted(os.listdir(package)):
                if name.endswith(".py"):
                    z.write(os.path.join(package, name), "rimora/" + name)
            z.write(os.path.abspath(__file__), "dask_frame.py")
        client.register_worker_plugin(UploadFile(path), name=PLUGIN)


def quiet_interrupts(client):
    """Makes the local cluster's workers, present and future, ignore SIGINT:
    Ctrl-C reaches the whole process group, and it is this process's to
    handle (it closes the cluster), not a traceback from each worker."""
    from distributed.diagnostics.plugin import WorkerPlugin

    class IgnoreInterrupt(WorkerPlugin):
        def setup(self, worker):
            signal.signal(signal.SIGINT, signal.SIG_IGN)

    client.register_worker_plugin(IgnoreInterrupt(), name="rimora-ignore-sigint")


def local_cluster(n_workers, dashboard_address=None, worker_dashboards=False):
    """A cluster of n worker processes with one thread each on this machine,
    every socket on 127.0.0.1; dashboards only when asked: the scheduler's
    at dashboard_address, each worker's on a free port.  The workers load
    the library this process loaded (a build tree's too)."""
    import rimora
    from distributed import Nanny, Scheduler, SpecCluster
    from distributed.system import MEMORY_LIMIT
    env = {}
    if "/" in rimora.library_path:
        env["RIMORA_LIBRARY"] = os.path.abspath(rimora.library_path)
    env["DASK_LOGGING__DISTRIBUTED"] = "error"  # the run says what happened
    scheduler = {"cls": Scheduler, "options": {
        "host": "127.0.0.1", "port": 0, "dashboard": dashboard_address is not None,
        "dashboard_address": dashboard_address or "127.0.0.1:0"}}
    worker = {"cls": Nanny, "options": {
        "host": "127.0.0.1", "nthreads": 1, "dashboard": worker_dashboards,
        "dashboard_address": "127.0.0.1:0", "memory_limit": MEMORY_LIMIT // n_workers,
        "silence_logs": logging.CRITICAL, "env": env}}
    # The first workers are spawned ignoring SIGINT (an ignored signal stays
    # ignored in the new process); quiet_interrupts() covers later ones.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        return SpecCluster(scheduler=scheduler, workers={i: worker for i in range(n_workers)},
                           silence_logs=logging.CRITICAL)
    finally:
        signal.signal(signal.SIGINT, previous)


def _scheduler_address(text):
    """A scheduler's address as given, or StartError for what is not one
    (a dashboard's URL, a bare host)."""
    scheme, sep, rest = text.partition("://")
    if not sep:
        scheme, rest = "tcp", text
    if scheme not in ("tcp", "tls", "ucx", "inproc", "ws", "wss"):
        raise StartError("--scheduler takes a scheduler's address (tcp://HOST:PORT), "
                         "not '%s'" % text)
    host, colon, port = rest.rpartition(":")
    if scheme != "inproc" and (not colon or not host or not port.isdigit() or "/" in rest):
        raise StartError("--scheduler takes a scheduler's address (tcp://HOST:PORT), "
                         "not '%s'" % text)
    return scheme + "://" + rest


def _dask_logs(level):
    for name in ("distributed", "distributed.client", "asyncio", "tornado"):
        logging.getLogger(name).setLevel(level)


def connect(o):
    """A client of the scheduler at --scheduler, or of a new local cluster,
    with a worker; StartError when there is none within --timeout."""
    import rimora
    from distributed import Client
    if not o["scheduler"]:
        cluster = local_cluster(o["workers"] or rimora.default_processes(), o["dashboard"],
                                o["worker_dashboards"])
        client = Client(cluster, timeout=o["timeout"])
        quiet_interrupts(client)
        if o["dashboard"]:
            print("%s: dashboard at %s" % (PROG, client.dashboard_link), file=sys.stderr)
        return client, cluster
    address = _scheduler_address(o["scheduler"])
    try:
        client = Client(address, timeout=o["timeout"])
    except (OSError, TimeoutError, ValueError) as e:
        reason = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise StartError("cannot use the scheduler at %s: %s" % (o["scheduler"], reason))
    try:
        client.wait_for_workers(1, timeout=o["timeout"])
    except (OSError, TimeoutError) as e:
        client.close()
        raise StartError("cannot use the scheduler at %s: %s" % (
            o["scheduler"], str(e).splitlines()[0] if str(e) else "no worker"))
    return client, None


def _close(client, cluster):
    """Closes what connect() opened, without waiting on a lost scheduler."""
    with open(os.devnull, "w") as quiet:
        saved, sys.stderr = sys.stderr, quiet  # Dask's last words at shutdown
        try:
            if client.status == "running":
                try:
                    client.unregister_worker_plugin(PLUGIN)
                except Exception:
                    pass  # never registered: nothing to undo
            client.close(timeout=5)
            if cluster is not None:
                cluster.close(timeout=10)
        except Exception:
            pass
        finally:
            sys.stderr = saved


# ---- The run ----------------------------------------------------------------

def _say(*parts):
    print("%s: %s" % (PROG, ": ".join(parts)), file=sys.stderr)


def run(o):
    """Frames what the command line names; the exit status."""
    check_numbers(o["effect"], arguments(o["effect"], o["numbers"]))
    pairs, refused = plan(o)
    if not (o["out_dir"] and URL.match(o["out_dir"])):
        prepare_folders(pairs, o["out_dir"] or "")
    for i in sorted(refused):
        _say(pairs[i][0], refused[i])
    todo = [p for i, p in enumerate(pairs) if i not in refused]
    outcome = Outcome([], [], None)
    if todo:
        try:
            import distributed  # noqa: F401
        except ImportError as e:
            raise StartError("the Dask distributed package cannot be imported (%s)" % e)
        # The run's own lines say what happened to each file; Dask's warnings
        # (a worker lost, a scheduler gone, a result computed again) would
        # only interleave with them.
        _dask_logs(logging.CRITICAL)
        client, cluster = None, None
        try:
            client, cluster = connect(o)
            try:
                ship_bindings(client)
            except Exception as e:  # raised on a worker: no import, no library
                raise StartError("the workers cannot use the bindings: %s: %s" % (
                    type(e).__name__, str(e).splitlines()[0] if str(e) else ""))
            outcome = frame_files(client, o["effect"], todo,
                                  arguments(o["effect"], o["numbers"]), o["timeout"],
                                  o["ship"], lambda: ship_bindings(client))
        except KeyboardInterrupt:  # while starting; frame_files returns its own
            outcome = Outcome([], todo, "interrupted")
        finally:
            signal.signal(signal.SIGINT, signal.SIG_IGN)  # the cleanup runs whole
            if client is not None:
                _close(client, cluster)
    interrupted = outcome.stopped == "interrupted"
    for src, _, message in outcome.failures:
        _say(src, message)
    if outcome.stopped and not interrupted:
        _say("stopped", outcome.stopped)
    failed, not_done = len(outcome.failures) + len(refused), len(outcome.not_done)
    summary = "%d framed, %d failed" % (len(pairs) - failed - not_done, failed)
    if interrupted:
        summary = "interrupted: %s, %d not done" % (summary, not_done)
    elif not_done:
        summary += ", %d not done" % not_done
    _say(summary)
    return 130 if interrupted else 1 if failed or not_done else 0


def main(argv=None):
    try:
        o = parse(sys.argv[1:] if argv is None else argv)
        return run(o)
    except UsageError as e:
        if e.args[0] is None:
            print("\n\n".join(__doc__.strip().split("\n\n")[:3]), file=sys.stderr)
        else:
            _say(e.args[0])
            _say("see %s --help" % PROG)
        return 2
    except StartError as e:
        _say(e.args[0])
        return 2


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # before the run started
        print("%s: interrupted" % PROG, file=sys.stderr)
        sys.exit(130)
