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
from triton.language.extra import libdevice  # noqa: E402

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


# -- operand forms: literals, 0-d values, broadcasting --------------------------------------------
# Each helper must accept what the stock operation it stands for accepts, and
# give a result of the same dtype: ``tl.maximum(x, 0.0)`` for ``maximum_ftz``,
# ``a + b`` (Python scalars weakly typed) for ``add_ftz``, ``libdevice.tanh``
# for ``tanh_approx`` and so on.


@triton.jit
def _stock_neg(x):
    return -x


@triton.jit
def _stock_abs(x):
    return tl.abs(x)


@triton.jit
def _stock_tanh(x):
    return libdevice.tanh(x)


@triton.jit
def _stock_sqrt(x):
    return libdevice.sqrt(x)


@triton.jit
def _stock_rsqrt(x):
    return libdevice.rsqrt(x)


@triton.jit
def _stock_sin(x):
    return tl.sin(x)


@triton.jit
def _stock_cos(x):
    return tl.cos(x)


@triton.jit
def _stock_add(a, b):
    return a + b


@triton.jit
def _stock_sub(a, b):
    return a - b


@triton.jit
def _stock_mul(a, b):
    return a * b


@triton.jit
def _stock_truediv(a, b):
    return a / b


@triton.jit
def _stock_minimum(a, b):
    return tl.minimum(a, b, tl.PropagateNan.ALL)


@triton.jit
def _stock_maximum(a, b):
    return tl.maximum(a, b, tl.PropagateNan.ALL)


STOCK = {
    "neg_ftz": _stock_neg,
    "abs_ftz": _stock_abs,
    "tanh_approx": _stock_tanh,
    "sqrt_approx_ftz": _stock_sqrt,
    "rsqrt_approx_ftz": _stock_rsqrt,
    "sin_approx_ftz": _stock_sin,
    "cos_approx_ftz": _stock_cos,
    "add_ftz": _stock_add,
    "sub_ftz": _stock_sub,
    "mul_ftz": _stock_mul,
    "truediv_approx_ftz": _stock_truediv,
    "minimum_ftz": _stock_minimum,
    "maximum_ftz": _stock_maximum,
}


def _forms_kernel(x_ptr, y_ptr, s, o_ptr, FN: tl.constexpr, REF: tl.constexpr, FORM: tl.constexpr,
                  ARITY: tl.constexpr, BLOCK: tl.constexpr):
    """Stores ``FN`` applied to operands of one form, and checks at compile
    time that its dtype is the stock operation's ``REF``."""
    offs = tl.arange(0, BLOCK)
    x = tl.load(x_ptr + offs)
    if ARITY == 1:
        if FORM == "float literal":
            out = FN(0.75)
            ref = REF(0.75)
        elif FORM == "int literal":
            out = FN(3)
            ref = REF(3)
        elif FORM == "0-d load":
            out = FN(tl.load(y_ptr))
            ref = REF(tl.load(y_ptr))
        elif FORM == "scalar argument":
            out = FN(s)
            ref = REF(s)
        elif FORM == "full([1])":
            out = FN(tl.full([1], 0.75, tl.float32))
            ref = REF(tl.full([1], 0.75, tl.float32))
        else:
            out = FN(x)
            ref = REF(x)
    else:
        if FORM == "float literal":
            out = FN(x, 0.75)
            ref = REF(x, 0.75)
        elif FORM == "float literal first":
            out = FN(0.75, x)
            ref = REF(0.75, x)
        elif FORM == "int literal":
            out = FN(x, 3)
            ref = REF(x, 3)
        elif FORM == "int literal first":
            out = FN(3, x)
            ref = REF(3, x)
        elif FORM == "0-d load":
            out = FN(x, tl.load(y_ptr))
            ref = REF(x, tl.load(y_ptr))
        elif FORM == "scalar argument":
            out = FN(s, x)
            ref = REF(s, x)
        elif FORM == "full([1])":
            out = FN(x, tl.full([1], 0.75, tl.float32))
            ref = REF(x, tl.full([1], 0.75, tl.float32))
        else:  # 2-D broadcast: a column against a row
            out = FN(x[:, None], tl.load(y_ptr + offs)[None, :])
            ref = REF(x[:, None], tl.load(y_ptr + offs)[None, :])
    tl.static_assert(out.dtype == ref.dtype)
    if FORM == "2-D broadcast":
        tl.store(o_ptr + offs[:, None] * BLOCK + offs[None, :], out)
    else:
        tl.store(o_ptr + offs, out + tl.full([BLOCK], 0, out.dtype))


