#!/usr/bin/env python3
"""Frames many files over a Dask cluster: one file per task.

    dask_frame.py [--scheduler ADDRESS | --workers N] -o OUT_DIR [-f FORMAT]
                  [--overwrite] EFFECT ARGS... FILE...

for example

    dask_frame.py --scheduler tcp://10.0.0.5:8786 -o framed shadow 12 12 20 0 0 0 photos/*.jpg

EFFECT and its numbers are those of rimora-frame (solid WIDTH R G B,
padding PADDING R G B, sides TOP RIGHT BOTTOM LEFT R G B, rounded RADIUS,
shadow DX DY BLUR R G B), each a whole number in C int range.  Each output
is OUT_DIR/STEM.FORMAT (FORMAT png, jpg, jpeg or bmp; by default the input's
own extension when it is one of these, else png), written to a temporary
file beside it and renamed into place when framed.

As in rimora-frame, inputs that would write the same output all fail and an
output never replaces its own input without --overwrite; every failure is
printed as `dask_frame: FILE: MESSAGE` (a file whose workers died fails so,
with the reason), the run ends with `dask_frame: N framed, M failed`, and the
exit status is 0 when every file was framed, 1 when any failed, 2 for a
wrong command line or a run that could not start (no scheduler at the
address, workers that cannot load the library).

Workers get absolute paths, so every worker must see the files at the same
paths as this machine (a shared file system).  The bindings and this module
are sent to every worker (Client.upload_file's plugin); each worker must be
able to load librimora.so.1 (installed, or RIMORA_LIBRARY).  The library runs
one call at a time per process, so workers should be processes with one
thread each (`dask worker --nthreads 1 --nworkers N`).

Without --scheduler, a local cluster of N worker processes (default: one per
CPU this process may use) listens on 127.0.0.1 only, without dashboards;
--dashboard [ADDRESS] opens the scheduler's (default 127.0.0.1:8787) and
--worker-dashboards each worker's, on 127.0.0.1.
"""
import argparse
import logging
import os
import sys
import tempfile
import zipfile

_HERE = os.path.dirname(os.path.abspath(__file__))
_BINDINGS = os.path.join(_HERE, "..", "bindings", "python")
if os.path.isdir(_BINDINGS) and _BINDINGS not in sys.path:
    sys.path.insert(0, _BINDINGS)

EFFECTS = {"solid": 4, "padding": 4, "sides": 7, "rounded": 1, "shadow": 6}
FORMATS = ("png", "jpg", "jpeg", "bmp")
INT_MIN, INT_MAX = -2 ** 31, 2 ** 31 - 1
PLUGIN = "rimora-bindings"


def _arguments(effect, numbers):
    """rimora-frame's numbers as the Python function's arguments."""
    if effect in ("solid", "padding", "sides", "shadow"):
        return tuple(numbers[:-3]) + (tuple(numbers[-3:]),)
    return tuple(numbers)


def frame_task(effect, src, dst, args):
    """One task: one file framed in the worker's process.  None, or the message."""
    import rimora
    try:
        rimora.frame_file(effect, src, dst, *args)
    except (rimora.RimoraError, TypeError, ValueError, OverflowError) as e:
        return str(e)
    return None


def _task_failure(error):
    """The message of a task that raised instead of returning one."""
    from distributed import KilledWorker
    if isinstance(error, KilledWorker):
        return ("its worker died while framing it (tried %d times, the last on %s)"
                % (error.allowed_failures + 1, error.last_worker.address))
    return "%s: %s" % (type(error).__name__, error)


