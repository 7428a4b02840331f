"""Drives every exported function through ctypes, as a foreign caller would.

usage: ctypes_test.py PATH/TO/librimora.so
"""
import ctypes
import os
import struct
import sys
import tempfile
import unittest
import zlib

LIB_PATH = sys.argv.pop(1) if len(sys.argv) > 1 else "librimora.so"


def png(width, height, rows):
    """A minimal RGBA PNG from rows of bytes."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Exports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = lib = ctypes.CDLL(LIB_PATH)
        lib.rimora_last_error.restype = ctypes.c_char_p
        lib.rimora_last_error.argtypes = []
        lib.rimora_init.restype = ctypes.c_int
        lib.rimora_cleanup.restype = None
        p, i = ctypes.c_char_p, ctypes.c_int
        for name, n in [("rimora_solid", 4), ("rimora_padding", 4), ("rimora_sides", 7),
                        ("rimora_rounded", 1), ("rimora_shadow", 6)]:
            f = getattr(lib, name)
            f.argtypes = [p, p] + [i] * n
            f.restype = ctypes.c_int
        cls.dir = tempfile.TemporaryDirectory()
        cls.src = os.path.join(cls.dir.name, "in.png").encode()
        with open(cls.src, "wb") as f:
            f.write(png(4, 3, [bytes([200, 10, 10, 255] * 4)] * 3))

    def out(self, name):
        return os.path.join(self.dir.name, name).encode()

    def test_a_message_is_empty_before_any_call(self):
        # Runs first (alphabetical order), in a fresh process.
        self.assertEqual(self.lib.rimora_last_error(), b"")

    def test_init_and_cleanup(self):
        self.assertEqual(self.lib.rimora_init(), 1)
        self.assertIsNone(self.lib.rimora_cleanup())
        self.assertEqual(self.lib.rimora_last_error(), b"")

    def test_every_effect(self):
        calls = [
            ("solid.png", lambda o: self.lib.rimora_solid(self.src, o, 2, 1, 2, 3), (8, 7)),
            ("padding.jpg", lambda o: self.lib.rimora_padding(self.src, o, 1, 1, 2, 3), (6, 5)),
            ("sides.bmp", lambda o: self.lib.rimora_sides(self.src, o, 1, 2, 3, 4, 0, 0, 0), (10, 7)),
            ("rounded.png", lambda o: self.lib.rimora_rounded(self.src, o, 1), (4, 3)),
            ("shadow.png", lambda o: self.lib.rimora_shadow(self.src, o, 2, 1, 3, 0, 0, 0), (12, 10)),
        ]
        for name, call, size in calls:
            with self.subTest(name):
                o = self.out(name)
                self.assertEqual(call(o), 1, self.lib.rimora_last_error())
                self.assertEqual(self.lib.rimora_last_error(), b"")
                with open(o, "rb") as f:
                    head = f.read(26)
                if name.endswith(".png"):
                    self.assertEqual(struct.unpack(">II", head[16:24]), size)
                elif name.endswith(".bmp"):
                    self.assertEqual(struct.unpack("<ii", head[18:26]), size)
                else:
                    self.assertEqual(head[:2], b"\xff\xd8")

    def test_failure_message(self):
        self.assertEqual(self.lib.rimora_solid(b"/nonexistent/x.png", self.out("x.png"), 1, 0, 0, 0), 0)
        self.assertEqual(self.lib.rimora_last_error(),
                         b"cannot decode '/nonexistent/x.png': can't fopen")
        self.assertEqual(self.lib.rimora_shadow(None, None, 0, 0, 0, 0, 0, 0), 0)
        self.assertEqual(self.lib.rimora_last_error(), b"NULL input or output path")


if __name__ == "__main__":
    unittest.main(verbosity=2)