forms_kernel = triton.jit(_forms_kernel)

UNARY_FORMS = ["float literal", "int literal", "0-d load", "scalar argument", "full([1])"]
BINARY_FORMS = [
    "float literal",
    "float literal first",
    "int literal",
    "int literal first",
    "0-d load",
    "scalar argument",
    "full([1])",
    "2-D broadcast",
]
# math functions whose stock form refuses integer and 16-bit operands (the
# helpers compute them in fp32, as torch does)
FLOAT_ONLY = ("tanh_approx", "sqrt_approx_ftz", "rsqrt_approx_ftz", "sin_approx_ftz", "cos_approx_ftz")
FORM_CASES = [(name, form) for name in OPS for form in (UNARY_FORMS if OPS[name][3] == 1 else BINARY_FORMS)]


@pytest.mark.parametrize("name,form", FORM_CASES)
@pytest.mark.parametrize("dtype", ["fp32", "fp16", "fp64", "i32"])
def test_operand_forms_compile_with_the_stock_dtype(name, form, dtype):
    operand_dtype = "int" if form == "int literal" else dtype if form in ("0-d load", "scalar argument") else "fp32"
    if name in FLOAT_ONLY and operand_dtype in ("int", "i32", "fp16"):
        pytest.skip("the stock libdevice/trigonometric functions take no integer or 16-bit operand")
    signature = {"x_ptr": "*" + dtype, "y_ptr": "*" + dtype, "s": dtype, "o_ptr": "*fp64"}
    signature.update({k: "constexpr" for k in ("FN", "REF", "FORM", "ARITY", "BLOCK")})
    constexprs = {"FN": getattr(triton_helpers, name), "REF": STOCK[name], "FORM": form, "ARITY": OPS[name][3],
                  "BLOCK": 16}
    src = triton.compiler.ASTSource(fn=forms_kernel, signature=signature, constexprs=constexprs)
    ptx = triton.compile(src, target=GPUTarget("cuda", 80, 32)).asm["ptx"]
    assert ptx


# (helper, operand dtype, form, torch reference of what the kernel stores);
# branches without inline asm, which the interpreter cannot run
INTERPRETED_FORMS = [
    ("maximum_ftz", torch.float64, "float literal", lambda x, y, s: torch.clamp_min(x, 0.75)),
    ("minimum_ftz", torch.int32, "int literal first", lambda x, y, s: torch.clamp_max(x, 3)),
    ("maximum_ftz", torch.float64, "2-D broadcast", lambda x, y, s: torch.maximum(x[:, None], y[None, :])),
    ("add_ftz", torch.float16, "float literal", lambda x, y, s: x + 0.75),
    ("sub_ftz", torch.float16, "int literal first", lambda x, y, s: 3 - x),
    ("mul_ftz", torch.int32, "0-d load", lambda x, y, s: x * y[0]),
    ("truediv_approx_ftz", torch.float64, "scalar argument", lambda x, y, s: s / x),
    ("sqrt_approx_ftz", torch.float64, "0-d load", lambda x, y, s: torch.sqrt(y[0]).expand(16)),
    ("neg_ftz", torch.int32, "scalar argument", lambda x, y, s: torch.tensor(-s).expand(16)),
]


