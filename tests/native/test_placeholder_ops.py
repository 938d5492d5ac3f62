"""The quorlin_inductor placeholder operators against ATen references.

Everything here runs on CPU except the tests marked for CUDA.  The arguments
that ``_scaled_mm`` and ``_int_mm`` receive are observed by temporarily
overriding their CPU kernels (``record_aten``).
"""

import contextlib
import inspect
import re
import warnings

import pytest
import torch
import torch.nn.functional as F
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.fx.experimental.proxy_tensor import make_fx
from torch.fx.experimental.symbolic_shapes import DimDynamic, ShapeEnv, StatelessSymbolicContext

import quorlin  # noqa: F401  (registers torch.ops.quorlin_inductor)
from tests.conftest import requires_cuda, requires_sm89
from tests.fuzz.operators import ref_gated_gelu_split

ops = torch.ops.quorlin_inductor
FP8 = torch.float8_e4m3fn
FAST_ACCUM_ENV = "QUORLIN_GEMM_USE_FAST_ACCUM"

# c10::ScalarType codes, as the epilogue programs carry them.
DTYPE_CODE = {torch.int32: 3, torch.int64: 4, torch.float16: 5, torch.float32: 6, torch.float64: 7, torch.bfloat16: 15}

SCHEMAS = {
    "scaled_matmul": "scaled_matmul(Tensor input, Tensor weight, Tensor? bias=None, ScalarType? out_dtype=None, "
    "Tensor? scale_a=None, Tensor? scale_b=None, Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
    "scaled_matmul_add_activation": "scaled_matmul_add_activation(Tensor input, Tensor weight, Tensor? bias=None, "
    "Tensor? other=None, str? activation=None, ScalarType? out_dtype=None, Tensor? scale_a=None, "
    "Tensor? scale_b=None, Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
    "linear_epilogue": "linear_epilogue(Tensor input, Tensor? weight, Tensor? bias, str[] epilogue_ops, "
    "Tensor?[] epilogue_tensor_args, Scalar?[] epilogue_scalar_args) -> Tensor",
    "linear_out_dtype": "linear_out_dtype(Tensor input, Tensor? weight, Tensor? bias=None, "
    "ScalarType? out_dtype=None) -> Tensor",
    "gated_gelu": "gated_gelu(Tensor input, Tensor mat1, Tensor? bias=None) -> Tensor",
    "gated_gelu_split": "gated_gelu_split(Tensor input, Tensor mat1, Tensor mat2, Tensor? bias1=None, "
    "Tensor? bias2=None) -> Tensor",
    "quantized_fused_attention": "quantized_fused_attention(Tensor query, Tensor key, Tensor value, "
    "Tensor query_scale, Tensor key_scale, Tensor? attn_mask=None, float dropout_p=0.0, bool is_causal=False, "
    "float? scale=None) -> Tensor",
}


def fp8(*shape, scale=1.0):
    return (torch.randn(*shape) * scale).to(FP8)


def int8(*shape):
    return torch.randint(-8, 8, shape, dtype=torch.int8)


def scaled_mm_reference(a, b, scale_a, scale_b, bias=None, scale_result=None, out_dtype=None, use_fast_accum=False):
    out = (a.float() * scale_a.float()) @ (b.float() * scale_b.float())
    if bias is not None:
        out = out + bias.float()
    return out.to(out_dtype or a.dtype)


