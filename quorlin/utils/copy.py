"""Copies of nested structures of tensors.

The helpers below walk argument trees made of tensors, lists, tuples (named
tuples included), dicts (subclasses included) and dataclass instances; every
other value is a leaf and is passed through as it is.  CUDA-graph capture uses
them to build static input buffers, to alias them and to copy each call's
values into them.

:func:`tree_copy` keeps its original container rules (those of
``torch.utils._pytree``), on which the lazy tracer relies.
"""

import copy as _copy
import dataclasses
from typing import Any, Callable, Container, List, Optional

import torch
from torch.utils._pytree import tree_map

from quorlin.utils.arg_keys import arg_key

# Leaves that are immutable values: copying a structure shares them without
# loss, and two of them can be compared by value.
_IMMUTABLE_LEAF_TYPES = (
    type(None),
    bool,
    int,
    float,
    complex,
    str,
    bytes,
    torch.dtype,
    torch.device,
    torch.layout,
    torch.memory_format,
)


def tree_copy(tree: Any) -> Any:
    """Same structure and values; every tensor is a new tensor holding a copy."""
    return tree_map(lambda x: x.clone() if isinstance(x, torch.Tensor) else x, tree)


def _is_dataclass_instance(obj: Any) -> bool:
    return dataclasses.is_dataclass(obj) and not isinstance(obj, type)


def _is_namedtuple(obj: Any) -> bool:
    return isinstance(obj, tuple) and hasattr(type(obj), "_fields")


def _tree_map(fn: Callable[[torch.Tensor], Any], tree: Any) -> Any:
    """Rebuilds ``tree`` with ``fn`` applied to every tensor; other leaves are shared."""
    if isinstance(tree, torch.Tensor):
        return fn(tree)
    if isinstance(tree, list):
        return [_tree_map(fn, x) for x in tree]
    if isinstance(tree, tuple):
        if isinstance(tree, torch.Size):
            return tree
        items = [_tree_map(fn, x) for x in tree]
        if _is_namedtuple(tree):
            return type(tree)(*items)
        return tuple(items) if type(tree) is tuple else type(tree)(items)
    if isinstance(tree, dict):
        if type(tree) is dict:
            return {k: _tree_map(fn, v) for k, v in tree.items()}
        # OrderedDict, defaultdict, ...: keep the type and its extra state.
        new = _copy.copy(tree)
        for k, v in tree.items():
            new[k] = _tree_map(fn, v)
        return new
    if _is_dataclass_instance(tree):
        new = _copy.copy(tree)
        for field in dataclasses.fields(tree):
            # object.__setattr__ also works for frozen dataclasses.
            object.__setattr__(new, field.name, _tree_map(fn, getattr(tree, field.name)))
        return new
    return tree


def _writable_with_own_strides(x: torch.Tensor) -> bool:
    """Whether a buffer with ``x``'s sizes and strides can take every value
    of such a tensor: no two places share memory once the expanded (stride
    0) dimensions are set aside."""
    dims = sorted((stride, size) for size, stride in zip(x.shape, x.stride()) if size > 1 and stride != 0)
    reach = 1
    for stride, size in dims:
        if stride < reach:
            return False
        reach = stride * size
    return True


def _empty_like_strided(x: torch.Tensor) -> torch.Tensor:
    # The example's own strides, on a new base just large enough for them
    # (no storage offset): compiled code checks the strides of its inputs,
    # so expanded and gappy inputs need buffers of the same layout.  Only
    # layouts whose places overlap in other ways than by expansion get a
    # dense buffer in the same dimension order.
    if _writable_with_own_strides(x):
        return torch.empty_strided(x.shape, x.stride(), dtype=x.dtype, device=x.device, layout=x.layout)
    return torch.empty_like(x, memory_format=torch.preserve_format)


def expanded_dims(t: torch.Tensor) -> tuple:
    """The dimensions along which ``t`` is expanded (stride 0, size above 1)."""
    strides = t.stride()
    if 0 not in strides:
        return ()
    return tuple(d for d, (size, stride) in enumerate(zip(t.shape, strides)) if stride == 0 and size > 1)


def _keeping(keep: Optional[Callable[[torch.Tensor], bool]], fn: Callable[[torch.Tensor], Any]):
    if keep is None:
        return fn
    return lambda x: x if keep(x) else fn(x)


