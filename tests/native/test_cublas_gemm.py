"""quorlin_cuda GEMM operators: schemas, ATen fallbacks, meta/fake results,
host-side rules, and (on a GPU) the cuBLAS/cuBLASLt paths."""

import contextlib

import pytest
import torch
import torch.nn.functional as F
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.fx.experimental.proxy_tensor import make_fx

import quorlin  # noqa: F401  (registers torch.ops.quorlin_cuda)
from tests.conftest import requires_cuda, requires_sm89
from tests.fuzz.operators import SPECS_BY_NAME

ops = torch.ops.quorlin_cuda

SCHEMAS = [
    "cublas_lowp_addmm(Tensor self, Tensor mat1, Tensor mat2, Scalar beta, Scalar alpha) -> Tensor",
    "cublas_lowp_addmm_add(Tensor self, Tensor mat1, Tensor mat2, Tensor other, Scalar beta, Scalar alpha, "
    "Scalar gamma) -> Tensor",
    "cublas_lowp_addmm_activation(Tensor self, Tensor mat1, Tensor mat2, Scalar beta, Scalar alpha, "
    "bool use_gelu) -> Tensor",
    "cublas_lowp_mm(Tensor input, Tensor mat2) -> Tensor",
    "cublas_lowp_baddbmm(Tensor self, Tensor batch1, Tensor batch2, Scalar beta, Scalar alpha) -> Tensor",
    "cublas_lowp_bmm(Tensor input, Tensor mat2) -> Tensor",
    "cublas_lowp_matmul(Tensor input, Tensor other) -> Tensor",
    "cublas_lowp_linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor",
    "cublas_lowp_linear_activation(Tensor input, Tensor weight, Tensor? bias, bool use_gelu) -> Tensor",
    "cublas_lowp_linear_add(Tensor input, Tensor weight, Tensor other, Tensor? bias, Scalar alpha) -> Tensor",
    "cublas_scaled_matmul_add_activation(Tensor input, Tensor weight, Tensor? bias=None, Tensor? other=None, "
    "str? activation=None, ScalarType? out_dtype=None, Tensor? scale_a=None, Tensor? scale_b=None, "
    "Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
]


@pytest.mark.parametrize("schema", SCHEMAS, ids=lambda s: s.split("(")[0])
def test_schema_text(schema):
    name = schema.split("(")[0]
    assert str(getattr(ops, name).default._schema) == "quorlin_cuda::" + schema


def test_optional_bias_defaults():
    x, w = torch.randn(3, 4), torch.randn(5, 4)
    torch.testing.assert_close(ops.cublas_lowp_linear(x, w), F.linear(x, w))
    # `bias` of linear_activation has no default: it must be passed.
    with pytest.raises((TypeError, RuntimeError)):
        ops.cublas_lowp_linear_activation(x, w, True)


# ---------------------------------------------------------------------------
# ATen fallback table: (op name, argument builder, ATen reference).  The
# builders take a tensor factory so that the same cases run on CPU, meta and
# fake CUDA tensors; the references are the operator fuzzer's.


def _gelu(t):
    return F.gelu(t, approximate="tanh")


def _cases():
    return [
        ("cublas_lowp_addmm", lambda t: (t(5), t(3, 4), t(4, 5), 0.5, 2.0)),
        ("cublas_lowp_addmm", lambda t: (t(3, 5), t(3, 4), t(4, 5), 1, 1)),
        ("cublas_lowp_addmm_add", lambda t: (t(5), t(3, 4), t(4, 5), t(3, 5), 1.0, 1.0, 0.5)),
        ("cublas_lowp_addmm_add", lambda t: (t(3, 5), t(3, 4), t(4, 5), t(5), 0.0, 1.0, 2.0)),
        # GELU is the tanh form on every path (ATen's CPU _addmm_activation
        # would apply the exact one).
        ("cublas_lowp_addmm_activation", lambda t: (t(5), t(3, 4), t(4, 5), 1.0, 1.0, True)),
        ("cublas_lowp_addmm_activation", lambda t: (t(5), t(3, 4), t(4, 5), 1.0, 1.0, False)),
        ("cublas_lowp_addmm_activation", lambda t: (t(3, 5), t(3, 4), t(4, 5), 0.5, 2.0, False)),
        ("cublas_lowp_mm", lambda t: (t(3, 4), t(4, 5))),
        ("cublas_lowp_baddbmm", lambda t: (t(1, 3, 5), t(2, 3, 4), t(2, 4, 5), 0.5, 1.5)),
        ("cublas_lowp_bmm", lambda t: (t(2, 3, 4), t(2, 4, 5))),
        ("cublas_lowp_matmul", lambda t: (t(4), t(4))),
        ("cublas_lowp_matmul", lambda t: (t(4), t(4, 5))),
        ("cublas_lowp_matmul", lambda t: (t(3, 4), t(4))),
        ("cublas_lowp_matmul", lambda t: (t(2, 3, 4), t(4, 5))),
        ("cublas_lowp_linear", lambda t: (t(3, 4), t(5, 4), t(5))),
        ("cublas_lowp_linear", lambda t: (t(2, 3, 4), t(5, 4), None)),
        ("cublas_lowp_linear", lambda t: (t(4), t(5, 4), t(5))),
        # A transposed 3-D input cannot be folded to 2-D by a view.
        ("cublas_lowp_linear", lambda t: (t(3, 2, 4).transpose(0, 1), t(5, 4), t(5))),
        ("cublas_lowp_linear_activation", lambda t: (t(2, 3, 4), t(5, 4), t(5), True)),
        ("cublas_lowp_linear_activation", lambda t: (t(3, 4), t(5, 4), None, False)),
        ("cublas_lowp_linear_activation", lambda t: (t(3, 2, 4).transpose(0, 1), t(5, 4), None, True)),
        ("cublas_lowp_linear_activation", lambda t: (t(4), t(5, 4), t(5), False)),
        ("cublas_lowp_linear_add", lambda t: (t(2, 3, 4), t(5, 4), t(2, 3, 5), t(5), 0.5)),
        ("cublas_lowp_linear_add", lambda t: (t(3, 4), t(5, 4), t(5), None, 2.0)),
        # A residual that only broadcasts to the 3-D output is not folded.
        ("cublas_lowp_linear_add", lambda t: (t(2, 3, 4), t(5, 4), t(3, 5), t(5), 1.0)),
        ("cublas_lowp_linear_add", lambda t: (t(3, 2, 4).transpose(0, 1), t(5, 4), t(2, 3, 5), None, 0.5)),
        ("cublas_lowp_linear_add", lambda t: (t(4), t(5, 4), t(5), t(5), 0.5)),
    ]


CASES = [(name, build, SPECS_BY_NAME["quorlin_cuda::" + name].reference) for name, build in _cases()]
CASE_IDS = [f"{name}-{i}" for i, (name, _, _) in enumerate(CASES)]
TOLERANCES = {torch.float32: (1e-5, 1e-5), torch.float64: (1e-12, 1e-12), torch.bfloat16: (2e-2, 2e-2)}


@pytest.mark.parametrize("dtype", list(TOLERANCES), ids=str)
@pytest.mark.parametrize("name,build,reference", CASES, ids=CASE_IDS)
def test_cpu_fallback_matches_aten(name, build, reference, dtype):
    gen = torch.Generator().manual_seed(0)
    args = build(lambda *shape: torch.randn(*shape, generator=gen).to(dtype))
    got = getattr(ops, name)(*args)
    expected = reference(*args)
    rtol, atol = TOLERANCES[dtype]
    assert got.dtype == expected.dtype
    torch.testing.assert_close(got, expected, rtol=rtol, atol=atol)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16], ids=str)
def test_cpu_baddbmm_with_beta_and_alpha_zero_is_zero(dtype):
    # ATen's CPU kernel leaves this result uninitialised for 16-bit floats
    # (float32 gives zeros, and NaN/inf in the operands are not propagated).
    s, a, b = torch.randn(1, 5, 32), torch.randn(4, 5, 8), torch.randn(4, 8, 32)
    a[0, 0, 0] = float("nan")
    for _ in range(5):
        got = ops.cublas_lowp_baddbmm(s.to(dtype), a.to(dtype), b.to(dtype), 0, 0.0)
        assert got.shape == (4, 5, 32) and got.dtype == dtype
        assert torch.equal(got, torch.zeros(4, 5, 32, dtype=dtype))


