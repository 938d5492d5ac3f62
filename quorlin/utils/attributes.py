"""Reading and writing attributes by dotted path ("backends.cudnn.benchmark")."""

from typing import Any

_MISSING = object()


def _split(name: str):
    if not isinstance(name, str):
        raise TypeError(f"attribute path must be a str, got {type(name).__name__}")
    parts = name.split(".")
    if not all(parts):
        raise ValueError(f"attribute path {name!r} has an empty component")
    return parts


def recursive_getattr(obj: Any, name: str) -> Any:
    """The attribute at the dotted path ``name`` below ``obj``.

    Returns None when a component of the path is missing.  Only a missing
    attribute counts as missing: any other error raised while reading
    (a property that raises ``RuntimeError``, say) propagates.
    """
    for part in _split(name):
        obj = getattr(obj, part, _MISSING)
        if obj is _MISSING:
            return None
    return obj


def recursive_setattr(obj: Any, name: str, value: Any) -> None:
    """Assigns ``value`` at the dotted path ``name`` below ``obj``.

    Every component but the last must exist (``AttributeError`` otherwise);
    the last is assigned with ``setattr``, which creates it when the owner
    allows that.
    """
    *parents, last = _split(name)
    for i, part in enumerate(parents):
        nxt = getattr(obj, part, _MISSING)
        if nxt is _MISSING:
            missing = ".".join(parents[: i + 1])
            raise AttributeError(f"cannot set {name!r}: {missing!r} does not exist")
        obj = nxt
    setattr(obj, last, value)
