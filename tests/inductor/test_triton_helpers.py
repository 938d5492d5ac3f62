"""The fast-math Triton device functions: which instruction each dtype
compiles to (PTX, no GPU needed), the exact branches under Triton's
interpreter, and every branch against PyTorch on a GPU."""

import importlib.util
import math

import pytest
import torch

triton = pytest.importorskip("triton")
import triton.language as tl  # noqa: E402
from triton.backends.compiler import GPUTarget  # noqa: E402

from quorlin.inductor.runtime import triton_helpers  # noqa: E402

# name, torch reference, fp32 instruction, input range
UNARY = [
    ("neg_ftz", torch.neg, "neg.ftz.f32", (-10, 10)),
    ("abs_ftz", torch.abs, "abs.ftz.f32", (-10, 10)),
    ("tanh_approx", torch.tanh, "tanh.approx.f32", (-5, 5)),
    ("sqrt_approx_ftz", torch.sqrt, "sqrt.approx.ftz.f32", (0, 100)),
    ("rsqrt_approx_ftz", torch.rsqrt, "rsqrt.approx.ftz.f32", (0.01, 100)),
    ("sin_approx_ftz", torch.sin, "sin.approx.ftz.f32", (-math.pi, math.pi)),
    ("cos_approx_ftz", torch.cos, "cos.approx.ftz.f32", (-math.pi, math.pi)),
]
BINARY = [
    ("add_ftz", torch.add, "add.ftz.f32", (-10, 10)),
    ("sub_ftz", torch.sub, "sub.ftz.f32", (-10, 10)),
    ("mul_ftz", torch.mul, "mul.ftz.f32", (-10, 10)),
    ("truediv_approx_ftz", torch.true_divide, "div.full.ftz.f32", (1, 10)),
    ("minimum_ftz", torch.minimum, "min.ftz.f32", (-10, 10)),
    ("maximum_ftz", torch.maximum, "max.ftz.f32", (-10, 10)),
]
OPS = {name: (ref, instr, bounds, arity) for arity, table in ((1, UNARY), (2, BINARY)) for name, ref, instr, bounds in table}


def _unary_kernel(x_ptr, o_ptr, n, FN: tl.constexpr, BLOCK: tl.constexpr):
    offs = tl.arange(0, BLOCK)
    mask = offs < n
    tl.store(o_ptr + offs, FN(tl.load(x_ptr + offs, mask=mask)), mask=mask)


def _binary_kernel(a_ptr, b_ptr, o_ptr, n, FN: tl.constexpr, BLOCK: tl.constexpr):
    offs = tl.arange(0, BLOCK)
    mask = offs < n
    tl.store(o_ptr + offs, FN(tl.load(a_ptr + offs, mask=mask), tl.load(b_ptr + offs, mask=mask)), mask=mask)


unary_kernel = triton.jit(_unary_kernel)
binary_kernel = triton.jit(_binary_kernel)


def _ptx(name, in_dtypes, out_dtype="fp32"):
    arity = len(in_dtypes)
    kernel = unary_kernel if arity == 1 else binary_kernel
    ptrs = ["x_ptr"] if arity == 1 else ["a_ptr", "b_ptr"]
    signature = {p: "*" + d for p, d in zip(ptrs, in_dtypes)}
    signature.update({"o_ptr": "*" + out_dtype, "n": "i32", "FN": "constexpr", "BLOCK": "constexpr"})
    constexprs = {"FN": getattr(triton_helpers, name), "BLOCK": 128}
    src = triton.compiler.ASTSource(fn=kernel, signature=signature, constexprs=constexprs)
    return triton.compile(src, target=GPUTarget("cuda", 80, 32)).asm["ptx"]


def _inline(instruction):
    """The instruction as the helpers' inline asm writes it into PTX (LLVM's
    own instructions have a tab before the operands)."""
    return f"{instruction} %r"


def _inputs(name, dtype, device="cpu", n=256):
    ref, _, (low, high), arity = OPS[name]
    gen = torch.Generator().manual_seed(0)
    args = [(torch.rand(n, generator=gen, dtype=torch.float64) * (high - low) + low) for _ in range(arity)]
    if dtype.is_floating_point:
        args = [a.to(dtype) for a in args]
    else:
        args = [a.round().to(dtype).clamp_min(1 if low > 0 else -(2**31)) for a in args]
    return [a.to(device) for a in args]


def _run(kernel, helpers, name, args):
    ref = OPS[name][0]
    expected = ref(*args)
    out = torch.empty_like(expected)
    kernel[(1,)](*args, out, out.numel(), FN=getattr(helpers, name), BLOCK=triton.next_power_of_2(out.numel()))
    return out, expected


def test_module_imports_without_gpu_and_exposes_every_helper():
    names = [name for name, *_ in UNARY + BINARY]
    assert sorted(triton_helpers.__all__) == sorted(names)
    for name in names:
        assert isinstance(getattr(triton_helpers, name), triton.runtime.JITFunction)


# -- compiled PTX: fast form on fp32 only -------------------------------------------------


