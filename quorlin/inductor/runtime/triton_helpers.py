"""Fast-math Triton device functions called by generated kernels.

While fast math is on, TorchInductor's Triton code generator writes calls such
as ``quorlin_triton_helpers.tanh_approx(tmp0)`` (see
:mod:`quorlin.inductor.codegen.triton`), and the generated kernel imports this
module under that name.  Each function takes Triton values (one or two
operands, in the order TorchInductor passed them) and returns a value of the
broadcast shape that stands in for the exact operation.

Only 32-bit floats take the fast forms: a PTX approximation and/or a
flush-to-zero (``.ftz``) instruction through ``tl.inline_asm_elementwise``.
Every other dtype computes the exact operation, written as TorchInductor
writes it, so enabling fast math never changes integer results or fp64
precision.  16-bit floats are computed in fp32 and rounded back where the
exact operation has no 16-bit form.

Two deliberate choices keep the fast forms from giving wrong results rather
than merely less precise ones:

* ``minimum_ftz``/``maximum_ftz`` propagate NaN like ``torch.minimum`` and
  ``torch.maximum`` (PTX ``min``/``max`` would return the other operand).
* ``truediv_approx_ftz`` uses ``div.full.ftz.f32`` (about 2 ulp over the
  whole range) instead of ``div.approx.f32``, which returns 0 for divisors
  above 2**126.

Operands may be Triton values of any shape (broadcast as the stock
operations broadcast them), 0-d values, or Python literals, typed as the stock
operation types them: ``minimum_ftz``, ``maximum_ftz`` and the one-operand
helpers make a literal a tensor of its own default type (``0.0`` is fp32, as
in ``tl.maximum(x, 0.0)``); the arithmetic helpers type it the way ``a + b``
or ``a / b`` does (``x_fp16 + 2.0`` computes in fp16).

The inline assembly needs an NVIDIA GPU; the code generator installs these
calls only there (``tanh.approx.f32`` from compute capability 7.5 on).  This
module imports on any machine.
"""

import triton
import triton.language as tl
from triton.language.extra import libdevice

__all__ = [
    "neg_ftz",
    "abs_ftz",
    "add_ftz",
    "sub_ftz",
    "mul_ftz",
    "truediv_approx_ftz",
    "minimum_ftz",
    "maximum_ftz",
    "tanh_approx",
    "sqrt_approx_ftz",
    "rsqrt_approx_ftz",
    "sin_approx_ftz",
    "cos_approx_ftz",
]


# -- operands ----------------------------------------------------------------------
# Literals arrive as compile-time constants without a dtype.  Whether an
# operand is one is decided when the kernel is specialised, like every dtype
# test below, so a kernel contains exactly one path.


@triton.constexpr_function
def _is_literal(x):
    return isinstance(x, (bool, int, float))


@triton.jit
def _tensor_operand(x):
    """``x`` as the stock math functions and ``tl.minimum``/``tl.maximum``
    take it: a literal becomes a tensor of its default type."""
    if _is_literal(x):
        return tl.to_tensor(x)
    else:
        return x


@triton.jit
def _arithmetic_operand(x, other, DIV: tl.constexpr):
    """``x`` as ``x op other`` takes it (``op`` is ``/`` when ``DIV``, else
    ``+``, ``-`` or ``*``): a literal beside a tensor gets the dtype Triton
    computes that operation in, so it does not widen a 16-bit or integer
    operand it would not widen in the stock operation."""
    if _is_literal(x):
        if _is_literal(other):
            return tl.to_tensor(x)
        else:
            other = _tensor_operand(other)
            if DIV:
                return tl.full([], x, (tl.full([], 0, other.dtype) / x).dtype)
            else:
                return tl.full([], x, (tl.full([], 0, other.dtype) + x).dtype)
    else:
        return x


# -- dtype tests and the inline-asm building blocks ---------------------------


@triton.jit
def _is_f32(x):
    return x.dtype == tl.float32


@triton.jit
def _promotes_to_f32(a, b):
    """True when ``a`` op ``b`` computes in fp32 (Triton's promotion: one
    operand is fp32 and neither is fp64)."""
    return (a.dtype == tl.float32 or b.dtype == tl.float32) and not (
        a.dtype == tl.float64 or b.dtype == tl.float64
    )


@triton.jit
def _is_low_precision_float(x):
    return x.dtype.is_floating() and x.dtype.primitive_bitwidth < 32


@triton.jit
def _to_math_dtype(x):
    """fp64 stays fp64; everything else is computed in fp32 (16-bit floats
    have no exact form of these functions, integers promote like in torch)."""
    if x.dtype == tl.float64:
        return x
    else:
        return x.to(tl.float32)


@triton.jit
def _from_math_dtype(y, x):
    """Rounds a 16-bit float input's result back to its dtype."""
    if _is_low_precision_float(x):
        return y.to(x.dtype)
    else:
        return y