@pytest.mark.parametrize("name,build,reference", CASES, ids=CASE_IDS)
def test_meta_result_matches_aten(name, build, reference):
    args = build(lambda *shape: torch.empty(*shape, device="meta", dtype=torch.float16))
    got = getattr(ops, name)(*args)
    expected = reference(*args)
    assert got.device.type == "meta"
    assert (got.shape, got.dtype) == (expected.shape, expected.dtype)


@pytest.mark.parametrize("name,build,reference", CASES, ids=CASE_IDS)
def test_fake_cuda_takes_fallback(name, build, reference):
    # Fake CUDA tensors reach the kernels as meta tensors (Meta binding), so
    # the ATen fallback computes the shape: nothing touches a GPU.
    with FakeTensorMode():
        args = build(lambda *shape: torch.empty(*shape, device="cuda", dtype=torch.float16))
        got = getattr(ops, name)(*args)
        expected = reference(*args)
    assert got.device.type == "cuda"
    assert (got.shape, got.dtype) == (expected.shape, expected.dtype)


def _non_contiguous(t):
    # Same values, transposed storage.
    return t.t().contiguous().t() if t.dim() == 2 else t


@pytest.mark.parametrize("layout", ["contiguous", "transposed"])
@pytest.mark.parametrize("name,build,reference", CASES, ids=CASE_IDS)
def test_opcheck(name, build, reference, layout):
    gen = torch.Generator().manual_seed(0)
    args = build(lambda *shape: torch.randn(*shape, generator=gen))
    if layout == "transposed":
        args = tuple(_non_contiguous(a) if isinstance(a, torch.Tensor) else a for a in args)
    torch.library.opcheck(getattr(ops, name).default, args)


@pytest.mark.parametrize("name,build,reference", CASES, ids=CASE_IDS)
def test_mixed_cpu_and_meta_arguments_are_refused(name, build, reference):
    # With a meta tensor among CPU ones the dispatcher runs the Meta kernel,
    # whose ATen fallback would return CPU tensors that were never computed.
    args = list(build(lambda *shape: torch.randn(*shape)))
    last = max(i for i, a in enumerate(args) if isinstance(a, torch.Tensor))
    args[last] = args[last].to("meta")
    with pytest.raises(RuntimeError, match=f"^{name}: expected all tensors on one device, got .* on cpu and .* on meta"):
        getattr(ops, name)(*args)


# Calls ATen refuses, one per operator: (op name, argument builder).
ATEN_REFUSALS = [
    ("cublas_lowp_addmm", lambda t: (t(5), t(3, 4), t(5, 2), 1, 1)),
    ("cublas_lowp_addmm_add", lambda t: (t(5), t(3, 4), t(4, 5), t(4), 1, 1, 1)),
    # refused inside the addmm it runs first: named once, as the operator called
    ("cublas_lowp_addmm_add", lambda t: (t(2), t(3, 4), t(5, 2), t(2), 1, 1, 1)),
    ("cublas_lowp_addmm_activation", lambda t: (t(5), t(3, 4), t(5, 2), 1, 1, True)),
    ("cublas_lowp_mm", lambda t: (t(3, 4), t(5, 2))),
    ("cublas_lowp_baddbmm", lambda t: (t(3), t(2, 3), t(2, 3, 4), 1, 1)),
    ("cublas_lowp_bmm", lambda t: (t(2, 3, 4), t(3, 4, 5))),
    ("cublas_lowp_matmul", lambda t: (t(2, 3), t(4, 5))),
    ("cublas_lowp_linear", lambda t: (t(3, 4), t(5, 3), t(5))),
    ("cublas_lowp_linear_activation", lambda t: (t(3, 4), t(5, 3), None, False)),
    ("cublas_lowp_linear_add", lambda t: (t(3, 4), t(5, 4), t(4), None, 1)),
    ("cublas_lowp_linear_add", lambda t: (t(3, 4), t(5, 3), t(5), None, 1)),
]


