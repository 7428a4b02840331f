"""The five effects as Python functions, and one job's arguments checked the
way those functions take them."""
import inspect
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Union

from . import _arguments, _compiled, _library, _limits
from ._arguments import Color, Number, Path
from ._library import RimoraError
from ._limits import DEFAULT, Limit

WHITE: Color = (255, 255, 255)
BLACK: Color = (0, 0, 0)


def _call(effect: str, src: Any, dst: Any, numbers: Sequence[Tuple[str, Any]],
          color: Any, max_pixels: Limit, memory_limit: Limit) -> None:
    where = effect + "()"
    checked = [_arguments.c_int(where, name, value) for name, value in numbers]
    if color is not None:
        checked += _arguments.color(where, color)
    src_b, dst_b = _arguments.path(where, "src", src), _arguments.path(where, "dst", dst)
    limits = _limits.resolve(where, max_pixels, memory_limit)
    message = _compiled.frame_path(effect, src_b, dst_b, checked, limits)
    if message is not None:
        raise RimoraError(_library.decode(message))


def solid(src: Path, dst: Path, width: Number, color: Color = WHITE, *,
          max_pixels: Limit = DEFAULT, memory_limit: Limit = DEFAULT) -> None:
    """Frames src into dst with an opaque border `width` pixels wide on every
    side, in `color` (red, green, blue).

    max_pixels and memory_limit (MB) refuse an input whose header declares
    more (RimoraError naming the limit) before it is decoded; left out, the
    module's defaults apply (set_limits()).  They need the compiled
    extension: without it the call goes through librimora unlimited.

    Raises TypeError or OverflowError (naming the argument) for a number
    that is not an int in C int range, RimoraError with the library's
    message when the call fails."""
    _call("solid", src, dst, [("width", width)], color, max_pixels, memory_limit)


def padding(src: Path, dst: Path, amount: Number, color: Color = WHITE, *,
            max_pixels: Limit = DEFAULT, memory_limit: Limit = DEFAULT) -> None:
    """The same as solid(), as padding of `amount` pixels."""
    _call("padding", src, dst, [("amount", amount)], color, max_pixels, memory_limit)


def sides(src: Path, dst: Path, top: Number, right: Number, bottom: Number, left: Number,
          color: Color = WHITE, *, max_pixels: Limit = DEFAULT,
          memory_limit: Limit = DEFAULT) -> None:
    """An opaque border with its own width on each side; raises as solid()."""
    _call("sides", src, dst, [("top", top), ("right", right), ("bottom", bottom),
                              ("left", left)], color, max_pixels, memory_limit)


def rounded(src: Path, dst: Path, radius: Number, *, max_pixels: Limit = DEFAULT,
            memory_limit: Limit = DEFAULT) -> None:
    """Transparent anti-aliased corners of `radius` pixels; raises as solid()."""
    _call("rounded", src, dst, [("radius", radius)], None, max_pixels, memory_limit)


def shadow(src: Path, dst: Path, dx: Number = 8, dy: Number = 8, blur: Number = 12,
           color: Color = BLACK, *, max_pixels: Limit = DEFAULT,
           memory_limit: Limit = DEFAULT) -> None:
    """The image over a blurred silhouette of itself in `color`, shifted by
    (dx, dy); raises as solid()."""
    _call("shadow", src, dst, [("dx", dx), ("dy", dy), ("blur", blur)], color, max_pixels,
          memory_limit)


EFFECTS: Dict[str, Callable[..., None]] = {
    "solid": solid, "padding": padding, "sides": sides, "rounded": rounded, "shadow": shadow}

Effect = Union[str, Callable[..., None]]
LIMITS = ("max_pixels", "memory_limit")
_SIGNATURES = {name: inspect.signature(function) for name, function in EFFECTS.items()}
# Each effect's parameters after src and dst, in order, with their defaults
# (inspect.Parameter.empty: none).
_PARAMETERS = {name: [(p.name, p.default) for p in signature.parameters.values()
                      if p.kind is p.POSITIONAL_OR_KEYWORD][2:]
               for name, signature in _SIGNATURES.items()}


def effect_name(effect: Any) -> str:
    """The name of an effect given by name or as one of the functions above."""
    for name, function in EFFECTS.items():
        if effect is function or (isinstance(effect, str) and effect == name):
            return name
    raise ValueError("unknown effect %r (one of %s)" % (effect, ", ".join(EFFECTS)))


def _bound(name: str, src: Any, dst: Any, args: Sequence[Any],
           kwargs: Dict[str, Any]) -> Optional[Dict[str, Any]]:
    """The job's arguments by name in the function's order, defaults filled
    in, as Signature.bind and apply_defaults give them, for the calls that
    bind: the positional arguments, then keywords naming only the rest.  None
    for any other call, which goes through inspect for its message (binding
    there costs most of a small call, under the GIL)."""
    parameters = _PARAMETERS[name]
    if len(args) > len(parameters):
        return None
    values = {"src": src, "dst": dst}
    for (key, _), value in zip(parameters, args):
        values[key] = value
    used = 0
    for key, default in parameters[len(args):]:
        if key in kwargs:
            values[key] = kwargs[key]
            used += 1
        elif default is inspect.Parameter.empty:
            return None
        else:
            values[key] = default
    return values if used == len(kwargs) else None


def check_job(effect: Any, src: Any, dst: Any, args: Sequence[Any],
              kwargs: Dict[str, Any]) -> Tuple[str, bytes, bytes, Tuple[int, ...]]:
    """One job's effect and arguments, bound as its function takes them and
    checked as it checks them: (name, src, dst, C numbers), or the exception
    the call would raise (before any file is touched)."""
    name = effect_name(effect)
    where = name + "()"
    values = _bound(name, src, dst, args, kwargs)
    if values is None:
        try:
            bound = _SIGNATURES[name].bind(src, dst, *args, **kwargs)
        except TypeError as e:
            raise TypeError("%s: %s" % (where, e)) from None
        given = [name for name in LIMITS if name in bound.arguments]
        if given:
            raise TypeError("%s: a job takes no %s (frame_many takes max_pixels and "
                            "memory_limit for all its jobs)" % (where, given[0]))
        bound.apply_defaults()
        values = {k: v for k, v in bound.arguments.items() if k not in LIMITS}
    src_b = _arguments.path(where, "src", values.pop("src"))
    dst_b = _arguments.path(where, "dst", values.pop("dst"))
    color = values.pop("color", None)
    numbers = [_arguments.c_int(where, key, value) for key, value in values.items()]
    if color is not None:
        numbers += _arguments.color(where, color)
    return name, src_b, dst_b, tuple(numbers)