@pytest.mark.parametrize("name,dtype,form,reference", INTERPRETED_FORMS)
def test_operand_forms_compute_the_stock_values_under_interpreter(interpreted, name, dtype, form, reference):
    helpers, _ = interpreted
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("TRITON_INTERPRET", "1")
        kernel = triton.jit(_forms_kernel)
    gen = torch.Generator().manual_seed(1)
    x = (torch.rand(16, generator=gen, dtype=torch.float64) * 4 + 0.5).to(dtype)
    y = (torch.rand(16, generator=gen, dtype=torch.float64) * 4 + 0.5).to(dtype)
    s = 2 if dtype == torch.int32 else 2.5
    shape = (16, 16) if form == "2-D broadcast" else (16,)
    out = torch.zeros(shape, dtype=torch.float64)
    # (the dtypes were compared with the stock operations' at compile time;
    # the interpreter lacks libdevice, so the helper is its own reference here)
    fn = getattr(helpers, name)
    kernel[(1,)](x, y, s, out, FN=fn, REF=fn, FORM=form, ARITY=OPS[name][3], BLOCK=16)
    expected = reference(x, y, s).to(torch.float64)
    torch.testing.assert_close(out, expected, rtol=1e-3 if dtype == torch.float16 else 1e-12, atol=0)


# A literal beside a 16-bit or integer operand decides the dtype the fp32 fast
# form sees: ``x_fp16 / 0.1`` divides by fp32(0.1), ``x_fp16 + 0.1`` adds
# fp16(0.1).  The interpreter cannot run inline asm, so this private copy of the
# helpers has it replaced by the exact fp32 operation each instruction stands
# for; every other step (literal typing, promotion, NaN handling) is the
# helpers' own, compared bit for bit with the stock operation.


def _exact_f32_binary(instruction: tl.constexpr, a, b):
    a = a.to(tl.float32)
    b = b.to(tl.float32)
    if instruction == "div.full.ftz.f32":
        return a / b
    elif instruction == "add.ftz.f32":
        return a + b
    elif instruction == "sub.ftz.f32":
        return a - b
    elif instruction == "mul.ftz.f32":
        return a * b
    elif instruction == "min.ftz.f32":
        return tl.minimum(a, b)
    else:
        return tl.maximum(a, b)


def _literal_kernel(x_ptr, o_ptr, FN: tl.constexpr, LITERAL: tl.constexpr, FIRST: tl.constexpr,
                    BLOCK: tl.constexpr):
    offs = tl.arange(0, BLOCK)
    x = tl.load(x_ptr + offs)
    if FIRST:
        out = FN(LITERAL, x)
    else:
        out = FN(x, LITERAL)
    tl.store(o_ptr + offs, out)