def _error_of(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001  (any type: the test compares them)
        return error
    raise AssertionError("the call did not fail")


@pytest.mark.parametrize("where", ["cpu", "meta", "fake-cuda"])
@pytest.mark.parametrize("name,build", ATEN_REFUSALS, ids=[name for name, _ in ATEN_REFUSALS])
def test_atens_refusals_name_the_operator(name, build, where):
    # ATen's messages named none of the operators ("mat1 and mat2 shapes
    # cannot be multiplied (3x4 and 5x2)"): they begin with the operator's
    # name now, ATen's text and exception type kept, on meta and fake calls
    # too (where ATen's meta functions give their own text).
    reference = SPECS_BY_NAME["quorlin_cuda::" + name].reference

    def error_of(fn):
        if where == "fake-cuda":
            with FakeTensorMode():
                args = build(lambda *shape: torch.empty(*shape, device="cuda"))
                return _error_of(lambda: fn(*args))
        args = build(lambda *shape: torch.zeros(*shape, device=where))
        return _error_of(lambda: fn(*args))

    got, expected = error_of(getattr(ops, name)), error_of(reference)
    assert type(got) is type(expected)
    assert str(got) == f"{name}: {expected}"


def test_cpu_scalar_residual_with_meta_operands():
    # ATen's elementwise add takes a 0-dim CPU tensor with any device.
    s, a, b = (torch.empty(*shape, device="meta") for shape in ((5,), (3, 4), (4, 5)))
    out = ops.cublas_lowp_addmm_add(s, a, b, torch.tensor(2.0), 1, 1, 1)
    assert out.device.type == "meta" and out.shape == (3, 5)


def test_cpu_mixed_dtype_addmm_takes_aten_path():
    # self dtype != mat1 dtype is never the cuBLAS path; ATen decides.
    s, a, b = torch.randn(5, dtype=torch.float64), torch.randn(3, 4), torch.randn(4, 5)
    with pytest.raises(RuntimeError):
        torch.addmm(s, a, b)
    with pytest.raises(RuntimeError):
        ops.cublas_lowp_addmm(s, a, b, 1, 1)


# ---------------------------------------------------------------------------
# FP8 operator without a GPU

FP8 = torch.float8_e4m3fn


@pytest.mark.parametrize(
    "input_shape,weight_shape,out_dtype,expected_shape,expected_dtype",
    [
        ((2, 3, 32), (64, 32), None, (2, 3, 64), FP8),
        ((2, 3, 32), (64, 32), torch.bfloat16, (2, 3, 64), torch.bfloat16),
        ((32,), (16, 32), torch.float16, (16,), torch.float16),
    ],
)
def test_scaled_mm_meta_answer(input_shape, weight_shape, out_dtype, expected_shape, expected_dtype):
    x = torch.empty(input_shape, device="meta", dtype=FP8)
    w = torch.empty(weight_shape, device="meta", dtype=FP8)
    out = ops.cublas_scaled_matmul_add_activation(x, w, None, None, "gelu", out_dtype)
    assert out.device.type == "meta"
    assert (tuple(out.shape), out.dtype) == (expected_shape, expected_dtype)


# A meta call stands for a CUDA one: it refuses what the GPU refuses before
# any work (it used to answer every call with a shape).
@pytest.mark.parametrize(
    "change, message",
    [
        (dict(activation="silu"), "Unsupported activation: silu"),
        (dict(input=torch.empty(4, 32, dtype=torch.bfloat16)), "Expected mat1 to be Float8 matrix got BFloat16"),
        (dict(input=torch.empty(4, 24, dtype=FP8), weight=torch.empty(48, 24, dtype=FP8)),
         "Expected trailing dimension of mat1 to be divisible by 16"),
        (dict(weight=torch.empty(40, 32, dtype=FP8)), r"mat2 shape \(32x40 must be divisible by 16"),
        (dict(weight=torch.empty(48, 16, dtype=FP8)), r"mat1 and mat2 shapes cannot be multiplied \(4x32 and 16x48\)"),
        (dict(scale_a=torch.ones(2)), "scale_a must be float scalar"),
        (dict(scale_b=torch.ones(1, dtype=torch.complex64)), "scale_b must be a float scalar"),
        (dict(bias=torch.empty(48, dtype=torch.float16)), "Bias must be BFloat16 to compute BFloat16 output, but got Half"),
        (dict(input=torch.empty(4, 32, dtype=torch.float8_e5m2), weight=torch.empty(48, 32, dtype=torch.float8_e5m2)),
         "Multiplication of two Float8_e5m2 matrices is not supported"),
        (dict(other=torch.empty(4, 48, dtype=torch.float16)), "mat3 must have the same dtype as out"),
        # A residual added after the GEMM follows the same dtype rule.
        (dict(other=torch.empty(48, dtype=torch.float16)), "mat3 must have the same dtype as out"),
        (dict(out_dtype=None, bias=torch.empty(48, dtype=torch.bfloat16), other=torch.empty(4, 48, dtype=torch.float16)),
         "the bias and the residual share C's type and must have one dtype"),
        # Only K = 0 on both sides is a product of zeros.
        (dict(input=torch.empty(4, 0, dtype=FP8)), r"mat1 and mat2 shapes cannot be multiplied \(4x0 and 32x48\)"),
    ],
)
def test_scaled_mm_meta_refuses_what_cuda_refuses(change, message):
    args = dict(input=torch.empty(4, 32, dtype=FP8), weight=torch.empty(48, 32, dtype=FP8), out_dtype=torch.bfloat16)
    args.update(change)
    meta = {k: v.to("meta") if isinstance(v, torch.Tensor) and k not in ("scale_a", "scale_b") else v
            for k, v in args.items()}
    with pytest.raises(RuntimeError, match=message):
        ops.cublas_scaled_matmul_add_activation(**meta)


def test_scaled_mm_meta_empty_inner_dimension():
    # K = 0 (a product of zeros) used to fail reshaping the input to [-1, 0].
    x = torch.empty(2, 3, 0, device="meta", dtype=FP8)
    w = torch.empty(48, 0, device="meta", dtype=FP8)
    out = ops.cublas_scaled_matmul_add_activation(x, w, None, None, "relu", torch.float16)
    assert (tuple(out.shape), out.dtype) == ((2, 3, 48), torch.float16)


@pytest.mark.parametrize(
    "other_shape,expected_shape",
    [
        ((4, 48), (4, 48)),  # exact: fused on the CUDA path
        ((48,), (4, 48)),  # broadcasts into the product
        ((4, 1), (4, 48)),
    ],
)
def test_scaled_mm_meta_shape_with_residual(other_shape, expected_shape):
    x = torch.empty(4, 32, device="meta", dtype=FP8)
    w = torch.empty(48, 32, device="meta", dtype=FP8)
    other = torch.empty(other_shape, device="meta", dtype=torch.bfloat16)
    out = ops.cublas_scaled_matmul_add_activation(x, w, None, other, None, torch.bfloat16)
    assert (tuple(out.shape), out.dtype) == (expected_shape, torch.bfloat16)


@pytest.mark.parametrize("other_shape", [(48,), (1, 48), (4, 48)])
def test_scaled_mm_meta_float8_output_with_residual(other_shape):
    x = torch.empty(4, 32, device="meta", dtype=FP8)
    w = torch.empty(48, 32, device="meta", dtype=FP8)
    out = ops.cublas_scaled_matmul_add_activation(x, w, None, torch.empty(other_shape, device="meta", dtype=torch.float16))
    assert (tuple(out.shape), out.dtype) == ((4, 48), FP8)


@pytest.mark.parametrize("out_dtype, other_dtype", [(None, torch.float16), (torch.bfloat16, torch.bfloat16),
                                                     (torch.float32, torch.float32)])
@pytest.mark.parametrize("other_shape", [(3, 4, 48), (2, 1, 48), (1, 1, 1)])
@pytest.mark.parametrize("dynamic", [False, True])
def test_scaled_mm_meta_refuses_residual_beyond_product(out_dtype, other_dtype, other_shape, dynamic):
    # The residual joins the GEMM (a Float8 output) or is added to the
    # product in place: the sum may not have a larger shape than the
    # product, whatever the output dtype (a larger sum used to be returned
    # for a non-Float8 output).  The same message on every path, concrete
    # and symbolic sizes alike.
    x = torch.empty(4, 32, device="meta", dtype=FP8)
    w = torch.empty(48, 32, device="meta", dtype=FP8)
    other = torch.empty(other_shape, device="meta", dtype=other_dtype)
    call = lambda a, b, c: ops.cublas_scaled_matmul_add_activation(a, b, None, c, None, out_dtype)  # noqa: E731
    # (Symbolic sizes print as symbols.)
    sizes = (r"\[\S+, \S+\]", r"\[.*\]") if dynamic else (r"\[4, 48\]", r"\[" + ", ".join(map(str, other_shape)) + r"\]")
    message = (r"^cublas_scaled_matmul_add_activation: other must broadcast to the product's shape " + sizes[0]
               + r" \(it is added to the product in place\), got other of shape " + sizes[1] + "$")
    with pytest.raises(RuntimeError, match=message):
        if dynamic:
            make_fx(call, tracing_mode="symbolic")(x, w, other)
        else:
            call(x, w, other)


@pytest.mark.parametrize(
    "moved",
    ["weight", "bias", "other", "scale_result"],
)
def test_scaled_mm_meta_refuses_cpu_operands(moved):
    args = {
        "input": torch.empty(4, 32, device="meta", dtype=FP8),
        "weight": torch.empty(48, 32, device="meta", dtype=FP8),
        "bias": torch.empty(48, device="meta", dtype=torch.bfloat16),
        "other": torch.empty(4, 48, device="meta", dtype=torch.bfloat16),
        "scale_result": torch.empty(1, device="meta"),
    }
    args[moved] = torch.empty_like(args[moved], device="cpu")
    with pytest.raises(RuntimeError, match=f"expected all tensors on one device, got input on meta and {moved} on cpu"):
        ops.cublas_scaled_matmul_add_activation(**args, out_dtype=torch.bfloat16)


def test_scaled_mm_meta_takes_cpu_scales():
    x = torch.empty(4, 32, device="meta", dtype=FP8)
    w = torch.empty(48, 32, device="meta", dtype=FP8)
    out = ops.cublas_scaled_matmul_add_activation(x, w, scale_a=torch.ones(1), scale_b=torch.ones(1))
    assert out.device.type == "meta"


def test_scaled_mm_meta_rejects_non_broadcasting_residual():
    x = torch.empty(4, 32, device="meta", dtype=FP8)
    w = torch.empty(48, 32, device="meta", dtype=FP8)
    other = torch.empty(5, 48, device="meta", dtype=torch.bfloat16)
    with pytest.raises(RuntimeError, match="must match the size"):
        ops.cublas_scaled_matmul_add_activation(x, w, None, other, None, torch.bfloat16)


@pytest.mark.parametrize("other_shape", [None, (2, 3, 48), (3, 48)])
def test_scaled_mm_opcheck_meta(other_shape):
    x = torch.empty(2, 3, 32, device="meta", dtype=FP8)
    w = torch.empty(48, 32, device="meta", dtype=FP8)
    other = None if other_shape is None else torch.empty(other_shape, device="meta", dtype=torch.bfloat16)
    torch.library.opcheck(ops.cublas_scaled_matmul_add_activation.default, (x, w, None, other, "relu", torch.bfloat16))


def test_scaled_mm_meta_rejects_scalar_input():
    x = torch.empty((), device="meta", dtype=FP8)
    w = torch.empty(16, 32, device="meta", dtype=FP8)
    with pytest.raises(RuntimeError, match="expected input to have at least 1 dimension"):
        ops.cublas_scaled_matmul_add_activation(x, w)


def test_scaled_mm_fake_cuda_shape():
    with FakeTensorMode():
        x = torch.empty(4, 32, device="cuda", dtype=FP8)
        w = torch.empty(48, 32, device="cuda", dtype=FP8)
        out = ops.cublas_scaled_matmul_add_activation(x, w, out_dtype=torch.bfloat16)
    assert (out.device.type, tuple(out.shape), out.dtype) == ("cuda", (4, 48), torch.bfloat16)


@pytest.mark.parametrize("fake", [False, True], ids=["real", "fake"])
def test_scaled_mm_rejects_cpu(fake):
    # The operator has no ATen fallback: a fake CPU call, which used to
    # return a result, refuses as the real one does.
    with FakeTensorMode() if fake else contextlib.nullcontext():
        x, w = torch.empty(4, 32, dtype=FP8), torch.empty(48, 32, dtype=FP8)
        with pytest.raises(RuntimeError, match="^cublas_scaled_matmul_add_activation is only supported on CUDA "
                                               "tensors$"):
            ops.cublas_scaled_matmul_add_activation(x, w, out_dtype=torch.bfloat16)


def test_scaled_mm_fake_cuda_result_is_the_meta_answer():
    # A fake CUDA call gets the native meta answer (checks included) on its
    # own device; mixed devices are refused in the operator's words.
    with FakeTensorMode():
        x = torch.empty(2, 3, 32, device="cuda", dtype=FP8)
        w = torch.empty(48, 32, device="cuda", dtype=FP8)
        other = torch.empty(3, 48, device="cuda", dtype=torch.bfloat16)
        out = ops.cublas_scaled_matmul_add_activation(x, w, None, other, "relu", torch.bfloat16, torch.ones(1))
        assert (out.device.type, tuple(out.shape), out.dtype) == ("cuda", (2, 3, 48), torch.bfloat16)
        with pytest.raises(RuntimeError, match="Expected trailing dimension of mat1 to be divisible by 16"):
            ops.cublas_scaled_matmul_add_activation(torch.empty(4, 24, device="cuda", dtype=FP8),
                                                    torch.empty(48, 24, device="cuda", dtype=FP8))
        with pytest.raises(RuntimeError, match="^cublas_scaled_matmul_add_activation: expected all tensors on one "
                                               "device, got input on cuda:0 and weight on cpu$"):
            ops.cublas_scaled_matmul_add_activation(x, torch.empty(48, 32, dtype=FP8))


# ---------------------------------------------------------------------------
# Host-side rules, through a small CPU-only module over the rules header.


@pytest.fixture(scope="module")
def rules():
    from tests.native import gemm_rules

    try:
        return gemm_rules.load()
    except Exception as exc:  # no compiler on this machine
        pytest.skip(f"cannot build the rules module: {exc}")


def _fp8(*shape, dtype=FP8):
    return torch.empty(*shape, dtype=dtype)


def _scale(numel=1, dtype=torch.float32):
    return torch.ones(numel, dtype=dtype)


# (overrides of the default valid arguments, expected message or None)
SCALED_MM_CHECKS = [
    ({}, None),
    ({"capability": (8, 6)}, "_scaled_mm_out_cuda is only supported on CUDA devices with compute capability >= 9.0 or 8.9"),
    ({"capability": (8, 0)}, "compute capability >= 9.0 or 8.9"),
    ({"capability": (8, 9)}, None),
    ({"capability": (10, 0)}, None),
    ({"mat1": _fp8(32)}, "mat1 must be a matrix"),
    ({"mat2": _fp8(32)}, "mat2 must be a matrix"),
    ({"mat3": torch.empty(16, dtype=torch.bfloat16)}, "mat3 must be a matrix"),
    ({"mat2": _fp8(48, 16)}, r"mat1 and mat2 shapes cannot be multiplied \(16x32 and 48x16\)"),
    ({"scale_a": _scale(2)}, "^scale_a must be float scalar"),
    ({"scale_a": _scale(1, torch.float64)}, "^scale_a must be float scalar"),
    ({"scale_b": _scale(2)}, "^scale_b must be a float scalar"),
    ({"scale_result": _scale(1, torch.float16)}, "^scale_result must be a float scalar"),
    ({"bias": torch.empty(8, dtype=torch.bfloat16)}, "^Bias must be size 16 but got 8"),
    ({"bias": torch.empty(1, 16, dtype=torch.bfloat16)}, "expected bias to be 1-D, got 2-D"),
    ({"mat1": _fp8(16, 24), "mat2": _fp8(24, 16)}, r"^Expected trailing dimension of mat1 to be divisible by 16 but got mat1 shape: \(16x24\.$"),
    ({"mat2": _fp8(32, 40), "bias": None}, r"^mat2 shape \(32x40 must be divisible by 16"),
    ({"out_dtype": torch.float16}, "^out_dtype must match output matrix type"),
    ({"amax_type": torch.float16}, "^amax must be a float scalar"),
    ({"mat1": _fp8(16, 32, dtype=torch.float16)}, "^Expected mat1 to be Float8 matrix got Half"),
    ({"mat2": _fp8(32, 16, dtype=torch.bfloat16)}, "^Expected mat2 to be Float8 matrix got BFloat16"),
    ({"mat1": _fp8(16, 32, dtype=torch.float8_e5m2), "mat2": _fp8(32, 16, dtype=torch.float8_e5m2)}, "^Multiplication of two Float8_e5m2 matrices is not supported"),
    ({"mat1": _fp8(16, 32), "mat2": _fp8(32, 16, dtype=torch.float8_e5m2)}, None),
    ({"bias": torch.empty(16, dtype=torch.float32)}, "^Bias must be either Half or BFloat16, but got Float"),
    ({"bias": torch.empty(16, dtype=torch.bfloat16), "out_dtype": torch.float16, "out_type": torch.float16}, "^Bias must be Float16 to compute Half output, but got BFloat16"),
    ({"bias": torch.empty(16, dtype=torch.float16), "out_dtype": torch.float32, "out_type": torch.float32}, "^Bias must be BFloat16 to compute Float output, but got Half"),
    ({"bias": torch.empty(16, dtype=torch.float16), "out_type": FP8, "out_dtype": None}, None),
    # The fnuz formats have no cuBLASLt kernels (they used to reach an
    # internal assert).
    ({"mat1": _fp8(16, 32, dtype=torch.float8_e4m3fnuz)}, "^_scaled_mm_out_cuda: expected mat1 of Float8_e4m3fn or Float8_e5m2, got Float8_e4m3fnuz"),
    ({"mat2": _fp8(32, 16, dtype=torch.float8_e5m2fnuz)}, "^_scaled_mm_out_cuda: expected mat2 of Float8_e4m3fn or Float8_e5m2, got Float8_e5m2fnuz"),
]


@pytest.mark.parametrize("overrides,message", SCALED_MM_CHECKS)
def test_scaled_mm_checks(rules, overrides, message):
    args = {
        "capability": (9, 0),
        "mat1": _fp8(16, 32),
        "mat2": _fp8(32, 16),
        "mat3": None,
        "bias": torch.empty(16, dtype=torch.bfloat16),
        "out_dtype": torch.bfloat16,
        "scale_a": _scale(),
        "scale_b": _scale(),
        "scale_result": None,
        "out_type": torch.bfloat16,
        "amax_type": torch.float32,
    }
    args.update(overrides)
    major, minor = args.pop("capability")
    call = lambda: rules.scaled_mm_args(major, minor, *args.values())  # noqa: E731
    if message is None:
        call()
    else:
        with pytest.raises(RuntimeError, match=message):
            call()


@pytest.mark.parametrize(
    "residual,out_dtype,out_type,ok",
    [
        (torch.bfloat16, torch.bfloat16, torch.bfloat16, True),
        (torch.bfloat16, None, FP8, True),
        (torch.float16, None, FP8, True),
        (FP8, None, FP8, False),
        (torch.float16, torch.bfloat16, torch.bfloat16, False),
    ],
)
def test_scaled_mm_residual_dtype(rules, residual, out_dtype, out_type, ok):
    if ok:
        rules.scaled_mm_residual_dtype(residual, out_dtype, out_type)
    else:
        with pytest.raises(RuntimeError, match="^mat3 must have the same dtype as out or be Float16/BFloat16 when out_dtype is Float8"):
            rules.scaled_mm_residual_dtype(residual, out_dtype, out_type)


E4M3FN, E5M2 = torch.float8_e4m3fn, torch.float8_e5m2


# (mat1, mat2, out, fused residual, bias, scale_result) -> C type and flags,
# or the error.  The dtype-level face of the descriptor plan; the plan itself
# is checked against cuBLASLt's support table in test_cuda_blas_utils.py.
@pytest.mark.parametrize(
    "dtypes, expected",
    [
        # A Float8 output without a residual: C is described with the bias
        # type (Half without a bias) and not read.
        ((E4M3FN, E4M3FN, E4M3FN, None, None, False), "Half amax"),
        ((E4M3FN, E4M3FN, E4M3FN, None, torch.bfloat16, True), "BFloat16 d_scale amax"),
        ((E4M3FN, E5M2, E5M2, torch.float16, torch.float16, False), "Half amax c"),
        ((E4M3FN, E4M3FN, torch.bfloat16, torch.bfloat16, None, False), "BFloat16 c"),
        ((E4M3FN, E4M3FN, torch.float32, None, torch.bfloat16, False), "Float"),
    ],
)
def test_scaled_mm_plan(rules, dtypes, expected):
    assert rules.plan_scaled_mm(*dtypes) == expected


@pytest.mark.parametrize(
    "dtypes, message",
    [
        ((E4M3FN, E4M3FN, E4M3FN, torch.float16, torch.bfloat16, False),
         "the bias and the residual share C's type and must have one dtype, got a bias of BFloat16 and a residual of Half"),
        ((E4M3FN, E4M3FN, torch.bfloat16, None, None, True),
         "scale_result scales a Float8 output only, got an output of BFloat16"),
        ((E4M3FN, E4M3FN, E5M2, None, None, False), "a Float8_e5m2 output needs a Float8_e5m2 operand"),
        ((E4M3FN, E4M3FN, torch.float64, None, None, False),
         "expected out of Float8_e4m3fn, Float8_e5m2, Half, BFloat16 or Float, got Double"),
        ((E4M3FN, E4M3FN, torch.float8_e4m3fnuz, None, None, False), "expected out of .* got Float8_e4m3fnuz"),
    ],
)
def test_scaled_mm_plan_refuses(rules, dtypes, message):
    with pytest.raises(RuntimeError, match="^_scaled_mm_out_cuda: .*" + message):
        rules.plan_scaled_mm(*dtypes)


def test_activation_names(rules):
    assert [rules.activation(n) for n in (None, "relu", "gelu")] == [0, 1, 2]
    with pytest.raises(RuntimeError, match="^Unsupported activation: silu"):
        rules.activation("silu")


def _half(*shape):
    return torch.empty(*shape, dtype=torch.float16)


@pytest.mark.parametrize(
    "disabled,result,mat1,mat2,reasons",
    [
        (False, torch.empty(8, 16), torch.empty(8, 4), torch.empty(4, 16), []),
        (True, torch.empty(8, 16), torch.empty(8, 4), torch.empty(4, 16), ["DISABLE_ADDMM_CUDA_LT is set"]),
        (False, torch.empty(16, 8).t(), torch.empty(8, 4), torch.empty(4, 16), ["result is not contiguous"]),
        (False, torch.empty(8, 1), torch.empty(8, 4), torch.empty(4, 1), ["mat2 has a single row or column"]),
        (False, torch.empty(2097120, 2), torch.empty(2097120, 4)[:, :2], torch.empty(2, 2), ["an extent exceeds 2097119"]),
        (False, torch.empty(2097119, 2), torch.empty(2097119, 4)[:, :2], torch.empty(2, 2), []),
        (False, _half(8, 16), _half(8, 4), _half(4, 16), []),
        (False, _half(8, 16), _half(16, 4).t(), _half(4, 16), []),
        # A column slice of a wider matrix: padded layout, classic path in
        # Half, cuBLASLt in float32.
        (False, _half(8, 16), _half(8, 6)[:, :4], _half(4, 16), ["a Half/BFloat16 operand has a padded layout"]),
        (False, torch.empty(8, 16), torch.empty(8, 6)[:, :4], torch.empty(4, 16), []),
        (False, torch.empty(8, 16, dtype=torch.int32), torch.empty(8, 4, dtype=torch.int32), torch.empty(4, 16, dtype=torch.int32), ["element type Int is not supported by cuBLASLt"]),
    ],
)
def test_addmm_lt_eligibility(rules, disabled, result, mat1, mat2, reasons):
    assert rules.lt_ineligibility(disabled, result, mat1, mat2) == reasons


# (beta, self shape, gamma, other shape or None) -> (case, bias, mat3, self fused, other fused)
FUSION_PLANS = [
    ((1.0, (16,), 0.0, None), ("A", "self", "none", True, True)),
    ((1.0, (16,), 0.5, (8, 16)), ("A", "self", "other", True, True)),
    ((1.0, (16,), 0.5, (1, 16)), ("A", "self", "none", True, False)),
    ((2.0, (16,), 0.0, None), ("none", "none", "none", False, True)),
    ((0.0, (16,), 1.0, (16,)), ("B", "other", "none", True, True)),
    ((0.5, (8, 16), 1.0, (16,)), ("B", "other", "self", True, True)),
    ((0.5, (8, 16), 0.0, None), ("C", "none", "self", True, True)),
    ((0.0, (16,), 0.5, (8, 16)), ("D", "none", "other", True, True)),
    ((2.0, (16,), 0.5, (8, 16)), ("D", "none", "other", False, True)),
    # beta 0: self is no C, whatever its shape.
    ((0.0, (8, 16), 1.0, (16,)), ("B", "other", "none", True, True)),
    ((0.0, (8, 16), 0.5, (8, 16)), ("D", "none", "other", True, True)),
    # gamma other than 1: the row residual is no bias.
    ((0.5, (8, 16), 2.0, (16,)), ("C", "none", "self", True, False)),
]


@pytest.mark.parametrize("inputs,plan", FUSION_PLANS)
def test_addmm_fusion_plan(rules, inputs, plan):
    beta, self_shape, gamma, other_shape = inputs
    other = None if other_shape is None else torch.empty(other_shape)
    assert rules.fusion_plan(beta, torch.empty(self_shape), gamma, other, [8, 16]) == plan


def test_addmm_fusion_plan_needs_contiguous_operands(rules):
    # A transposed full-size self cannot be cuBLASLt's C operand.
    assert rules.fusion_plan(0.5, torch.empty(16, 8).t(), 0.0, None, [8, 16])[0] == "none"


@pytest.mark.parametrize(
    "shapes,kwargs,message",
    [
        (((8, 16), (16,), (8,), (4, 16)), {}, "^tensors must be 2-D"),
        (((8, 16), (16,), (8, 4), (5, 16)), {}, r"mat1 and mat2 shapes cannot be multiplied \(8x4 and 5x16\)"),
        # A self that does not broadcast to the result: the in-place form's
        # size messages, per dimension.
        (((8, 16), (7,), (8, 4), (4, 16)), {}, "^self_ dim 1 must match mat2 dim 1"),
        (((8, 16), (3, 16), (8, 4), (4, 16)), {}, "^self_ dim 0 must match mat1 dim 0"),
        (((8, 16), (8, 7), (8, 4), (4, 16)), {}, "^self_ dim 1 must match mat2 dim 1"),
        (((8, 16), (1, 8, 16), (8, 4), (4, 16)), {}, r"expected self of shape \[1x8x16\] to broadcast to \[8x16\]"),
        (((8, 16), (16,), (8, 4), (4, 16)), {"other": (3, 16)}, r"expected other of shape \[3x16\] to broadcast"),
        (((8, 16), (16,), (8, 4), (4, 16)), {"mat2_dtype": torch.float16}, r"^expected mat1 and mat2 to have the same dtype, but got: float != c10::Half"),
        (((8, 16), (16,), (8, 4), (4, 16)), {"self_dtype": torch.float64}, "expected self to have the dtype of mat1"),
        (((8, 16), (16,), (8, 4), (4, 16)), {"result_dtype": torch.float16}, "expected result to have the dtype of mat1"),
        (((8, 16), (16,), (8, 4), (4, 16)), {"other": (8, 16), "other_dtype": torch.float64}, "expected other to have the dtype of mat1"),
    ],
)
def test_addmm_argument_checks(rules, shapes, kwargs, message):
    result, self, mat1, mat2 = (torch.empty(s) for s in shapes)
    mat2 = mat2.to(kwargs.get("mat2_dtype", torch.float32))
    self = self.to(kwargs.get("self_dtype", torch.float32))
    result = result.to(kwargs.get("result_dtype", torch.float32))
    other = None
    if "other" in kwargs:
        other = torch.empty(kwargs["other"], dtype=kwargs.get("other_dtype", torch.float32))
    with pytest.raises(RuntimeError, match=message):
        rules.addmm_args(result, self, mat1, mat2, other, False, True)


def test_addmm_self_unused_with_beta_zero(rules):
    # With beta 0 self never enters the sum, so its shape is not checked.
    rules.addmm_args(torch.empty(8, 16), torch.empty(3, 8, 16), torch.empty(8, 4), torch.empty(4, 16), None, False, False)


@pytest.mark.parametrize("self_shape", [(), (1,), (16,), (1, 16), (8, 1), (8, 16)])
def test_addmm_self_broadcast_accepted(rules, self_shape):
    rules.addmm_args(torch.empty(8, 16), torch.empty(self_shape), torch.empty(8, 4), torch.empty(4, 16), None, False, True)


@pytest.mark.parametrize(
    "shapes,dtypes,message",
    [
        (((2, 3, 5), (2, 3, 5), (2, 3, 4), (4, 5)), None, "expected batch1 and batch2 to be 3-D, got 3-D and 2-D"),
        (((2, 3, 5), (2, 3, 5), (2, 3, 4), (3, 4, 5)), None, "same batch size, got 2 and 3"),
        (((2, 3, 5), (2, 3, 5), (2, 3, 4), (2, 6, 5)), None, r"batch1 and batch2 shapes cannot be multiplied \(2x3x4 and 2x6x5\)"),
        (((2, 3, 5), (2, 3, 5), (2, 3, 4), (2, 4, 5)), (torch.float32, torch.float32, torch.float16, torch.float32), "to have the same dtype"),
        (((2, 3, 5), (2, 3, 5), (2, 3, 4), (2, 4, 5)), (torch.float16, torch.float32, torch.float32, torch.float32), "to have the same dtype"),
        (((2, 3, 5), (2, 3, 5), (2, 3, 4), (2, 4, 5)), (torch.float32, torch.float16, torch.float32, torch.float32), "to have the same dtype"),
        (((2, 3, 6), (2, 3, 5), (2, 3, 4), (2, 4, 5)), None, r"expected result of shape \[2x3x5\], got \[2x3x6\]"),
        (((2, 3, 5), (4, 3, 5), (2, 3, 4), (2, 4, 5)), None, "expected self of shape"),
    ],
)
def test_baddbmm_argument_checks(rules, shapes, dtypes, message):
    dtypes = dtypes or (torch.float32,) * 4
    result, self, batch1, batch2 = (torch.empty(s, dtype=d) for s, d in zip(shapes, dtypes))
    with pytest.raises(RuntimeError, match=message):
        rules.baddbmm_args(result, self, batch1, batch2)


@pytest.mark.parametrize(
    "a,b,message",
    [
        (torch.empty(3), torch.empty(3, 1), "^1D tensors expected, but got 1D and 2D tensors"),
        (torch.empty(3), torch.empty(3, dtype=torch.float64), "^dot : expected both vectors to have same dtype, but found Float and Double"),
        (torch.empty(3), torch.empty(4), r"^inconsistent tensor size, expected tensor \[3\] and src \[4\] to have the same number of elements, but got 3 and 4 elements respectively"),
        (torch.empty(3), torch.empty(3, device="meta"), "^expected all tensors to be on the same device. Found: cpu, meta"),
        (torch.empty(3), torch.empty(3), None),
    ],
)
def test_dot_check(rules, a, b, message):
    if message is None:
        rules.dot_check(a, b)
    else:
        with pytest.raises(RuntimeError, match=message):
            rules.dot_check(a, b)


def test_dot_check_bound(rules):
    big = torch.empty(2**31, device="meta")
    with pytest.raises(RuntimeError, match="^dot only supports n, incx, incy with the bound \\[val\\] <= 2147483647"):
        rules.dot_check(big, big)


# ---------------------------------------------------------------------------
# CUDA paths (skipped without a GPU).  Tolerances are relative to an fp32
# ATen reference: the low-precision result may be at most a few times as far
# from it as ATen's own same-precision result.

GPU_DTYPES = [torch.float16, torch.bfloat16, torch.float32]


def _assert_close_to_reference(got, reference_fp32, aten_lowp):
    assert got.dtype == aten_lowp.dtype and got.shape == aten_lowp.shape
    ref = reference_fp32.to(torch.float32)
    aten_err = (aten_lowp.float() - ref).abs().max().item()
    err = (got.float() - ref).abs().max().item()
    floor = 1e-5 if got.dtype == torch.float32 else 1e-2
    assert err <= 4 * aten_err + floor * max(1.0, ref.abs().max().item()), (err, aten_err)


@requires_cuda
@pytest.mark.parametrize("dtype", GPU_DTYPES, ids=str)
@pytest.mark.parametrize("name,build,reference", CASES, ids=CASE_IDS)
def test_cuda_path_matches_aten(name, build, reference, dtype):
    gen = torch.Generator(device="cuda").manual_seed(0)
    args = build(lambda *shape: torch.randn(*shape, device="cuda", generator=gen).to(dtype))
    got = getattr(ops, name)(*args)
    fp32_args = tuple(a.float() if isinstance(a, torch.Tensor) else a for a in args)
    _assert_close_to_reference(got, reference(*fp32_args), reference(*args))


# The fusion cases of the addmm core, through cublas_lowp_addmm_add /
# cublas_lowp_addmm_activation: (self shape, beta, other shape, gamma, gelu).
# The operators hand the core only a full-size residual, so case B (a 1-D
# other as bias) is reached by no operator: a 1-D other is added by ATen
# after the core.
FUSION_INPUTS = [
    ((64,), 1.0, None, 0.0, True),  # A, bias + GELU epilogue
    ((64,), 1.0, (32, 64), 0.5, None),  # A with other as C
    ((64,), 2.0, None, 0.0, False),  # none: add_ then relu_
    ((64,), 0.0, (64,), 1.0, None),  # no self; 1-D other added by ATen
    ((32, 64), 0.5, (64,), 1.0, None),  # C; 1-D other added by ATen
    ((32, 64), 0.5, None, 0.0, True),  # C
    ((64,), 0.0, (32, 64), 0.5, None),  # D
    ((32, 64), 0.5, (32, 64), 2.0, None),  # C; other added after the GEMM
]


@requires_cuda
@pytest.mark.parametrize("dtype", GPU_DTYPES, ids=str)
@pytest.mark.parametrize("self_shape,beta,other_shape,gamma,use_gelu", FUSION_INPUTS)
def test_cuda_addmm_fusion_cases(self_shape, beta, other_shape, gamma, use_gelu, dtype):
    gen = torch.Generator(device="cuda").manual_seed(0)

    def t(*shape):
        return torch.randn(*shape, device="cuda", generator=gen).to(dtype)

    s, a, b = t(*self_shape), t(32, 48), t(48, 64)

    def run(s, a, b, o):
        if use_gelu is not None:
            return ops.cublas_lowp_addmm_activation(s, a, b, beta, 1.0, use_gelu)
        return ops.cublas_lowp_addmm_add(s, a, b, o, beta, 1.0, gamma)

    def reference(s, a, b, o):
        out = torch.addmm(s, a, b, beta=beta) if beta != 0 else a @ b
        if use_gelu is not None:
            return _gelu(out) if use_gelu else F.relu(out)
        return out + gamma * o

    o = t(*other_shape) if other_shape else t(64)
    got = run(s, a, b, o)
    _assert_close_to_reference(got, reference(s.float(), a.float(), b.float(), o.float()), reference(s, a, b, o))


@requires_cuda
@pytest.mark.parametrize("self_shape", [(64,), (32, 64)], ids=["bias", "full self"])
def test_cuda_residual_with_gamma_zero_keeps_its_nans(self_shape):
    # gamma 0 scales the residual as PyTorch's add does: a NaN in it reaches
    # the sum, on the cuBLASLt path (a bias row) and the other.
    gen = torch.Generator(device="cuda").manual_seed(0)
    s, a, b, o = (torch.randn(*shape, device="cuda", generator=gen).half()
                  for shape in (self_shape, (32, 48), (48, 64), (32, 64)))
    o[0, 0] = float("nan")
    got = ops.cublas_lowp_addmm_add(s, a, b, o, 1.0, 1.0, 0.0)
    expected = torch.add(torch.addmm(s, a, b), o, alpha=0)
    assert got[0, 0].isnan() and torch.equal(got.isnan(), expected.isnan())


@requires_cuda
@pytest.mark.parametrize("dtype", GPU_DTYPES, ids=str)
@pytest.mark.parametrize("layout", ["t_mat1", "t_mat2", "slice_mat1", "strided_out_batch"])
def test_cuda_non_contiguous_operands(layout, dtype):
    gen = torch.Generator(device="cuda").manual_seed(0)

    def t(*shape):
        return torch.randn(*shape, device="cuda", generator=gen).to(dtype)

    if layout == "strided_out_batch":
        a, b = t(3, 8, 4).transpose(1, 2), t(3, 8, 5)  # [3, 4, 8] x [3, 8, 5]
        got = ops.cublas_lowp_bmm(a, b)
        _assert_close_to_reference(got, torch.bmm(a.float(), b.float()), torch.bmm(a, b))
        return
    a, b, bias = t(16, 32), t(32, 24), t(24)
    if layout == "t_mat1":
        a = t(32, 16).t()
    elif layout == "t_mat2":
        b = t(24, 32).t()
    else:
        a = t(16, 40)[:, :32]
    got = ops.cublas_lowp_addmm(bias, a, b, 1, 1)
    _assert_close_to_reference(got, torch.addmm(bias.float(), a.float(), b.float()), torch.addmm(bias, a, b))


@requires_cuda
@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=str)
@pytest.mark.parametrize("allow_tf32", [False, True])
@pytest.mark.parametrize("reduced_precision", [False, True])
def test_cuda_classic_gemms_under_tf32_and_reduced_precision_flags(dtype, allow_tf32, reduced_precision, monkeypatch):
    # TF32 on used to turn every BF16 GEMM of the classic path into a fast
    # TF32 GEMM, which cuBLAS refuses for 16-bit operands.
    monkeypatch.setattr(torch.backends.cuda.matmul, "allow_tf32", allow_tf32)
    flag = "allow_fp16_reduced_precision_reduction" if dtype == torch.float16 else "allow_bf16_reduced_precision_reduction"
    monkeypatch.setattr(torch.backends.cuda.matmul, flag, reduced_precision)
    gen = torch.Generator(device="cuda").manual_seed(0)
    a = torch.randn(3, 64, 512, device="cuda", generator=gen).to(dtype)
    b = torch.randn(3, 512, 32, device="cuda", generator=gen).to(dtype)
    _assert_close_to_reference(ops.cublas_lowp_mm(a[0], b[0]), a[0].float() @ b[0].float(), a[0] @ b[0])
    _assert_close_to_reference(ops.cublas_lowp_bmm(a, b), torch.bmm(a.float(), b.float()), torch.bmm(a, b))


