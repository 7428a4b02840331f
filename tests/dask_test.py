"""The Dask example on a local cluster of two worker processes: outputs
identical to direct calls, failures gathered with their messages.

usage: dask_test.py   (with RIMORA_LIBRARY set to the library under test)
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

try:
    import distributed
except ImportError as e:
    print("SKIP: the Dask distributed package cannot be imported (%s); "
          "Debian: apt-get install python3-distributed" % e)
    sys.exit(77)

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
EXAMPLE = os.path.join(ROOT, "examples", "dask_frame.py")
sys.path.insert(0, os.path.join(ROOT, "examples"))
sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
import dask_frame  # noqa: E402
import rimora  # noqa: E402


def png(width, height, seed):
    """A small RGBA PNG whose pixels depend on their place and on seed."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\0" + b"".join(bytes(((x * 40 + seed) % 256, (y * 50) % 256, seed % 256, 200))
                                      for x in range(width))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class DaskFrame(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = dask_frame.local_cluster(2)
        cls.client = distributed.Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        self.inputs = []
        for i in range(6):
            path = os.path.join(self.d, "in%d.png" % i)
            with open(path, "wb") as f:
                f.write(png(5 + i, 4 + i % 3, i * 20))
            self.inputs.append(path)
        self.broken = os.path.join(self.d, "broken.png")
        with open(self.broken, "wb") as f:
            f.write(b"junk")
        self.missing = os.path.join(self.d, "missing.png")

    def tearDown(self):
        self.dir.cleanup()

    def test_runs_in_two_worker_processes(self):
        pids = set(self.client.run(os.getpid).values())
        self.assertEqual(len(pids), 2)
        self.assertNotIn(os.getpid(), pids)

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
            with open(dst, "rb") as a, open(direct, "rb") as b:
                self.assertEqual(a.read(), b.read(), dst)

    def test_command_line_on_a_running_scheduler(self):
        out = os.path.join(self.d, "cli")
        run = subprocess.run(
            [sys.executable, EXAMPLE, "--scheduler", self.cluster.scheduler_address, "-o", out,
             "-f", "png", "rounded", "2"] + self.inputs[:2] + [self.broken],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("dask_frame: %s: cannot decode '%s': unknown image type\n"
                      % (self.broken, self.broken), run.stderr)
        self.assertIn("dask_frame: 2 framed, 1 failed\n", run.stderr)
        for i in range(2):
            direct = os.path.join(self.d, "direct.png")
            rimora.rounded(self.inputs[i], direct, 2)
            with open(os.path.join(out, "in%d.png" % i), "rb") as a, open(direct, "rb") as b:
                self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
