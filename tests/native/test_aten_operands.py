"""Self-overlapping operands (views whose elements share memory) on the ATen
paths of the operators, on CPU and meta tensors.

Such a view is well defined to read, but some ATen kernels compute it
wrongly (the CPU attention kernels read an overlapping query, key or value
as if it were dense, and return values that change from run to run).  Every
operator hands ATen a dense copy of such an operand: its result is the one
for the dense copy, on every call, and its meta twin describes the real
result.
"""

import pytest
import torch

from torch._subclasses.fake_tensor import FakeTensorMode

import quorlin  # noqa: F401  (registers the operators)
from quorlin import _fake_results
from tests.conftest import requires_cuda
from tests.native import attention_rules

cuda_ops = torch.ops.quorlin_cuda
inductor_ops = torch.ops.quorlin_inductor
FP8 = torch.float8_e4m3fn


def _randn(*shape, dtype=torch.float32, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return torch.randn(*shape, generator=gen).to(dtype)


def overlapping(*shape, dtype=torch.float32, seed=1):
    """A view of `shape` whose rows share memory: the last dimension is
    dense, the one before it steps by half a row, every other by one element
    (for [2, 2, 9, 8]: strides [1, 1, 4, 1])."""
    strides = [1] * len(shape)
    if len(shape) >= 2:
        strides[-2] = max(1, shape[-1] // 2)
    extent = 1 + sum((n - 1) * st for n, st in zip(shape, strides))
    return _randn(extent, dtype=dtype, seed=seed).as_strided(shape, strides)


# name: a call (operator, args, kwargs) with one self-overlapping operand.
CALLS = {
    "attention query": lambda: (cuda_ops.cudnn_scaled_dot_product_attention,
                                (overlapping(2, 2, 9, 8), _randn(2, 2, 9, 8), _randn(2, 2, 9, 8, seed=2)), {}),
    "attention query bf16": lambda: (cuda_ops.cudnn_scaled_dot_product_attention,
                                     (overlapping(2, 2, 9, 8, dtype=torch.bfloat16),
                                      _randn(2, 2, 9, 8, dtype=torch.bfloat16),
                                      _randn(2, 2, 9, 8, dtype=torch.bfloat16, seed=2)), {}),
    "attention key": lambda: (cuda_ops.cudnn_scaled_dot_product_attention,
                              (_randn(2, 2, 9, 8), overlapping(2, 2, 9, 8), _randn(2, 2, 9, 8, seed=2)),
                              dict(is_causal=True)),
    "attention value": lambda: (cuda_ops.cudnn_scaled_dot_product_attention,
                                (_randn(2, 2, 9, 8), _randn(2, 2, 9, 8, seed=2), overlapping(2, 2, 9, 8)), {}),
    "attention mask": lambda: (cuda_ops.cudnn_scaled_dot_product_attention,
                               (_randn(2, 2, 9, 8), _randn(2, 2, 9, 8, seed=2), _randn(2, 2, 9, 8, seed=3)),
                               dict(attn_mask=overlapping(2, 2, 9, 9))),
    "quantized attention query": lambda: (inductor_ops.quantized_fused_attention,
                                          (overlapping(2, 2, 9, 8, dtype=FP8), _randn(2, 2, 9, 8).to(FP8),
                                           _randn(2, 2, 9, 8, seed=2), torch.tensor(0.5), torch.tensor(2.0)), {}),
    "quantized attention value": lambda: (inductor_ops.quantized_fused_attention,
                                          (_randn(2, 2, 9, 8).to(FP8), _randn(2, 2, 9, 8, seed=2).to(FP8),
                                           overlapping(2, 2, 9, 8, dtype=torch.bfloat16), torch.tensor(0.5),
                                           torch.tensor(2.0)), {}),
    "mm": lambda: (cuda_ops.cublas_lowp_mm, (overlapping(6, 8), _randn(8, 5)), {}),
    "addmm self": lambda: (cuda_ops.cublas_lowp_addmm, (overlapping(6, 5), _randn(6, 8), _randn(8, 5), 1, 1), {}),
    "bmm": lambda: (cuda_ops.cublas_lowp_bmm, (overlapping(3, 6, 8), _randn(3, 8, 5)), {}),
    "linear": lambda: (cuda_ops.cublas_lowp_linear, (overlapping(4, 1, 4), _randn(3, 4), _randn(3)), {}),
    "linear activation": lambda: (cuda_ops.cublas_lowp_linear_activation,
                                  (overlapping(2, 3, 8), _randn(5, 8), _randn(5), True), {}),
    "matmul": lambda: (cuda_ops.cublas_lowp_matmul, (overlapping(2, 3, 6, 8), _randn(8, 5)), {}),
    "convolution": lambda: (cuda_ops.cudnn_convolution_bias_add_act,
                            (overlapping(2, 3, 6, 6), _randn(4, 3, 3, 3), _randn(4), None, None, [1], [1], [1], False,
                             [0], 1, "relu"), {}),
    "group norm": lambda: (cuda_ops.group_norm_act, (overlapping(2, 4, 5, 6), 2, _randn(4), _randn(4)), {}),
    "gated gelu": lambda: (inductor_ops.gated_gelu_split, (overlapping(6, 8), _randn(8, 5), _randn(8, 5)), {}),
    # A residual that makes the sum larger than the product: the sum's layout
    # follows the operands', so the dense copy decides it.
    "scaled matmul residual": lambda: (inductor_ops.scaled_matmul_add_activation,
                                       (_randn(2, 4, 16).to(FP8), _randn(16, 16, seed=2).to(FP8), None,
                                        _randn(400, seed=3).as_strided((3, 2, 4, 16), (2, 40, 5, 7)), "relu",
                                        torch.float32), {}),
    "linear epilogue": lambda: (inductor_ops.linear_epilogue,
                                (overlapping(2, 3, 8), _randn(5, 8), None, ["add", "relu"],
                                 [overlapping(3, 5, seed=4), None], [None, None]), {}),
}


def _map_tensors(fn, value):
    if isinstance(value, torch.Tensor):
        return fn(value)
    if isinstance(value, (list, tuple)):
        return type(value)(_map_tensors(fn, v) for v in value)
    return value


def _call(op, args, kwargs, fn):
    return op(*_map_tensors(fn, args), **{k: _map_tensors(fn, v) for k, v in kwargs.items()})


def _same_strides_on_meta(t):
    """`t` on the meta device with its sizes, strides and offset."""
    count = t.untyped_storage().nbytes() // t.element_size()
    return torch.empty(count, dtype=t.dtype, device="meta").as_strided(t.shape, t.stride(), t.storage_offset())


@pytest.mark.parametrize("name", list(CALLS))
def test_overlapping_operand_computes_as_its_dense_copy(name):
    op, args, kwargs = CALLS[name]()
    expected = _call(op, args, kwargs, torch.Tensor.contiguous)
    for _ in range(3):
        out = op(*args, **kwargs)
        torch.testing.assert_close(out.float(), expected.float(), rtol=0, atol=0, equal_nan=True)


@pytest.mark.parametrize("name", list(CALLS))
def test_meta_twin_describes_the_real_result(name):
    op, args, kwargs = CALLS[name]()
    out = op(*args, **kwargs)
    meta = _call(op, args, kwargs, _same_strides_on_meta)
    assert (meta.device.type, meta.shape, meta.dtype, meta.stride()) == ("meta", out.shape, out.dtype, out.stride())


@pytest.mark.parametrize("name", list(CALLS))
def test_fake_twin_describes_the_real_result(name):
    # Fake tensors keep the real ones' device and strides; where the fake
    # result is computed in Python, it must copy the operands the native
    # kernels copy.
    op, args, kwargs = CALLS[name]()
    out = op(*args, **kwargs)
    with FakeTensorMode() as mode:
        fake = _call(op, args, kwargs, mode.from_tensor)
    assert (fake.device, fake.shape, fake.dtype, fake.stride()) == (out.device, out.shape, out.dtype, out.stride())


def _on_cuda(t):
    """`t` on the GPU with its sizes, strides, offset and storage contents."""
    storage = torch.empty(0, dtype=t.dtype).set_(t.untyped_storage())
    return storage.cuda().as_strided(t.shape, t.stride(), t.storage_offset())


@requires_cuda
@pytest.mark.parametrize("name", list(CALLS))
def test_overlapping_operand_on_cuda_computes_as_its_dense_copy(name):
    # On the GPU the operators' own paths copy such operands as well, or
    # hand them to ATen (unsupported dtypes and layouts): either way the
    # result is the dense copy's.
    op, args, kwargs = CALLS[name]()
    args, kwargs = _map_tensors(_on_cuda, args), {k: _map_tensors(_on_cuda, v) for k, v in kwargs.items()}
    expected = _call(op, args, kwargs, torch.Tensor.contiguous)
    for _ in range(2):
        torch.testing.assert_close(op(*args, **kwargs).float(), expected.float(), equal_nan=True)


# ---------------------------------------------------------------------------
# Which operands count as overlapping


@pytest.fixture(scope="module")
def rules():
    return attention_rules.load()


def _shares_memory(t):
    """Whether two elements of a (small) view have one offset."""
    offsets = sum(torch.arange(n).view([-1] + [1] * (t.dim() - d - 1)) * st
                  for d, (n, st) in enumerate(zip(t.shape, t.stride())))
    return offsets.unique().numel() < t.numel()


_BASE = torch.arange(4096.0)

SELF_OVERLAP_CASES = {
    # Dense and plain strided views: no copy.
    "contiguous": (torch.empty(2, 3, 4), False),
    "transposed": (torch.empty(2, 3, 4).transpose(0, 2), False),
    "query as [b, s, h, d]": (torch.empty(2, 9, 2, 8).transpose(1, 2), False),
    "sliced": (torch.empty(6, 8)[::2, 1::3], False),
    "channels last": (torch.empty(2, 3, 4, 5).contiguous(memory_format=torch.channels_last), False),
    "odd strides on size-1 dimensions": (_BASE.as_strided((1, 4, 1, 3), (7, 3, 100, 1)), False),
    "empty": (_BASE.as_strided((0, 4), (1, 1)), False),
    # Broadcast views are left to ATen, which takes them by design.
    "expanded": (torch.empty(2, 1, 9, 9).expand(2, 4, 9, 9), False),
    "scalar expanded": (torch.empty(()).expand(3, 4), False),
    # Views whose elements share memory.
    "rows half a row apart": (_BASE.as_strided((2, 2, 9, 8), (1, 1, 4, 1)), True),
    "unit strides": (_BASE.as_strided((3, 4), (1, 1)), True),
    "expanded and overlapping": (_BASE.as_strided((2, 5, 3), (0, 2, 3)), True),
    "interleaved": (_BASE.as_strided((4, 3), (3, 4)), True),
}


@pytest.mark.parametrize("name", list(SELF_OVERLAP_CASES))
def test_self_overlap_rule(rules, name):
    t, expected = SELF_OVERLAP_CASES[name]
    assert rules.self_overlaps(t) is expected
    assert rules.self_overlaps(_same_strides_on_meta(t)) is expected
    # The Python fake results apply the same rule.
    assert _fake_results._self_overlaps(t) is expected
    # The rule never misses a view that shares memory outside broadcast
    # dimensions (it may count a rare interleaved one that does not).
    broadcast = any(st == 0 and n > 1 for n, st in zip(t.shape, t.stride()))
    if t.numel() > 1 and not broadcast:
        assert not _shares_memory(t) or expected


def test_dense_copy_is_taken_only_where_memory_is_shared(rules):
    expanded = torch.empty(2, 1, 9, 9).expand(2, 4, 9, 9)
    assert rules.without_self_overlap(expanded) is expanded
    copy = rules.without_self_overlap(SELF_OVERLAP_CASES["unit strides"][0])
    assert copy.is_contiguous() and torch.equal(copy, SELF_OVERLAP_CASES["unit strides"][0])