@requires_cuda
@pytest.mark.parametrize("dtype", GPU_DTYPES, ids=str)
def test_cuda_addmm_with_bias_and_very_many_rows(dtype):
    # Near the cuBLASLt extent limit with a bias: where cuBLASLt finds no
    # algorithm or fails, the classic path recomputes the whole result.
    gen = torch.Generator(device="cuda").manual_seed(0)
    a = torch.randn(2_000_000, 16, device="cuda", generator=gen).to(dtype)
    b = torch.randn(16, 16, device="cuda", generator=gen).to(dtype)
    bias = torch.randn(16, device="cuda", generator=gen).to(dtype)
    got = ops.cublas_lowp_addmm_activation(bias, a, b, 1, 1, True)
    expected = _gelu(torch.addmm(bias.float(), a.float(), b.float()))
    _assert_close_to_reference(got, expected, _gelu(torch.addmm(bias, a, b)))


@requires_cuda
@pytest.mark.parametrize("dtype", GPU_DTYPES, ids=str)
@pytest.mark.parametrize("with_bias", [False, True])
def test_cuda_cpu_scalar_residual(dtype, with_bias):
    # A 0-dim CPU `other` beside CUDA operands is added as torch.add adds it.
    gen = torch.Generator(device="cuda").manual_seed(0)
    x, w, b = (torch.randn(*shape, device="cuda", generator=gen).to(dtype) for shape in ((3, 32), (16, 32), (16,)))
    bias = b if with_bias else None
    other = torch.tensor(0.5, dtype=dtype)

    got = ops.cublas_lowp_linear_add(x, w, other, bias, 2.0)
    expected = torch.add(F.linear(x.float(), w.float(), None if bias is None else bias.float()), 0.5, alpha=2.0)
    _assert_close_to_reference(got, expected, torch.add(F.linear(x, w, bias), other, alpha=2.0))

    got = ops.cublas_lowp_addmm_add(b, x, w.t(), other, 1, 1, 2.0)
    expected = torch.add(torch.addmm(b.float(), x.float(), w.float().t()), 0.5, alpha=2.0)
    _assert_close_to_reference(got, expected, torch.add(torch.addmm(b, x, w.t()), other, alpha=2.0))


