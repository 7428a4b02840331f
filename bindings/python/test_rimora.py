"""Tests of the Python bindings: every effect, a failure's exception, calls
from many threads, and the process pool."""
import os
import pathlib
import struct
import tempfile
import threading
import unittest
import zlib

import rimora


def png(width, height, pixel):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    rows = b"".join(b"\0" + bytes(pixel) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


class Bindings(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.src = pathlib.Path(self.dir.name) / "in.png"
        self.src.write_bytes(png(6, 4, (10, 200, 30, 255)))

    def tearDown(self):
        self.dir.cleanup()

    def out(self, name):
        return pathlib.Path(self.dir.name) / name

    def test_every_effect_with_each_kind_of_path(self):
        cases = [
            (lambda o: rimora.solid(self.src, o, 2, (1, 2, 3)), (10, 8)),
            (lambda o: rimora.padding(str(self.src), str(o), 1), (8, 6)),
            (lambda o: rimora.sides(bytes(self.src), bytes(o), 1, 2, 3, 4), (12, 8)),
            (lambda o: rimora.rounded(self.src, o, 2), (6, 4)),
            (lambda o: rimora.shadow(self.src, o, dx=-2, dy=3, blur=2), (12, 11)),
        ]
        for i, (call, size) in enumerate(cases):
            with self.subTest(i):
                o = self.out("out%d.png" % i)
                self.assertIsNone(call(o))
                self.assertEqual(png_size(o), size)
                self.assertEqual(rimora.last_error(), "")

    def test_failure_raises_with_the_message(self):
        missing = self.out("missing.png")
        with self.assertRaises(rimora.RimoraError) as caught:
            rimora.solid(missing, self.out("x.png"), 1)
        self.assertEqual(str(caught.exception), "cannot decode '%s': can't fopen" % missing)
        with self.assertRaises(rimora.RimoraError) as caught:
            rimora.shadow(self.src, self.out("x.png"), blur=-1)
        self.assertEqual(str(caught.exception), "blur must be >= 0 (got -1)")
        rimora.cleanup()
        self.assertEqual(rimora.last_error(), "")
        rimora.init()

    def test_threads_each_failure_keeps_its_own_message(self):
        # The library's message is one per process; ctypes lets the threads
        # run at once.  Every failure must still carry its own input's message.
        threads, calls = 8, 40
        start = threading.Barrier(threads)
        problems = []

        def work(t):
            start.wait()
            for k in range(calls):
                out = self.out("t%d-%d.png" % (t, k))
                if (t + k) % 2:
                    missing = self.out("missing-%d-%d.png" % (t, k))
                    try:
                        rimora.rounded(missing, out, 1)
                        problems.append("no failure for %s" % missing)
                    except rimora.RimoraError as e:
                        if str(e) != "cannot decode '%s': can't fopen" % missing:
                            problems.append("%s got %r" % (missing, str(e)))
                else:
                    try:
                        rimora.rounded(self.src, out, 1 + k % 2)
                    except rimora.RimoraError as e:
                        problems.append("%s failed: %s" % (out, e))
                    if not out.exists() or png_size(out) != (6, 4):
                        problems.append("%s not written" % out)

        pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        self.assertEqual(problems, [])

    def test_frame_many_gathers_failures_and_writes_what_direct_calls_do(self):
        missing = self.out("missing.png")
        jobs = [
            ("shadow", self.src, self.out("a.png"), 2, -1, 3, (9, 8, 7)),
            (rimora.solid, str(self.src), self.out("b.jpg"), 2, {"color": (1, 2, 3)}),
            ("rounded", missing, self.out("c.png"), 2),
            ("sides", self.src, self.out("d.bmp"), 1, 2, 3, 4),
            ("shadow", self.src, self.out("e.png"), {"blur": -4}),
            ("padding", bytes(self.src), self.out("f.png"), 3),
        ]
        failures = rimora.frame_many(jobs, processes=2)
        self.assertEqual(failures, [
            rimora.Failure(2, jobs[2], "cannot decode '%s': can't fopen" % missing),
            rimora.Failure(4, jobs[4], "blur must be >= 0 (got -4)"),
        ])
        direct = self.out("direct")
        rimora.shadow(self.src, direct.with_suffix(".png"), 2, -1, 3, (9, 8, 7))
        self.assertEqual(self.out("a.png").read_bytes(), direct.with_suffix(".png").read_bytes())
        rimora.solid(self.src, direct.with_suffix(".jpg"), 2, color=(1, 2, 3))
        self.assertEqual(self.out("b.jpg").read_bytes(), direct.with_suffix(".jpg").read_bytes())
        rimora.sides(self.src, direct.with_suffix(".bmp"), 1, 2, 3, 4)
        self.assertEqual(self.out("d.bmp").read_bytes(), direct.with_suffix(".bmp").read_bytes())
        self.assertEqual(png_size(self.out("f.png")), (12, 10))
        self.assertFalse(self.out("c.png").exists() or self.out("e.png").exists())
        self.assertEqual(rimora.frame_many([]), [])
        with self.assertRaises(ValueError):
            rimora.frame_many([("blur", self.src, self.out("x.png"))])

    def test_library_was_found(self):
        self.assertTrue(os.path.basename(rimora.library_path).startswith("librimora"))


if __name__ == "__main__":
    unittest.main()