@pytest.fixture
def record_aten():
    """Replaces the CPU kernel of an ATen operator by a recorder for one test.

    ``record_aten("_scaled_mm", fn)`` returns a list that receives, for every
    call, the arguments bound to ``fn``'s signature (defaults filled in);
    ``fn`` computes the result.
    """
    libs = []

    def install(name, fn):
        calls = []
        signature = inspect.signature(fn)
        lib = torch.library.Library("aten", "IMPL")
        libs.append(lib)

        def kernel(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            calls.append(dict(bound.arguments))
            return fn(*args, **kwargs)

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # "Overriding a previously registered kernel"
            lib.impl(name, kernel, "CPU")
        return calls

    yield install
    for lib in libs:
        lib._destroy()


@pytest.fixture
def no_fast_accum_env(monkeypatch):
    monkeypatch.delenv(FAST_ACCUM_ENV, raising=False)


# --- registration -----------------------------------------------------------


@pytest.mark.parametrize("name", list(SCHEMAS))
def test_schema_and_kernels(name):
    op = getattr(ops, name).default
    assert str(op._schema) == str(torch._C.parse_schema("quorlin_inductor::" + SCHEMAS[name]))
    qualname = "quorlin_inductor::" + name
    for key in ("CompositeExplicitAutograd", "Meta"):
        assert torch._C._dispatch_has_kernel_for_dispatch_key(qualname, key), key
    assert not torch._C._dispatch_has_kernel_for_dispatch_key(qualname, "Autograd")


# --- scaled_matmul ------------------------------------------------------------


@pytest.mark.parametrize(
    "input_shape, out_dtype",
    [((2, 3, 32), None), ((2, 3, 32), torch.bfloat16), ((32,), torch.float32)],
)
def test_scaled_matmul_meta(input_shape, out_dtype):
    weight = torch.empty(16, 32, dtype=FP8, device="meta")
    cpu_scale = torch.tensor([2.0])
    out = ops.scaled_matmul(
        torch.empty(input_shape, dtype=FP8, device="meta"), weight, out_dtype=out_dtype, scale_a=cpu_scale
    )
    assert out.device.type == "meta"
    assert out.shape == input_shape[:-1] + (16,)
    assert out.dtype == (out_dtype or FP8)
    assert out.is_contiguous()


@pytest.mark.parametrize("input_shape", [(32,), (5, 32), (2, 3, 32)])
@pytest.mark.parametrize("out_dtype", [torch.float32, torch.bfloat16])
def test_scaled_matmul_matches_aten(input_shape, out_dtype):
    x, w = fp8(*input_shape), fp8(16, 32)
    sa, sb = torch.tensor([0.5]), torch.tensor([2.0])
    bias = torch.randn(16).to(out_dtype)
    out = ops.scaled_matmul(x, w, bias, out_dtype, sa, sb)
    ref = torch._scaled_mm(x.reshape(-1, 32), w.t(), sa, sb, bias=bias, out_dtype=out_dtype)
    assert out.shape == input_shape[:-1] + (16,)
    assert out.dtype == out_dtype
    torch.testing.assert_close(out, ref.reshape(out.shape))


def test_scaled_matmul_arguments_as_scaled_mm_receives_them(record_aten, no_fast_accum_env):
    calls = record_aten("_scaled_mm", scaled_mm_reference)
    x = fp8(32, 3, 2).permute(2, 1, 0)  # non-contiguous [2, 3, 32]
    w = fp8(32, 16).t()  # non-contiguous [16, 32]
    out = ops.scaled_matmul(x, w, scale_b=torch.tensor([3.0], dtype=torch.float64))
    (call,) = calls
    assert call["a"].shape == (6, 32) and call["a"].is_contiguous()
    assert call["b"].shape == (32, 16) and call["b"].stride() == (1, 32)  # the contiguous weight, transposed
    # A missing scale is a float32 one; a CPU scale is a one-element float32 on the input's device.
    for scale, value in ((call["scale_a"], 1.0), (call["scale_b"], 3.0)):
        assert scale.dtype == torch.float32 and scale.shape == (1,) and scale.device == x.device
        assert scale.item() == value
    assert call["bias"] is None and call["scale_result"] is None
    # No out_dtype is the input's dtype, passed as such (the CPU kernel
    # applies scale_result only to an out_dtype it is given).
    assert call["out_dtype"] == FP8 and call["use_fast_accum"] is False
    assert out.shape == (2, 3, 16) and out.dtype == FP8


@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_scaled_matmul_rejects_0d_input(device):
    x, w = torch.zeros((), dtype=FP8, device=device), torch.zeros(16, 32, dtype=FP8, device=device)
    with pytest.raises(
        RuntimeError,
        match="^quorlin_inductor::scaled_matmul: expected input to have at least one dimension, got a 0-D tensor",
    ):
        ops.scaled_matmul(x, w, out_dtype=torch.float32)


@pytest.mark.parametrize(
    "leading, bias, out_dtype",
    [((4,), None, torch.float32), ((2, 3), torch.full((16,), 2.5, dtype=torch.bfloat16), torch.float32),
     ((0,), None, torch.bfloat16), ((), torch.full((16,), -1.0, dtype=torch.float16), torch.float16)],
)
def test_scaled_matmul_empty_inner_dimension(leading, bias, out_dtype):
    # K = 0: the product of zeros plus the bias.  Reshaping the empty input to
    # [-1, 0] used to fail, eagerly and when tracing; ATen's own CPU kernel
    # returns uninitialised memory for it.
    x, w = torch.zeros(*leading, 0, dtype=FP8), torch.zeros(16, 0, dtype=FP8)
    expected = torch.zeros(*leading, 16) + (bias.float() if bias is not None else 0)
    out = ops.scaled_matmul(x, w, bias, out_dtype, torch.tensor([3.0]), torch.tensor([2.0]))
    assert out.dtype == out_dtype
    torch.testing.assert_close(out.float(), expected)
    traced = make_fx(lambda a, b, c: ops.scaled_matmul(a, b, c, out_dtype), tracing_mode="fake")(x, w, bias)
    torch.testing.assert_close(traced(x, w, bias).float(), expected)
    meta = ops.scaled_matmul(x.to("meta"), w.to("meta"), None if bias is None else bias.to("meta"), out_dtype)
    assert (meta.shape, meta.dtype) == (expected.shape, out_dtype)


@pytest.mark.parametrize("dtype", [torch.complex64, torch.quint8, torch.bits8, torch.uint3, torch.float4_e2m1fn_x2])
@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_scaled_matmul_refuses_scales_that_are_not_real_numbers(dtype, device):
    # Such a scale has no float32 value (a CPU one used to pass through
    # item(), a meta one unexamined): refused alike on every device.  (Two
    # packed Float4 values count as floating-point to ATen.)
    scale = (torch.quantize_per_tensor(torch.ones(1), 1.0, 0, dtype) if dtype == torch.quint8
             else torch.ones(1, dtype=torch.uint8).view(dtype) if dtype in (torch.bits8, torch.uint3, torch.float4_e2m1fn_x2)
             else torch.ones(1, dtype=dtype))
    x, w = fp8(4, 32).to(device), fp8(16, 32).to(device)
    with pytest.raises(RuntimeError, match="expected scale_b of a real floating-point or integer dtype, got"):
        ops.scaled_matmul(x, w, None, torch.float32, None, scale)


@pytest.mark.parametrize("dtype", [torch.float64, torch.int8, torch.bool, torch.float8_e4m3fnuz])
@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_scaled_matmul_refuses_a_bias_no_device_adds(dtype, device):
    # The CPU refuses such a bias inside its GEMM, CUDA before it; meta
    # tensors used to accept it (`_scaled_mm`'s meta function ignores it).
    x, w = fp8(4, 32).to(device), fp8(16, 32).to(device)
    bias = torch.zeros(16, dtype=dtype, device=device)
    with pytest.raises(RuntimeError, match="expected bias of Float, BFloat16, Half, Float8_e4m3fn or Float8_e5m2, got"):
        ops.scaled_matmul_add_activation(x, w, bias, None, None, torch.float32)


@pytest.mark.parametrize("onednn", [True, False], ids=["onednn", "own-loop"])
@pytest.mark.parametrize("weight_dtype", [FP8, torch.float8_e5m2], ids=["same-float8", "mixed-float8"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float16, FP8, torch.float8_e5m2])
def test_scaled_matmul_cpu_adds_a_bias_of_any_output_dtype(dtype, weight_dtype, onednn):
    # ATen's own CPU loop (mixed Float8 operands, or no oneDNN) adds the
    # bias to a float32 product, where a Float8 bias does not promote: the
    # call failed while its fake and meta results were computed.
    x, w = fp8(4, 32), fp8(16, 32).to(weight_dtype)
    bias = torch.arange(16, dtype=torch.float32).to(dtype)
    expected = x.float() @ w.float().t() + bias.float()
    with torch.backends.mkldnn.flags(enabled=onednn):
        out = ops.scaled_matmul(x, w, bias, torch.float32)
        torch.testing.assert_close(out, expected, rtol=1e-3, atol=1e-3)
        residual = ops.scaled_matmul_add_activation(x, w, bias, None, "relu", torch.bfloat16)
        torch.testing.assert_close(residual, expected.relu().bfloat16())
    assert ops.scaled_matmul(x.to("meta"), w.to("meta"), bias.to("meta"), torch.float32).shape == (4, 16)


def refill_freed_memory_with_nan():
    """Leaves NaN in heap memory of several sizes that was just freed."""
    blocks = [torch.full((n,), float("nan")) for n in (16, 64, 256, 4096, 65536) for _ in range(4)]
    del blocks


@pytest.mark.parametrize(
    "make_bias",
    [
        pytest.param(lambda: torch.tensor([-0.342], dtype=torch.float16).expand(48), id="expanded"),
        pytest.param(lambda: torch.arange(96, dtype=torch.float16)[::2], id="every-other"),
        pytest.param(lambda: torch.arange(96, dtype=torch.float16).view(48, 2)[:, 1], id="column"),
    ],
)
@pytest.mark.parametrize("out_dtype, scale_result", [(torch.bfloat16, 0.6), (torch.float16, None),
                                                     (torch.float32, None)])
def test_scaled_matmul_reads_a_strided_bias_by_its_strides(make_bias, out_dtype, scale_result):
    # ATen's CPU kernel reads the bias as a dense vector: an expanded or
    # strided bias gave values from past its storage, which changed from
    # run to run with what the heap held there.
    x, w = fp8(256, 16, scale=4.0), fp8(48, 16, scale=4.0)
    bias = make_bias()
    sr = None if scale_result is None else torch.tensor([scale_result])
    expected = ops.scaled_matmul(x, w, bias.contiguous(), out_dtype, scale_result=sr, use_fast_accum=True)
    if scale_result is None:
        dense = x.float() @ w.float().t() + bias.float()
        torch.testing.assert_close(expected.float(), dense.to(out_dtype).float(), rtol=2e-2, atol=2e-2)
    for _ in range(3):
        refill_freed_memory_with_nan()
        out = ops.scaled_matmul(x, w, bias, out_dtype, scale_result=sr, use_fast_accum=True)
        torch.testing.assert_close(out, expected, rtol=0, atol=0, equal_nan=True)


@pytest.mark.parametrize("weight_dtype", [FP8, torch.float8_e5m2])
def test_scaled_matmul_scale_result_without_out_dtype_is_the_inputs_dtype(weight_dtype):
    # out_dtype None means the input's dtype: scale_result divides the
    # Float8 result either way (the CPU used to ignore it without out_dtype).
    x, w = torch.tensor([[1.5, 0.75]]).to(FP8), torch.tensor([[1.5, 0.75]]).to(weight_dtype)
    scale_result = torch.tensor(2.0)
    for out_dtype in (None, FP8):
        out = ops.scaled_matmul(x, w, None, out_dtype, scale_result=scale_result)
        assert out.dtype == FP8 and out.item() == 1.375  # (2.25 + 0.5625) / 2, in Float8_e4m3fn
        with FakeTensorMode() as mode:
            fake = ops.scaled_matmul(mode.from_tensor(x), mode.from_tensor(w), None, out_dtype,
                                     scale_result=mode.from_tensor(scale_result))
        assert_same_meta(fake, out)


def test_scaled_matmul_multi_element_cpu_scale_fails():
    with pytest.raises(RuntimeError):
        ops.scaled_matmul(fp8(4, 32), fp8(16, 32), scale_a=torch.ones(4), out_dtype=torch.float32)


@pytest.mark.parametrize(
    "use_fast_accum, env, expected",
    [
        (True, None, True),
        (True, "0", True),
        (False, None, False),  # unset: no fast accumulation
        (False, "1", True),
        (False, "0", False),
        (False, "true", False),
        (False, "", False),
    ],
)
def test_scaled_matmul_fast_accum(record_aten, monkeypatch, use_fast_accum, env, expected):
    calls = record_aten("_scaled_mm", scaled_mm_reference)
    if env is None:
        monkeypatch.delenv(FAST_ACCUM_ENV, raising=False)
    else:
        monkeypatch.setenv(FAST_ACCUM_ENV, env)
    ops.scaled_matmul(fp8(4, 32), fp8(16, 32), out_dtype=torch.float32, use_fast_accum=use_fast_accum)
    assert calls[-1]["use_fast_accum"] is expected


def test_scaled_matmul_reads_env_on_every_call(record_aten, monkeypatch):
    calls = record_aten("_scaled_mm", scaled_mm_reference)
    x, w = fp8(4, 32), fp8(16, 32)
    for env, expected in (("1", True), ("0", False), ("1", True)):
        monkeypatch.setenv(FAST_ACCUM_ENV, env)
        ops.scaled_matmul(x, w, out_dtype=torch.float32)
        assert calls[-1]["use_fast_accum"] is expected


# --- scaled_matmul_add_activation ------------------------------------------------


@pytest.mark.parametrize(
    "other_dtype, other_shape, activation",
    [
        (torch.float32, (2, 3, 16), None),  # same dtype and sizes: in place
        (torch.float32, (16,), "relu"),  # broadcast
        (torch.float64, (2, 3, 16), "gelu"),  # promoted
        (None, None, "gelu"),
    ],
)
def test_scaled_matmul_add_activation(other_dtype, other_shape, activation):
    x, w = fp8(2, 3, 32), fp8(16, 32)
    other = None if other_dtype is None else torch.randn(other_shape, dtype=other_dtype)
    out = ops.scaled_matmul_add_activation(x, w, None, other, activation, torch.float32)
    ref = ops.scaled_matmul(x, w, out_dtype=torch.float32)
    if other is not None:
        ref = ref + other
    if activation == "relu":
        ref = F.relu(ref)
    elif activation == "gelu":
        ref = F.gelu(ref, approximate="tanh")
    assert out.shape == ref.shape and out.dtype == ref.dtype
    torch.testing.assert_close(out, ref)


def test_scaled_matmul_add_activation_positional_as_lowering_calls_it():
    x, w, bias = fp8(4, 32), fp8(16, 32), torch.randn(16)
    sa, sb = torch.tensor([0.5]), torch.tensor([2.0])
    out = ops.scaled_matmul_add_activation(x, w, bias, None, "relu", torch.float32, sa, sb, None, False)
    ref = F.relu(ops.scaled_matmul(x, w, bias, torch.float32, sa, sb))
    torch.testing.assert_close(out, ref)


def test_scaled_matmul_add_activation_unsupported_activation():
    with pytest.raises(RuntimeError, match="^Unsupported activation: silu"):
        ops.scaled_matmul_add_activation(fp8(4, 32), fp8(16, 32), activation="silu", out_dtype=torch.float32)


# --- gated_gelu -----------------------------------------------------------------


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
@pytest.mark.parametrize("with_bias", [False, True])
def test_gated_gelu(dtype, with_bias):
    x, mat1 = torch.randn(5, 8, dtype=dtype), torch.randn(8, 12, dtype=dtype)
    bias = torch.randn(12, dtype=dtype) if with_bias else None
    out = ops.gated_gelu(x, mat1, bias)
    b1, b2 = bias.chunk(2) if with_bias else (None, None)
    ref = ref_gated_gelu_split(x, mat1[:, :6], mat1[:, 6:], b1, b2)
    assert out.shape == (5, 6) and out.dtype == dtype
    torch.testing.assert_close(out, ref)


@pytest.mark.parametrize("bias1, bias2", [(False, False), (False, True), (True, False), (True, True)])
def test_gated_gelu_split(bias1, bias2):
    x, mat1, mat2 = torch.randn(5, 8), torch.randn(8, 6), torch.randn(8, 6)
    b1 = torch.randn(6) if bias1 else None
    b2 = torch.randn(1, 6) if bias2 else None
    out = ops.gated_gelu_split(x, mat1, mat2, b1, b2)
    torch.testing.assert_close(out, ref_gated_gelu_split(x, mat1, mat2, b1, b2))


@pytest.mark.parametrize(
    "mat1_shape, bias_shape, match",
    [
        ((8, 3), None, "expected the last dimension of mat1 to be even and at least 2, got 3"),
        ((8, 1), None, "expected the last dimension of mat1 to be even and at least 2, got 1"),
        ((8, 0), None, "expected the last dimension of mat1 to be even and at least 2, got 0"),
        ((8, 4), (3,), "expected the last dimension of bias to be even and at least 2, got 3"),
        ((8, 4), (), "expected bias to have at least one dimension, got a 0-D tensor"),
    ],
)
def test_gated_gelu_rejects_unsplittable_width(mat1_shape, bias_shape, match):
    bias = None if bias_shape is None else torch.randn(bias_shape)
    with pytest.raises(RuntimeError, match="quorlin_inductor::gated_gelu: " + match):
        ops.gated_gelu(torch.randn(5, 8), torch.randn(mat1_shape), bias)


@pytest.mark.parametrize(
    "call, match",
    [
        # Halves of width 1 would broadcast over the product's width 2.
        (lambda: ops.gated_gelu(torch.randn(5, 8), torch.randn(8, 4), torch.randn(2)),
         r"gated_gelu: expected the last dimension of bias to match mat1's \(4\), got 2"),
        (lambda: ops.gated_gelu(torch.randn(5, 8), torch.randn(8, 4), torch.randn(6)),
         r"gated_gelu: expected the last dimension of bias to match mat1's \(4\), got 6"),
        (lambda: ops.gated_gelu_split(torch.randn(5, 8), torch.randn(8, 3), torch.randn(8, 1)),
         r"gated_gelu_split: expected mat1 and mat2 of one width \(the value and the gate projection\), "
         r"got \[8, 3\] and \[8, 1\]"),
        (lambda: ops.gated_gelu_split(torch.randn(5, 8), torch.randn(8, 1), torch.randn(8, 3)),
         r"gated_gelu_split: expected mat1 and mat2 of one width"),
    ],
)
@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_gated_gelu_refuses_halves_of_different_widths(call, match, device):
    with torch.device(device):
        with pytest.raises(RuntimeError, match="^quorlin_inductor::" + match):
            call()


def test_gated_gelu_bias_broadcasting_like_the_unfused_reference():
    # A [M, 2N] bias is as good as a [2N] one, as for input @ mat1 + bias.
    x, mat1, bias = torch.randn(5, 8), torch.randn(8, 6), torch.randn(5, 6)
    out = ops.gated_gelu(x, mat1, bias)
    full = x @ mat1 + bias
    torch.testing.assert_close(out, full[:, :3] * F.gelu(full[:, 3:], approximate="tanh"))


# --- quantized_fused_attention ------------------------------------------------------


@pytest.mark.parametrize("is_causal, with_mask, scale", [(False, False, None), (True, False, 0.3), (False, True, None)])
def test_quantized_fused_attention(is_causal, with_mask, scale):
    q, k = fp8(2, 3, 8, 16), fp8(2, 3, 8, 16)
    v = torch.randn(2, 3, 8, 16, dtype=torch.bfloat16)
    q_scale, k_scale = torch.tensor(0.5), torch.full((1, 3, 1, 1), 2.0)
    mask = torch.randn(8, 8, dtype=torch.bfloat16) if with_mask else None
    out = ops.quantized_fused_attention(q, k, v, q_scale, k_scale, mask, 0.0, is_causal, scale)
    q_ = (q.float() * q_scale).to(torch.bfloat16)
    k_ = (k.float() * k_scale).to(torch.bfloat16)
    ref = F.scaled_dot_product_attention(q_, k_, v, attn_mask=mask, is_causal=is_causal, scale=scale)
    assert out.dtype == torch.bfloat16 and out.shape == v.shape
    torch.testing.assert_close(out, ref)


@pytest.mark.parametrize(
    "scale",
    [torch.tensor(2), torch.tensor(True), torch.tensor(1.7, dtype=torch.float16), torch.tensor(0.3, dtype=torch.float64)],
    ids=["int", "bool", "float16", "float64"],
)
def test_quantized_fused_attention_dequantises_in_float32(scale):
    # Converting the query to the scale's dtype first truncated (int, bool)
    # or rounded (float16) it before the product.
    q = (torch.rand(1, 1, 4, 8) * 3 + 0.25).to(FP8)
    k = (torch.rand(1, 1, 4, 8) * 3 + 0.25).to(FP8)
    v = torch.randn(1, 1, 4, 8)
    out = ops.quantized_fused_attention(q, k, v, scale, scale)
    q_ = q.float() * scale.float()
    k_ = k.float() * scale.float()
    torch.testing.assert_close(out, F.scaled_dot_product_attention(q_, k_, v))


def _on(mode, value):
    """`value` (a tensor) on meta, as a fake tensor of `mode`, or as it is (mode None)."""
    if not isinstance(value, torch.Tensor):
        return value
    return value.to("meta") if mode == "meta" else mode.from_tensor(value) if mode else value


def _everywhere(op, args, kwargs=None):
    """`op` on CPU tensors, on meta tensors and on fake ones: each result, or
    the exception it raised."""
    kwargs = kwargs or {}
    results = []
    for mode in (None, "meta", "fake"):
        with FakeTensorMode() if mode == "fake" else contextlib.nullcontext() as fake_mode:
            on = fake_mode if mode == "fake" else mode
            try:
                results.append(op(*(_on(on, a) for a in args), **{k: _on(on, v) for k, v in kwargs.items()}))
            except Exception as e:  # noqa: BLE001 (compared below)
                results.append(e)
    return results


@pytest.mark.parametrize(
    "mask",
    [torch.tensor(0.25), torch.tensor(True), torch.tensor(False), torch.randn(4),
     torch.tensor([True, False, True, True])],
    ids=["0-dim float", "0-dim true", "0-dim false", "1-D float", "1-D bool"],
)
def test_quantized_fused_attention_masks_of_fewer_dimensions_broadcast(mask):
    # ATen's CPU kernel read the mask's last two sizes (IndexError) while the
    # meta and fake results broadcast it: every path broadcasts it now.
    q, k, v = fp8(1, 2, 3, 16), fp8(1, 2, 4, 16), torch.randn(1, 2, 4, 16)
    one = torch.tensor(1.0)
    out, meta, fake = _everywhere(ops.quantized_fused_attention, (q, k, v, one, one), {"attn_mask": mask})
    ref = F.scaled_dot_product_attention(q.float(), k.float(), v, attn_mask=mask.expand(3, 4))
    torch.testing.assert_close(out, ref)
    assert_same_meta(meta, out)
    assert_same_meta(fake, out)


def test_quantized_fused_attention_refuses_key_and_value_of_different_lengths():
    # ATen's CPU kernel returned NaN (or stale values) for them, its meta
    # function refused them in a batched product.
    one = torch.tensor(1.0)
    args = (fp8(1, 1, 3, 16), fp8(1, 1, 1, 16), torch.randn(1, 1, 2, 16), one, one)
    for result in _everywhere(ops.quantized_fused_attention, args):
        assert isinstance(result, RuntimeError)
        assert str(result).startswith("quorlin_inductor::quantized_fused_attention: Key and Value must have the "
                                      "same sequence length, got key of shape [1, 1, 1, 16] and value of shape "
                                      "[1, 1, 2, 16]")


# The query as [b, s, h, d] viewed as [b, h, s, d] (the usual layout), or as
# a contiguous [b, h, s, d]; value and mask variants.  (query, value, mask)
QUERY_LAYOUT_CASES = {
    "bshd": (lambda: fp8(2, 8, 3, 16).transpose(1, 2), lambda: torch.randn(2, 8, 3, 16).transpose(1, 2), None),
    "bshd causal bf16": (lambda: fp8(2, 8, 3, 16).transpose(1, 2),
                         lambda: torch.randn(2, 3, 8, 16, dtype=torch.bfloat16), "causal"),
    "bshd mask": (lambda: fp8(2, 8, 3, 16).transpose(1, 2), lambda: torch.randn(2, 3, 8, 16),
                  lambda: torch.randn(8, 8)),
    "bhsd, value bshd": (lambda: fp8(2, 3, 8, 16), lambda: torch.randn(2, 8, 3, 16).transpose(1, 2), None),
}


def _query_layout_call(name):
    make_q, make_v, mask = QUERY_LAYOUT_CASES[name]
    q, v = make_q(), make_v()
    kwargs = {"is_causal": True} if mask == "causal" else {"attn_mask": mask()} if mask else {}
    return (q, fp8(2, 3, 8, 16), v, torch.tensor(0.5), torch.tensor(2.0)), kwargs


@pytest.mark.parametrize("name", list(QUERY_LAYOUT_CASES))
def test_quantized_fused_attention_result_takes_the_query_layout_on_every_path(name):
    # ATen's CPU kernel lays its result out like the query, its meta function
    # contiguously: the fake result must be what the real call returns.
    args, kwargs = _query_layout_call(name)
    out = ops.quantized_fused_attention(*args, **kwargs)
    assert out.stride() == torch.empty_like(args[0]).stride()
    meta = ops.quantized_fused_attention(*(t.to("meta") for t in args),
                                         **{k: v.to("meta") if isinstance(v, torch.Tensor) else v
                                            for k, v in kwargs.items()})
    with FakeTensorMode() as mode:
        fake = ops.quantized_fused_attention(*(mode.from_tensor(t) for t in args),
                                             **{k: mode.from_tensor(v) if isinstance(v, torch.Tensor) else v
                                                for k, v in kwargs.items()})
    assert meta.stride() == fake.stride() == out.stride()


def test_quantized_fused_attention_compiles_with_the_usual_query_layout():
    def attention(q, k, v, q_scale, k_scale):
        # [b, s, h, d] tensors, viewed as [b, h, s, d] for the operator.
        out = ops.quantized_fused_attention(q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2), q_scale, k_scale)
        return out.transpose(1, 2).reshape(2, 8, 48) + 1

    args = (fp8(2, 8, 3, 16), fp8(2, 8, 3, 16), torch.randn(2, 8, 3, 16), torch.tensor(0.5), torch.tensor(2.0))
    torch._dynamo.reset()
    # No cached graph: it would carry the layout a kernel of another build gave.
    with torch._inductor.config.patch(force_disable_caches=True):
        compiled = torch.compile(attention, backend="inductor", fullgraph=True)
        torch.testing.assert_close(compiled(*args), attention(*args))