def frame_files(client, effect, pairs, args):
    """Frames every (src, dst) in pairs with `effect` and `args` (as the
    rimora function takes them after src and dst) on the cluster.  Workers
    get absolute paths; messages name the files as given.  Returns the
    failures as (src, dst, message), in the order of pairs."""
    from distributed import as_completed
    if effect not in EFFECTS:
        raise ValueError("unknown effect %r" % effect)
    pairs = [(os.fspath(s), os.fspath(d)) for s, d in pairs]
    sent = [(os.path.abspath(s), os.path.abspath(d)) for s, d in pairs]
    n = len(pairs)
    # pure=False: the same call twice is two tasks (a file may have changed).
    futures = client.map(frame_task, [effect] * n, [s for s, _ in sent],
                         [d for _, d in sent], [args] * n, pure=False)
    place = {f.key: i for i, f in enumerate(futures)}
    messages = [None] * n
    for future, result in as_completed(futures, with_results=True, raise_errors=False):
        i = place[future.key]
        if future.status == "error":
            messages[i] = _task_failure(result[1])
        elif isinstance(result, BaseException):
            messages[i] = _task_failure(result)
        elif result is not None:
            (s, d), (abs_s, abs_d) = pairs[i], sent[i]
            messages[i] = result.replace(abs_d, d).replace(abs_s, s)
    return [(s, d, m) for (s, d), m in zip(pairs, messages) if m is not None]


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


def local_cluster(n_workers, dashboard_address=None, worker_dashboards=False):
    """A cluster of n worker processes with one thread each on this machine,
    every socket on 127.0.0.1; dashboards only when asked: the scheduler's
    at dashboard_address, each worker's on a free port."""
    from distributed import Nanny, Scheduler, SpecCluster
    from distributed.system import MEMORY_LIMIT
    scheduler = {"cls": Scheduler, "options": {
        "host": "127.0.0.1", "port": 0, "dashboard": dashboard_address is not None,
        "dashboard_address": dashboard_address or "127.0.0.1:0"}}
    worker = {"cls": Nanny, "options": {
        "host": "127.0.0.1", "nthreads": 1, "dashboard": worker_dashboards,
        "dashboard_address": "127.0.0.1:0", "memory_limit": MEMORY_LIMIT // n_workers,
        "silence_logs": logging.ERROR}}
    return SpecCluster(scheduler=scheduler, workers={i: worker for i in range(n_workers)},
                       silence_logs=logging.ERROR)


def output_path(out_dir, src, fmt):
    name = os.path.basename(src)
    stem, ext = os.path.splitext(name)
    if not fmt:
        fmt = ext[1:] if ext[1:].lower() in FORMATS else "png"
    return os.path.join(out_dir, (stem or name) + "." + fmt)


def _c_int(text):
    try:
        value = int(text, 10)
    except ValueError:
        value = None
    if value is None or not INT_MIN <= value <= INT_MAX:
        raise argparse.ArgumentTypeError("not a whole number in int range: '%s'" % text)
    return value


