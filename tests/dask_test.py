"""The Dask example: on its own local cluster (outputs identical to direct
calls, failures gathered, every socket on 127.0.0.1, per-file collisions),
from the command line (refused arguments, an unreachable scheduler), and on
a scheduler and workers started by hand in another directory without the
bindings on their path (relative paths, a worker killed mid-file).

usage: dask_test.py   (with RIMORA_LIBRARY set to the library under test)
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import distributed
    import psutil
except ImportError as e:
    print("SKIP: the Dask distributed package cannot be imported (%s); "
          "Debian: apt-get install python3-distributed python3-psutil" % e)
    sys.exit(77)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
EXAMPLE = os.path.join(ROOT, "examples", "dask_frame.py")
sys.path.insert(0, os.path.join(ROOT, "examples"))
sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
import dask_frame  # noqa: E402
import rimora  # noqa: E402
from fixtures import Killer, fifo, png, read, write  # noqa: E402


def run_example(args, cwd=None, timeout=120):
    return subprocess.run([sys.executable, EXAMPLE] + args, cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


class Files(unittest.TestCase):
    """Six small inputs, a broken one and a missing one in a fresh directory."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        self.inputs = [write(os.path.join(self.d, "in%d.png" % i), png(5 + i, 4 + i % 3, i * 20))
                       for i in range(6)]
        self.broken = write(os.path.join(self.d, "broken.png"), b"junk")
        self.missing = os.path.join(self.d, "missing.png")

    def tearDown(self):
        self.dir.cleanup()

    def assertFramedAsDirectCalls(self, out, names, effect, args):
        for name in names:
            direct = os.path.join(self.d, "direct" + os.path.splitext(name)[1])
            getattr(rimora, effect)(os.path.join(self.d, name), direct, *args)
            self.assertEqual(read(os.path.join(out, name)), read(direct), name)


class LocalCluster(Files):
    @classmethod
    def setUpClass(cls):
        cls.cluster = dask_frame.local_cluster(2)
        cls.client = distributed.Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def test_runs_in_two_worker_processes(self):
        pids = set(self.client.run(os.getpid).values())
        self.assertEqual(len(pids), 2)
        self.assertNotIn(os.getpid(), pids)

    def test_every_listening_socket_is_on_loopback(self):
        me = psutil.Process()
        listening = [(p.pid, c.laddr) for p in [me] + me.children(recursive=True)
                     for c in p.connections(kind="inet") if c.status == psutil.CONN_LISTEN]
        self.assertGreaterEqual(len(listening), 3)  # the scheduler and two workers
        self.assertEqual([(pid, a) for pid, a in listening if a.ip != "127.0.0.1"], [])

    def test_outputs_match_direct_calls_and_failures_are_gathered(self):
        out = os.path.join(self.d, "out")
        os.mkdir(out)
        srcs = self.inputs + [self.broken, self.missing]
        pairs = [(s, os.path.join(out, "f%d.jpg" % i)) for i, s in enumerate(srcs)]
        args = (3, -2, 2, (10, 20, 30))
        failures = dask_frame.frame_files(self.client, "shadow", pairs, args)
        self.assertEqual(failures, [
            (self.broken, pairs[-2][1], "cannot decode '%s': unknown image type" % self.broken),
            (self.missing, pairs[-1][1], "cannot decode '%s': can't fopen" % self.missing),
        ])
        for src, dst in pairs[:-2]:
            direct = os.path.join(self.d, "direct.jpg")
            rimora.shadow(src, direct, *args)
            self.assertEqual(read(dst), read(direct), dst)
        self.assertEqual(sorted(os.listdir(out)), ["f%d.jpg" % i for i in range(6)])

    def test_command_line_fails_collisions_per_file_and_frames_the_rest(self):
        out = os.path.join(self.d, "cli")
        twin = shutil.copy(self.inputs[1], os.path.join(self.d, "in1.jpg"))
        run = run_example(["--scheduler", self.cluster.scheduler_address, "-o", out, "-f", "png",
                           "rounded", "2"] + self.inputs[:2] + [twin, self.broken])
        self.assertEqual(run.returncode, 1, run.stderr)
        framed = os.path.join(out, "in1.png")
        self.assertEqual(run.stderr.splitlines(), [
            "dask_frame: %s: output '%s' would also be written for '%s'"
            % (self.inputs[1], framed, twin),
            "dask_frame: %s: output '%s' would also be written for '%s'"
            % (twin, framed, self.inputs[1]),
            "dask_frame: %s: cannot decode '%s': unknown image type" % (self.broken, self.broken),
            "dask_frame: 1 framed, 3 failed"])
        self.assertEqual(os.listdir(out), ["in0.png"])
        self.assertFramedAsDirectCalls(out, ["in0.png"], "rounded", (2,))
        # An output that is its own input needs --overwrite.
        run = run_example(["--scheduler", self.cluster.scheduler_address, "-o", self.d,
                           "rounded", "2", self.inputs[2]])
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("would replace the input (--overwrite allows it)", run.stderr)


