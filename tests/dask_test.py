"""The Dask example: on its own local cluster (outputs identical to direct
calls, failures gathered, files grouped into tasks, every socket on
127.0.0.1, per-file collisions, the command line read as rimora-frame reads
it), from the command line (usage and start-up errors, Ctrl-C, a build
tree's library), on a scheduler and workers started by hand without the
bindings on their path (relative paths, a worker killed mid-file, the
scheduler killed mid-run), and on workers that cannot see this machine's
files (--ship, URL inputs).

usage: dask_test.py [RIMORA_FRAME]   (with RIMORA_LIBRARY set to the library
                                      under test; RIMORA_FRAME the built
                                      front end, for the argument table)
"""
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

FRONT_END = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None

try:
    import distributed
    import psutil
except ImportError as e:
    print("SKIP: the Dask distributed package cannot be imported (%s); "
          "Debian: apt-get install python3-distributed python3-psutil" % e)
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
EXAMPLE = os.path.join(ROOT, "examples", "dask_frame.py")
sys.path.insert(0, os.path.join(ROOT, "examples"))
sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
import dask_frame  # noqa: E402
import rimora  # noqa: E402
from fixtures import Killer, fifo, png, read, write, under_asan  # noqa: E402
from frame_arguments import CASES  # noqa: E402

# An effect that takes some 50 ms a 64x48 file, as the library is built.
SLOW = ["shadow", "4", "4", "100" if under_asan() else "300", "0", "0", "0"]
SUMMARY = re.compile(r"^dask_frame: (?:interrupted: )?(\d+) framed, (\d+) failed"
                     r"(?:, (\d+) not done)?$")


def run_example(args, cwd=None, timeout=120, env=None, example=EXAMPLE):
    return subprocess.run([sys.executable, example] + args, cwd=cwd, capture_output=True,
                          text=True, timeout=timeout, env=env)


def outputs(folder):
    """The outputs in folder, and the temporaries left there."""
    names = sorted(os.listdir(folder))
    return [n for n in names if not n.startswith(".")], [n for n in names if n.startswith(".")]


class Files(unittest.TestCase):
    """Six small inputs, a broken one and a missing one in a fresh directory
    (in the folder `where`, by default the system's)."""
    where = None

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(dir=self.where)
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_scheduler(home, env=None, port=0):
    """A scheduler started by hand in home: (process, address)."""
    info = os.path.join(home, "scheduler.json")
    if os.path.exists(info):
        os.unlink(info)
    process = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
         "--port", str(port), "--dashboard-address", "127.0.0.1:0", "--scheduler-file", info],
        cwd=home, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        if os.path.exists(info):
            try:
                with open(info) as f:
                    return process, json.load(f)["address"]
            except ValueError:
                pass  # still being written
        time.sleep(0.05)
    process.kill()
    raise RuntimeError("the scheduler did not start")


def worker_command(address, n):
    return [sys.executable, "-m", "distributed.cli.dask_worker", address, "--host",
            "127.0.0.1", "--nworkers", str(n), "--nthreads", "1", "--dashboard-address",
            "127.0.0.1:0"]


def stop(processes):
    for p in reversed(processes):
        p.terminate()
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