# --- linear_epilogue / linear_out_dtype ------------------------------------------------


def program(*steps):
    """(name, T, S) triples as the three parallel lists."""
    return [s[0] for s in steps], [s[1] for s in steps], [s[2] for s in steps]


def test_linear_epilogue_bf16_with_bias_and_relu():
    x, w, b = torch.randn(2, 3, 8, dtype=torch.bfloat16), torch.randn(6, 8, dtype=torch.bfloat16), torch.randn(6)
    b = b.to(torch.bfloat16)
    out = ops.linear_epilogue(x, w, b, *program(("relu", None, None)))
    torch.testing.assert_close(out, F.relu(F.linear(x, w, b)))


@pytest.mark.parametrize(
    "steps, expected_dtype",
    [
        ((), torch.float32),
        ((("to_dtype", None, DTYPE_CODE[torch.float16]),), torch.float16),
        ((("add", torch.ones((), dtype=torch.int64), None),), torch.int64),  # compute type from the first T
        ((("relu", None, None), ("mul", None, 2)), torch.float32),
    ],
)
def test_linear_epilogue_int8_uses_int_mm(record_aten, steps, expected_dtype):
    calls = record_aten("_int_mm", lambda a, b: a.int() @ b.int())
    x, w = int8(2, 3, 16), int8(5, 16)
    out = ops.linear_epilogue(x, w, None, *program(*steps))
    (call,) = calls
    assert call["a"].shape == (6, 16) and call["b"].shape == (16, 5)
    ref = (x.long() @ w.long().t()).to(expected_dtype)
    names = [s[0] for s in steps]
    if "add" in names:
        ref = ref + 1
    if "mul" in names:
        ref = F.relu(ref) * 2
    assert out.dtype == expected_dtype and out.shape == (2, 3, 5)
    torch.testing.assert_close(out, ref)