@triton.jit
def _sqrt_rn(x):
    """Correctly rounded square root (``sqrt.rn``) of fp32 or fp64 ``x``."""
    if x.dtype == tl.float64:
        return tl.sqrt(x)
    else:
        return tl.sqrt_rn(x)


@triton.jit
def _asm_f32_unary(instruction: tl.constexpr, x):
    return tl.inline_asm_elementwise(
        instruction + " $0, $1;", "=r,r", [x.to(tl.float32)], dtype=tl.float32, is_pure=True, pack=1
    )


@triton.jit
def _asm_f32_binary(instruction: tl.constexpr, a, b):
    return tl.inline_asm_elementwise(
        instruction + " $0, $1, $2;",
        "=r,r,r",
        [a.to(tl.float32), b.to(tl.float32)],
        dtype=tl.float32,
        is_pure=True,
        pack=1,
    )


@triton.jit
def _propagate_nan(result, a, b):
    """PTX ``min``/``max`` return the non-NaN operand; torch propagates NaN."""
    a = a.to(tl.float32)
    b = b.to(tl.float32)
    return tl.where(a != a, a, tl.where(b != b, b, result))


# -- arithmetic ----------------------------------------------------------------


@triton.jit
def neg_ftz(x):
    x = _tensor_operand(x)
    if _is_f32(x):
        return _asm_f32_unary("neg.ftz.f32", x)
    else:
        return -x


@triton.jit
def abs_ftz(x):
    x = _tensor_operand(x)
    if _is_f32(x):
        return _asm_f32_unary("abs.ftz.f32", x)
    else:
        return tl.abs(x)


@triton.jit
def add_ftz(a, b):
    a, b = _arithmetic_operand(a, b, False), _arithmetic_operand(b, a, False)
    if _promotes_to_f32(a, b):
        return _asm_f32_binary("add.ftz.f32", a, b)
    else:
        return a + b


@triton.jit
def sub_ftz(a, b):
    a, b = _arithmetic_operand(a, b, False), _arithmetic_operand(b, a, False)
    if _promotes_to_f32(a, b):
        return _asm_f32_binary("sub.ftz.f32", a, b)
    else:
        return a - b


@triton.jit
def mul_ftz(a, b):
    a, b = _arithmetic_operand(a, b, False), _arithmetic_operand(b, a, False)
    if _promotes_to_f32(a, b):
        return _asm_f32_binary("mul.ftz.f32", a, b)
    else:
        return a * b


@triton.jit
def truediv_approx_ftz(a, b):
    a, b = _arithmetic_operand(a, b, True), _arithmetic_operand(b, a, True)
    if _promotes_to_f32(a, b):
        return _asm_f32_binary("div.full.ftz.f32", a, b)
    else:
        return a / b


@triton.jit
def minimum_ftz(a, b):
    a, b = _tensor_operand(a), _tensor_operand(b)
    if _promotes_to_f32(a, b):
        return _propagate_nan(_asm_f32_binary("min.ftz.f32", a, b), a, b)
    else:
        return tl.minimum(a, b, tl.PropagateNan.ALL)


@triton.jit
def maximum_ftz(a, b):
    a, b = _tensor_operand(a), _tensor_operand(b)
    if _promotes_to_f32(a, b):
        return _propagate_nan(_asm_f32_binary("max.ftz.f32", a, b), a, b)
    else:
        return tl.maximum(a, b, tl.PropagateNan.ALL)


# -- transcendental functions -----------------------------------------------------


@triton.jit
def tanh_approx(x):
    x = _tensor_operand(x)
    if _is_f32(x):
        return _asm_f32_unary("tanh.approx.f32", x)
    else:
        return _from_math_dtype(libdevice.tanh(_to_math_dtype(x)), x)


@triton.jit
def sqrt_approx_ftz(x):
    x = _tensor_operand(x)
    if _is_f32(x):
        return _asm_f32_unary("sqrt.approx.ftz.f32", x)
    else:
        return _from_math_dtype(_sqrt_rn(_to_math_dtype(x)), x)


@triton.jit
def rsqrt_approx_ftz(x):
    x = _tensor_operand(x)
    if _is_f32(x):
        return _asm_f32_unary("rsqrt.approx.ftz.f32", x)
    else:
        return _from_math_dtype(libdevice.rsqrt(_to_math_dtype(x)), x)


@triton.jit
def sin_approx_ftz(x):
    x = _tensor_operand(x)
    if _is_f32(x):
        return _asm_f32_unary("sin.approx.ftz.f32", x)
    else:
        return _from_math_dtype(tl.sin(_to_math_dtype(x)), x)


@triton.jit
def cos_approx_ftz(x):
    x = _tensor_operand(x)
    if _is_f32(x):
        return _asm_f32_unary("cos.approx.ftz.f32", x)
    else:
        return _from_math_dtype(tl.cos(_to_math_dtype(x)), x)
