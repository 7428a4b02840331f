"""Tests of images held in memory through the compiled extension: the
pixels frame_array gives against framing a PNG of the same image, every
kind of input it takes, frame_bytes without any temporary file, the limits
decided from the declared size, and calls from many threads at once."""
import io
import os
import tempfile
import threading
import unittest

import rimora
from fixtures import declared_png, fifo, open_for_writing, png, png_of, write

try:
    import numpy
except ImportError:
    numpy = None
try:
    from PIL import Image
except ImportError:
    Image = None

NATIVE = rimora._compiled.native is not None
EFFECTS = [  # effect, numbers after the two paths, keyword arguments
    ("solid", (3,), {"color": (1, 2, 3)}),
    ("padding", (2,), {}),
    ("sides", (1, 2, 3, 4), {"color": [9, 300, -1]}),
    ("rounded", (3,), {}),
    ("shadow", (2, -1, 3), {"color": (10, 20, 30)}),
    ("shadow", (), {"blur": 0}),
]


def decoded(data):
    """A PNG's pixels as an RGBA array."""
    return numpy.asarray(Image.open(io.BytesIO(data)).convert("RGBA"))


@unittest.skipUnless(NATIVE, "needs the compiled extension")
class EffectTable(unittest.TestCase):
    def test_the_package_s_effects_are_the_core_s(self):
        # Each function takes the core's numbers, in its order: the integer
        # parameters after the two paths, then the colour's three (if any).
        import inspect
        from rimora._effects import EFFECTS
        table = rimora._compiled.native.effects()
        self.assertEqual([name for name, _, _ in table], list(EFFECTS))
        for name, count, args in table:
            params = list(inspect.signature(EFFECTS[name]).parameters.values())[2:]
            positional = [p for p in params if p.kind == p.POSITIONAL_OR_KEYWORD]
            numbers = sum(3 if p.name == "color" else 1 for p in positional)
            self.assertEqual(numbers, count, (name, args))
            self.assertEqual(len(args.split()), count, name)


@unittest.skipUnless(NATIVE and numpy is not None, "needs the compiled extension and NumPy")
class Arrays(unittest.TestCase):
    def setUp(self):
        rng = numpy.random.default_rng(7)
        self.rgba = rng.integers(0, 256, (9, 13, 4), dtype=numpy.uint8)
        self.rgb = numpy.ascontiguousarray(self.rgba[:, :, :3])

    @unittest.skipIf(Image is None, "needs Pillow to decode the PNG path's output")
    def test_pixels_are_those_of_framing_a_png_and_decoding_it(self):
        for array in (self.rgb, self.rgba):
            h, w, c = array.shape
            data = png_of(array.tobytes(), w, h, c)
            for effect, numbers, kwargs in EFFECTS:
                with self.subTest(effect=effect, numbers=numbers, channels=c):
                    framed = rimora.frame_array(effect, array, *numbers, **kwargs)
                    want = decoded(rimora.frame_bytes(effect, data, "png", *numbers, **kwargs))
                    self.assertEqual((framed.dtype, framed.shape), (numpy.uint8, want.shape))
                    self.assertTrue(numpy.array_equal(framed, want))

    def test_every_kind_of_input_gives_the_same_pixels(self):
        from_rgb = rimora.frame_array("shadow", self.rgb, 1, 2, 2)
        from_rgba = rimora.frame_array("shadow", self.rgba, 1, 2, 2)
        kinds = [  # name, pixels, the array it must frame as
            ("memoryview", memoryview(self.rgb), from_rgb),
            ("bytearray view", memoryview(bytearray(self.rgba.tobytes())).cast(
                "B", self.rgba.shape), from_rgba),
            ("strided view", numpy.repeat(self.rgb, 2, axis=1)[:, ::2], from_rgb),
        ]
        if Image is not None:
            kinds += [("PIL RGB", Image.fromarray(self.rgb), from_rgb),
                      ("PIL RGBA", Image.fromarray(self.rgba), from_rgba)]
        for name, pixels, want in kinds:
            with self.subTest(name):
                got = rimora.frame_array(rimora.shadow, pixels, 1, 2, 2)
                self.assertTrue(numpy.array_equal(got, want))
        self.assertTrue(from_rgb.flags.writeable)
        from_rgb[0, 0] = 7  # the array owns its block: writing it is safe

    def test_grey_and_palette_images_frame_as_their_png_would(self):
        if Image is None:
            self.skipTest("needs Pillow")
        grey = Image.fromarray(self.rgb[:, :, 0], "L")
        for image in (grey, grey.convert("P")):
            with self.subTest(image.mode):
                buf = io.BytesIO()
                image.save(buf, "PNG")
                want = decoded(rimora.frame_bytes("padding", buf.getvalue(), "png", 2))
                self.assertTrue(numpy.array_equal(rimora.frame_array("padding", image, 2), want))

    def test_bad_pixels_and_arguments_raise(self):
        cases = [
            (("solid", self.rgb.astype(numpy.float32), 1), TypeError,
             "frame_array(): pixels must be uint8, not float32"),
            (("solid", self.rgb[:, :, 0], 1), ValueError,
             "frame_array(): pixels must be shaped (height, width, 3) or (height, width, 4), "
             "not (9, 13)"),
            (("solid", numpy.zeros((2, 2, 2), numpy.uint8), 1), ValueError,
             "frame_array(): pixels must be shaped (height, width, 3) or (height, width, 4), "
             "not (2, 2, 2)"),
            (("solid", numpy.zeros((0, 5, 3), numpy.uint8), 1), ValueError,
             "frame_array(): pixels must hold at least one pixel, not (0, 5, 3)"),
            (("solid", self.rgb, numpy.True_), TypeError,
             "solid(): width must be an int, not bool_"),
            (("solid", self.rgb), TypeError, "solid(): missing a required argument: 'width'"),
            (("solid", self.rgb, -1), rimora.RimoraError, "border width must be >= 0 (got -1)"),
            (("sides", numpy.zeros((1, 40000, 3), numpy.uint8), 0, 0, 0, 30000),
             rimora.RimoraError, "image too large: 40000x1"),
            (("blur", self.rgb, 1), ValueError,
             "unknown effect 'blur' (one of solid, padding, sides, rounded, shadow)"),
        ]
        for args, kind, message in cases:
            with self.subTest(message):
                with self.assertRaises(kind) as caught:
                    rimora.frame_array(*args)
                self.assertEqual(str(caught.exception), message)