def test_linear_epilogue_int8_real_int_mm():
    x, w = int8(6, 16), int8(5, 16)
    out = ops.linear_epilogue(x, w, None, [], [], [])
    assert out.dtype == torch.float32
    torch.testing.assert_close(out, (x.float() @ w.float().t()))


@pytest.mark.parametrize(
    "make",
    [
        lambda: (int8(6, 1), int8(5, 1)),  # inner dimension 1
        lambda: (int8(5, 16), int8(16).expand(4, 16)),  # a broadcast weight (stride 0)
        lambda: (int8(16).expand(2, 3, 16), int8(5, 16)),  # a broadcast input
    ],
    ids=["k1", "broadcast-weight", "broadcast-input"],
)
def test_linear_epilogue_int8_operands_int_mm_mishandles(make):
    # PyTorch's CPU int8 matmul returns garbage (stale memory included) for
    # these operands; the int8 path gives it operands it handles, or none.
    x, w = make()
    out = ops.linear_epilogue(x, w, None, [], [], [])
    assert out.dtype == torch.float32
    torch.testing.assert_close(out, (x.long() @ w.long().t()).float(), rtol=0, atol=0)


def test_linear_epilogue_fast_path_error_falls_back():
    # reshape(-1, 0) of an empty input fails inside the int8 path; the fallback
    # computes the (all-zero) product.
    x, w = int8(2, 0), int8(5, 0)
    out = ops.linear_epilogue(x, w, None, [], [], [])
    assert out.dtype == torch.float32
    torch.testing.assert_close(out, torch.zeros(2, 5))


@pytest.mark.parametrize(
    "steps, expected",
    [
        # The first tensor operand comes before "to_dtype": the product 2049 is
        # computed in int64, 2049 - 2048 = 1.
        ((("sub", torch.tensor(2048), None), ("to_dtype", None, DTYPE_CODE[torch.float16])), 1.0),
        # "to_dtype" first: computed in float16, 2049 rounds to 2048.
        ((("to_dtype", None, DTYPE_CODE[torch.float16]), ("sub", torch.tensor(2048), None)), 0.0),
    ],
)
def test_linear_epilogue_compute_type_scan_order(steps, expected):
    x = torch.tensor([[32, 1]], dtype=torch.int8)
    w = torch.tensor([[64, 1]], dtype=torch.int8)  # 32 * 64 + 1 = 2049
    out = ops.linear_epilogue(x, w, None, *program(*steps))
    assert out.dtype == torch.float16
    assert out.item() == expected


# Low-precision products whose epilogue names an integer or bool dtype first:
# the product is computed (in float32, or exactly in the dtype named when it
# is int32 or int64 and both operands int8), then the steps promote and
# convert it as usual.  The product used to be computed in that dtype
# (truncated operands, a bool "product").  (call, expected result)
INTEGRAL_EPILOGUE_DTYPE_CASES = {
    "float8 add int64": (
        lambda: ops.linear_epilogue(torch.tensor([[1.5, 0.75]]).to(FP8), torch.tensor([[1.5, 0.75]]).to(FP8), None,
                                    *program(("add", torch.tensor(0), None))),
        torch.tensor([[2.8125]])),
    "float8 to int32": (
        lambda: ops.linear_out_dtype(torch.tensor([[1.5, 0.75]]).to(FP8), torch.tensor([[1.5, 0.75]]).to(FP8), None,
                                     torch.int32),
        torch.tensor([[2]], dtype=torch.int32)),
    "int8 add bool": (
        lambda: ops.linear_epilogue(torch.tensor([[3, 2]], dtype=torch.int8), torch.tensor([[1, 1]], dtype=torch.int8),
                                    None, *program(("add", torch.tensor([False]), None))),
        torch.tensor([[5.0]])),
    # 127 * 127 * 2047 is odd and above 2**24: float32 would round it
    "int8 to int32": (
        lambda: ops.linear_out_dtype(torch.full((1, 2047), 127, dtype=torch.int8),
                                     torch.full((1, 2047), 127, dtype=torch.int8), None, torch.int32),
        torch.tensor([[127 * 127 * 2047]], dtype=torch.int32)),
}


