#!/usr/bin/env python3
"""Frames many files over a Dask cluster: one library call per task.

    dask_frame.py [--scheduler ADDRESS | --workers N] -o OUT_DIR [-f FORMAT]
                  EFFECT ARGS... FILE...

for example

    dask_frame.py --scheduler tcp://10.0.0.5:8786 -o framed shadow 12 12 20 0 0 0 photos/*.jpg

EFFECT and its numbers are those of rimora-frame (solid WIDTH R G B,
padding PADDING R G B, sides TOP RIGHT BOTTOM LEFT R G B, rounded RADIUS,
shadow DX DY BLUR R G B).  Each output is OUT_DIR/STEM.FORMAT (FORMAT png,
jpg, jpeg or bmp; by default the input's own extension when it is one of
these, else png).  Failures are gathered and printed with their messages;
the exit status is 1 if any file failed.

The library runs one call at a time per process, so the cluster's workers
should be processes with one thread each (`dask-worker --nthreads 1
--nworkers N`); more threads in a worker would only queue on the bindings'
lock.  Every worker must be able to import this module and rimora (the
bindings in bindings/python/), and load librimora.so.1, and see the files
at the same paths (a shared file system).

Without --scheduler, a local cluster of N worker processes (default: one per
core) is started on 127.0.0.1 without a dashboard, so nothing but this
machine is needed.
"""
import argparse
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
_BINDINGS = os.path.join(_HERE, "..", "bindings", "python")
if os.path.isdir(_BINDINGS) and _BINDINGS not in sys.path:
    sys.path.insert(0, _BINDINGS)

EFFECTS = {"solid": 4, "padding": 4, "sides": 7, "rounded": 1, "shadow": 6}
FORMATS = ("png", "jpg", "jpeg", "bmp")


def _arguments(effect, numbers):
    """rimora-frame's numbers as the Python function's arguments."""
    if effect in ("solid", "padding", "sides", "shadow"):
        return tuple(numbers[:-3]) + (tuple(numbers[-3:]),)
    return tuple(numbers)


def frame_task(effect, src, dst, args):
    """One task: one call in the worker's process.  None, or the message."""
    import rimora
    try:
        getattr(rimora, effect)(src, dst, *args)
    except rimora.RimoraError as e:
        return str(e)
    return None


def frame_files(client, effect, pairs, args):
    """Frames every (src, dst) in pairs with `effect` and `args` (as the
    rimora function takes them after src and dst) on the cluster.  Returns
    the failures as (src, dst, message), in the order of pairs."""
    if effect not in EFFECTS:
        raise ValueError("unknown effect %r" % effect)
    pairs = [(os.fspath(s), os.fspath(d)) for s, d in pairs]
    n = len(pairs)
    # pure=False: the same call twice is two tasks (a file may have changed).
    futures = client.map(frame_task, [effect] * n, [s for s, _ in pairs],
                         [d for _, d in pairs], [args] * n, pure=False)
    messages = client.gather(futures)
    return [(s, d, m) for (s, d), m in zip(pairs, messages) if m is not None]


def local_cluster(n_workers):
    """A cluster of worker processes with one thread each, on this machine
    only: bound to 127.0.0.1, no dashboard."""
    from distributed import LocalCluster
    return LocalCluster(n_workers=n_workers, processes=True, threads_per_worker=1,
                        host="127.0.0.1", dashboard_address=None)


def output_path(out_dir, src, fmt):
    name = os.path.basename(src)
    stem, ext = os.path.splitext(name)
    if not fmt:
        fmt = ext[1:] if ext[1:].lower() in FORMATS else "png"
    return os.path.join(out_dir, (stem or name) + "." + fmt)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Frames many files over a Dask cluster, one call per task.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running scheduler's address")
    where.add_argument("--workers", type=int, metavar="N",
                       help="start a local cluster of N worker processes (default: one per core)")
    parser.add_argument("-o", "--output-dir", required=True, metavar="DIR")
    parser.add_argument("-f", "--format", choices=FORMATS, type=str.lower)
    parser.add_argument("effect", choices=sorted(EFFECTS))
    parser.add_argument("rest", nargs="+", metavar="ARGS... FILE...")
    o = parser.parse_args(argv)
    count = EFFECTS[o.effect]
    if len(o.rest) <= count:
        parser.error("%s takes %d numbers and then one or more files" % (o.effect, count))
    try:
        numbers = [int(x) for x in o.rest[:count]]
    except ValueError as e:
        parser.error(str(e))
    files = o.rest[count:]
    os.makedirs(o.output_dir, exist_ok=True)
    pairs = [(f, output_path(o.output_dir, f, o.format)) for f in files]
    dsts = [d for _, d in pairs]
    if len(set(dsts)) != len(dsts):
        parser.error("two inputs would write the same output")
    for s, d in pairs:
        if os.path.exists(s) and os.path.exists(d) and os.path.samefile(s, d):
            parser.error("output %s would replace its input" % d)

    from distributed import Client
    if o.scheduler:
        with Client(o.scheduler) as client:
            failures = frame_files(client, o.effect, pairs, _arguments(o.effect, numbers))
    else:
        with local_cluster(o.workers or os.cpu_count() or 1) as cluster, Client(cluster) as client:
            failures = frame_files(client, o.effect, pairs, _arguments(o.effect, numbers))
    for src, _, message in failures:
        print("dask_frame: %s: %s" % (src, message), file=sys.stderr)
    print("dask_frame: %d framed, %d failed" % (len(pairs) - len(failures), len(failures)),
          file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