@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("dtype", ["fp32", "fp64", "fp16", "i32"])
def test_fast_instruction_only_for_fp32(name, dtype):
    _, instruction, _, arity = OPS[name]
    out_dtype = "fp64" if dtype == "fp64" else "fp32"
    ptx = _ptx(name, [dtype] * arity, out_dtype)
    if dtype == "fp32":
        assert _inline(instruction) in ptx
    else:
        assert _inline(instruction) not in ptx


@pytest.mark.parametrize(
    "name,in_dtypes,fast",
    [
        ("maximum_ftz", ["i32", "fp32"], True),  # relu as TorchInductor writes it
        ("add_ftz", ["fp16", "fp32"], True),
        ("mul_ftz", ["fp32", "fp64"], False),
        ("minimum_ftz", ["i32", "i32"], False),
    ],
)
def test_mixed_operands_take_fast_form_when_computed_in_fp32(name, in_dtypes, fast):
    out_dtype = "fp64" if "fp64" in in_dtypes else "fp32"
    ptx = _ptx(name, in_dtypes, out_dtype)
    assert (_inline(OPS[name][1]) in ptx) == fast


# -- exact branches under Triton's interpreter -----------------------------------------------


@pytest.fixture(scope="module")
def interpreted():
    """A private copy of the helpers and the test kernels, decorated while
    ``TRITON_INTERPRET=1`` so that they run on the CPU."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("TRITON_INTERPRET", "1")
        spec = importlib.util.spec_from_file_location("_interpreted_triton_helpers", triton_helpers.__file__)
        helpers = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(helpers)
        kernels = {1: triton.jit(_unary_kernel), 2: triton.jit(_binary_kernel)}
    if not isinstance(helpers.neg_ftz, triton.runtime.interpreter.InterpretedFunction):
        pytest.skip("installed Triton does not switch to its interpreter through TRITON_INTERPRET")
    return helpers, kernels


# libdevice calls (the exact tanh and rsqrt) have no interpreter implementation.
INTERPRETABLE = [name for name in OPS if name not in ("tanh_approx", "rsqrt_approx_ftz")]


@pytest.mark.parametrize("name", INTERPRETABLE)
@pytest.mark.parametrize("dtype", [torch.int32, torch.float16, torch.float64])
def test_exact_branches_match_torch_under_interpreter(interpreted, name, dtype):
    helpers, kernels = interpreted
    args = _inputs(name, dtype)
    out, expected = _run(kernels[OPS[name][3]], helpers, name, args)
    if not expected.is_floating_point():
        torch.testing.assert_close(out, expected, rtol=0, atol=0)
    elif expected.dtype == torch.float64:
        # the interpreter uses numpy (correctly rounded); PyTorch's vectorised
        # CPU kernels may be 1 ulp off
        torch.testing.assert_close(out, expected, rtol=1e-15, atol=0)
    else:
        # 16-bit inputs and integer-to-float results are computed in fp32
        torch.testing.assert_close(out, expected)


def test_minimum_maximum_propagate_nan_under_interpreter(interpreted):
    helpers, kernels = interpreted
    a = torch.tensor([1.0, math.nan, 2.0, -math.inf], dtype=torch.float64)
    b = torch.tensor([math.nan, 1.0, 3.0, 0.0], dtype=torch.float64)
    for name in ("minimum_ftz", "maximum_ftz"):
        out, expected = _run(kernels[2], helpers, name, [a, b])
        torch.testing.assert_close(out, expected, equal_nan=True, rtol=0, atol=0)


# -- every branch on a GPU ----------------------------------------------------------------------

# fp32 tolerance per helper (PTX approximations: tanh ~2^-11 relative,
# sin/cos ~2^-20 absolute on [-pi, pi], the others within a few ulp)
FP32_TOL = {"tanh_approx": 2e-3, "sin_approx_ftz": 1e-5, "cos_approx_ftz": 1e-5}


@pytest.mark.requires_cuda
@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.int32])
def test_helpers_match_torch_on_gpu(name, dtype):
    args = _inputs(name, dtype, device="cuda", n=1000)
    out, expected = _run(unary_kernel if OPS[name][3] == 1 else binary_kernel, triton_helpers, name, args)
    if dtype == torch.float32:
        tol = FP32_TOL.get(name, 2e-6)
        torch.testing.assert_close(out, expected, rtol=tol, atol=tol)
    elif dtype == torch.float16 or expected.dtype != dtype:
        torch.testing.assert_close(out, expected)
    else:  # fp64 and integer results are exact
        torch.testing.assert_close(out, expected, rtol=0, atol=0)


@pytest.mark.requires_cuda
@pytest.mark.parametrize("name,ref", [("minimum_ftz", torch.minimum), ("maximum_ftz", torch.maximum)])
def test_fp32_minimum_maximum_propagate_nan_on_gpu(name, ref):
    a = torch.tensor([1.0, math.nan, 2.0, -math.inf, 1e-40], device="cuda")
    b = torch.tensor([math.nan, 1.0, 3.0, 0.0, -1.0], device="cuda")
    out, expected = _run(binary_kernel, triton_helpers, name, [a, b])
    torch.testing.assert_close(out, expected, equal_nan=True, rtol=0, atol=1e-38)
