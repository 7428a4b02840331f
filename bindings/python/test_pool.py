"""Tests of frame_many() and frame_iter(): outputs as direct calls write them,
every bad job failing alone with its index, collisions refused before any
work, a killed worker, the limits, Ctrl-C, the workers' default count, and a
script without its main guard."""
import multiprocessing.forkserver
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import rimora
from fixtures import (Killer, children, fifo, open_for_writing, png, png_size, read,
                      under_asan, write)

HERE = os.path.dirname(os.path.abspath(__file__))
INT_RANGE = "is outside C int range [-2147483648, 2147483647]"


def forkserver_pid():
    return multiprocessing.forkserver._forkserver._forkserver_pid


def worker_pids():
    """The pool's live worker processes: the forkserver's children."""
    server = forkserver_pid()
    return children(server) if server else []


class Pool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        self.src = write(self.path("in.png"), png(6, 4, 30))
        self.outputs = self.path("out")
        os.mkdir(self.outputs)

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.d, name)

    def out(self, name):
        return os.path.join(self.outputs, name)

    def assertOutputs(self, names):
        self.assertEqual(sorted(os.listdir(self.outputs)), sorted(names))

    def test_outputs_match_direct_calls_and_library_failures_are_gathered(self):
        missing = self.path("missing.png")
        jobs = [
            ("shadow", self.src, self.out("a.png"), 2, -1, 3, (9, 8, 7)),
            (rimora.solid, self.src, self.out("b.jpg"), 2, {"color": (1, 2, 3)}),
            ("rounded", missing, self.out("c.png"), 2),
            ("sides", self.src.encode(), self.out("d.bmp"), 1, 2, 3, 4),
            ("shadow", self.src, self.out("e.png"), {"blur": -4}),
            ("padding", self.src, self.out("f.png"), 3),
        ]
        failures = rimora.frame_many(jobs, processes=2)
        self.assertEqual(failures, [
            rimora.Failure(2, jobs[2], "cannot decode '%s': can't fopen" % missing),
            rimora.Failure(4, jobs[4], "blur must be >= 0 (got -4)"),
        ])
        direct = self.path("direct")
        for job in (jobs[0], jobs[3]):
            dst = direct + os.path.splitext(job[2])[1]
            getattr(rimora, job[0])(self.src, dst, *job[3:])
            self.assertEqual(read(job[2]), read(dst))
        rimora.solid(self.src, direct + ".jpg", 2, color=(1, 2, 3))
        self.assertEqual(read(self.out("b.jpg")), read(direct + ".jpg"))
        self.assertEqual(png_size(self.out("f.png")), (12, 10))
        self.assertOutputs(["a.png", "b.jpg", "d.bmp", "f.png"])
        self.assertEqual(rimora.frame_many([]), [])
        self.assertEqual(rimora.frame_many(jobs[-1:], mp_context="spawn"), [])

    def test_each_bad_job_fails_alone_with_its_index(self):
        s = self.src
        bad = [
            (("solid", s, self.out("x.png"), "5"), "solid(): width must be an int, not str"),
            (("solid", s, self.out("x.png")), "solid(): missing a required argument: 'width'"),
            (("rounded", s, self.out("x.png"), 1, 2), "rounded(): too many positional arguments"),
            (("rounded", s, self.out("x.png"), lambda: 1),
             "rounded(): radius must be an int, not function"),
            (("rounded", s, self.out("x.png"), 2 ** 40), "rounded(): radius = 1099511627776 "
             + INT_RANGE),
            (("shadow", s, self.out("x.png"), {"blurr": 3}),
             "shadow(): got an unexpected keyword argument 'blurr'"),
            (("solid", s, self.out("x.png"), 1, (1, 2)),
             "solid(): color must be (red, green, blue), not (1, 2)"),
            (("rounded", 5, self.out("x.png"), 1),
             "rounded(): src must be a str, bytes or os.PathLike path, not int"),
            (("blur", s, self.out("x.png")),
             "unknown effect 'blur' (one of solid, padding, sides, rounded, shadow)"),
            ("solid", "a job is (effect, src, dst, *args), not 'solid'"),
            (None, "a job is (effect, src, dst, *args), not None"),
        ]
        missing = self.path("missing.png")
        jobs, want = [], []
        for k, (job, message) in enumerate(bad):
            jobs.append(("rounded", s, self.out("ok%d.png" % k), 1))
            want.append(rimora.Failure(len(jobs), job, message))
            jobs.append(job)
        jobs.append(("rounded", missing, self.out("gone.png"), 1))
        want.append(rimora.Failure(len(jobs) - 1, jobs[-1],
                                   "cannot decode '%s': can't fopen" % missing))
        self.assertEqual(rimora.frame_many(jobs, processes=3), want)
        self.assertOutputs(["ok%d.png" % k for k in range(len(bad))])

    def test_collisions_fail_before_any_work(self):
        a, b = self.out("a.png"), self.out("b.png")
        other = write(self.path("other.png"), png(3, 3))
        before = read(self.src)
        cases = [  # jobs, overwrite, {index: message}, outputs left
            ([("rounded", self.src, a, 1), ("rounded", other, a, 2), ("rounded", other, b, 1)],
             False, {0: "output '%s' would also be written for '%s'" % (a, other),
                     1: "output '%s' would also be written for '%s'" % (a, self.src)},
             ["b.png"]),
            ([("rounded", self.src, a, 1),
              ("rounded", other, os.path.join(self.outputs, "..", "out", "a.png"), 1)],
             True, {0: "output '%s' would also be written for '%s'" % (a, other),
                    1: "output '%s/../out/a.png' would also be written for '%s'"
                       % (self.outputs, self.src)}, []),
            ([("solid", self.src, self.src, 1), ("rounded", other, b, 1)], False,
             {0: "output '%s' would replace the input (overwrite=True allows it)" % self.src},
             ["b.png"]),
        ]
        for jobs, overwrite, refused, left in cases:
            with self.subTest(refused=refused):
                for name in os.listdir(self.outputs):
                    os.unlink(self.out(name))
                failures = rimora.frame_many(jobs, processes=2, overwrite=overwrite)
                self.assertEqual({f.index: f.message for f in failures}, refused)
                self.assertOutputs(left)
                self.assertEqual(read(self.src), before)
        self.assertEqual(rimora.frame_many([("solid", self.src, self.src, 1)], overwrite=True), [])
        self.assertEqual(png_size(self.src), (8, 6))

    def test_a_killed_worker_fails_its_job_alone_and_the_rest_run(self):
        stuck = fifo(self.path("stuck.png"))
        jobs = [("rounded", self.src, self.out("n%d.png" % i), 1) for i in range(30)]
        jobs.insert(7, ("rounded", stuck, self.out("stuck.png"), 1))
        with Killer(stuck, signal.SIGKILL) as killer:
            # The time limit only keeps a broken test from hanging.
            failures = rimora.frame_many(jobs, processes=2, time_limit=30)
        self.assertEqual(len(killer.killed), 1)
        self.assertEqual(failures, [rimora.Failure(
            7, jobs[7], "the worker was killed by signal 9 (Killed)")])
        self.assertOutputs(["n%d.png" % i for i in range(30)])

    def test_a_killed_forkserver_loses_no_job_and_every_report_is_true(self):
        fed, stuck = fifo(self.path("fed.png")), fifo(self.path("stuck.png"))
        jobs = [("rounded", self.src, self.out("n%d.png" % i), 1) for i in range(12)]
        jobs.insert(2, ("rounded", fed, self.out("fed.png"), 1))
        jobs.insert(6, ("rounded", stuck, self.out("stuck.png"), 1))
        # One worker: it is reading `fed` when its forkserver is killed, goes
        # on as an orphan once fed, and is killed itself on `stuck`; the jobs
        # after it run in a worker of a new forkserver.  The time limit only
        # keeps a broken test from hanging.
        results = rimora.frame_iter(jobs, processes=1, time_limit=30)
        self.assertEqual([next(results), next(results)],  # then `fed` is running
                         [rimora.Result(0, jobs[0], None), rimora.Result(1, jobs[1], None)])
        fd = open_for_writing(fed)
        old_server = forkserver_pid()
        os.kill(old_server, signal.SIGKILL)
        try:
            os.set_blocking(fd, True)
            os.write(fd, png(5, 3, 40))
        finally:
            os.close(fd)
        with Killer(stuck, signal.SIGKILL) as killer:
            rest = list(results)
        self.assertEqual(len(killer.killed), 1)
        self.assertEqual(sorted(r.index for r in rest), list(range(2, len(jobs))))
        self.assertEqual([r for r in rest if not r.ok], [rimora.Result(
            6, jobs[6], "the worker ended (its status was lost with the pool's forkserver)")])
        self.assertNotIn(forkserver_pid(), (None, old_server))
        self.assertOutputs(["fed.png"] + ["n%d.png" % i for i in range(12)])
        direct = self.path("direct.png")
        rimora.rounded(write(self.path("fed-copy.png"), png(5, 3, 40)), direct, 1)
        self.assertEqual(read(self.out("fed.png")), read(direct))
        rimora.rounded(self.src, direct, 1)
        self.assertEqual(read(self.out("n11.png")), read(direct))

    def test_limits_fail_the_job_and_results_come_as_they_end(self):
        stuck = fifo(self.path("stuck.png"))
        jobs = [("rounded", stuck, self.out("stuck.png"), 1)]
        jobs += [("rounded", self.src, self.out("n%d.png" % i), 1) for i in range(4)]
        results = list(rimora.frame_iter(jobs, processes=2, time_limit=0.5))
        self.assertEqual(sorted(r.index for r in results), list(range(5)))
        self.assertNotEqual(results[0].index, 0)  # the first to end, not the first given
        self.assertEqual([r for r in results if not r.ok],
                         [rimora.Result(0, jobs[0], "time limit of 0.5 s exceeded")])
        # A 6x4 image with a blur of 4000 needs a canvas of about 1.5 GB.
        huge = ("shadow", self.src, self.out("huge.bmp"), 0, 0, 4000)
        [failure] = rimora.frame_many([huge], memory_limit=64)
        self.assertTrue(failure.message.startswith("memory limit of 64 MB exceeded ("), failure)
        self.assertOutputs(["n%d.png" % i for i in range(4)])
        if not under_asan():  # the sanitizer's shadow memory fills any limit
            self.assertEqual(rimora.frame_many(jobs[1:2], memory_limit=512), [])

    def test_leaving_frame_iter_early_stops_the_workers_and_leaves_no_temporary(self):
        stuck = fifo(self.path("stuck.png"))
        jobs = [("rounded", self.src, self.out("first.png"), 1),
                ("rounded", stuck, self.out("stuck.png"), 1)]
        jobs += [("rounded", self.src, self.out("n%d.png" % i), 1) for i in range(50)]
        results = rimora.frame_iter(jobs, processes=1)
        self.assertEqual(next(results), rimora.Result(0, jobs[0], None))
        for _ in range(200):  # the worker takes the stuck job and its temporary
            if len(os.listdir(self.outputs)) == 2:
                break
            time.sleep(0.01)
        self.assertEqual(len(worker_pids()), 1)
        results.close()
        self.assertOutputs(["first.png"])
        self.assertEqual(worker_pids(), [])

    def test_default_workers_follow_the_affinity_mask(self):
        allowed = os.sched_getaffinity(0)
        if len(allowed) < 2:
            self.skipTest("one CPU only: a smaller mask cannot be told apart")
        os.sched_setaffinity(0, {min(allowed)})
        try:
            self.assertEqual(rimora.default_processes(), 1)
            jobs = [("rounded", self.src, self.out("n%d.png" % i), 1) for i in range(4)]
            results = rimora.frame_iter(jobs)
            next(results)
            self.assertEqual(len(worker_pids()), 1)
            self.assertEqual(len(list(results)), 3)
        finally:
            os.sched_setaffinity(0, allowed)
        self.assertEqual(rimora.default_processes(), len(allowed))

    def test_bad_options_raise(self):
        job = [("rounded", self.src, self.out("x.png"), 1)]
        cases = [
            ({"processes": 0}, ValueError, "processes must be at least 1, not 0"),
            ({"processes": 2.0}, TypeError, "processes must be an int, not float"),
            ({"time_limit": -1}, ValueError, "time_limit must be from 0 to 1e+06, not -1"),
            ({"memory_limit": 1.5}, TypeError, "memory_limit must be a number, not float"),
            ({"max_pixels": 0}, ValueError,
             "max_pixels must be from 1 to 2**62 (or None for no limit), not 0"),
        ]
        for options, kind, message in cases:
            with self.subTest(message):
                with self.assertRaises(kind) as caught:
                    rimora.frame_many(job, **options)
                self.assertEqual(str(caught.exception), message)
        self.assertOutputs([])


