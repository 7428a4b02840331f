"""A client of the package using every documented argument type, for
`mypy --strict` to check against the package's hints (run by the test
python_types; never imported by the tests)."""
import pathlib

import numpy as np
from PIL import Image

import rimora


def main() -> None:
    src = pathlib.Path("in.png")
    rimora.solid(src, "out.png", 4)
    rimora.solid(b"in.png", pathlib.PurePosixPath("out.png").as_posix(), np.int32(4),
                 color=[1, 2, 3])
    rimora.padding("in.png", b"out.png", np.int64(2), (np.uint8(9), 8, 7))
    rimora.sides(src, src.with_suffix(".bmp"), 1, 2, np.int16(3), 4, color=(0, 0, 0))
    rimora.rounded(src, "out.png", radius=np.uint16(12))
    rimora.shadow(src, "out.png", dx=-3, dy=np.int8(4), blur=6, color=np.array([1, 2, 3]).tolist())
    rimora.frame_file(rimora.solid, src, "out.jpg", 2, max_pixels=None, memory_limit=64)
    rimora.set_limits(max_pixels=rimora.MAX_PIXELS // 2, memory_limit=None)
    limits = rimora.get_limits()
    print(limits["max_pixels"], rimora.cpu_path())
    rimora.rounded(src, "out.png", 3, max_pixels=1000, memory_limit=rimora.DEFAULT)
    rgb = np.zeros((4, 5, 3), np.uint8)
    framed = rimora.frame_array("solid", rgb, 2, color=(1, 2, 3))
    framed = rimora.frame_array(rimora.shadow, framed, 2, -1, np.int64(3), max_pixels=10 ** 6)
    view = memoryview(bytearray(rgb.tobytes())).cast("B", [4, 5, 3])
    framed = rimora.frame_array("rounded", view, 1)
    framed = rimora.frame_array("padding", Image.fromarray(rgb), 1)
    print(framed.shape, int(framed[0, 0, 3]))
    png: bytes = rimora.frame_bytes("rounded", b"...", "png", 16)
    png = rimora.frame_bytes(rimora.shadow, bytearray(png), "jpg", blur=3)
    png = rimora.frame_bytes("solid", memoryview(png), "bmp", 1, (1, 2, 3), memory_limit=8)
    failures = rimora.frame_many([("shadow", "a.jpg", "a.png", 12, 12, 20),
                                  ("solid", src, "b.png", 2, {"color": (1, 2, 3)})],
                                 processes=2, overwrite=False, time_limit=30.0,
                                 memory_limit=512, mp_context="fork")
    for failure in failures:
        print(failure.index, failure.job, failure.message.upper())
    for result in rimora.frame_iter([("rounded", "c.png", "d.png", 4)], 1, time_limit=5):
        print(result.index, result.ok, result.message)
    refused = rimora.check_outputs([("a.png", "b.png")], overwrite=True)
    print(refused.get(0), rimora.default_processes(), rimora.last_error(), rimora.library_path)
    rimora.init()
    rimora.cleanup()
    try:
        rimora.rounded("missing.png", "x.png", 1)
    except rimora.RimoraError as e:
        print(str(e))


if __name__ == "__main__":
    main()