@requires_cuda
def test_cuda_empty_inner_dimension_applies_activation():
    s = torch.randn(8, device="cuda") - 1
    a, b = torch.empty(4, 0, device="cuda"), torch.empty(0, 8, device="cuda")
    torch.testing.assert_close(ops.cublas_lowp_addmm_activation(s, a, b, 2.0, 1.0, False), F.relu(2 * s).expand(4, 8))
    torch.testing.assert_close(ops.cublas_lowp_addmm(s, a, b, 0.0, 1.0), torch.zeros(4, 8, device="cuda"))


@requires_cuda
@pytest.mark.parametrize(
    "make",
    [
        lambda d: (torch.randn(14, device=d).as_strided((1,), (7,)), torch.randn(18, device=d).as_strided((1,), (9,))),
        lambda d: (torch.randn(20, device=d)[::2], torch.randn(30, device=d)[::3]),
        lambda d: (torch.randn(16, device=d, dtype=torch.float16), torch.randn(16, device=d, dtype=torch.float16)),
        lambda d: (torch.randn(8, device=d, dtype=torch.complex64).conj(), torch.randn(8, device=d, dtype=torch.complex64)),
        lambda d: (torch.randn(8, device=d, dtype=torch.complex64), torch.randn(8, device=d, dtype=torch.complex64).conj()),
        lambda d: (torch.randn(8, device=d, dtype=torch.complex128).conj(), torch.randn(8, device=d, dtype=torch.complex128).conj()),
    ],
    ids=["len1-strided", "strided", "half", "conj-self", "conj-other", "conj-both"],
)
def test_cuda_matmul_vector_dot(make):
    a, b = make("cuda")
    got = ops.cublas_lowp_matmul(a, b)
    expected = torch.dot(a.resolve_conj(), b.resolve_conj())
    assert got.shape == () and got.dtype == expected.dtype
    tol = 1e-2 if a.dtype == torch.float16 else 1e-5
    torch.testing.assert_close(got, expected, rtol=tol, atol=tol)