def tree_empty_strided_like(tree: Any, keep: Optional[Callable[[torch.Tensor], bool]] = None) -> Any:
    """Same structure; every tensor is a new, uninitialised tensor of the same
    size, dtype and device, allocated through PyTorch's current allocator on
    the current stream (inside a CUDA-graph capture: from the capture's pool).

    Strides are kept, also those of expanded (stride 0) and gappy tensors,
    on a new base just large enough for them and without storage offset; a
    tensor whose places overlap other than by expansion gets a dense
    layout instead.  Tensors for which
    ``keep`` is true are not replaced: the result shares them.
    """
    return _tree_map(_keeping(keep, _empty_like_strided), tree)


def tree_shadow_copy(tree: Any, keep: Optional[Callable[[torch.Tensor], bool]] = None) -> Any:
    """Same structure; every tensor is a new tensor object over the same memory.

    The new objects keep that memory alive after the originals are dropped
    and carry no autograd history.  Tensors for which ``keep`` is true are
    shared as they are.
    """
    return _tree_map(_keeping(keep, lambda x: x.detach()), tree)


def _describe(x: torch.Tensor) -> str:
    return f"a tensor of shape {list(x.shape)}, dtype {x.dtype} on {x.device}"


class _Mismatch(Exception):
    """A place where ``src`` does not fit ``dst``.  The containers on the way
    out add their part of the path (innermost first); the message is made
    only then, so that the walk builds no text while everything fits."""

    def __init__(self, error_type: type, message: Callable[[str], str]) -> None:
        super().__init__()
        self.error_type, self.message, self.parts = error_type, message, []


def _copy_into(dst: Any, src: Any, shared: Container[int], pairs: Optional[List]) -> None:
    if isinstance(dst, torch.Tensor):
        if pairs is not None:
            pairs.append((dst, src))
        if dst is src:
            return
        if id(dst) in shared:
            raise _Mismatch(
                RuntimeError,
                lambda path: f"tree_copy_: expected at {path} the very tensor that is used in place "
                f"({_describe(dst)}), got another tensor",
            )
        if not isinstance(src, torch.Tensor):
            raise _Mismatch(
                TypeError, lambda path: f"tree_copy_: expected {_describe(dst)} at {path}, got {type(src).__name__}"
            )
        if src.shape != dst.shape or src.dtype != dst.dtype or src.device != dst.device:
            raise _Mismatch(
                RuntimeError, lambda path: f"tree_copy_: expected {_describe(dst)} at {path}, got {_describe(src)}"
            )
        expanded = expanded_dims(dst)
        if expanded:
            # Every place of an expanded dimension is one memory location:
            # only a source expanded the same way fits, copied through one
            # place per dimension.
            if any(src.stride(d) != 0 for d in expanded):
                raise _Mismatch(
                    RuntimeError,
                    lambda path: f"tree_copy_: expected at {path} a tensor expanded (stride 0) along dimensions "
                    f"{list(expanded)}, as the buffer is, got strides {list(src.stride())}",
                )
            for d in expanded:
                dst, src = dst.narrow(d, 0, 1), src.narrow(d, 0, 1)
        dst.copy_(src)
        return
    if isinstance(dst, (list, tuple)):
        if not isinstance(src, (list, tuple)):
            raise _Mismatch(
                TypeError, lambda path: f"tree_copy_: expected a sequence at {path}, got {type(src).__name__}"
            )
        if len(src) != len(dst):
            raise _Mismatch(
                TypeError, lambda path: f"tree_copy_: expected {len(dst)} elements at {path}, got {len(src)}"
            )
        for i, (d, s) in enumerate(zip(dst, src)):
            if d is s and pairs is None:
                continue  # the very object (a tensor used in place, a value): nothing to copy or check
            try:
                _copy_into(d, s, shared, pairs)
            except _Mismatch as mismatch:
                mismatch.parts.append(f"[{i}]")
                raise
        return
    if isinstance(dst, dict):
        if not isinstance(src, dict):
            raise _Mismatch(TypeError, lambda path: f"tree_copy_: expected a dict at {path}, got {type(src).__name__}")
        if dst.keys() != src.keys():
            missing = [k for k in dst if k not in src]
            extra = [k for k in src if k not in dst]
            raise _Mismatch(
                TypeError, lambda path: f"tree_copy_: keys differ at {path}: missing {missing}, unexpected {extra}"
            )
        for k, d in dst.items():
            try:
                _copy_into(d, src[k], shared, pairs)
            except _Mismatch as mismatch:
                mismatch.parts.append(f"[{k!r}]")
                raise
        return
    if _is_dataclass_instance(dst):
        if type(src) is not type(dst):
            raise _Mismatch(
                TypeError, lambda path: f"tree_copy_: expected {type(dst).__name__} at {path}, got {type(src).__name__}"
            )
        for field in dataclasses.fields(dst):
            try:
                _copy_into(getattr(dst, field.name), getattr(src, field.name), shared, pairs)
            except _Mismatch as mismatch:
                mismatch.parts.append(f".{field.name}")
                raise
        return
    if isinstance(dst, _IMMUTABLE_LEAF_TYPES) and not _same_value(dst, src):
        # A value baked into the destination cannot take another one.
        raise _Mismatch(RuntimeError, lambda path: f"tree_copy_: expected {dst!r} at {path}, got {src!r}")