class HandCluster(Files):
    """A scheduler and `workers` worker processes started by hand in a
    directory of their own, without the bindings on their path; a task
    whose worker dies twice fails (allowed-failures 1)."""
    workers = 2
    worker_prefix = []
    port = 0

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory()
        cls.env = dict(os.environ, DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="1")
        cls.env.pop("PYTHONPATH", None)
        cls.processes = []
        try:
            cls.start()
            cls.client = distributed.Client(cls.address, timeout=60)
            cls.client.wait_for_workers(cls.workers, timeout=60)
            dask_frame.ship_bindings(cls.client)  # for the calls of frame_files()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        scheduler, cls.address = start_scheduler(cls.home.name, cls.env, cls.port)
        cls.processes.append(scheduler)
        cls.processes.append(subprocess.Popen(
            cls.worker_prefix + worker_command(cls.address, cls.workers), cwd=cls.home.name,
            env=cls.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "client", None):
            cls.client.close()
        stop(cls.processes)
        cls.home.cleanup()

    def start_slow_run(self, timeout):
        """dask_frame on 400 slow files with --timeout, once 5 are framed:
        (the process, the names, the output folder)."""
        names = [os.path.basename(write(os.path.join(self.d, "f%03d.png" % i), png(64, 48, i)))
                 for i in range(400)]
        out = os.path.join(self.d, "out")
        run = subprocess.Popen([sys.executable, EXAMPLE, "--scheduler", self.address,
                                "--timeout", str(timeout), "-o", "out"] + SLOW + names,
                               cwd=self.d, stderr=subprocess.PIPE, text=True)
        while not (os.path.isdir(out) and len(outputs(out)[0]) >= 5) and run.poll() is None:
            time.sleep(0.05)
        self.client.close()  # this test's own client would only report the loss
        return run, names, out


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
        outcome = dask_frame.frame_files(self.client, "shadow", pairs, args)
        self.assertEqual(outcome.failures, [
            (self.broken, pairs[-2][1], "cannot decode '%s': unknown image type" % self.broken),
            (self.missing, pairs[-1][1], "cannot decode '%s': can't fopen" % self.missing),
        ])
        self.assertEqual((outcome.not_done, outcome.stopped), ([], None))
        for src, dst in pairs[:-2]:
            direct = os.path.join(self.d, "direct.jpg")
            rimora.shadow(src, direct, *args)
            self.assertEqual(read(dst), read(direct), dst)
        self.assertEqual(outputs(out), (["f%d.jpg" % i for i in range(6)], []))

    def test_small_files_go_many_to_a_task_with_results_per_file(self):
        out = os.path.join(self.d, "out")
        os.mkdir(out)
        srcs = [write(os.path.join(self.d, "s%03d.png" % i), png(4 + i % 5, 3, i))
                for i in range(400)] + [self.broken]
        pairs = [(s, os.path.join(out, os.path.basename(s))) for s in srcs]
        with distributed.get_task_stream(self.client) as tasks:
            outcome = dask_frame.frame_files(self.client, "rounded", pairs, (2,))
        self.assertEqual(outcome.failures, [(self.broken, pairs[-1][1],
                         "cannot decode '%s': unknown image type" % self.broken)])
        self.assertLess(len(tasks.data), 100)
        self.assertEqual(len(outputs(out)[0]), 400)
        self.assertFramedAsDirectCalls(out, ["s000.png", "s399.png"], "rounded", (2,))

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
        self.assertEqual(outputs(out), (["in0.png"], []))
        self.assertFramedAsDirectCalls(out, ["in0.png"], "rounded", (2,))
        # An output that is its own input needs --overwrite.
        run = run_example(["--scheduler", self.cluster.scheduler_address, "-o", self.d,
                           "rounded", "2", self.inputs[2]])
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("would replace the input (--overwrite allows it)", run.stderr)

    @unittest.skipUnless(FRONT_END, "the front end's path is not given")
    def test_the_command_line_reads_as_the_front_ends(self):
        programs = [("rimora-frame", [FRONT_END]),
                    ("dask_frame", [sys.executable, EXAMPLE, "--scheduler",
                                    self.cluster.scheduler_address])]
        for args, status, line in CASES:
            for name, command in programs:
                with self.subTest(program=name, args=args), tempfile.TemporaryDirectory() as d:
                    write(os.path.join(d, "a.png"), png(4, 3, 1))
                    write(os.path.join(d, "b.png"), png(5, 3, 2))
                    os.mkdir(os.path.join(d, "d"))
                    write(os.path.join(d, "d", "a.png"), png(3, 3, 3))
                    run = subprocess.run(command + args, cwd=d, capture_output=True, text=True,
                                         timeout=60)
                    self.assertEqual(run.returncode, status, run.stderr)
                    if status == 2:
                        self.assertEqual(run.stderr, "%s: %s\n%s: see %s --help\n"
                                         % (name, line, name, name))
                    else:
                        self.assertEqual(run.stderr.splitlines()[-1:], ["%s: %s" % (name, line)])


class CommandLine(unittest.TestCase):
    def test_workers_and_timeout_are_counts(self):
        for args, message in [
                (["--workers", "0"], "--workers takes a whole number from 1 to 1024, not '0'"),
                (["--workers", "+2"], "--workers takes a whole number from 1 to 1024, not '+2'"),
                (["--timeout", "1.5"],
                 "--timeout takes a whole number of seconds from 1 to 1000000, not '1.5'"),
                (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"],
                 "--scheduler and --workers do not go together")]:
            with self.subTest(args), tempfile.TemporaryDirectory() as d:
                run = run_example(args + ["-o", "x", "rounded", "1", "a.png"], cwd=d)
                self.assertEqual((run.returncode, run.stderr), (2, "dask_frame: %s\n"
                                 "dask_frame: see dask_frame --help\n" % message))
                self.assertEqual(os.listdir(d), [])

    def test_every_start_up_failure_is_one_line_and_status_2(self):
        with socket.socket() as s:  # a port nothing listens on
            s.bind(("127.0.0.1", 0))
            address = "tcp://127.0.0.1:%d" % s.getsockname()[1]
        with tempfile.TemporaryDirectory() as d:
            write(os.path.join(d, "a.png"), png(3, 3))
            write(os.path.join(d, "file"), b"")
            fake = os.path.join(d, "fake", "distributed")
            os.makedirs(fake)
            write(os.path.join(fake, "__init__.py"),
                  b"raise ImportError('No module named distributed')\n")
            no_dask = dict(os.environ, PYTHONPATH=os.path.dirname(fake))
            cases = [
                (["--scheduler", address], None,
                 "cannot use the scheduler at %s: " % address),
                (["--scheduler", "http://127.0.0.1:8787/status"], None,
                 "--scheduler takes a scheduler's address (tcp://HOST:PORT), not "
                 "'http://127.0.0.1:8787/status'"),
                (["--scheduler", "10.0.0.5"], None, "--scheduler takes a scheduler's address "
                 "(tcp://HOST:PORT), not '10.0.0.5'"),
                (["-o", "file"], None, "cannot make the folder 'file': Not a directory"),
                (["-o", "/proc/x"], None, "cannot make the folder '/proc/x': "),
                ([], no_dask, "the Dask distributed package cannot be imported "
                 "(No module named distributed)"),
            ]
            for args, env, line in cases:
                with self.subTest(args=args):
                    started = time.monotonic()
                    if "-o" not in args:
                        args = args + ["-o", "out"]
                    run = run_example(["--timeout", "1"] + args + ["rounded", "1", "a.png"],
                                      cwd=d, env=env, timeout=60)
                    self.assertLess(time.monotonic() - started, 15)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                    self.assertTrue(run.stderr.startswith("dask_frame: " + line), run.stderr)

    def test_a_build_trees_library_reaches_the_local_workers(self):
        # A copy laid out as a build tree: the bindings find the library in
        # build/ beside them, as nothing else names it.
        with tempfile.TemporaryDirectory() as tree:
            shutil.copytree(os.path.join(ROOT, "bindings", "python", "rimora"),
                            os.path.join(tree, "bindings", "python", "rimora"))
            os.mkdir(os.path.join(tree, "examples"))
            example = shutil.copy(EXAMPLE, os.path.join(tree, "examples"))
            os.mkdir(os.path.join(tree, "build"))
            os.symlink(os.path.realpath(rimora.library_path),
                       os.path.join(tree, "build", "librimora.so"))
            write(os.path.join(tree, "a.png"), png(4, 4))
            env = dict(os.environ)
            env.pop("RIMORA_LIBRARY", None)
            env.pop("PYTHONPATH", None)
            run = run_example(["--workers", "1", "-o", "out", "rounded", "1", "a.png"],
                              cwd=tree, env=env, example=example)
            self.assertEqual((run.returncode, run.stderr), (0, "dask_frame: 1 framed, 0 failed\n"))

    def test_ctrl_c_of_a_local_cluster_prints_the_summary_alone(self):
        with tempfile.TemporaryDirectory() as d:
            names = [os.path.basename(write(os.path.join(d, "f%03d.png" % i), png(64, 48, i)))
                     for i in range(300)]
            out = os.path.join(d, "out")
            run = subprocess.Popen(  # SIGINT as a terminal's Ctrl-C sends it: to the group
                [sys.executable, EXAMPLE, "--workers", "3", "-o", "out"] + SLOW + names, cwd=d, stderr=subprocess.PIPE, text=True,
                start_new_session=True,
                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
            while not (os.path.isdir(out) and outputs(out)[0]) and run.poll() is None:
                time.sleep(0.05)
            os.killpg(run.pid, signal.SIGINT)
            stderr = run.communicate(timeout=60)[1]
            self.assertEqual(run.returncode, 130, stderr)
            lines = stderr.splitlines()
            self.assertEqual(len(lines), 1, stderr)
            self.assertTrue(lines[0].startswith("dask_frame: interrupted: "), stderr)
            framed, failed, not_done = map(int, SUMMARY.match(lines[0]).groups())
            self.assertEqual((framed + not_done, failed), (300, 0))
            self.assertGreater(not_done, 0)
            self.assertEqual(outputs(out)[1], [])


class HandStarted(HandCluster):
    def test_relative_paths_are_framed_on_workers_in_another_directory(self):
        names = [os.path.basename(p) for p in self.inputs[:3]]
        run = run_example(["--scheduler", self.address, "-o", "out", "shadow", "2", "2", "3",
                           "1", "2", "3"] + names + ["broken.png"], cwd=self.d)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr.splitlines(), [
            "dask_frame: broken.png: cannot decode 'broken.png': unknown image type",
            "dask_frame: 3 framed, 1 failed"])
        self.assertEqual(outputs(os.path.join(self.d, "out")), (sorted(names), []))
        self.assertFramedAsDirectCalls(os.path.join(self.d, "out"), names, "shadow",
                                       (2, 2, 3, (1, 2, 3)))

    def test_a_file_that_kills_its_worker_fails_alone_and_leaves_no_temporary(self):
        out = os.path.join(self.d, "out")
        os.mkdir(out)
        stuck = fifo(os.path.join(self.d, "stuck.png"))
        pairs = [(s, os.path.join(out, os.path.basename(s))) for s in self.inputs + [stuck]]
        with Killer(stuck, signal.SIGKILL) as killer:
            outcome = dask_frame.frame_files(self.client, "rounded", pairs, (2,))
        self.assertGreaterEqual(len(killer.killed), 2, outcome.failures)
        self.assertEqual(len(outcome.failures), 1, outcome.failures)
        self.assertEqual(outcome.failures[0][:2], pairs[-1])
        self.assertTrue(outcome.failures[0][2].startswith(
            "its worker died while framing it (tried 2 times, the last on tcp://127.0.0.1:"))
        self.assertEqual(outputs(out), (["in%d.png" % i for i in range(6)], []))
        self.client.wait_for_workers(2, timeout=60)  # the nanny has restarted it

    def test_an_input_that_is_not_a_regular_file_fails_before_any_work(self):
        fifo(os.path.join(self.d, "stuck.png"))
        run = run_example(["--scheduler", self.address, "-o", "out", "rounded", "2", "in0.png",
                           "stuck.png", "."], cwd=self.d)
        self.assertEqual(run.stderr.splitlines(), [
            "dask_frame: stuck.png: not a regular file (a FIFO)",
            "dask_frame: .: not a regular file (a folder)",
            "dask_frame: 1 framed, 2 failed"])


class SchedulerLost(HandCluster):
    maxDiff = None
    def test_a_killed_scheduler_ends_the_run_with_a_true_summary_within_the_timeout(self):
        run, names, out = self.start_slow_run(3)
        self.processes[0].kill()
        killed = time.monotonic()
        stderr = run.communicate(timeout=60)[1]
        self.assertLess(time.monotonic() - killed, 3 + 10)
        self.assertEqual(run.returncode, 1, stderr)
        lines = stderr.splitlines()
        self.assertEqual(lines[:-1], ["dask_frame: stopped: no contact with a scheduler that "
                                      "has a worker for 3 s"], stderr)
        framed, failed, not_done = map(int, SUMMARY.match(lines[-1]).groups())
        stop(self.processes[1:])  # no worker writes anything later
        self.assertEqual((framed + not_done, failed), (400, 0))
        self.assertGreater(not_done, 0)
        self.assertEqual(framed, len(outputs(out)[0]))


class SchedulerBack(HandCluster):
    port = free_port()

    def test_a_scheduler_back_at_its_address_gets_the_lost_tasks_again(self):
        run, names, out = self.start_slow_run(30)
        self.processes[0].kill()
        stop(self.processes)  # hand-started workers end with their scheduler
        del self.processes[:]
        self.start()
        stderr = run.communicate(timeout=120)[1]
        self.assertEqual((run.returncode, stderr), (0, "dask_frame: 400 framed, 0 failed\n"))
        self.assertEqual(outputs(out), (sorted(names), []))


def can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode == 0


def http_server(folder):
    """A server of folder's files on 127.0.0.1, in a thread: (server, base URL)."""
    handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=folder)  # noqa: E731
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d/" % server.server_address[1]