@pytest.fixture(scope="module")
def interpreted_with_exact_asm():
    """Interpreted helpers whose fp32 binary inline asm is the exact fp32
    operation, the stock operations and the literal kernel, interpreted too."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("TRITON_INTERPRET", "1")
        spec = importlib.util.spec_from_file_location("_exact_asm_triton_helpers", triton_helpers.__file__)
        helpers = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(helpers)
        helpers._asm_f32_binary = triton.jit(_exact_f32_binary)
        stock = {name: triton.jit(fn.fn) for name, fn in STOCK.items()}
        kernel = triton.jit(_literal_kernel)
    if not isinstance(kernel, triton.runtime.interpreter.InterpretedFunction):
        pytest.skip("installed Triton does not switch to its interpreter through TRITON_INTERPRET")
    return helpers, stock, kernel


# (helper, operand dtype, literal first); the literal 0.1 is inexact in fp16
LITERAL_TYPING = [
    ("truediv_approx_ftz", torch.float16, False),
    ("truediv_approx_ftz", torch.float16, True),
    ("truediv_approx_ftz", torch.int32, True),
    ("add_ftz", torch.float16, True),
    ("sub_ftz", torch.int32, False),
    ("mul_ftz", torch.float16, False),
    ("maximum_ftz", torch.float16, False),
    ("minimum_ftz", torch.int32, True),
]


@pytest.mark.parametrize("name,dtype,first", LITERAL_TYPING)
def test_literal_operand_takes_the_stock_operation_value(interpreted_with_exact_asm, name, dtype, first):
    helpers, stock, kernel = interpreted_with_exact_asm
    x = torch.tensor([1, 3, 7, 100, -5, 4, 11, 2], dtype=dtype)
    outs = []
    for fn in (getattr(helpers, name), stock[name]):
        out = torch.zeros(8, dtype=torch.float64)
        kernel[(1,)](x, out, FN=fn, LITERAL=0.1, FIRST=first, BLOCK=8)
        outs.append(out)
    torch.testing.assert_close(outs[0], outs[1], rtol=0, atol=0)


# -- every branch on a GPU ----------------------------------------------------------------------

# fp32 error bounds, as PTX documents them for the instructions the helpers
# emit: ("rel", r) |out - exact| <= r * |exact|; ("ulp", k) at most k units in
# the last place of the fp32 result; ("abs", e) absolute.  Unlisted helpers
# are correctly rounded (add/sub/mul.ftz, neg/abs, min/max): exact.
FP32_BOUND = {
    "tanh_approx": ("rel", 2.0**-11),
    "sqrt_approx_ftz": ("ulp", 2),
    "rsqrt_approx_ftz": ("ulp", 2),
    "truediv_approx_ftz": ("ulp", 2),
    "sin_approx_ftz": ("abs", 2.0**-20.9),
    "cos_approx_ftz": ("abs", 2.0**-20.9),
}
# Every helper but tanh_approx flushes subnormal operands and results to
# sign-preserving zero (tanh.approx.f32 supports subnormals).
FLUSHES = set(OPS) - {"tanh_approx"}
MIN_NORMAL_F32 = 2.0**-126


def _flush(t):
    return torch.where(t.abs() < MIN_NORMAL_F32, torch.zeros_like(t).copysign(t), t)


def _fp32_expected(name, args):
    """The fp32 helper's ideal result, in float64: the exact function of the
    (flushed) fp32 operands, rounded to fp32 where the instruction rounds
    correctly, then flushed."""
    args = [_flush(a) if name in FLUSHES else a for a in args]
    exact = OPS[name][0](*[a.double() for a in args])
    if name not in FP32_BOUND:
        exact = exact.float().double()
    return _flush(exact) if name in FLUSHES else exact


def _fp32_violations(name, out, expected):
    """Indices where ``out`` breaks the helper's documented bound."""
    out = out.double()
    kind, bound = FP32_BOUND.get(name, ("ulp", 0))
    finite = expected.isfinite()
    if kind == "rel":
        tol = bound * expected.abs()
    elif kind == "abs":
        tol = torch.full_like(expected, bound)
    else:
        magnitude = expected.float().abs()
        ulp = (torch.nextafter(magnitude, torch.tensor(math.inf)) - magnitude).double()
        tol = bound * torch.where(expected == 0, torch.zeros_like(ulp), ulp)
    ok_finite = finite & ((out - expected).abs() <= tol)
    ok_special = ~finite & ((out == expected) | (out.isnan() & expected.isnan()))
    return (~(ok_finite | ok_special)).nonzero().flatten().tolist()


def test_fp32_bounds_reject_what_the_hardware_bound_excludes():
    x = torch.tensor([1e-3, 0.5, 3.0])
    tanh_exact = _fp32_expected("tanh_approx", [x])
    assert _fp32_violations("tanh_approx", tanh_exact.float(), tanh_exact) == []
    # 0 for tanh(1e-3), or 2^-10 relative off: both beyond 2^-11
    assert _fp32_violations("tanh_approx", torch.tensor([0.0, 0.5, 3.0]).tanh(), tanh_exact) == [0]
    assert _fp32_violations("tanh_approx", tanh_exact.float() * (1 + 2.0**-10), tanh_exact) == [0, 1, 2]
    sqrt_exact = _fp32_expected("sqrt_approx_ftz", [x])
    three_ulp = torch.nextafter(torch.nextafter(torch.nextafter(sqrt_exact.float(), x * 9), x * 9), x * 9)
    assert _fp32_violations("sqrt_approx_ftz", three_ulp, sqrt_exact) == [0, 1, 2]
    assert _fp32_violations("maximum_ftz", torch.nextafter(x, x * 9), _fp32_expected("maximum_ftz", [x, x])) == [0, 1, 2]
    # a subnormal result of an flushing helper must be zero
    sub = torch.tensor([1e-40])
    assert _fp32_violations("mul_ftz", sub, _fp32_expected("mul_ftz", [sub, torch.ones(1)])) == [0]


