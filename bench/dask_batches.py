#!/usr/bin/env python3
"""Many small files over Dask against the process pool, on this machine:
the Dask example's tasks of several files each on a local cluster of N
workers, beside rimora.frame_many with N processes, for the same files.

    bench/dask_batches.py [FILES [WORKERS]]    (default 5000 files, 3 workers;
                                                RIMORA_LIBRARY: the library)

Prints the seconds of each, best of three, and their ratio; the whole
command line (a local cluster started and closed) is timed once besides.
"""
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
EXAMPLE = os.path.join(ROOT, "examples", "dask_frame.py")
sys.path.insert(0, os.path.join(ROOT, "examples"))
sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
import dask_frame  # noqa: E402
import rimora  # noqa: E402
from fixtures import png, write  # noqa: E402


def best(runs, function):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        function()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    import distributed
    with tempfile.TemporaryDirectory() as d:
        names = [write(os.path.join(d, "f%05d.png" % i), png(24 + i % 16, 16 + i % 8, i))
                 for i in range(count)]
        out = os.path.join(d, "out")
        os.mkdir(out)
        pairs = [(n, os.path.join(out, os.path.basename(n))) for n in names]
        jobs = [("rounded", s, t, 4) for s, t in pairs]

        def pool():
            assert rimora.frame_many(jobs, processes=workers) == []

        with dask_frame.local_cluster(workers) as cluster, distributed.Client(cluster) as client:
            dask_frame.ship_bindings(client)

            def dask():
                outcome = dask_frame.frame_files(client, "rounded", pairs, (4,))
                assert not outcome.failures and not outcome.not_done

            dask()  # the workers' first imports
            t_dask = best(3, dask)
        t_pool = best(3, pool)
        started = time.perf_counter()
        subprocess.run([sys.executable, EXAMPLE, "--workers", str(workers), "-o", out,
                        "rounded", "4"] + names, check=True, stderr=subprocess.DEVNULL)
        t_command = time.perf_counter() - started
    print("%d small PNGs, %d workers: frame_many %.2f s, Dask tasks %.2f s (%.2fx), "
          "the whole dask_frame command %.2f s (%.2fx)"
          % (count, workers, t_pool, t_dask, t_dask / t_pool, t_command, t_command / t_pool))


if __name__ == "__main__":
    main()