@pytest.mark.parametrize("name", list(INTEGRAL_EPILOGUE_DTYPE_CASES))
def test_linear_epilogue_integral_epilogue_dtype_does_not_truncate_the_product(name):
    call, expected = INTEGRAL_EPILOGUE_DTYPE_CASES[name]
    out = call()
    assert out.dtype == expected.dtype
    torch.testing.assert_close(out, expected, rtol=0, atol=0)
    with torch.device("meta"):
        meta = call()
    assert (meta.shape, meta.dtype) == (out.shape, out.dtype)


@pytest.mark.parametrize(
    "input_dtype, weight_dtype, compute_dtype",
    [
        (FP8, FP8, torch.float32),  # float8 on the CPU
        (torch.float8_e5m2, FP8, torch.float32),
        (torch.int8, FP8, torch.float32),
        (FP8, torch.bfloat16, torch.bfloat16),
        (torch.float32, torch.int8, torch.float32),
    ],
)
def test_linear_epilogue_fallback(record_aten, input_dtype, weight_dtype, compute_dtype):
    scaled_mm_calls = record_aten("_scaled_mm", scaled_mm_reference)
    x = torch.randn(2, 3, 16).to(input_dtype) if input_dtype != torch.int8 else int8(2, 3, 16)
    w = torch.randn(5, 16).to(weight_dtype) if weight_dtype != torch.int8 else int8(5, 16)
    out = ops.linear_epilogue(x, w, None, [], [], [])
    assert not scaled_mm_calls
    assert out.dtype == compute_dtype
    torch.testing.assert_close(out, F.linear(x.to(compute_dtype), w.to(compute_dtype)))


@pytest.mark.parametrize(
    "input_dtype, weight_dtype",
    [(torch.int8, torch.int8), (FP8, FP8), (torch.float32, torch.int8), (FP8, torch.bfloat16)],
)
@pytest.mark.parametrize("device", ["cpu", "meta"])
def test_linear_epilogue_rejects_bias_with_low_precision(input_dtype, weight_dtype, device):
    x = torch.zeros(4, 16, dtype=input_dtype, device=device)
    w = torch.zeros(5, 16, dtype=weight_dtype, device=device)
    with pytest.raises(RuntimeError, match="^bias is not supported for int8 and float8 types"):
        ops.linear_epilogue(x, w, torch.zeros(5, device=device), [], [], [])


@pytest.mark.parametrize("bias_shape", [(6,), (4, 6), ()])
def test_linear_epilogue_without_weight_adds_the_bias(bias_shape):
    x, b = torch.randn(4, 6), torch.randn(bias_shape)
    before = x.clone()
    out = ops.linear_epilogue(x, None, b, *program(("relu", None, None)))
    torch.testing.assert_close(out, F.relu(before + b))
    torch.testing.assert_close(x, before)


def test_linear_epilogue_without_weight_leaves_input_alone():
    x = torch.randn(4, 6)
    before = x.clone()
    out = ops.linear_epilogue(x, None, None, [], [], [])
    assert out.data_ptr() != x.data_ptr()
    torch.testing.assert_close(out, x)
    out = ops.linear_epilogue(x, None, None, *program(("relu", None, None), ("add", None, 1.0)))
    torch.testing.assert_close(x, before)
    torch.testing.assert_close(out, F.relu(before) + 1)


@pytest.mark.parametrize(
    "lists, match",
    [
        ((["relu"], [], [None]), "expected epilogue_ops, epilogue_tensor_args and epilogue_scalar_args of equal "
         "length, got 1, 0 and 1"),
        ((["to_dtype"], [None], [None]), r"expected step 0 \(\"to_dtype\"\) to carry the integer code of a dtype"),
        ((["relu", "to_dtype"], [None, None], [None, 2.5]), r"expected step 1 \(\"to_dtype\"\) to carry the integer"),
        ((["to_dtype"], [None], [True]), r"expected step 0 \(\"to_dtype\"\) to carry the integer code"),
        ((["to_dtype"], [None], [999]), r"expected step 0 \(\"to_dtype\"\) to carry the code of a dtype, got 999"),
        ((["to_dtype"], [None], [-1]), r"expected step 0 \(\"to_dtype\"\) to carry the code of a dtype, got -1"),
        ((["add"], [None], [None]), r"expected step 0 \(\"add\"\) to carry a tensor or a scalar operand, got neither"),
        ((["maximum"], [None], [1.0]), r"expected step 0 \(\"maximum\"\) to carry a tensor operand, got only a scalar"),
        ((["minimum"], [None], [None]), r"expected step 0 \(\"minimum\"\) to carry a tensor operand, got none"),
    ],
)
def test_linear_epilogue_validates_program_first(lists, match):
    # The shapes do not multiply: the program error comes first, before any work.
    x, w = torch.randn(4, 8), torch.randn(5, 7)
    with pytest.raises(RuntimeError, match="quorlin_inductor::linear_epilogue: " + match):
        ops.linear_epilogue(x, w, None, *lists)


def test_linear_epilogue_unsupported_operation():
    x = torch.randn(4, 8)
    before = x.clone()
    with pytest.raises(RuntimeError, match="^Unsupported operation: softplus"):
        ops.linear_epilogue(x, None, None, *program(("neg", None, None), ("softplus", None, None)))
    torch.testing.assert_close(x, before)


@pytest.mark.parametrize(
    "dtype, out_dtype, expected",
    [
        (torch.bfloat16, None, torch.bfloat16),
        (torch.bfloat16, torch.float32, torch.float32),
        (torch.int8, None, torch.float32),
        (torch.int8, torch.float16, torch.float16),
    ],
)
def test_linear_out_dtype(dtype, out_dtype, expected):
    x = int8(3, 16) if dtype == torch.int8 else torch.randn(3, 16, dtype=dtype)
    w = int8(5, 16) if dtype == torch.int8 else torch.randn(5, 16, dtype=dtype)
    out = ops.linear_out_dtype(x, w, out_dtype=out_dtype)
    assert out.dtype == expected
    torch.testing.assert_close(out, F.linear(x.float(), w.float()).to(expected), atol=0.05, rtol=0.02)


# --- meta, FakeTensor and opcheck ---------------------------------------------------


def sample_calls():
    """(operator, args, kwargs) on CPU tensors; shared by the fake and opcheck tests."""
    torch.manual_seed(0)
    x_nc = torch.randn(16, 3, 2).permute(2, 1, 0)  # non-contiguous [2, 3, 16]
    return [
        (ops.scaled_matmul, (fp8(2, 3, 32), fp8(16, 32)), {"out_dtype": torch.float32}),
        (ops.scaled_matmul, (fp8(32), fp8(16, 32)), {"out_dtype": torch.bfloat16}),
        (
            ops.scaled_matmul_add_activation,
            (fp8(4, 32), fp8(16, 32)),
            {"other": torch.randn(16, dtype=torch.float64), "activation": "gelu", "out_dtype": torch.float32},
        ),
        (ops.linear_epilogue, (x_nc, torch.randn(5, 16), torch.randn(5), ["relu"], [None], [None]), {}),
        (ops.linear_epilogue, (int8(2, 3, 16), int8(5, 16), None, [], [], []), {}),
        (ops.linear_epilogue, (int8(2, 0), int8(5, 0), None, [], [], []), {}),  # int8 path fails: fallback
        (
            ops.linear_epilogue,
            (fp8(4, 16), fp8(5, 16), None, ["mul", "to_dtype"], [torch.randn(5), None], [None, 15]),
            {},
        ),
        (ops.linear_epilogue, (x_nc, None, None, ["add", "rdiv"], [torch.randn(16, dtype=torch.float64), None],
                               [None, 2]), {}),
        (ops.linear_out_dtype, (int8(3, 16), int8(5, 16)), {"out_dtype": torch.float16}),
        (ops.linear_out_dtype, (torch.randn(3, 16), torch.randn(5, 16), torch.randn(5)), {}),
        (ops.gated_gelu, (torch.randn(4, 8), torch.randn(8, 6), torch.randn(6)), {}),
        (ops.gated_gelu_split, (torch.randn(4, 8), torch.randn(8, 3), torch.randn(8, 3), None, torch.randn(3)), {}),
        (
            ops.quantized_fused_attention,
            (fp8(1, 2, 4, 8), fp8(1, 2, 4, 8), torch.randn(1, 2, 4, 8), torch.tensor(0.5), torch.tensor(2.0)),
            {"is_causal": True},
        ),
        # The usual query, key and value: [b, s, h, d] viewed as [b, h, s, d].
        (
            ops.quantized_fused_attention,
            (*(fp8(2, 8, 3, 16).transpose(1, 2) for _ in range(2)),
             torch.randn(2, 8, 3, 16, dtype=torch.bfloat16).transpose(1, 2), torch.tensor(0.5), torch.tensor(2.0)),
            {},
        ),
    ]


