"""Tests of the Python bindings: every effect, and a failure's exception."""
import os
import pathlib
import struct
import tempfile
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

    def test_library_was_found(self):
        self.assertTrue(os.path.basename(rimora.library_path).startswith("librimora"))


if __name__ == "__main__":
    unittest.main()
