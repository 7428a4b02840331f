"""Tests of the Python bindings' direct calls: every effect, a failure's
exception, calls from many threads, the arguments refused before the
library is called, images held in memory, and the signatures editors show."""
import inspect
import os
import pathlib
import pydoc
import subprocess
import sys
import tempfile
import threading
import unittest

import rimora
from fixtures import png, png_size

try:
    import numpy
except ImportError:
    numpy = None

INT_RANGE = "is outside C int range [-2147483648, 2147483647]"


class Bindings(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.src = pathlib.Path(self.dir.name) / "in.png"
        self.src.write_bytes(png(6, 4))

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

    def test_arguments_are_refused_before_the_library_is_called(self):
        # ctypes alone would frame 2**32 + 7 as 7 and 2**40 as 0, and cut a
        # path at its NUL: each is refused, naming the argument, and the
        # library is never called (its last message stays, no file is made).
        s, o = self.src, self.out("refused.png")
        cases = [
            (lambda: rimora.solid(s, o, 2 ** 32 + 7), OverflowError,
             "solid(): width = 4294967303 " + INT_RANGE),
            (lambda: rimora.solid(s, o, 2 ** 40), OverflowError,
             "solid(): width = 1099511627776 " + INT_RANGE),
            (lambda: rimora.rounded(s, o, -2 ** 31 - 1), OverflowError,
             "rounded(): radius = -2147483649 " + INT_RANGE),
            (lambda: rimora.padding(s, o, True), TypeError,
             "padding(): amount must be an int, not bool"),
            (lambda: rimora.sides(s, o, 1, 2.0, 3, 4), TypeError,
             "sides(): right must be an int, not float"),
            (lambda: rimora.rounded(s, o, "5"), TypeError,
             "rounded(): radius must be an int, not str"),
            (lambda: rimora.shadow(s, o, blur=None), TypeError,
             "shadow(): blur must be an int, not NoneType"),
            (lambda: rimora.solid(s, o, 1, (1, 2)), TypeError,
             "solid(): color must be (red, green, blue), not (1, 2)"),
            (lambda: rimora.solid(s, o, 1, "abc"), TypeError,
             "solid(): color must be (red, green, blue), not 'abc'"),
            (lambda: rimora.solid(s, o, 1, (0, 1.5, 0)), TypeError,
             "solid(): color[1] must be an int, not float"),
            (lambda: rimora.shadow(s, o, color=(0, 0, 2 ** 32)), OverflowError,
             "shadow(): color[2] = 4294967296 " + INT_RANGE),
            (lambda: rimora.rounded(7, o, 1), TypeError,
             "rounded(): src must be a str, bytes or os.PathLike path, not int"),
            (lambda: rimora.rounded(s, str(o) + "\0.jpg", 1), ValueError,
             "rounded(): dst contains a NUL byte: %r" % (str(o) + "\0.jpg")),
        ]
        if numpy is not None:
            cases += [
                (lambda: rimora.padding(s, o, numpy.True_), TypeError,
                 "padding(): amount must be an int, not bool_"),
                (lambda: rimora.solid(s, o, 1, (0, numpy.False_, 0)), TypeError,
                 "solid(): color[1] must be an int, not bool_"),
                (lambda: rimora.rounded(s, o, numpy.array([2])), TypeError,
                 "rounded(): radius must be an int, not ndarray"),
                (lambda: rimora.shadow(s, o, blur=numpy.int64(2 ** 40)), OverflowError,
                 "shadow(): blur = 1099511627776 " + INT_RANGE),
            ]
        with self.assertRaises(rimora.RimoraError):
            rimora.rounded(s, o, -3)
        for i, (call, kind, message) in enumerate(cases):
            with self.subTest(i, message=message):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(rimora.last_error(), "radius must be >= 0 (got -3)")
                self.assertFalse(o.exists())

    def test_numbers_in_int_range_reach_the_library_unchanged(self):
        with self.assertRaises(rimora.RimoraError) as caught:
            rimora.solid(self.src, self.out("x.png"), -2 ** 31)
        self.assertEqual(str(caught.exception), "border width must be >= 0 (got -2147483648)")
        # Colour components keep the library's modulo-256 rule.
        rimora.solid(self.src, self.out("a.png"), 1, (300, -1, 256))
        rimora.solid(self.src, self.out("b.png"), 1, (44, 255, 0))
        self.assertEqual(self.out("a.png").read_bytes(), self.out("b.png").read_bytes())
        # NumPy integers and a colour as a list are numbers as any other.
        if numpy is not None:
            rimora.solid(self.src, self.out("c.png"), numpy.int32(1), [44, numpy.uint8(255), 0])
            self.assertEqual(self.out("c.png").read_bytes(), self.out("b.png").read_bytes())

    def test_a_job_binds_as_its_function_does(self):
        from rimora._effects import check_job
        rows = [
            ("solid", (5,), {}, (5, 255, 255, 255)),
            ("solid", (5, (1, 2, 3)), {}, (5, 1, 2, 3)),
            ("solid", (), {"width": 5}, (5, 255, 255, 255)),
            ("solid", (5,), {"color": [1, 2, 3]}, (5, 1, 2, 3)),
            ("shadow", (), {}, (8, 8, 12, 0, 0, 0)),
            ("shadow", (1,), {"blur": 3}, (1, 8, 3, 0, 0, 0)),
            ("sides", (1, 2, 3, 4), {}, (1, 2, 3, 4, 255, 255, 255)),
            ("rounded", (3,), {}, (3,)),
        ]
        for effect, args, kwargs, numbers in rows:
            with self.subTest(effect=effect, args=args, kwargs=kwargs):
                self.assertEqual(check_job(effect, "a", "b", args, kwargs),
                                 (effect, b"a", b"b", numbers))
        refused = [
            ("solid", (), {}, "solid(): missing a required argument: 'width'"),
            ("solid", (1,), {"width": 2}, "solid(): multiple values for argument 'width'"),
            ("solid", (1, 2, 3), {}, "solid(): too many positional arguments"),
            ("rounded", (1,), {"bogus": 1}, "rounded(): got an unexpected keyword argument 'bogus'"),
            ("solid", (1,), {"max_pixels": 2}, "solid(): a job takes no max_pixels"),
        ]
        for effect, args, kwargs, message in refused:
            with self.subTest(effect=effect, args=args, kwargs=kwargs):
                with self.assertRaises(TypeError) as caught:
                    check_job(effect, "a", "b", args, kwargs)
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))

    def test_frame_bytes_gives_what_a_file_call_writes(self):
        data = self.src.read_bytes()
        private = pathlib.Path(self.dir.name) / "tmp"
        private.mkdir()
        saved, tempfile.tempdir = tempfile.tempdir, str(private)
        try:
            rimora.shadow(self.src, self.out("a.png"), 2, 1, 3)
            self.assertEqual(rimora.frame_bytes("shadow", data, "png", 2, 1, 3),
                             self.out("a.png").read_bytes())
            rimora.solid(self.src, self.out("b.jpg"), 2, color=(1, 2, 3))
            self.assertEqual(rimora.frame_bytes(rimora.solid, bytearray(data), "JPG", 2,
                                                color=(1, 2, 3)),
                             self.out("b.jpg").read_bytes())
            cases = [
                (("rounded", b"junk", "png", 1), rimora.RimoraError,
                 "cannot decode '<input>': unknown image type"),
                (("rounded", data, "gif", 1), ValueError,
                 "frame_bytes(): fmt must be one of png, jpg, jpeg, bmp, not 'gif'"),
                (("rounded", "text", "png", 1), TypeError,
                 "frame_bytes(): data must be bytes-like, not str"),
                (("rounded", data, "bmp", 2 ** 32), OverflowError,
                 "rounded(): radius = 4294967296 " + INT_RANGE),
                (("blur", data, "png", 1), ValueError,
                 "unknown effect 'blur' (one of solid, padding, sides, rounded, shadow)"),
            ]
            for args, kind, message in cases:
                with self.subTest(message):
                    with self.assertRaises(kind) as caught:
                        rimora.frame_bytes(*args)
                    self.assertEqual(str(caught.exception), message)
            self.assertEqual(os.listdir(private), [])
        finally:
            tempfile.tempdir = saved

    def test_frame_bytes_without_a_temporary_directory(self):
        # In memory with the extension; through files without it, where a
        # missing directory is a RimoraError too.
        data = self.src.read_bytes()
        want = rimora.frame_bytes("padding", data, "png", 1)
        saved, tempfile.tempdir = tempfile.tempdir, str(self.out("missing"))
        try:
            if rimora._compiled.native is not None:
                self.assertEqual(rimora.frame_bytes("padding", data, "png", 1), want)
            else:
                with self.assertRaises(rimora.RimoraError) as caught:
                    rimora.frame_bytes("padding", data, "png", 1)
                self.assertTrue(str(caught.exception).startswith(
                    "cannot use a temporary directory: [Errno 2] No such file or directory"))
        finally:
            tempfile.tempdir = saved

    def test_every_public_function_has_hints_and_a_docstring(self):
        for name in rimora.__all__:
            value = getattr(rimora, name)
            if not inspect.isfunction(value):
                continue
            with self.subTest(name):
                self.assertTrue(inspect.getdoc(value))
                signature = inspect.signature(value)
                self.assertIsNot(signature.return_annotation, inspect.Signature.empty)
                for p in signature.parameters.values():
                    self.assertIsNot(p.annotation, inspect.Parameter.empty, p.name)
                self.assertNotIn("ForwardRef", pydoc.render_doc(value))

    @unittest.skipIf(rimora._compiled.native is None, "no compiled extension")
    def test_cpu_path_names_the_kernels_the_switch_chose(self):
        with open("/proc/cpuinfo") as f:
            best = "avx2" if " avx2" in f.read() else "sse2"
        cases = [("scalar", "scalar"), ("sse2", "sse2"), ("avx2", best), ("", best),
                 ("fast", best)]
        for word, path in cases:
            with self.subTest(word):
                env = dict(os.environ, RIMORA_CPU=word)
                # The extension alone holds the core: librimora is not
                # loaded, and the switch warns once.
                code = ("import rimora; rimora.rounded(%r, %r, 1); print(rimora.cpu_path(), "
                        "'librimora' in open('/proc/self/maps').read())"
                        % (str(self.src), str(self.out("cpu.png"))))
                run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                     text=True, timeout=60)
                self.assertEqual(run.stdout, path + " False\n", run.stderr)
                warned = word not in ("", path)
                self.assertEqual(run.stderr.count("rimora: RIMORA_CPU="), int(warned), run.stderr)

    def test_library_was_found(self):
        self.assertTrue(os.path.basename(rimora.library_path).startswith("librimora"))


if __name__ == "__main__":
    unittest.main()