def sample_ids():
    return [f"{op.default.name().split('::')[1]}-{i}" for i, (op, _, _) in enumerate(sample_calls())]


def map_tensors(fn, value):
    if isinstance(value, torch.Tensor):
        return fn(value)
    if isinstance(value, (list, tuple)):
        return [map_tensors(fn, v) for v in value]
    return value


def assert_same_meta(result, reference):
    assert result.shape == reference.shape
    assert result.dtype == reference.dtype
    assert result.stride() == reference.stride()


@pytest.mark.parametrize("index", range(len(sample_calls())), ids=sample_ids())
def test_meta_matches_eager(index):
    op, args, kwargs = sample_calls()[index]
    eager = op(*args, **kwargs)
    to_meta = lambda t: t.to("meta")  # noqa: E731
    meta = op(*map_tensors(to_meta, args), **{k: map_tensors(to_meta, v) for k, v in kwargs.items()})
    assert meta.device.type == "meta"
    assert_same_meta(meta, eager)


@pytest.mark.parametrize("index", range(len(sample_calls())), ids=sample_ids())
def test_fake_matches_eager(index):
    op, args, kwargs = sample_calls()[index]
    eager = op(*args, **kwargs)
    with FakeTensorMode(allow_non_fake_inputs=False) as mode:
        fake_args = map_tensors(mode.from_tensor, args)
        fake_kwargs = {k: map_tensors(mode.from_tensor, v) for k, v in kwargs.items()}
        fake = op(*fake_args, **fake_kwargs)
    assert_same_meta(fake, eager)


# Calls of scaled_matmul that the real kernel accepts or refuses: the meta
# and fake kernels must agree with it.  (input, weight, keyword arguments)
SCALED_MATMUL_CALLS = {
    "valid": (lambda: (fp8(2, 3, 32), fp8(16, 32)), {"out_dtype": torch.bfloat16, "bias": torch.randn(16)}),
    "valid-e5m2-out": (lambda: (fp8(4, 32), fp8(16, 32).to(torch.float8_e5m2)), {"out_dtype": torch.float8_e5m2}),
    "valid-cpu-scales": (lambda: (fp8(4, 32), fp8(16, 32)), {"scale_a": torch.tensor(2.0), "scale_b": torch.ones(1)}),
    # A Float8 bias with operands of two Float8 types (the CPU's own loop).
    "valid-mixed-float8-bias": (lambda: (fp8(4, 32).to(torch.float8_e5m2), fp8(16, 32)),
                                {"bias": fp8(16), "out_dtype": torch.bfloat16}),
    "valid-mixed-float8-bias-float8-out": (lambda: (fp8(4, 32), fp8(16, 32).to(torch.float8_e5m2)),
                                           {"bias": fp8(16).to(torch.float8_e5m2)}),
    # Under fake tensors a CPU scale looks like any other: its dtype may not
    # change the answer.
    "valid-cpu-scales-other-dtypes": (lambda: (fp8(4, 32), fp8(16, 32)),
                                      {"scale_a": torch.tensor(2.0, dtype=torch.float64), "scale_b": torch.tensor(3),
                                       "scale_result": torch.tensor([0.5], dtype=torch.float16)}),
    "scale-result-two-elements": (lambda: (fp8(4, 32), fp8(16, 32)), {"scale_result": torch.ones(2)}),
    "inner-dimension": (lambda: (fp8(4, 32), fp8(16, 48)), {"out_dtype": torch.float32}),
    "weight-3d": (lambda: (fp8(4, 32), fp8(2, 16, 32)), {"out_dtype": torch.float32}),
    "weight-1d": (lambda: (fp8(4, 32), fp8(32)), {"out_dtype": torch.float32}),
    "input-not-float8": (lambda: (torch.randn(4, 32), fp8(16, 32)), {"out_dtype": torch.float32}),
    "weight-not-float8": (lambda: (fp8(4, 32), torch.randn(16, 32, dtype=torch.bfloat16)), {}),
    "input-fnuz": (lambda: (fp8(4, 32).to(torch.float8_e4m3fnuz), fp8(16, 32)), {"out_dtype": torch.float32}),
    "out-float64": (lambda: (fp8(4, 32), fp8(16, 32)), {"out_dtype": torch.float64}),
    "out-int32": (lambda: (fp8(4, 32), fp8(16, 32)), {"out_dtype": torch.int32}),
    "scale-two-elements": (lambda: (fp8(4, 32), fp8(16, 32)), {"out_dtype": torch.float32, "scale_a": torch.ones(2)}),
    "bias-size": (lambda: (fp8(4, 32), fp8(16, 32)), {"out_dtype": torch.float32, "bias": torch.randn(8)}),
}


def _accepts(call):
    try:
        call()
    except RuntimeError:
        return False
    return True


@pytest.mark.parametrize("name", list(SCALED_MATMUL_CALLS))
def test_scaled_matmul_meta_and_fake_accept_what_the_kernel_accepts(name):
    make, kwargs = SCALED_MATMUL_CALLS[name]
    x, w = make()
    eager = _accepts(lambda: ops.scaled_matmul(x, w, **kwargs))
    assert eager == name.startswith("valid")
    # Fake CPU tensors: the shapes, dtypes and devices of the real call.
    with FakeTensorMode() as mode:
        fake = _accepts(lambda: ops.scaled_matmul(
            mode.from_tensor(x), mode.from_tensor(w),
            **{k: mode.from_tensor(v) if isinstance(v, torch.Tensor) else v for k, v in kwargs.items()}))
    assert fake == eager
    # Meta tensors (CPU scales stay where they are, as the kernel allows).
    to_meta = {k: v.to("meta") if isinstance(v, torch.Tensor) and not k.startswith("scale") else v
               for k, v in kwargs.items()}
    assert _accepts(lambda: ops.scaled_matmul(x.to("meta"), w.to("meta"), **to_meta)) == eager


# Calls the CPU runs although CUDA's scaled matrix multiply refuses them:
# K or N not a multiple of 16, size-1 operands with strides (1, 1).
CPU_ONLY_SCALED_MATMUL_CALLS = {
    "k-20": (lambda: (fp8(4, 20), fp8(16, 20)), {"out_dtype": torch.float32}),
    "n-24": (lambda: (fp8(2, 3, 32), fp8(24, 32)), {"out_dtype": torch.bfloat16, "bias": torch.randn(24)}),
    "size-one": (lambda: (fp8(1, 1), fp8(1, 1)), {"out_dtype": torch.float32, "scale_a": torch.tensor(2.0)}),
}


@pytest.mark.parametrize("activation", [None, "relu"])
@pytest.mark.parametrize("name", list(CPU_ONLY_SCALED_MATMUL_CALLS))
def test_cpu_fake_follows_cpu_rules_and_compiles(name, activation):
    make, kwargs = CPU_ONLY_SCALED_MATMUL_CALLS[name]
    x, w = make()
    eager = ops.scaled_matmul_add_activation(x, w, activation=activation, **kwargs)
    with FakeTensorMode() as mode:
        fake = ops.scaled_matmul_add_activation(
            mode.from_tensor(x), mode.from_tensor(w), activation=activation,
            **{k: mode.from_tensor(v) if isinstance(v, torch.Tensor) else v for k, v in kwargs.items()})
    assert_same_meta(fake, eager)
    torch.library.opcheck(ops.scaled_matmul.default, (x, w), kwargs,
                          test_utils=("test_faketensor", "test_aot_dispatch_dynamic"))
    torch._dynamo.reset()
    compiled = torch.compile(lambda x, w: ops.scaled_matmul_add_activation(x, w, activation=activation, **kwargs),
                             fullgraph=True, backend="aot_eager")
    torch.testing.assert_close(compiled(x, w), eager)


@pytest.mark.parametrize("name", list(CPU_ONLY_SCALED_MATMUL_CALLS))
def test_cuda_fake_keeps_cuda_rules(name):
    # A fake CUDA call is refused as the CUDA kernel refuses it (and so are
    # meta tensors, which stand for a CUDA call).
    make, kwargs = CPU_ONLY_SCALED_MATMUL_CALLS[name]
    x, w = make()
    with FakeTensorMode() as mode:
        # the bias on the device, a scale on the CPU (as CUDA calls take them)
        cuda = {k: (torch.empty(v.shape, dtype=v.dtype, device="cuda") if k == "bias" else mode.from_tensor(v))
                if isinstance(v, torch.Tensor) else v for k, v in kwargs.items()}
        x_cuda = torch.empty(x.shape, dtype=x.dtype, device="cuda")
        w_cuda = torch.empty(w.shape, dtype=w.dtype, device="cuda")
        assert not _accepts(lambda: ops.scaled_matmul(x_cuda, w_cuda, **cuda))
    meta = {k: v.to("meta") if isinstance(v, torch.Tensor) and k == "bias" else v for k, v in kwargs.items()}
    assert not _accepts(lambda: ops.scaled_matmul(x.to("meta"), w.to("meta"), **meta))