@pytest.mark.requires_cuda
@pytest.mark.parametrize("name", list(OPS))
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.int32])
def test_helpers_match_torch_on_gpu(name, dtype):
    args = _inputs(name, dtype, device="cuda", n=1000)
    out, expected = _run(unary_kernel if OPS[name][3] == 1 else binary_kernel, triton_helpers, name, args)
    if dtype == torch.float32:
        assert _fp32_violations(name, out.cpu(), _fp32_expected(name, [a.cpu() for a in args])) == []
    elif dtype == torch.float16 or expected.dtype != dtype:
        torch.testing.assert_close(out, expected)
    else:  # fp64 and integer results are exact
        torch.testing.assert_close(out, expected, rtol=0, atol=0)


SUBNORMAL = 1e-40
SPECIAL_UNARY = [0.0, -0.0, math.inf, -math.inf, math.nan, SUBNORMAL, -SUBNORMAL, MIN_NORMAL_F32, 1.0, -2.5]
SPECIAL_BINARY = [
    (1.0, 0.0),
    (-1.0, -0.0),
    (0.0, 0.0),
    (-0.0, 0.0),
    (math.inf, math.inf),
    (math.inf, -2.0),
    (math.nan, 1.0),
    (1.0, math.nan),
    (SUBNORMAL, 1.0),  # a flushed operand
    (1.0, SUBNORMAL),
    (2.0**-70, 2.0**-70),  # a subnormal product: flushed
    (2.0**100, 2.0**127),  # a divisor of 2^127 (div.approx would give 0)
    (-3.0, 2.0**127),
    (1.0, 2.0**127),  # 2^-127: a subnormal quotient, flushed
    (MIN_NORMAL_F32, -MIN_NORMAL_F32),
]


@pytest.mark.requires_cuda
@pytest.mark.parametrize("name", list(OPS))
def test_fp32_special_values_on_gpu(name):
    if OPS[name][3] == 1:
        args = [torch.tensor(SPECIAL_UNARY, dtype=torch.float32)]
    else:
        a, b = zip(*SPECIAL_BINARY)
        args = [torch.tensor(a, dtype=torch.float32), torch.tensor(b, dtype=torch.float32)]
    if name in ("sin_approx_ftz", "cos_approx_ftz"):
        args = [a.clamp(-math.pi, math.pi).where(a.isfinite(), a) for a in args]  # the bound holds on [-pi, pi]
    kernel = unary_kernel if OPS[name][3] == 1 else binary_kernel
    out, _ = _run(kernel, triton_helpers, name, [a.cuda() for a in args])
    assert _fp32_violations(name, out.cpu(), _fp32_expected(name, args)) == []


@pytest.mark.requires_cuda
@pytest.mark.parametrize("name,form", FORM_CASES)
def test_operand_forms_match_the_stock_operation_on_gpu(name, form):
    if name in FLOAT_ONLY and form == "int literal":
        pytest.skip("the stock libdevice/trigonometric functions take no integer operand")
    gen = torch.Generator().manual_seed(2)
    x = torch.rand(16, generator=gen).add_(0.5).cuda()
    y = torch.rand(16, generator=gen).add_(0.5).cuda()
    shape = (16, 16) if form == "2-D broadcast" else (16,)
    outs = []
    for fn in (getattr(triton_helpers, name), STOCK[name]):
        out = torch.zeros(shape, dtype=torch.float64, device="cuda")
        forms_kernel[(1,)](x, y, 1.25, out, FN=fn, REF=STOCK[name], FORM=form, ARITY=OPS[name][3], BLOCK=16)
        outs.append(out)
    helper, stock = outs
    kind, bound = FP32_BOUND.get(name, ("abs", 0.0))
    tol = bound if kind != "ulp" else bound * 2.0**-23
    torch.testing.assert_close(helper, stock, rtol=tol if kind != "abs" else 0, atol=tol if kind == "abs" else 0)


@pytest.mark.requires_cuda
@pytest.mark.parametrize("name,ref", [("minimum_ftz", torch.minimum), ("maximum_ftz", torch.maximum)])
def test_fp32_minimum_maximum_propagate_nan_on_gpu(name, ref):
    a = torch.tensor([1.0, math.nan, 2.0, -math.inf, 1e-40], device="cuda")
    b = torch.tensor([math.nan, 1.0, 3.0, 0.0, -1.0], device="cuda")
    out, expected = _run(binary_kernel, triton_helpers, name, [a, b])
    torch.testing.assert_close(out, expected, equal_nan=True, rtol=0, atol=1e-38)
