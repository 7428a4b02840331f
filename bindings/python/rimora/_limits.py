"""The limits a service sets on each call: max_pixels (the input's pixels)
and memory_limit (megabytes of pixel buffers: the decoded image and the
result's canvas), both decided from the size the input's header declares,
before anything large is allocated.  Each call may give its own; the
module-wide defaults, which set_limits() changes, apply otherwise."""
import enum
import threading
from typing import Any, Dict, Optional, Tuple, Union

# Pillow's threshold for refusing an image as a decompression bomb.
MAX_PIXELS = 178_956_970


class _Use(enum.Enum):
    DEFAULT = "the module's default"

    def __repr__(self) -> str:
        return "DEFAULT"


DEFAULT = _Use.DEFAULT
Limit = Union[int, None, _Use]

_defaults: Dict[str, Optional[int]] = {"max_pixels": MAX_PIXELS, "memory_limit": None}
_lock = threading.Lock()


def checked(where: str, name: str, value: Any) -> Optional[int]:
    """A limit as given: None, or an int from 1 to 2**62; the error names
    `where` (when not "") and the limit."""
    prefix = where + ": " if where else ""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s%s must be an int or None, not %s"
                        % (prefix, name, type(value).__name__))
    if not 1 <= value <= 2 ** 62:
        raise ValueError("%s%s must be from 1 to 2**62 (or None for no limit), not %d"
                         % (prefix, name, value))
    return value


def set_limits(*, max_pixels: Limit = DEFAULT, memory_limit: Limit = DEFAULT) -> None:
    """Sets the limits every call uses unless it gives its own: max_pixels
    (default 178,956,970, Pillow's; None: no limit) and memory_limit in MB
    (default None: no limit).  An argument left out keeps its setting."""
    given: Dict[str, Optional[int]] = {}
    for name, value in (("max_pixels", max_pixels), ("memory_limit", memory_limit)):
        if value is not DEFAULT:
            given[name] = checked("set_limits()", name, value)
    with _lock:
        _defaults.update(given)


def get_limits() -> Dict[str, Optional[int]]:
    """The module-wide limits: {"max_pixels": ..., "memory_limit": ...}."""
    with _lock:
        return dict(_defaults)


def resolve(where: str, max_pixels: Limit, memory_limit: Limit) -> Tuple[int, int]:
    """The call's limits as the extension takes them: (pixels, bytes), 0 for
    none."""
    with _lock:
        defaults = dict(_defaults)
    pixels = defaults["max_pixels"] if max_pixels is DEFAULT \
        else checked(where, "max_pixels", max_pixels)
    megabytes = defaults["memory_limit"] if memory_limit is DEFAULT \
        else checked(where, "memory_limit", memory_limit)
    return pixels or 0, (megabytes or 0) << 20
