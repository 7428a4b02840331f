"""Framing images held in memory: a file's bytes (frame_bytes) and pixels
(frame_array: a NumPy array, anything with the buffer protocol, or a PIL
image).  With the compiled extension nothing touches a file; without it,
frame_bytes goes through a private temporary directory and frame_array is
not available."""
import os
import tempfile
from typing import TYPE_CHECKING, Any, Tuple, Union

from . import _arguments, _compiled, _library, _limits
from ._effects import Effect, check_job
from ._library import RimoraError
from ._limits import DEFAULT, Limit

if TYPE_CHECKING:
    import numpy
    import numpy.typing

    Array = numpy.typing.NDArray[numpy.uint8]
else:
    Array = Any

Data = Union[bytes, bytearray, memoryview]


def _effect(effect: Any, args: Tuple[Any, ...], kwargs: Any) -> Tuple[str, Tuple[int, ...]]:
    name, _, _, numbers = check_job(effect, b"-", b"-", args, kwargs)
    return name, numbers


def frame_bytes(effect: Effect, data: Data, fmt: str, *args: Any,
                max_pixels: Limit = DEFAULT, memory_limit: Limit = DEFAULT,
                **kwargs: Any) -> bytes:
    """Frames an image held in memory: data is the input file's bytes (any
    format the library reads), fmt the output's format (png, jpg, jpeg or
    bmp), and args and kwargs what the effect takes after its two paths:

        png = rimora.frame_bytes("shadow", upload, "png", 12, 12, 20)

    max_pixels and memory_limit as for the file calls.  Raises TypeError,
    OverflowError or ValueError for bad arguments, RimoraError for every
    failure (the library's message, the input and output named <input> and
    <output.FMT>, or the limit that refused the input)."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError("frame_bytes(): data must be bytes-like, not %s" % type(data).__name__)
    fmt = _arguments.image_format("frame_bytes()", fmt)
    name, numbers = _effect(effect, args, kwargs)
    pixels, memory = _limits.resolve("frame_bytes()", max_pixels, memory_limit)
    out_name = "<output.%s>" % fmt
    if _compiled.native is None:
        return _through_files(name, numbers, data, fmt, out_name)
    framed, failure = _compiled.run(_compiled.native.frame_data, name, numbers, data, fmt,
                                    "<input>", out_name, pixels, memory)
    if failure is not None:
        raise RimoraError(_library.decode(failure))
    result: bytes = framed
    return result


def _through_files(name: str, numbers: Tuple[int, ...], data: Data, fmt: str,
                   out_name: str) -> bytes:
    # Without the extension: files in a private temporary directory (0700),
    # removed before returning.
    try:
        with tempfile.TemporaryDirectory(prefix="rimora-") as private:
            src = os.fsencode(os.path.join(private, "input"))
            dst = os.fsencode(os.path.join(private, "output." + fmt))
            with open(src, "wb") as f:
                f.write(data)
            message = _library.call(name, src, dst, numbers)
            if message is not None:
                raise RimoraError(_library.decode(message.replace(src, b"<input>")
                                                  .replace(dst, out_name.encode())))
            with open(dst, "rb") as f:
                return f.read()
    except OSError as e:
        raise RimoraError("cannot use a temporary directory: %s" % e) from None


def _pixels(value: Any) -> "Array":
    """value as a C-contiguous uint8 array (H, W, 3) or (H, W, 4)."""
    import numpy

    if hasattr(value, "mode") and hasattr(value, "tobytes") and hasattr(value, "size"):
        # A PIL image: its own RGB or RGBA pixels, any other mode as RGBA,
        # as a PNG of it would decode.
        if value.mode not in ("RGB", "RGBA"):
            value = value.convert("RGBA")
        value = numpy.asarray(value)
    try:
        array = numpy.asarray(value)
    except (TypeError, ValueError) as e:
        raise TypeError("frame_array(): pixels must be an array, a buffer or a PIL image, "
                        "not %s (%s)" % (type(value).__name__, e)) from None
    if array.dtype != numpy.uint8:
        raise TypeError("frame_array(): pixels must be uint8, not %s" % array.dtype)
    if array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError("frame_array(): pixels must be shaped (height, width, 3) or "
                         "(height, width, 4), not %s" % (array.shape,))
    if array.shape[0] == 0 or array.shape[1] == 0:  # no image file holds one
        raise ValueError("frame_array(): pixels must hold at least one pixel, not %s"
                         % (array.shape,))
    return numpy.ascontiguousarray(array)


def frame_array(effect: Effect, pixels: Any, *args: Any, max_pixels: Limit = DEFAULT,
                memory_limit: Limit = DEFAULT, **kwargs: Any) -> "Array":
    """Frames pixels held in memory: a NumPy uint8 array shaped (H, W, 3)
    (RGB) or (H, W, 4) (RGBA), anything else with the buffer protocol and
    that shape, or a PIL image.  Returns a new (H', W', 4) uint8 RGBA array:
    the pixels framing a PNG of the image and decoding the output gives.

        framed = rimora.frame_array("solid", photo, 10, color=(0, 0, 0))

    args and kwargs are what the effect takes after its two paths;
    max_pixels and memory_limit as for the file calls.  Needs NumPy and the
    compiled extension (ImportError without them); raises as frame_bytes()."""
    native = _compiled.need("frame_array()")
    import numpy

    name, numbers = _effect(effect, args, kwargs)
    limits = _limits.resolve("frame_array()", max_pixels, memory_limit)
    result, failure = _compiled.run(native.frame_pixels, name, numbers, _pixels(pixels), *limits)
    if failure is not None:
        raise RimoraError(_library.decode(failure))
    framed: "Array" = numpy.asarray(result)
    return framed