@requires_cuda
def test_cuda_baddbmm_broadcast_self_and_empty_k():
    s, a, b = torch.randn(1, 3, 5, device="cuda"), torch.randn(2, 3, 4, device="cuda"), torch.randn(2, 4, 5, device="cuda")
    torch.testing.assert_close(ops.cublas_lowp_baddbmm(s, a, b, 0.5, 1.0), torch.baddbmm(s, a, b, beta=0.5))
    k0a, k0b = torch.empty(2, 3, 0, device="cuda"), torch.empty(2, 0, 5, device="cuda")
    torch.testing.assert_close(ops.cublas_lowp_baddbmm(s, k0a, k0b, 2.0, 1.0), (2 * s).expand(2, 3, 5))


@requires_cuda
@pytest.mark.parametrize(
    "call,message",
    [
        (lambda d: ops.cublas_lowp_mm(torch.randn(3, 4, device=d), torch.randn(5, 6, device=d)), "shapes cannot be multiplied"),
        (lambda d: ops.cublas_lowp_mm(torch.randn(3, 4, device=d), torch.randn(4, 6)), "^cublas_lowp_mm: expected all tensors on one device, got input on cuda:0 and mat2 on cpu"),
        (lambda d: ops.cublas_lowp_addmm_add(torch.randn(6, device=d), torch.randn(3, 4, device=d), torch.randn(4, 6, device=d), torch.randn(3, 6), 1, 1, 1), "other on cpu"),
        (lambda d: ops.cublas_lowp_bmm(torch.randn(2, 3, 4, device=d), torch.randn(3, 4, 5, device=d)), "same batch size"),
        (lambda d: ops.cublas_lowp_bmm(torch.randn(2, 3, 4, device=d), torch.randn(2, 4, 5, device=d, dtype=torch.float16)), "same dtype"),
        (lambda d: ops.cublas_lowp_matmul(torch.randn(3, device=d), torch.randn(3)), "expected all tensors on one device"),
        (lambda d: ops.cublas_lowp_matmul(torch.randn((), device=d), torch.randn(3, device=d)), "^both arguments to matmul need to be at least 1D, but they are 0D and 1D"),
    ],
)
def test_cuda_operands_checked_before_cublas(call, message):
    with pytest.raises(RuntimeError, match=message):
        call("cuda")


