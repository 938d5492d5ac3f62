"""Exact, hashable keys of call arguments, for caches of traced or captured callables.

A cached trace or CUDA graph may serve a later call only when that call would
have been traced or captured the same way.  Every value that the callable can
see is baked in, so two arguments must share a key only when they are the
same value of the same type:

* ``1``, ``1.0`` and ``True`` differ (their types differ);
* ``0.0`` and ``-0.0`` differ, while every NaN matches every NaN of its type;
* a list and a tuple with equal items differ (containers keep their type);
* other numbers (``fractions.Fraction``, ``decimal.Decimal``, NumPy scalars)
  and enum members are keyed by type and value, like the built-in ones.

Tensors are keyed by a rule the caller supplies (a trace and a capture depend
on different tensor properties).  Dataclass instances are keyed by type and
fields, like containers.  Objects of any other kind (functions, modules,
arbitrary objects) are keyed by identity: a call with another function or
another module bakes in other code or other weights, so only the very same
object matches, and the key keeps it alive, so that its ``id`` cannot pass to
another object while a cache holds the key.  Dicts, sets and frozensets are
keyed with their members in iteration order, which reaches the callable
(``list(d.values())``, ``**kwargs``): equal dicts in another order, keyword
arguments given in another order among them, are other keys.  Their keys
may be of any mix of types.
"""

import dataclasses
import enum
import numbers
from typing import Any, Callable, Hashable

import torch

__all__ = ["arg_key", "exact_scalar"]

# Built-in types whose equality is exact within the type.
_BY_VALUE = frozenset((int, bool, str, bytes))
# Immutable PyTorch values that change what a traced or captured call does.
_TORCH_VALUES = (torch.dtype, torch.device, torch.layout, torch.memory_format, torch.qscheme)


def _exact_float(value: float) -> Hashable:
    # Float equality is exact but for zeros (0.0 == -0.0) and NaN (equal to
    # nothing): those go by their text, "0.0", "-0.0" or "nan" (any NaN).
    if value == value and value != 0.0:
        return value
    return float.__repr__(value)


def exact_scalar(value: Any) -> Hashable:
    """A hashable form of a Python number or string that equals another's
    exactly when they are the same value of the same type (NaN matching NaN).

    Meant for values whose type is already part of the key, such as the
    ``item()`` of a tensor of a known dtype.
    """
    kind = type(value)
    if kind is float:
        return _exact_float(value)
    if kind is complex:
        return (_exact_float(value.real), _exact_float(value.imag))
    return value


class _Identity:
    """Key of an object keyed by identity: equal only to the key of that very
    object, which it holds."""

    __slots__ = ("obj",)

    def __init__(self, obj: Any) -> None:
        self.obj = obj

    def __eq__(self, other: Any) -> bool:
        return type(other) is _Identity and other.obj is self.obj

    def __hash__(self) -> int:
        return id(self.obj)

    def __repr__(self) -> str:
        return f"_Identity({type(self.obj).__qualname__} at {id(self.obj):#x})"


def _in_order(kind: type, parts: list) -> tuple:
    # Members in iteration order: a callable that iterates over a dict or a
    # set sees that order, so equal containers iterated in other orders are
    # other calls.
    return (kind, "items", tuple(parts))


def arg_key(arg: Any, tensor_key: Callable[[torch.Tensor], Hashable]) -> Hashable:
    """The key of ``arg`` (see the module's documentation); tensors, also inside
    containers, are keyed by ``tensor_key(tensor)``."""
    kind = type(arg)
    # The common kinds first, by exact type: this runs on every call of a
    # cached callable.
    if kind is torch.Tensor:
        return tensor_key(arg)
    if kind in _BY_VALUE:
        return (kind, arg)
    if kind is float:
        return (kind, _exact_float(arg))
    if kind is tuple or kind is list:
        return (kind, tuple([arg_key(x, tensor_key) for x in arg]))
    if arg is None:
        return kind
    if kind is dict:
        return _in_order(kind, [(arg_key(k, tensor_key), arg_key(v, tensor_key)) for k, v in arg.items()])
    # Then by kind, subclasses included: keyed as their base kind would be,
    # with their own type.
    if isinstance(arg, torch.Tensor):
        return tensor_key(arg)
    if isinstance(arg, _TORCH_VALUES):
        return arg
    if isinstance(arg, (tuple, list)):
        return (kind, tuple([arg_key(x, tensor_key) for x in arg]))
    if isinstance(arg, dict):
        return _in_order(kind, [(arg_key(k, tensor_key), arg_key(v, tensor_key)) for k, v in arg.items()])
    if isinstance(arg, (set, frozenset)):
        return _in_order(kind, [arg_key(x, tensor_key) for x in arg])
    if isinstance(arg, float):
        return (kind, _exact_float(arg))
    if isinstance(arg, complex):
        return (kind, _exact_float(arg.real), _exact_float(arg.imag))
    if isinstance(arg, (int, str, bytes, enum.Enum)):
        return (kind, arg)
    if isinstance(arg, numbers.Number):
        # Fraction, Decimal, NumPy scalars: the text is exact and, unlike
        # comparisons, never raises (a signalling Decimal NaN does).
        return (kind, repr(arg))
    if kind is slice:
        return (kind, arg_key(arg.start, tensor_key), arg_key(arg.stop, tensor_key), arg_key(arg.step, tensor_key))
    if kind is range:
        return (kind, arg.start, arg.stop, arg.step)
    if dataclasses.is_dataclass(arg) and not isinstance(arg, type):
        return (kind, tuple([arg_key(getattr(arg, f.name), tensor_key) for f in dataclasses.fields(arg)]))
    return _Identity(arg)