class CommandLine(unittest.TestCase):
    def test_bad_arguments_are_usage_errors(self):
        cases = [
            (["-o", "x", "solid", "4294967301", "0", "0", "0", "a.png"],
             "not a whole number in int range: '4294967301'"),
            (["-o", "x", "rounded", "1.5", "a.png"], "not a whole number in int range: '1.5'"),
            (["--workers", "0", "-o", "x", "rounded", "1", "a.png"],
             "argument --workers: takes a whole number of at least 1, not '0'"),
            (["-o", "x", "rounded", "1"], "rounded takes 1 numbers and then one or more files"),
        ]
        with tempfile.TemporaryDirectory() as d:
            for args, message in cases:
                with self.subTest(message):
                    run = run_example(args, cwd=d)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertTrue(run.stderr.endswith("error: %s\n" % message), run.stderr)
            self.assertEqual(os.listdir(d), [])

    def test_an_unreachable_scheduler_is_one_line_naming_it(self):
        with socket.socket() as s:  # a port nothing listens on
            s.bind(("127.0.0.1", 0))
            address = "tcp://127.0.0.1:%d" % s.getsockname()[1]
        with tempfile.TemporaryDirectory() as d:
            write(os.path.join(d, "a.png"), png(3, 3))
            started = time.monotonic()
            run = run_example(["--scheduler", address, "--timeout", "1", "-o", "out",
                               "rounded", "1", "a.png"], cwd=d)
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assertTrue(run.stderr.startswith("dask_frame: cannot use the scheduler at %s: "
                                              % address), run.stderr)


class HandStarted(Files):
    """A scheduler and two workers started by hand in a directory of their
    own, without the bindings on their path; a task whose worker dies twice
    fails (allowed-failures 1), so a file that kills its worker costs two."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory()
        env = dict(os.environ, DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="1")
        env.pop("PYTHONPATH", None)
        info = os.path.join(cls.home.name, "scheduler.json")
        common = dict(cwd=cls.home.name, env=env, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
        cls.processes = [subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
             "--port", "0", "--dashboard-address", "127.0.0.1:0", "--scheduler-file", info],
            **common)]
        cls.processes.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", info,
             "--host", "127.0.0.1", "--nworkers", "2", "--nthreads", "1",
             "--dashboard-address", "127.0.0.1:0"], **common))
        try:
            cls.client = distributed.Client(scheduler_file=info, timeout=60)
            cls.client.wait_for_workers(2, timeout=60)
        except Exception:
            cls.tearDownClass()
            raise
        cls.address = cls.client.scheduler.address

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "client", None):
            cls.client.close()
        for p in reversed(cls.processes):
            p.terminate()
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        cls.home.cleanup()

    def test_relative_paths_are_framed_on_workers_in_another_directory(self):
        names = [os.path.basename(p) for p in self.inputs[:3]]
        run = run_example(["--scheduler", self.address, "-o", "out", "shadow", "2", "2", "3",
                           "1", "2", "3"] + names + ["broken.png"], cwd=self.d)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr.splitlines(), [
            "dask_frame: broken.png: cannot decode 'broken.png': unknown image type",
            "dask_frame: 3 framed, 1 failed"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.d, "out"))), sorted(names))
        self.assertFramedAsDirectCalls(os.path.join(self.d, "out"), names, "shadow",
                                       (2, 2, 3, (1, 2, 3)))

    def test_a_file_that_kills_its_worker_fails_and_the_rest_are_framed(self):
        stuck = fifo(os.path.join(self.d, "stuck.png"))
        with Killer(stuck, signal.SIGKILL) as killer:
            run = run_example(["--scheduler", self.address, "-o", "out", "rounded", "2"]
                              + [os.path.basename(p) for p in self.inputs] + ["stuck.png"],
                              cwd=self.d)
        self.assertEqual(len(killer.killed), 2, run.stderr)
        self.assertEqual(run.returncode, 1, run.stderr)
        lines = run.stderr.splitlines()
        self.assertEqual(lines[-1], "dask_frame: 6 framed, 1 failed", run.stderr)
        self.assertTrue(lines[0].startswith(
            "dask_frame: stuck.png: its worker died while framing it (tried 2 times, the last "
            "on tcp://127.0.0.1:"), run.stderr)
        self.assertEqual(len(lines), 2, run.stderr)
        out = os.path.join(self.d, "out")
        self.assertEqual(sorted(n for n in os.listdir(out) if not n.startswith(".")),
                         ["in%d.png" % i for i in range(6)])
        self.client.wait_for_workers(2, timeout=60)  # the nanny has restarted it


if __name__ == "__main__":
    unittest.main(verbosity=2)