@unittest.skipUnless(NATIVE, "needs the compiled extension")
class Limits(unittest.TestCase):
    def setUp(self):
        self.saved = rimora.get_limits()
        self.dir = tempfile.TemporaryDirectory()
        self.small = png(6, 4)

    def tearDown(self):
        rimora.set_limits(**self.saved)
        self.dir.cleanup()

    def test_the_declared_size_is_refused_before_decoding(self):
        bomb = declared_png(16384, 16384)  # 1 GB of pixels in about 100 bytes
        path = write(os.path.join(self.dir.name, "bomb.png"), bomb)
        out = os.path.join(self.dir.name, "out.png")
        pixels = "image of 16384x16384 (268435456 pixels) is over max_pixels = %d"
        memory = "image of 16384x16384 needs %d MB of pixel buffers, over memory_limit = 512 MB"
        lifted = {"max_pixels": None, "memory_limit": 512}
        cases = [  # the call, its message
            (lambda: rimora.frame_bytes("rounded", bomb, "png", 1), pixels % 178956970),
            (lambda: rimora.rounded(path, out, 1), pixels % 178956970),
            (lambda: rimora.frame_file("rounded", path, out, 1), pixels % 178956970),
            (lambda: rimora.frame_bytes("rounded", bomb, "png", 1, max_pixels=1000),
             pixels % 1000),
            (lambda: rimora.frame_bytes("rounded", bomb, "jpg", 1, **lifted), memory % 1024),
            (lambda: rimora.solid(path, out, 1, **lifted), memory % 1025),
            (lambda: rimora.shadow(path, out, 0, 0, 0, **lifted), memory % 2048),
        ]
        for i, (call, message) in enumerate(cases):
            with self.subTest(i, message=message):
                with self.assertRaises(rimora.RimoraError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)
                self.assertEqual(os.listdir(self.dir.name), ["bomb.png"])  # no temporary either
        self.assertEqual(rimora.frame_bytes("rounded", self.small, "png", 1, max_pixels=24)[:4],
                         b"\x89PNG")

    def test_a_batch_limits_every_job(self):
        path = write(os.path.join(self.dir.name, "bomb.png"), declared_png(16384, 16384))
        small = write(os.path.join(self.dir.name, "small.png"), self.small)
        out = os.path.join(self.dir.name, "out")
        os.mkdir(out)
        jobs = [("rounded", path, os.path.join(out, "a.png"), 1),
                ("rounded", small, os.path.join(out, "b.png"), 1),
                ("rounded", small, os.path.join(out, "c.png"), 1, {"max_pixels": 5})]
        self.assertEqual(rimora.frame_many(jobs, processes=2, max_pixels=1000), [
            rimora.Failure(0, jobs[0], "image of 16384x16384 (268435456 pixels) is over "
                                       "max_pixels = 1000"),
            rimora.Failure(2, jobs[2], "rounded(): a job takes no max_pixels (frame_many takes "
                                       "max_pixels and memory_limit for all its jobs)")])
        self.assertEqual(os.listdir(out), ["b.png"])

    def test_a_service_sets_its_limits_once(self):
        self.assertEqual(rimora.get_limits(), {"max_pixels": 178956970, "memory_limit": None})
        rimora.set_limits(max_pixels=20)
        message = "image of 6x4 (24 pixels) is over max_pixels = 20"
        with self.assertRaises(rimora.RimoraError) as caught:
            rimora.frame_bytes("padding", self.small, "bmp", 1)
        self.assertEqual(str(caught.exception), message)
        self.assertTrue(rimora.frame_bytes("padding", self.small, "bmp", 1, max_pixels=None))
        rimora.set_limits(memory_limit=1)  # max_pixels stays
        self.assertEqual(rimora.get_limits(), {"max_pixels": 20, "memory_limit": 1})
        rimora.set_limits(max_pixels=None, memory_limit=None)
        self.assertTrue(rimora.frame_bytes("padding", self.small, "bmp", 1))
        bad = [({"max_pixels": 0}, ValueError,
                "set_limits(): max_pixels must be from 1 to 2**62 (or None for no limit), not 0"),
               ({"memory_limit": 1.5}, TypeError,
                "set_limits(): memory_limit must be an int or None, not float")]
        for kwargs, kind, text in bad:
            with self.subTest(kwargs):
                with self.assertRaises(kind) as caught:
                    rimora.set_limits(**kwargs)
                self.assertEqual(str(caught.exception), text)