def _fp8_operands(m, k, n, dtype=FP8):
    gen = torch.Generator(device="cuda").manual_seed(0)
    x = (torch.randn(m, k, device="cuda", generator=gen) / 4).to(dtype)
    w = (torch.randn(n, k, device="cuda", generator=gen) / 4).to(dtype)
    return x, w


def _fp8_reference(x, w, bias=None, other=None, activation=None, scale_a=1.0, scale_b=1.0):
    out = (x.float() * scale_a) @ (w.float() * scale_b).t()
    if bias is not None:
        out = out + bias.float()
    if other is not None:
        out = out + other.float()
    if activation == "relu":
        out = F.relu(out)
    elif activation == "gelu":
        out = _gelu(out)
    return out


@requires_sm89
@pytest.mark.parametrize("activation", [None, "relu", "gelu"])
# (A residual that makes the sum larger than the product, such as
# [1, 32, 48] here, is refused: test_cuda_scaled_mm_errors.)
@pytest.mark.parametrize("other_shape", [None, (32, 48), (48,), (32, 1)])
def test_cuda_scaled_mm(activation, other_shape):
    x, w = _fp8_operands(32, 64, 48)
    bias = torch.randn(48, device="cuda").bfloat16()
    other = torch.randn(other_shape, device="cuda").bfloat16() if other_shape else None
    scale_a = torch.tensor([0.5])  # a host scale is moved to the device
    scale_b = torch.tensor([2.0], device="cuda")
    got = ops.cublas_scaled_matmul_add_activation(x, w, bias, other, activation, torch.bfloat16, scale_a, scale_b)
    expected = _fp8_reference(x, w, bias, other, activation, 0.5, 2.0)
    assert got.dtype == torch.bfloat16 and got.shape == expected.shape
    torch.testing.assert_close(got.float(), expected, rtol=2e-2, atol=5e-2)


