"""quorlin's decomposition table for tracing.

A decomposition table maps an ATen operator overload to a function that
re-expresses it through other ATen operators; the compile driver hands a copy
of this one to ``make_fx``, ``aot_autograd`` and the ahead-of-time export, so
that traced graphs hold the replacement calls.

The rules live in this module's own tables, never in PyTorch's global
decomposition table, and every tracing run takes its own copy through
:func:`select_decomp_table`.
"""

import operator
from collections import defaultdict
from typing import Callable, Dict, Optional  # noqa: F401  (annotations)

import torch
from torch._decomp import register_decomposition as register_decomposition_
from torch._prims_common import suggest_memory_format

aten = torch.ops.aten

# Decomposition type ("post_autograd", "pre_autograd", "meta") -> {overload: rule}.
# Distinct from PyTorch's table of the same name.
global_decomposition_table = defaultdict(dict)
decomposition_table = global_decomposition_table["post_autograd"]


def select_decomp_table():
    """A new dict copy of the module's decomposition table, for one tracing run."""
    table = decomposition_table
    if table is None:
        raise TypeError("argument after ** must be a mapping, not NoneType")
    return dict(table)


def register_decomposition(aten_op, registry=None, *, type="post_autograd"):
    """PyTorch's decorator, registering into this module's table for ``type``.

    ``registry`` defaults to ``global_decomposition_table[type]``; it is always
    handed to PyTorch explicitly, so PyTorch's own global table is never written.
    """
    if registry is None:
        registry = global_decomposition_table[type]
    return register_decomposition_(aten_op, registry=registry, type=type)


@register_decomposition(aten.conv1d.default)
def conv1d(input, weight, bias=None, stride=(1,), padding=(0,), dilation=(1,), groups=1):
    return aten.convolution.default(input, weight, bias, stride, padding, dilation, False, (0,), groups)


@register_decomposition(aten.conv2d.default)
def conv2d(input, weight, bias=None, stride=(1, 1), padding=(0, 0), dilation=(1, 1), groups=1):
    return aten.convolution.default(input, weight, bias, stride, padding, dilation, False, (0, 0), groups)


@register_decomposition(aten.conv3d.default)
def conv3d(input, weight, bias=None, stride=(1, 1, 1), padding=(0, 0, 0), dilation=(1, 1, 1), groups=1):
    return aten.convolution.default(input, weight, bias, stride, padding, dilation, False, (0, 0, 0), groups)


def _as_double(p):
    # Numbers and objects with a float or index conversion; not strings.
    if isinstance(p, float):
        return p
    if hasattr(type(p), "__float__"):
        return float(p)
    if hasattr(type(p), "__index__"):
        return float(operator.index(p))
    raise TypeError(f"dropout(): argument 'p' must be a real number, not {type(p).__name__}")


@register_decomposition(aten.dropout.default)
def dropout(input: "torch.Tensor", p: "float", train: "Optional[bool]"):
    p = _as_double(p)
    if train and p != 0.0:
        return aten.native_dropout.default(input, float(p), train)[0]
    return input.clone()


@register_decomposition(aten.chunk.default)
def chunk(self, chunks, dim=0):
    if chunks < 0:
        raise RuntimeError(f"chunk expects `chunks` to be greater than 0, got: {chunks}")
    dim_size = self.shape[dim]
    split_size = (dim_size + chunks - 1) // chunks
    if split_size == 0 and dim_size == 0:
        # An empty dimension still gives ``chunks`` (empty) pieces, as
        # aten.chunk does; a split size of 0 alone would give one.
        return aten.split_with_sizes.default(self, [0] * chunks, dim)
    return aten.split.Tensor(self, split_size, dim)


def _keeps_memory_format(self, memory_format):
    # aten.to returns its input itself only when no other layout is asked for.
    return (
        memory_format is None
        or memory_format is torch.preserve_format
        or memory_format == suggest_memory_format(self)
    )


@register_decomposition(aten.to.dtype)
def to(self, dtype, non_blocking=False, copy=False, memory_format=None):
    if dtype == self.dtype and not copy and _keeps_memory_format(self, memory_format):
        return self
    if not non_blocking and memory_format is None:
        return aten._to_copy.default(self, dtype=dtype)
    return aten._to_copy.default(self, dtype=dtype, non_blocking=non_blocking, memory_format=memory_format)