@unittest.skipUnless(NATIVE, "needs the compiled extension")
class InMemory(unittest.TestCase):
    def test_frame_bytes_needs_no_temporary_directory(self):
        data = png(6, 4, 3)
        want = rimora.frame_bytes("shadow", data, "png", 2, 1, 3)
        with tempfile.TemporaryDirectory() as d:
            not_a_dir = write(os.path.join(d, "file"), b"")
            for tmpdir in (os.path.join(d, "missing"), not_a_dir):
                with self.subTest(tmpdir):
                    saved, tempfile.tempdir = tempfile.tempdir, tmpdir
                    try:
                        self.assertEqual(rimora.frame_bytes("shadow", data, "png", 2, 1, 3), want)
                        with self.assertRaises(rimora.RimoraError) as caught:
                            rimora.frame_bytes("shadow", b"junk", "png")
                        self.assertEqual(str(caught.exception),
                                         "cannot decode '<input>': unknown image type")
                    finally:
                        tempfile.tempdir = saved

    def test_threads_run_at_once_and_each_failure_keeps_its_own_message(self):
        with tempfile.TemporaryDirectory() as d:
            stuck = fifo(os.path.join(d, "stuck.png"))
            src = write(os.path.join(d, "in.png"), png(6, 4))
            problems = []

            def work(t, failing):
                for k in range(30):
                    try:
                        if failing and k % 2:
                            rimora.frame_bytes("rounded", png(3, 3), "png", -k)
                            problems.append("no failure")
                        else:
                            rimora.rounded(src, os.path.join(d, "o%d-%d.png" % (t, k)), 1)
                    except rimora.RimoraError as e:
                        if str(e) != "radius must be >= 0 (got %d)" % -k:
                            problems.append(str(e))

            def run(failing):
                threads = [threading.Thread(target=work, args=(t, failing)) for t in range(8)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(60)
                return not any(t.is_alive() for t in threads)

            # A call reading a FIFO no one writes yet holds no lock the other
            # calls wait on: they end while it waits.
            waiting = threading.Thread(target=rimora.rounded,
                                       args=(stuck, os.path.join(d, "stuck-out.png"), 1))
            waiting.start()
            finished = run(failing=False)
            fd = os.open(stuck, os.O_WRONLY)  # lets the waiting call go on
            os.write(fd, png(3, 3))
            os.close(fd)
            waiting.join(60)
            self.assertTrue(finished, "the calls waited for the one reading a FIFO")
            self.assertTrue(os.path.exists(os.path.join(d, "stuck-out.png")))
            self.assertTrue(run(failing=True))
            self.assertEqual(problems, [])

    def test_a_child_forked_during_a_call_can_fail_a_call(self):
        # The child has no copy of the thread inside the extension: the
        # lock that thread held must not stay held there.
        with tempfile.TemporaryDirectory() as d:
            stuck = fifo(os.path.join(d, "stuck.png"))
            waiting = threading.Thread(target=rimora.rounded,
                                       args=(stuck, os.path.join(d, "stuck-out.png"), 1))
            waiting.start()
            fd = open_for_writing(stuck)  # the call is inside the extension, reading
            try:
                missing = os.path.join(d, "missing.png")
                job = ("rounded", missing, os.path.join(d, "out.png"), 1)
                # The time limit only keeps a broken test from hanging.
                failures = rimora.frame_many([job], mp_context="fork", time_limit=20)
            finally:
                os.set_blocking(fd, True)
                os.write(fd, png(3, 3))
                os.close(fd)
                waiting.join(60)
            self.assertEqual(failures, [rimora.Failure(
                0, job, "cannot decode '%s': can't fopen" % missing)])


if __name__ == "__main__":
    unittest.main()