@requires_sm89
@pytest.mark.parametrize(
    "out_dtype, bias_dtype",
    [(torch.float32, torch.bfloat16), (torch.bfloat16, torch.bfloat16), (torch.float16, torch.float16)],
    ids=str,
)
@pytest.mark.parametrize("with_residual", [False, True])
def test_cuda_scaled_mm_wide_outputs_with_bias(out_dtype, bias_dtype, with_residual):
    # The non-Float8 rows of cuBLASLt's FP8 table, each with its bias type
    # (a Float32 output takes a BFloat16 bias, C staying Float32), with and
    # without a fused residual as C.
    x, w = _fp8_operands(32, 64, 48)
    bias = torch.randn(48, device="cuda").to(bias_dtype)
    other = torch.randn(32, 48, device="cuda").to(out_dtype) if with_residual else None
    got = ops.cublas_scaled_matmul_add_activation(x, w, bias, other, "gelu", out_dtype)
    assert got.dtype == out_dtype
    torch.testing.assert_close(got.float(), _fp8_reference(x, w, bias, other, "gelu"), rtol=2e-2, atol=5e-2)


@requires_sm89
def test_cuda_scaled_mm_3d_input_and_e5m2_weight():
    x, _ = _fp8_operands(2 * 16, 32, 16)
    _, w = _fp8_operands(16, 32, 16, dtype=torch.float8_e5m2)
    got = ops.cublas_scaled_matmul_add_activation(x.view(2, 16, 32), w, out_dtype=torch.float32)
    torch.testing.assert_close(got, _fp8_reference(x, w).view(2, 16, 16), rtol=1e-2, atol=1e-2)


@requires_sm89
@pytest.mark.parametrize("leading", [(4,), (2, 3)])
def test_cuda_scaled_mm_empty_inner_dimension(leading):
    # K = 0: the product is zeros, so the result is the activation of bias
    # plus residual (the input used to fail reshaping to [-1, 0]).
    x = torch.empty(*leading, 0, device="cuda").to(FP8)
    w = torch.empty(48, 0, device="cuda").to(FP8)
    bias = torch.randn(48, device="cuda").bfloat16()
    other = torch.randn(*leading, 48, device="cuda").bfloat16()
    got = ops.cublas_scaled_matmul_add_activation(x, w, bias, other, "relu", torch.bfloat16)
    torch.testing.assert_close(got.float(), (bias.float() + other.float()).relu(), rtol=2e-2, atol=2e-2)


@requires_sm89
def test_cuda_scaled_mm_errors():
    x, w = _fp8_operands(16, 32, 16)
    with pytest.raises(RuntimeError, match="^Unsupported activation: silu"):
        ops.cublas_scaled_matmul_add_activation(x, w, None, None, "silu")
    with pytest.raises(RuntimeError, match="mat3 must have the same dtype as out"):
        ops.cublas_scaled_matmul_add_activation(x, w, None, torch.zeros(16, 16, device="cuda").to(FP8))
    # A row-vector residual (added after the GEMM) is checked in the
    # residual's place: the operand checks come first.
    row = torch.zeros(16, device="cuda").to(FP8)
    with pytest.raises(RuntimeError, match="mat3 must have the same dtype as out"):
        ops.cublas_scaled_matmul_add_activation(x, w, None, row)
    x24, w24 = _fp8_operands(16, 24, 16)
    with pytest.raises(RuntimeError, match="^Expected trailing dimension of mat1 to be divisible by 16"):
        ops.cublas_scaled_matmul_add_activation(x24, w24, None, row)
    with pytest.raises(RuntimeError, match="expected all tensors on one device, got input on cuda:0 and other on cpu"):
        ops.cublas_scaled_matmul_add_activation(x, w, None, torch.zeros(16, dtype=torch.bfloat16), None, torch.bfloat16)
    # Refused before any work (they used to fail in cuBLASLt, or after the
    # GEMM had run).
    with pytest.raises(RuntimeError, match="scale_result scales a Float8 output only"):
        ops.cublas_scaled_matmul_add_activation(x, w, None, None, None, torch.bfloat16, None, None,
                                                torch.ones(1, device="cuda"))
    with pytest.raises(RuntimeError, match="other must broadcast to the product's shape"):
        ops.cublas_scaled_matmul_add_activation(x, w, None, torch.zeros(2, 16, 16, device="cuda").half())
    for shape in [(2, 1, 16), (1, 16, 16)]:
        with pytest.raises(RuntimeError, match="other must broadcast to the product's shape"):
            ops.cublas_scaled_matmul_add_activation(x, w, None, torch.zeros(shape, device="cuda").bfloat16(), None,
                                                    torch.bfloat16)
    with pytest.raises(RuntimeError, match="the bias and the residual share C's type"):
        ops.cublas_scaled_matmul_add_activation(x, w, torch.zeros(16, device="cuda").bfloat16(),
                                                torch.zeros(16, 16, device="cuda").half())
    with pytest.raises(RuntimeError, match="expected mat2 of Float8_e4m3fn or Float8_e5m2, got Float8_e4m3fnuz"):
        ops.cublas_scaled_matmul_add_activation(x, w.to(torch.float8_e4m3fnuz), out_dtype=torch.bfloat16)


@requires_sm89
@pytest.mark.parametrize("weight_dtype, out_dtype", [(FP8, None), (FP8, FP8), (torch.float8_e5m2, torch.float8_e5m2)])
@pytest.mark.parametrize("bias_dtype", [None, torch.float16, torch.bfloat16])
@pytest.mark.parametrize("other_layout", [None, "exact", "row", "transposed", "cpu-scalar"])
@pytest.mark.parametrize("with_scale_result", [False, True])
def test_cuda_scaled_mm_float8_output(weight_dtype, out_dtype, bias_dtype, other_layout, with_scale_result):
    # The default call (no out_dtype) writes Float8: C is described with the
    # bias type (Half without one), and a residual joins the GEMM whatever
    # its layout, since PyTorch cannot add to a Float8 tensor afterwards.
    x, _ = _fp8_operands(32, 64, 48)
    _, w = _fp8_operands(32, 64, 48, dtype=weight_dtype)
    residual_dtype = bias_dtype or torch.float16
    bias = torch.randn(48, device="cuda").to(bias_dtype) if bias_dtype else None
    other = None
    if other_layout == "exact":
        other = torch.randn(32, 48, device="cuda").to(residual_dtype)
    elif other_layout == "row":
        other = torch.randn(48, device="cuda").to(residual_dtype)
    elif other_layout == "transposed":
        other = torch.randn(48, 32, device="cuda").to(residual_dtype).t()
    elif other_layout == "cpu-scalar":
        other = torch.tensor(0.75, dtype=residual_dtype)
    scale_result = torch.tensor([0.5], device="cuda") if with_scale_result else None
    got = ops.cublas_scaled_matmul_add_activation(x, w, bias, other, "relu", out_dtype, None, None, scale_result)
    expected = _fp8_reference(x, w, bias, other, "relu") * (0.5 if with_scale_result else 1.0)
    assert got.dtype == (out_dtype or FP8) and got.shape == (32, 48)
    # Within one unit in the last place of the Float8 format (3 mantissa
    # bits for e4m3, 2 for e5m2): its rounding plus a flip at a boundary.
    ulp = 2.0 ** -(3 if got.dtype == FP8 else 2)
    torch.testing.assert_close(got.float(), expected, rtol=ulp, atol=0.02)


@requires_sm89
def test_cuda_scaled_mm_cpu_scale_refused_during_graph_capture():
    x, w = _fp8_operands(16, 32, 16)
    graph = torch.cuda.CUDAGraph()
    with pytest.raises(RuntimeError, match="scale_a is a CPU tensor, and copying it to the GPU is not allowed while a CUDA graph is being captured"):
        with torch.cuda.graph(graph):
            ops.cublas_scaled_matmul_add_activation(x, w, None, None, None, torch.bfloat16, torch.ones(1))