def _workers(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError("takes a whole number of at least 1, not '%s'" % text)
    return int(text)


def _parser():
    parser = argparse.ArgumentParser(
        description="Frames many files over a Dask cluster, one file per task.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running scheduler's address")
    where.add_argument("--workers", type=_workers, metavar="N",
                       help="start a local cluster of N worker processes (default: one "
                            "per CPU this process may use)")
    parser.add_argument("--timeout", type=float, default=10, metavar="S",
                        help="seconds to wait for the scheduler and a first worker (10)")
    parser.add_argument("--dashboard", nargs="?", const="127.0.0.1:8787", metavar="ADDRESS",
                        help="open the local cluster's dashboard (default 127.0.0.1:8787)")
    parser.add_argument("--worker-dashboards", action="store_true",
                        help="open each local worker's dashboard, on 127.0.0.1")
    parser.add_argument("-o", "--output-dir", required=True, metavar="DIR")
    parser.add_argument("-f", "--format", choices=FORMATS, type=str.lower)
    parser.add_argument("--overwrite", action="store_true",
                        help="allow an output to replace its own input")
    parser.add_argument("effect", choices=sorted(EFFECTS))
    parser.add_argument("rest", nargs="+", metavar="ARGS... FILE...")
    return parser


def _dask_logs(level):
    """Sets the level of Dask's loggers (the client's has its own); returns
    what they were."""
    levels = {}
    for name in ("distributed", "distributed.client"):
        levels[name] = logging.getLogger(name).level
        logging.getLogger(name).setLevel(level)
    return levels


def _connect(o):
    """A client of the scheduler at --scheduler, or of a new local cluster;
    one line and None when the scheduler cannot be reached."""
    import rimora
    from distributed import Client
    if not o.scheduler:
        cluster = local_cluster(o.workers or rimora.default_processes(), o.dashboard,
                                o.worker_dashboards)
        client = Client(cluster)
        if o.dashboard:
            print("dask_frame: dashboard at %s" % client.dashboard_link, file=sys.stderr)
        return client, cluster
    levels = _dask_logs(logging.CRITICAL)  # each failed attempt would log; one line says it
    try:
        client = Client(o.scheduler, timeout=o.timeout)
        client.wait_for_workers(1, timeout=o.timeout)
    except (OSError, TimeoutError) as e:
        reason = str(e).splitlines()[0] if str(e) else type(e).__name__
        print("dask_frame: cannot use the scheduler at %s: %s" % (o.scheduler, reason),
              file=sys.stderr)
        return None, None
    finally:
        for name, level in levels.items():
            logging.getLogger(name).setLevel(level)
    return client, None


def main(argv=None):
    parser = _parser()
    o = parser.parse_args(argv)
    count = EFFECTS[o.effect]
    if len(o.rest) <= count:
        parser.error("%s takes %d numbers and then one or more files" % (o.effect, count))
    try:
        numbers = [_c_int(x) for x in o.rest[:count]]
    except argparse.ArgumentTypeError as e:
        parser.error(str(e))
    if o.dashboard and o.scheduler:
        parser.error("--dashboard opens a local cluster's dashboard (not with --scheduler)")
    files = o.rest[count:]
    os.makedirs(o.output_dir, exist_ok=True)

    import rimora
    pairs = [(f, output_path(o.output_dir, f, o.format)) for f in files]
    refused = rimora.check_outputs(pairs, o.overwrite, allowed_by="--overwrite")
    for i in sorted(refused):
        print("dask_frame: %s: %s" % (pairs[i][0], refused[i]), file=sys.stderr)
    todo = [p for i, p in enumerate(pairs) if i not in refused]

    failures = []
    if todo:
        # The run's own lines say what happened to each file; Dask's warnings
        # (a result lost with a dead worker, and computed again) would only
        # interleave with them.  Its loggers are set up when it is imported.
        import distributed  # noqa: F401
        _dask_logs(logging.ERROR)
        # asyncio reports, as errors, the futures Dask leaves unread when a
        # worker dies.
        logging.getLogger("asyncio").setLevel(logging.CRITICAL)
        client, cluster = _connect(o)
        if client is None:
            return 2
        try:
            try:
                ship_bindings(client)
            except Exception as e:  # raised on a worker: no import, no library
                print("dask_frame: the workers cannot use the bindings: %s: %s"
                      % (type(e).__name__, str(e).splitlines()[0] if str(e) else ""),
                      file=sys.stderr)
                return 2
            failures = frame_files(client, o.effect, todo, _arguments(o.effect, numbers))
        finally:
            try:
                client.unregister_worker_plugin(PLUGIN)
            except Exception:
                pass  # never registered, or the scheduler is gone: nothing to undo
            client.close()
            if cluster is not None:
                cluster.close()
    for src, _, message in failures:
        print("dask_frame: %s: %s" % (src, message), file=sys.stderr)
    failed = len(failures) + len(refused)
    print("dask_frame: %d framed, %d failed" % (len(pairs) - failed, failed), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # the finally clauses have closed the client and cluster
        print("dask_frame: interrupted", file=sys.stderr)
        sys.exit(130)