@unittest.skipUnless(can_unshare(), "needs root and unshare -m")
class NoSharedDisk(HandCluster):
    """Workers in a mount namespace of their own, a tmpfs over the folder
    that holds every test's files: they cannot read the inputs nor write
    the outputs there."""
    hidden = tempfile.TemporaryDirectory()
    where = hidden.name
    worker_prefix = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs tmpfs "$0" && exec "$@"',
                     hidden.name]

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.hidden.cleanup()

    def test_ship_sends_the_bytes_both_ways(self):
        names = [os.path.basename(p) for p in self.inputs[:3]]
        args = ["--scheduler", self.address, "-o", "out", "rounded", "2"] + names
        run = run_example(args, cwd=self.d)  # the workers' own view: no such files
        self.assertEqual(run.stderr.splitlines(), [
            "dask_frame: %s: cannot decode '%s': can't fopen" % (n, n) for n in names] + [
            "dask_frame: 0 framed, 3 failed"])
        run = run_example(["--ship"] + args + ["broken.png", "missing.png"], cwd=self.d)
        self.assertEqual(run.stderr.splitlines(), [
            "dask_frame: broken.png: cannot decode 'broken.png': unknown image type",
            "dask_frame: missing.png: cannot decode 'missing.png': can't fopen",
            "dask_frame: 3 framed, 2 failed"])
        self.assertEqual(outputs(os.path.join(self.d, "out")), (names, []))
        self.assertFramedAsDirectCalls(os.path.join(self.d, "out"), names, "rounded", (2,))
        # An output folder given as a URL is the workers' to write.
        with tempfile.TemporaryDirectory() as seen:
            run = run_example(["--ship", "--scheduler", self.address, "-o", "file://" + seen,
                               "rounded", "2"] + names, cwd=self.d)
            self.assertEqual(run.stderr, "dask_frame: 3 framed, 0 failed\n")
            for name in names:
                self.assertEqual(read(os.path.join(seen, name)),
                                 read(os.path.join(self.d, "out", name)))

    def test_url_inputs_are_read_by_the_workers(self):
        try:
            import fsspec
            fsspec.filesystem("http")
        except ImportError as e:
            self.skipTest("fsspec cannot read http:// (%s)" % e)
        server, base = http_server(self.d)
        try:
            urls = [base + "in0.png", base + "in4.png", base + "nothing.png"]
            run = run_example(["--ship", "--scheduler", self.address, "-o", "out", "-f", "jpg",
                               "solid", "3", "1", "2", "3"] + urls, cwd=self.d)
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(run.stderr.splitlines(), [
            "dask_frame: %s: cannot read '%s': FileNotFoundError" % (urls[2], urls[2]),
            "dask_frame: 2 framed, 1 failed"])
        for name in ("in0", "in4"):
            rimora.solid(os.path.join(self.d, name + ".png"), os.path.join(self.d, "direct.jpg"),
                         3, (1, 2, 3))
            self.assertEqual(read(os.path.join(self.d, "out", name + ".jpg")),
                             read(os.path.join(self.d, "direct.jpg")), name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