def _no_tensor(t: torch.Tensor) -> Any:
    raise AssertionError("immutable leaves hold no tensor")


def _same_value(a: Any, b: Any) -> bool:
    # The exact rule of the cache keys: the same value of the same type
    # (1, 1.0 and True differ, and so do 0.0 and -0.0; NaN matches NaN).
    if a is b:
        return True
    if not isinstance(b, _IMMUTABLE_LEAF_TYPES):
        return False
    return arg_key(a, _no_tensor) == arg_key(b, _no_tensor)


def tree_copy_(
    dst: Any, src: Any, *, shared: Container[int] = frozenset(), pairs: Optional[List] = None
) -> Any:
    """Copies, in place, every tensor of ``src`` into the matching tensor of ``dst``.

    The copies are issued on the current stream, so work issued after them on
    that stream sees the new values.  ``src`` must have the structure of
    ``dst`` (lists and tuples are interchangeable, dict keys may come in any
    order) with tensors of the same shape, dtype and device, and the same
    immutable leaf values (of the same type, zeros of the same sign, NaN
    matching NaN); otherwise ``TypeError``/``RuntimeError`` names the
    first place that differs.  Other leaves are left alone.  Returns ``dst``.

    An expanded tensor of ``dst`` (stride 0 along a dimension) takes only a
    ``src`` tensor expanded along the same dimensions.

    A tensor of ``dst`` that is the very tensor at the same place in ``src``
    is not copied.  ``shared`` holds the ``id`` of ``dst`` tensors that are
    used in place: ``src`` must hold that very tensor there, and a different
    one raises ``RuntimeError`` instead of being written into it.  With a
    list as ``pairs``, every (``dst`` tensor, ``src`` tensor) pair is
    appended to it in the order of ``dst``, copied or not, so that the
    positions of a tree's tensors are the same on every call.

    Only values are copied: ``dst`` takes no autograd history from ``src``
    (otherwise each copy would chain onto the previous one and keep every
    earlier ``src`` graph alive).
    """
    try:
        with torch.no_grad():
            _copy_into(dst, src, shared, pairs)
    except _Mismatch as mismatch:
        raise mismatch.error_type(mismatch.message("input" + "".join(reversed(mismatch.parts)))) from None
    return dst


def can_be_perfectly_copied(obj: Any) -> bool:
    """Whether ``obj`` can be carried through fresh buffers without loss.

    True for trees of lists, tuples, named tuples and dicts whose leaves are
    plain strided tensors that do not require grad, or immutable values
    (None, numbers, strings, bytes, dtypes, devices, layouts, memory
    formats); dict keys must be immutable values.  Anything else (tensor
    subclasses, sparse tensors, tensors that require grad, dataclasses, sets,
    arbitrary objects) would be shared, retyped or detached by a copy, and
    so would a structure nested too deeply for the interpreter's stack.
    """
    try:
        return _can_be_perfectly_copied(obj)
    except RecursionError:
        return False


def _can_be_perfectly_copied(obj: Any) -> bool:
    if isinstance(obj, torch.Tensor):
        return type(obj) is torch.Tensor and obj.layout == torch.strided and not obj.requires_grad
    if isinstance(obj, _IMMUTABLE_LEAF_TYPES):
        return True
    if isinstance(obj, torch.Size):
        return True
    if isinstance(obj, (list, tuple)) and (type(obj) in (list, tuple) or _is_namedtuple(obj)):
        return all(_can_be_perfectly_copied(x) for x in obj)
    if type(obj) is dict:
        return all(isinstance(k, _IMMUTABLE_LEAF_TYPES) and _can_be_perfectly_copied(v) for k, v in obj.items())
    return False
