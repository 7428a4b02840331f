"""The five effects as Python functions, one job's arguments checked the way
those functions take them, and framing images held in memory."""
import inspect
import os
import tempfile
from typing import Any, Callable, Dict, Sequence, Tuple, Union

from . import _arguments, _library
from ._arguments import Color, Number, Path
from ._library import RimoraError

WHITE: Color = (255, 255, 255)
BLACK: Color = (0, 0, 0)


def _call(effect: str, src: Any, dst: Any, numbers: Sequence[Tuple[str, Any]],
          color: Any = None) -> None:
    where = effect + "()"
    checked = [_arguments.c_int(where, name, value) for name, value in numbers]
    if color is not None:
        checked += _arguments.color(where, color)
    message = _library.call(effect, _arguments.path(where, "src", src),
                            _arguments.path(where, "dst", dst), checked)
    if message is not None:
        raise RimoraError(_library.decode(message))


def solid(src: Path, dst: Path, width: Number, color: Color = WHITE) -> None:
    """Frames src into dst with an opaque border `width` pixels wide on every
    side, in `color` (red, green, blue).

    Raises TypeError or OverflowError (naming the argument) for a number
    that is not an int in C int range, RimoraError with the library's
    message when the call fails."""
    _call("solid", src, dst, [("width", width)], color)


def padding(src: Path, dst: Path, amount: Number, color: Color = WHITE) -> None:
    """The same as solid(), as padding of `amount` pixels."""
    _call("padding", src, dst, [("amount", amount)], color)


def sides(src: Path, dst: Path, top: Number, right: Number, bottom: Number, left: Number,
          color: Color = WHITE) -> None:
    """An opaque border with its own width on each side; raises as solid()."""
    _call("sides", src, dst, [("top", top), ("right", right), ("bottom", bottom),
                              ("left", left)], color)


def rounded(src: Path, dst: Path, radius: Number) -> None:
    """Transparent anti-aliased corners of `radius` pixels; raises as solid()."""
    _call("rounded", src, dst, [("radius", radius)])


def shadow(src: Path, dst: Path, dx: Number = 8, dy: Number = 8, blur: Number = 12,
           color: Color = BLACK) -> None:
    """The image over a blurred silhouette of itself in `color`, shifted by
    (dx, dy); raises as solid()."""
    _call("shadow", src, dst, [("dx", dx), ("dy", dy), ("blur", blur)], color)


EFFECTS: Dict[str, Callable[..., None]] = {
    "solid": solid, "padding": padding, "sides": sides, "rounded": rounded, "shadow": shadow}

Effect = Union[str, Callable[..., None]]
_SIGNATURES = {name: inspect.signature(function) for name, function in EFFECTS.items()}


def effect_name(effect: Any) -> str:
    """The name of an effect given by name or as one of the functions above."""
    for name, function in EFFECTS.items():
        if effect is function or (isinstance(effect, str) and effect == name):
            return name
    raise ValueError("unknown effect %r (one of %s)" % (effect, ", ".join(EFFECTS)))


def check_job(effect: Any, src: Any, dst: Any, args: Sequence[Any],
              kwargs: Dict[str, Any]) -> Tuple[str, bytes, bytes, Tuple[int, ...]]:
    """One job's effect and arguments, bound as its function takes them and
    checked as it checks them: (name, src, dst, C numbers), or the exception
    the call would raise (before any file is touched)."""
    name = effect_name(effect)
    where = name + "()"
    try:
        bound = _SIGNATURES[name].bind(src, dst, *args, **kwargs)
    except TypeError as e:
        raise TypeError("%s: %s" % (where, e)) from None
    bound.apply_defaults()
    values = dict(bound.arguments)
    src_b = _arguments.path(where, "src", values.pop("src"))
    dst_b = _arguments.path(where, "dst", values.pop("dst"))
    color = values.pop("color", None)
    numbers = [_arguments.c_int(where, key, value) for key, value in values.items()]
    if color is not None:
        numbers += _arguments.color(where, color)
    return name, src_b, dst_b, tuple(numbers)


def frame_bytes(effect: Effect, data: Union[bytes, bytearray, memoryview], fmt: str,
                *args: Any, **kwargs: Any) -> bytes:
    """Frames an image held in memory: data is the input file's bytes (any
    format the library reads), fmt the output's format (png, jpg, jpeg or
    bmp), and args and kwargs what the effect takes after its two paths:

        png = rimora.frame_bytes("shadow", upload, "png", 12, 12, 20)

    The bytes go through files in a private temporary directory (mode 0700),
    removed before it returns.  Raises as the effect does: TypeError,
    OverflowError or ValueError for bad arguments, RimoraError with the
    library's message for a failure, the paths in it shown as <input> and
    <output.FMT>."""
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError("frame_bytes(): data must be bytes-like, not %s" % type(data).__name__)
    fmt = _arguments.image_format("frame_bytes()", fmt)
    with tempfile.TemporaryDirectory(prefix="rimora-") as private:
        src = os.path.join(private, "input")
        dst = os.path.join(private, "output." + fmt)
        name, src_b, dst_b, numbers = check_job(effect, src, dst, args, kwargs)
        with open(src, "wb") as f:
            f.write(data)
        message = _library.call(name, src_b, dst_b, numbers)
        if message is not None:
            text = _library.decode(message.replace(src_b, b"<input>")
                                   .replace(dst_b, b"<output." + fmt.encode() + b">"))
            raise RimoraError(text)
        with open(dst, "rb") as f:
            return f.read()