# CUDA's scaled matrix multiply adds a BFloat16 or Half bias only, of the
# output's dtype or to a Float8 output, and none to a Float32 one (its meta
# function does not look).  (bias dtype, out_dtype, CUDA's refusal or None)
CUDA_BIAS_CASES = [
    (FP8, torch.bfloat16, "Bias must be BFloat16 or Half, but got Float8_e4m3fn"),
    (torch.float32, FP8, "Bias must be BFloat16 or Half, but got Float"),
    (torch.bfloat16, torch.float32, "Bias is not supported when out_dtype is set to Float32"),
    (torch.float16, torch.bfloat16, "Bias must be BFloat16 to compute BFloat16 output, but got Half"),
    (torch.bfloat16, torch.float16, "Bias must be Float16 to compute Half output, but got BFloat16"),
    (torch.bfloat16, torch.bfloat16, None),
    (torch.float16, FP8, None),
]
CUDA_BIAS_IDS = ["float8-bias", "float32-bias", "float32-out", "half-bias-bf16-out", "bf16-bias-half-out", "bf16",
                 "half-bias-float8-out"]


@pytest.mark.parametrize("bias_dtype, out_dtype, refusal", CUDA_BIAS_CASES, ids=CUDA_BIAS_IDS)
def test_cuda_fake_takes_the_bias_cuda_adds(bias_dtype, out_dtype, refusal):
    # The fake accepted every bias the CPU adds, so that such a CUDA call
    # was traced and failed only when run.
    with FakeTensorMode():
        x, w = (torch.empty(16, 32, dtype=FP8, device="cuda") for _ in range(2))
        bias = torch.empty(16, dtype=bias_dtype, device="cuda")
        for call in (lambda: ops.scaled_matmul(x, w, bias, out_dtype),
                     lambda: ops.scaled_matmul_add_activation(x, w, bias, None, None, out_dtype)):
            if refusal is None:
                assert call().dtype == out_dtype
            else:
                with pytest.raises(RuntimeError, match=f"^{re.escape(refusal)}$"):
                    call()


@pytest.mark.parametrize("index", range(len(sample_calls())), ids=sample_ids())
def test_mixed_cpu_and_meta_arguments_are_refused(index):
    # With a meta tensor among CPU ones the dispatcher runs the Meta kernel,
    # which would hand back CPU tensors that were never computed.
    # The refusal names the operator called (linear_out_dtype's used to name
    # linear_epilogue, scaled_matmul_add_activation's scaled_matmul).
    op, args, kwargs = sample_calls()[index]
    args = [args[0].to("meta"), *args[1:]]
    with pytest.raises(RuntimeError, match=rf"^{op.default.name()}: expected all tensors on one device, got \w+ on "
                                           r"meta and [\w\[\]]+ on cpu"):
        op(*args, **kwargs)


@pytest.mark.parametrize(
    "call",
    [
        lambda: ops.scaled_matmul_add_activation(fp8(4, 32), fp8(16, 32).to("meta"), None, None, "relu"),
        lambda: ops.scaled_matmul_add_activation(fp8(4, 32), fp8(16, 32), None, None, None, torch.float32,
                                                 torch.ones(1, device="meta")),
        lambda: ops.linear_out_dtype(torch.randn(3, 4), torch.randn(2, 4, device="meta"), None, torch.float16),
    ],
    ids=["scaled-weight", "scaled-scale", "linear_out_dtype-weight"],
)
def test_device_refusals_name_the_operator_called(call):
    # They named the operator the call is built on (scaled_matmul,
    # linear_epilogue).
    with pytest.raises(RuntimeError, match=r"^quorlin_inductor::(scaled_matmul_add_activation|linear_out_dtype): "
                                           r"expected all tensors on one device, got input on cpu and \w+ on meta"):
        call()


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: ops.linear_out_dtype(torch.randn(3, 4), torch.randn(2, 5), None, torch.float16), RuntimeError,
         r"mat1 and mat2 shapes cannot be multiplied \(3x4 and 5x2\)"),
        (lambda: ops.linear_out_dtype(torch.ones(3, 4, dtype=torch.bool), torch.ones(2, 4, dtype=torch.bool)),
         NotImplementedError, "\"addmm_impl_cpu_\" not implemented for 'Bool'"),
        (lambda: ops.quantized_fused_attention(fp8(1, 1, 3, 16), fp8(1, 1, 4, 16), torch.randn(1, 1, 4, 16),
                                               torch.tensor(1.0), torch.tensor(1.0), torch.randn(3, 5)),
         RuntimeError, r"The size of tensor a \(4\) must match the size of tensor b \(5\)"),
        (lambda: ops.quantized_fused_attention(fp8(1, 1, 3, 16), fp8(1, 1, 4, 16),
                                               torch.randn(1, 1, 4, 16, dtype=torch.complex64), torch.tensor(1.0),
                                               torch.tensor(1.0)),
         NotImplementedError, "\"softmax_lastdim_kernel_impl\" not implemented for 'ComplexFloat'"),
    ],
    ids=["linear_out_dtype-shapes", "linear_out_dtype-bool", "attention-mask-shape", "attention-complex"],
)
def test_aten_refusals_name_the_operator(call, error, text):
    # ATen's text and exception type, after the operator's name.
    op_name = r"^quorlin_inductor::(linear_out_dtype|quantized_fused_attention): "
    with pytest.raises(error, match=op_name + text) as info:
        call()
    assert type(info.value) is error


@pytest.mark.parametrize(
    "op, args",
    [
        (ops.linear_out_dtype, (torch.randn(3, 4), torch.randn(2, 5), None, torch.float16)),
        (ops.quantized_fused_attention, (fp8(1, 1, 3, 16), fp8(1, 1, 4, 8), torch.randn(1, 1, 4, 16),
                                         torch.tensor(1.0), torch.tensor(1.0))),
        (ops.quantized_fused_attention, (fp8(1, 1, 3, 16), fp8(1, 1, 4, 16), torch.randn(1, 1, 4, 16),
                                         torch.tensor(1.0), torch.tensor(1.0), torch.randn(3, 5))),
    ],
    ids=["linear_out_dtype-shapes", "attention-head-sizes", "attention-mask-shape"],
)
def test_aten_refusals_name_the_operator_on_meta_and_fake_tensors(op, args):
    # There ATen's checks are PyTorch's Python meta functions: their
    # RuntimeError reached the caller without the operator's name.
    for result in _everywhere(op, args):
        assert type(result) is RuntimeError
        assert str(result).startswith(f"{op.default.name()}: ")


@pytest.mark.parametrize(
    "call",
    [
        lambda m: ops.scaled_matmul(fp8(4, 32).to(m), fp8(16, 32).to(m), scale_a=torch.tensor(2.0)),
        lambda m: ops.scaled_matmul_add_activation(fp8(4, 32).to(m), fp8(16, 32).to(m), None, torch.tensor(1.0)),
        lambda m: ops.quantized_fused_attention(*(fp8(1, 1, 4, 16).to(m) for _ in range(2)),
                                                torch.randn(1, 1, 4, 16, device=m), torch.tensor([0.5]), torch.tensor(2)),
        lambda m: ops.linear_epilogue(torch.randn(4, 6, device=m), None, None, ["mul"], [torch.tensor(2.0)], [None]),
    ],
    ids=["cpu-scale", "cpu-scalar-other", "cpu-scales", "cpu-scalar-epilogue-operand"],
)
def test_cpu_scalars_and_scales_go_with_any_device(call):
    assert call("meta").device.type == "meta"


def test_scaled_matmul_add_activation_keeps_dynamic_shapes():
    # Under fake tensors with symbolic sizes (as the scaled-matmul lowering
    # runs it), the in-place test compares sizes symbolically: the result keeps
    # its symbols and no dimension is pinned to its example value.
    shape_env = ShapeEnv()
    mode = FakeTensorMode(shape_env=shape_env)

    def dynamic(t):
        context = StatelessSymbolicContext(dynamic_sizes=[DimDynamic.DYNAMIC] * t.dim())
        return mode.from_tensor(t, symbolic_context=context)

    x, w, other = dynamic(fp8(2, 3, 32)), dynamic(fp8(16, 32)), dynamic(torch.randn(2, 3, 16))
    with mode:
        out = ops.scaled_matmul_add_activation(x, w, None, other, "relu", torch.float32)
    assert out.dtype == torch.float32
    assert all(isinstance(size, torch.SymInt) for size in out.shape)
    # Guards that relate sizes (equal inner dimensions, divisible by 16) are
    # fine; one that pins a size to its example value is not.
    assert not any(guard.expr.is_Equality and any(side.is_Symbol for side in guard.expr.args)
                   and any(side.is_Integer for side in guard.expr.args) for guard in shape_env.guards)


