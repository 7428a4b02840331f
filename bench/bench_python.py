"""The Python package's in-memory calls beside Pillow and NumPy on the same
arrays: a 10 px solid border, a drop shadow and rounded corners on a
1920x1080 RGB image, and 8 threads calling frame_array against one.

    RIMORA_NATIVE=build/bindings/python/_native*.so \\
    RIMORA_LIBRARY=build/librimora.so taskset -c 0-7 python3 bench/bench_python.py

Each figure is the best of several runs of a loop, in milliseconds per call;
ratios are within this one run (the machine may be shared and noisy).  The
threads' figures are the best and the median of several rounds, each round
one thread's run then eight threads'.  Two controls beside them say what
the machine gives eight threads at that moment: SHA-256 of 1 MB (compute
in cache) and NumPy copying 8 MB arrays (memory bandwidth); both release
the GIL."""
import hashlib
import os
import statistics
import sys
import threading
import time

import numpy
from PIL import Image, ImageDraw, ImageFilter, ImageOps

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings",
                                "python"))
import rimora  # noqa: E402

W, H = 1920, 1080
BORDER, DX, DY, BLUR, RADIUS = 10, 12, 12, 20, 40


def best_ms(call, repeat=7, number=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            call()
        times.append((time.perf_counter() - start) / number)
    return min(times) * 1e3


def photo():
    """A smooth image with noise, as a photograph's pixels are."""
    y, x = numpy.mgrid[0:H, 0:W]
    rng = numpy.random.default_rng(1)
    rgb = numpy.stack([x * 255 // W, y * 255 // H, (x + y) * 255 // (W + H)], axis=2)
    return numpy.clip(rgb + rng.integers(-8, 9, rgb.shape), 0, 255).astype(numpy.uint8)


def numpy_solid(array):
    out = numpy.empty((H + 2 * BORDER, W + 2 * BORDER, 4), numpy.uint8)
    out[...] = (0, 0, 0, 255)
    out[BORDER:BORDER + H, BORDER:BORDER + W, :3] = array
    return out


def pillow_shadow(image):
    size = (W + abs(DX) + 2 * BLUR, H + abs(DY) + 2 * BLUR)
    canvas = Image.new("RGBA", size, (0, 0, 0, 0))
    silhouette = Image.new("RGBA", image.size, (0, 0, 0, 255))
    canvas.paste(silhouette, (BLUR + max(DX, 0), BLUR + max(DY, 0)))
    canvas = canvas.filter(ImageFilter.GaussianBlur(BLUR))
    canvas.paste(image, (BLUR + max(-DX, 0), BLUR + max(-DY, 0)))
    return canvas


def pillow_rounded(image):
    mask = Image.new("L", image.size, 0)
    ImageDraw.Draw(mask).rounded_rectangle((0, 0, W - 1, H - 1), RADIUS, fill=255)
    out = image.convert("RGBA")
    out.putalpha(mask)
    return out


def threads_ms(call, count, calls):
    """Milliseconds per call with `count` threads sharing `calls` calls."""
    def work():
        for _ in range(calls // count):
            call()
    threads = [threading.Thread(target=work) for _ in range(count)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return (time.perf_counter() - start) / calls * 1e3


def scaling(title, call, calls, rounds=5):
    """Prints one thread's and eight threads' time per call, and the ratio
    of their throughputs, from the best and the median of `rounds` rounds."""
    one, eight = [], []
    for _ in range(rounds):
        one.append(threads_ms(call, 1, calls))
        eight.append(threads_ms(call, 8, calls))
    low, mid = (min(one), min(eight)), (statistics.median(one), statistics.median(eight))
    print("  %-30s 1 thread %6.2f ms, 8 threads %6.2f ms: %.2fx (median %.2f, %.2f ms: %.2fx)"
          % (title, low[0], low[1], low[0] / low[1], mid[0], mid[1], mid[0] / mid[1]))


def threads(array):
    block = os.urandom(1 << 20)
    source = numpy.zeros(8 << 20, numpy.uint8)
    targets = threading.local()

    def copy():
        if not hasattr(targets, "array"):
            targets.array = numpy.empty_like(source)
        numpy.copyto(targets.array, source)
    print("8 threads against 1, per call (throughput ratio):")
    scaling("frame_array solid 10 px", lambda: rimora.frame_array("solid", array, BORDER), 160)
    scaling("frame_array rounded 40", lambda: rimora.frame_array("rounded", array, RADIUS), 160)
    scaling("frame_array shadow 12,12 blur 20",
            lambda: rimora.frame_array("shadow", array, DX, DY, BLUR), 48)
    scaling("control: SHA-256 of 1 MB", lambda: hashlib.sha256(block).digest(), 160)
    scaling("control: NumPy copy of 8 MB", copy, 160)


def main():
    array = photo()
    image = Image.fromarray(array)
    print("rimora %s, CPU path %s, %d CPUs" % (rimora.library_path, rimora.cpu_path(),
                                               len(os.sched_getaffinity(0))))
    rows = [
        ("solid 10 px", [
            ("rimora.frame_array", lambda: rimora.frame_array("solid", array, BORDER, (0, 0, 0))),
            ("Pillow ImageOps.expand", lambda: ImageOps.expand(image, BORDER, (0, 0, 0))),
            ("NumPy fill + copy (RGBA)", lambda: numpy_solid(array)),
        ]),
        ("shadow 12,12 blur 20", [
            ("rimora.frame_array", lambda: rimora.frame_array("shadow", array, DX, DY, BLUR)),
            ("Pillow GaussianBlur + paste", lambda: pillow_shadow(image)),
        ]),
        ("rounded 40", [
            ("rimora.frame_array", lambda: rimora.frame_array("rounded", array, RADIUS)),
            ("Pillow mask + putalpha", lambda: pillow_rounded(image)),
        ]),
    ]
    for title, calls in rows:
        print("%s on %dx%d RGB:" % (title, W, H))
        figures = [(name, best_ms(call, number=2 if "shadow" in title else 5))
                   for name, call in calls]
        ours = figures[0][1]
        for name, ms in figures:
            print("  %-28s %8.2f ms  (%.2fx rimora's time)" % (name, ms, ms / ours))
    threads(array)


if __name__ == "__main__":
    main()