class Scripts(unittest.TestCase):
    """frame_many() called from a script of its own, as users run it."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        self.src = write(os.path.join(self.d, "in.png"), png(6, 4))
        self.outputs = os.path.join(self.d, "out")
        os.mkdir(self.outputs)

    def tearDown(self):
        self.dir.cleanup()

    def script(self, body):
        path = os.path.join(self.d, "script.py")
        with open(path, "w") as f:
            f.write("import sys\nsys.path.insert(0, %r)\nimport rimora\n" % HERE)
            f.write(textwrap.dedent(body))
        return path

    def test_ctrl_c_stops_within_a_second_and_leaves_no_partial_output(self):
        stuck = fifo(os.path.join(self.d, "stuck.png"))
        script = self.script("""
            if __name__ == "__main__":
                jobs = [("rounded", %r, "out/first.png", 1), ("rounded", %r, "out/stuck.png", 1)]
                jobs += [("rounded", %r, "out/n%%d.png" %% i, 1) for i in range(200)]
                try:
                    for result in rimora.frame_iter(jobs, processes=1):
                        print(result.index, flush=True)
                except KeyboardInterrupt:
                    print("interrupted", flush=True)
                    sys.exit(130)
            """ % (self.src, stuck, self.src))
        run = subprocess.Popen([sys.executable, script], cwd=self.d, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            self.assertEqual(run.stdout.readline(), "0\n")
            for _ in range(500):  # the stuck job's temporary is made
                if len(os.listdir(self.outputs)) == 2:
                    break
                time.sleep(0.01)
            self.assertEqual(len(os.listdir(self.outputs)), 2)
            started = time.monotonic()
            os.killpg(run.pid, signal.SIGINT)  # as Ctrl-C: the whole process group
            out, err = run.communicate(timeout=20)
            elapsed = time.monotonic() - started
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        self.assertEqual((run.returncode, out, err), (130, "interrupted\n", ""))
        self.assertLess(elapsed, 1.5)
        self.assertEqual(os.listdir(self.outputs), ["first.png"])

    def test_workers_left_by_a_killed_caller_end_quietly(self):
        fed = fifo(os.path.join(self.d, "fed.png"))
        script = self.script("""
            if __name__ == "__main__":
                jobs = [("rounded", %r, "out/first.png", 1), ("rounded", %r, "out/fed.png", 1)]
                jobs += [("rounded", %r, "out/n%%d.png" %% i, 1) for i in range(20)]
                for result in rimora.frame_iter(jobs, processes=1):
                    print(result.index, flush=True)
            """ % (self.src, fed, self.src))
        run = subprocess.Popen([sys.executable, script], cwd=self.d, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            self.assertEqual(run.stdout.readline(), "0\n")
            fd = open_for_writing(fed)
            run.kill()  # the caller alone: its worker reads on, then answers no one
            run.wait()
            try:
                os.set_blocking(fd, True)
                os.write(fd, png(5, 3))
            finally:
                os.close(fd)
            _, err = run.communicate(timeout=20)  # until the worker lets go of stderr
        finally:
            os.killpg(run.pid, signal.SIGKILL)
        self.assertEqual(err, "")

    def test_a_script_read_from_stdin_is_told_to_use_fork(self):
        body = "import sys\nsys.path.insert(0, %r)\nimport rimora\n" % HERE
        body += "print(rimora.frame_many([('rounded', %r, 'out/a.png', 1)]%s))\n"
        told = ("RuntimeError: frame_many(): the main script <stdin> is not a file that worker "
                "processes started with 'forkserver' can import (a script read from standard "
                "input): pass mp_context=\"fork\"")
        cases = [("", 1, "", told), (", mp_context='fork'", 0, "[]\n", None)]
        for options, code, out, last_error_line in cases:
            with self.subTest(options):
                run = subprocess.run([sys.executable, "-"], cwd=self.d, capture_output=True,
                                     text=True, timeout=60, input=body % (self.src, options))
                self.assertEqual((run.returncode, run.stdout), (code, out), run.stderr)
                if last_error_line:
                    self.assertEqual(run.stderr.count("Traceback"), 1, run.stderr)
                    self.assertEqual(run.stderr.splitlines()[-1], last_error_line)
                else:
                    self.assertEqual(run.stderr, "")

    def test_a_script_without_its_main_guard_gets_one_clear_error(self):
        script = self.script("""
            print(rimora.frame_many([("rounded", %r, "out/n%%d.png" %% i, 1) for i in range(4)],
                                    processes=2))
            """ % self.src)
        run = subprocess.run([sys.executable, script], cwd=self.d, capture_output=True,
                             text=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.count("Traceback"), 1, run.stderr)
        self.assertIn("RuntimeError: frame_many() was called again by a worker process while "
                      "it started", run.stderr)
        self.assertIn('`if __name__ == "__main__":`', run.stderr)
        self.assertNotIn("BrokenProcessPool", run.stderr)


if __name__ == "__main__":
    unittest.main()