@pytest.mark.parametrize("index", range(len(sample_calls())), ids=sample_ids())
def test_opcheck(index):
    op, args, kwargs = sample_calls()[index]
    tensors = list(flat_tensors(args, kwargs))
    if not any(t.dtype in FLOAT8_DTYPES for t in tensors):
        torch.library.opcheck(op.default, args, kwargs)
        return
    # The schema checker compares float8 values with kernels the CPU lacks:
    # check "no input mutated, output aliases no input" on the bytes instead.
    utils = ("test_autograd_registration", "test_faketensor", "test_aot_dispatch_dynamic")
    torch.library.opcheck(op.default, args, kwargs, test_utils=utils)
    before = [t.clone() for t in tensors]
    out = op(*args, **kwargs)
    for t, b in zip(tensors, before):
        assert torch.equal(t.reshape(-1).view(torch.uint8), b.reshape(-1).view(torch.uint8))
        assert out.untyped_storage().data_ptr() != t.untyped_storage().data_ptr()


FLOAT8_DTYPES = (torch.float8_e4m3fn, torch.float8_e5m2, torch.float8_e4m3fnuz, torch.float8_e5m2fnuz)


def flat_tensors(args, kwargs):
    for value in list(args) + list(kwargs.values()):
        for item in value if isinstance(value, list) else [value]:
            if isinstance(item, torch.Tensor):
                yield item


# --- CUDA ---------------------------------------------------------------------------


@requires_cuda
def test_scaled_matmul_cuda_scale_passes_unchanged(monkeypatch):
    calls = []
    lib = torch.library.Library("aten", "IMPL")

    def kernel(a, b, scale_a, scale_b, bias=None, scale_result=None, out_dtype=None, use_fast_accum=False):
        calls.append((scale_a, scale_b))
        return scaled_mm_reference(a, b, scale_a, scale_b, bias, scale_result, out_dtype)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        lib.impl("_scaled_mm", kernel, "CUDA")
    try:
        scale_a = torch.tensor([2.0], device="cuda")
        ops.scaled_matmul(fp8(4, 32).cuda(), fp8(16, 32).cuda(), scale_a=scale_a, scale_b=torch.tensor([3.0]),
                          out_dtype=torch.float32)
    finally:
        lib._destroy()
    (sa, sb), = calls
    assert sa.data_ptr() == scale_a.data_ptr()
    assert sb.device.type == "cuda" and sb.dtype == torch.float32 and sb.item() == 3.0


@requires_cuda
def test_quantized_fused_attention_cuda_with_cpu_scales():
    # CPU scales join the CUDA operands' device.
    q, k = fp8(2, 3, 8, 16).cuda(), fp8(2, 3, 8, 16).cuda()
    v = torch.randn(2, 3, 8, 16, dtype=torch.bfloat16, device="cuda")
    q_scale, k_scale = torch.tensor(0.5), torch.full((1, 3, 1, 1), 2.0)
    out = ops.quantized_fused_attention(q, k, v, q_scale, k_scale)
    q_ = (q.float() * q_scale.cuda()).to(torch.bfloat16)
    k_ = (k.float() * k_scale.cuda()).to(torch.bfloat16)
    assert out.device == v.device and out.dtype == torch.bfloat16
    torch.testing.assert_close(out, F.scaled_dot_product_attention(q_, k_, v))


@requires_sm89
def test_scaled_matmul_cuda_scales_of_other_dtypes():
    # Taken as float32, as CPU scales are (and as the meta kernel must, which
    # cannot tell a fake CPU scale from a device one).
    x, w = fp8(4, 32).cuda(), fp8(16, 32).cuda()
    scale_a = torch.tensor([2.0], dtype=torch.float64, device="cuda")
    out = ops.scaled_matmul(x, w, out_dtype=torch.float32, scale_a=scale_a, scale_b=torch.tensor(3, device="cuda"))
    torch.testing.assert_close(out, 6 * (x.float() @ w.float().t()), atol=1e-3, rtol=1e-3)


@requires_sm89
@pytest.mark.parametrize("out_dtype", [torch.float32, torch.bfloat16])
def test_scaled_matmul_add_activation_cuda(out_dtype):
    x, w = fp8(2, 16, 32).cuda(), fp8(16, 32).cuda()
    sa, sb = torch.tensor([0.5], device="cuda"), torch.tensor([2.0], device="cuda")
    other = torch.randn(2, 16, 16, device="cuda").to(out_dtype)
    out = ops.scaled_matmul_add_activation(x, w, None, other, "gelu", out_dtype, sa, sb)
    ref = F.gelu(x.float() @ w.float().t() + other.float(), approximate="tanh").to(out_dtype)
    torch.testing.assert_close(out, ref, atol=2e-2, rtol=2e-2)


@requires_sm89
def test_linear_epilogue_fp8_cuda():
    x, w = fp8(2, 16, 32).cuda(), fp8(16, 32).cuda()
    out = ops.linear_epilogue(x, w, None, [], [], [])
    assert out.dtype == torch.float32 and out.shape == (2, 16, 16)
    torch.testing.assert_close(out, F.linear(x.float(), w.float()), atol=1e-3, rtol=1e-3)


@requires_cuda
def test_linear_epilogue_fp8_cuda_scaled_mm_arguments(monkeypatch):
    # Unit scales on the input's device, the result in float32 and no fast
    # accumulation, whatever the environment says.
    monkeypatch.setenv(FAST_ACCUM_ENV, "1")
    calls = []
    lib = torch.library.Library("aten", "IMPL")

    def kernel(a, b, scale_a, scale_b, bias=None, scale_result=None, out_dtype=None, use_fast_accum=False):
        calls.append(dict(scale_a=scale_a, scale_b=scale_b, bias=bias, scale_result=scale_result,
                          out_dtype=out_dtype, use_fast_accum=use_fast_accum, b=b))
        return scaled_mm_reference(a, b, scale_a, scale_b, bias, scale_result, out_dtype)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        lib.impl("_scaled_mm", kernel, "CUDA")
    try:
        out = ops.linear_epilogue(fp8(2, 16, 32).cuda(), fp8(16, 32).cuda(), None, [], [], [])
    finally:
        lib._destroy()
    (call,) = calls
    for scale in (call["scale_a"], call["scale_b"]):
        assert scale.device.type == "cuda" and scale.dtype == torch.float32 and scale.tolist() == [1.0]
    assert call["bias"] is None and call["scale_result"] is None
    assert call["out_dtype"] == torch.float32 and call["use_fast_accum"] is False
    assert call["b"].shape == (32, 16) and call["b"].stride() == (1, 32)
    assert out.shape == (2, 16, 16) and out.dtype == torch.float32


@requires_cuda
def test_linear_epilogue_fp8_unaligned_cuda_falls_back():
    x, w = fp8(3, 7).cuda(), fp8(5, 7).cuda()  # not a multiple of 16: _scaled_mm refuses
    out = ops.linear_out_dtype(x, w, out_dtype=torch.bfloat16)
    assert out.dtype == torch.bfloat16
    torch.testing.assert_close(out, F.linear(x.float(), w.float()).to(torch.bfloat16), atol=1e-2, rtol=1e-2)


@requires_cuda
@pytest.mark.parametrize("mask", [torch.tensor(-0.5), torch.tensor(True), torch.randn(64), torch.rand(64) > 0.5],
                         ids=["0-dim float", "0-dim bool", "1-D float", "1-D bool"])
def test_quantized_fused_attention_cuda_masks_of_fewer_dimensions_broadcast(mask):
    q, k = fp8(1, 4, 64, 64).cuda(), fp8(1, 4, 64, 64).cuda()
    v = torch.randn(1, 4, 64, 64, dtype=torch.float16, device="cuda")
    mask = mask if mask.dim() == 0 else mask.cuda()  # a 0-dim one stays on the CPU
    one = torch.tensor(1.0)
    out = ops.quantized_fused_attention(q, k, v, one, one, mask)
    ref = F.scaled_dot_product_attention(q.half(), k.half(), v, attn_mask=mask.cuda().expand(64, 64))
    torch.testing.assert_close(out, ref, atol=2e-3, rtol=2e-3)


@requires_sm89
@pytest.mark.parametrize("bias_dtype, out_dtype, refusal", CUDA_BIAS_CASES, ids=CUDA_BIAS_IDS)
def test_scaled_matmul_cuda_takes_the_bias_its_fake_takes(bias_dtype, out_dtype, refusal):
    x, w = fp8(16, 32).cuda(), fp8(16, 32).cuda()
    bias = torch.randn(16, device="cuda").to(bias_dtype)
    if refusal is None:
        assert ops.scaled_matmul(x, w, bias, out_dtype).dtype == out_dtype
    else:
        with pytest.raises(RuntimeError, match=f"^{re.escape(refusal)}"):
            ops.scaled_matmul(x, w, bias, out_dtype)


@requires_sm89
def test_scaled_matmul_cuda_scale_result_without_out_dtype_is_the_inputs_dtype():
    x, w = fp8(16, 32).cuda(), fp8(16, 32).cuda()
    scale_result = torch.tensor([2.0], device="cuda")
    implicit = ops.scaled_matmul(x, w, None, None, scale_result=scale_result)
    explicit = ops.scaled_matmul(x, w, None, FP8, scale_result=scale_result)
    assert implicit.dtype == FP8
    assert torch.equal(implicit.view(torch.uint8), explicit.view(torch.uint8))
