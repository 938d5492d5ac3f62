"""What the fuzzer knows of each operator: how to draw a plausible call, the
ATen reference that computes the expected result, and which real calls a
meta call stands for.

Every operator registered under the `quorlin_cuda` and `quorlin_inductor`
namespaces must have an entry: `registered_operators()` reads them from the
dispatcher and `check_coverage()` fails for one without an entry, so a new
operator is never silently left out.

The references compose ATen operators the way each operator is documented
to compute, on any device; they may be more lenient than the operators
(an operator that refuses a call the reference computes passes as
"refused"), never stricter.
"""

import dataclasses
import functools
import math
import re
from typing import Callable

import torch
import torch.nn.functional as F

from tests.fuzz.values import FLOAT8_DTYPES, FLOAT_DTYPES, Gen

NAMESPACES = ("quorlin_cuda", "quorlin_inductor")

# c10::ScalarType codes in enum order (what an epilogue program's "to_dtype"
# step carries); 0-based, None for codes that name no dtype.
_SCALAR_TYPE_NAMES = [
    "uint8", "int8", "int16", "int32", "int64", "float16", "float32", "float64", "complex32", "complex64",
    "complex128", "bool", "qint8", "quint8", "qint32", "bfloat16", "quint4x2", "quint2x4", "bits1x8", "bits2x4",
    "bits4x2", "bits8", "bits16", "float8_e5m2", "float8_e4m3fn", "float8_e5m2fnuz", "float8_e4m3fnuz", "uint16",
    "uint32", "uint64", *(f"uint{n}" for n in range(1, 8)), *(f"int{n}" for n in range(1, 8)), "float8_e8m0fnu",
    "float4_e2m1fn_x2", "bcomplex32",
]
DTYPE_BY_CODE = {code: getattr(torch, name, None) for code, name in enumerate(_SCALAR_TYPE_NAMES)}
CODE_BY_DTYPE = {dtype: code for code, dtype in DTYPE_BY_CODE.items() if dtype is not None}


@dataclasses.dataclass
class Argument:
    name: str
    type: str  # schema type text: "Tensor?", "int[]", "ScalarType?", ...


def schema_arguments(schema):
    """The arguments of an operator schema, with their schema type text."""
    schema = str(schema)
    inner = schema[schema.index("(") + 1 : schema.rindex(") ->")]
    arguments = []
    for part in re.split(r",\s*(?![^\[]*\])", inner):
        part = part.split("=")[0].strip()
        if part == "*":
            continue
        type_text, name = part.rsplit(" ", 1)
        arguments.append(Argument(name, type_text))
    return arguments


@dataclasses.dataclass
class OpSpec:
    """`build(g)` draws a plausible call (a dict by argument name);
    `reference(**args)` computes the expected result or raises.
    `meta_mirrors(device)` tells whether a meta call stands for a real call
    on that device (False where the operator runs only on other devices).
    `nondeterministic(args)` marks calls whose values cannot be compared.
    `rounding_bound(args)`, for a call whose operator and reference both
    returned, is how far (elementwise) the operator may round away from the
    reference beyond its dtype's tolerance, where it is documented to work
    in lower precision; None when it is not.
    Without `mutate`, calls are left as `build` draws them.
    The reference sees every self-overlapping tensor argument as a dense
    copy (`on_dense_operands`): what such a view holds is well defined,
    while some ATen kernels compute it wrongly."""

    qualname: str
    build: Callable[[Gen], dict]
    reference: Callable[..., torch.Tensor]
    meta_mirrors: Callable[[str], bool] = lambda device: True
    nondeterministic: Callable[[dict], bool] = lambda args: False
    rounding_bound: Callable[[dict], object] = lambda args: None
    mutate: bool = True

    def __post_init__(self):
        self.reference = on_dense_operands(self.reference)

    @property
    def name(self):
        return self.qualname.split("::")[1]

    @functools.cached_property
    def op(self):
        import quorlin  # noqa: F401  (registers the operators of both libraries)

        ns, name = self.qualname.split("::")
        return getattr(getattr(torch.ops, ns), name).default

    @functools.cached_property
    def arguments(self):
        """The schema's arguments, parsed once per process."""
        return schema_arguments(self.op._schema)


# ---------------------------------------------------------------------------
# Shared pieces of references


def self_overlapping(t):
    """Whether two elements of the strided tensor `t` may share memory other
    than through broadcast (stride 0) dimensions: with its dimensions sorted
    by stride, one whose stride does not pass the largest offset the
    dimensions inside it reach.  (Rare interleaved layouts that share no
    memory count too; a dense copy of those changes nothing.)"""
    if not isinstance(t, torch.Tensor) or t.layout != torch.strided:
        return False
    reach = 0
    for stride, size in sorted((abs(st), n) for n, st in zip(t.shape, t.stride()) if n > 1 and st != 0):
        if stride <= reach:
            return True
        reach += (size - 1) * stride
    return False


def _dense_operand(value):
    if isinstance(value, (list, tuple)):
        return type(value)(_dense_operand(v) for v in value)
    return value.contiguous() if self_overlapping(value) else value


def on_dense_operands(reference):
    """`reference` called with a dense copy of each self-overlapping tensor
    argument (in lists too)."""
    if getattr(reference, "dense_operands", False):
        return reference

    @functools.wraps(reference)
    def wrapped(*args, **kwargs):
        return reference(*map(_dense_operand, args),
                         **{name: _dense_operand(value) for name, value in kwargs.items()})

    wrapped.dense_operands = True
    return wrapped


def gelu_tanh(t):
    return F.gelu(t, approximate="tanh")


# Elementwise steps applied in place on a fresh result: the activations of
# the GEMM and convolution references and the unary epilogue steps (GELU is
# the tanh form).
IN_PLACE = {"relu": torch.relu_, "sigmoid": torch.sigmoid_, "tanh": torch.tanh_, "neg": torch.neg_,
            "abs": torch.abs_, "log": torch.log_, "silu": lambda t: F.silu(t, inplace=True),
            "gelu": lambda t: torch.ops.aten.gelu_(t, approximate="tanh")}


def apply_activation(t, name):
    """ReLU or tanh-GELU applied in place on a fresh result."""
    if name not in ("relu", "gelu"):
        raise RuntimeError(f"Unsupported activation: {name}")
    return IN_PLACE[name](t)


def float_scalar(value):
    """A Scalar converted to float32 as c10 does: finite values beyond the
    float32 range and complex values with an imaginary part do not convert."""
    if isinstance(value, complex):
        if value.imag != 0:
            raise RuntimeError("value cannot be converted to type float without overflow")
        value = value.real
    value = float(value)
    if math.isfinite(value) and abs(value) > torch.finfo(torch.float32).max:
        raise RuntimeError("value cannot be converted to type float without overflow")
    return float(torch.tensor(value, dtype=torch.float32))


def same_device(*tensors):
    """Raises when the given tensors (None skipped) are not on one device."""
    devices = {t.device for t in tensors if t is not None}
    if len(devices) > 1:
        raise RuntimeError(f"expected all tensors on one device, got {devices}")


def operands_on_device(like, operands, what):
    """Raises when one of `operands` (None skipped) is on another device
    than `like`, unless it is a CPU tensor of no dimensions (which ATen's
    elementwise operators take as a scalar)."""
    for t in operands:
        if t is not None and t.device != like.device and not (t.device.type == "cpu" and t.dim() == 0):
            raise RuntimeError(f"{what} on another device")


# ---------------------------------------------------------------------------
# GEMM operators (quorlin_cuda): ATen fallbacks on CPU and meta.


def _float_dtype(g):
    return g.dtype(FLOAT_DTYPES + [torch.float32] * 4, p=0.85)


def _beta_alpha(g):
    return g.scalar(), g.scalar()


def _self_for(g, m, n, dtype):
    shape = g.pick([[m, n], [n], [1, n], [m, 1], [], [1], [m, n]])
    return g.tensor(shape, g.dtype([dtype], p=0.9))


def build_addmm(g):
    m, k, n = g.size(), g.size(), g.size()
    dtype = _float_dtype(g)
    beta, alpha = _beta_alpha(g)
    return dict(self=_self_for(g, m, n, dtype), mat1=g.tensor([m, k], dtype), mat2=g.tensor([k, n], dtype),
                beta=beta, alpha=alpha)


def ref_addmm(self, mat1, mat2, beta, alpha):
    return torch.addmm(self, mat1, mat2, beta=beta, alpha=alpha)


def build_addmm_add(g):
    args = build_addmm(g)
    m, n = args["mat1"].shape[0], args["mat2"].shape[1]
    args["other"] = _self_for(g, m, n, args["mat1"].dtype)
    args["gamma"] = g.scalar()
    return args


def ref_addmm_add(self, mat1, mat2, other, beta, alpha, gamma):
    return torch.add(torch.addmm(self, mat1, mat2, beta=beta, alpha=alpha), other, alpha=gamma)


def build_addmm_activation(g):
    return dict(build_addmm(g), use_gelu=g.chance(0.5))


def ref_addmm_activation(self, mat1, mat2, beta, alpha, use_gelu):
    return apply_activation(torch.addmm(self, mat1, mat2, beta=beta, alpha=alpha), "gelu" if use_gelu else "relu")


def build_mm(g):
    m, k, n = g.size(), g.size(), g.size()
    dtype = _float_dtype(g)
    return dict(input=g.tensor([m, k], dtype), mat2=g.tensor([k, n], dtype))


def build_baddbmm(g):
    b, m, k, n = g.size(), g.size(), g.size(), g.size()
    dtype = _float_dtype(g)
    beta, alpha = _beta_alpha(g)
    return dict(self=g.tensor(g.pick([[b, m, n], [1, m, n], [n], [m, n], [b, 1, 1]]), dtype),
                batch1=g.tensor([b, m, k], dtype), batch2=g.tensor([b, k, n], dtype), beta=beta, alpha=alpha)


def ref_baddbmm(self, batch1, batch2, beta, alpha):
    result = torch.baddbmm(self, batch1, batch2, beta=beta, alpha=alpha)
    if beta == 0 and alpha == 0 and result.dtype in (torch.float16, torch.bfloat16):
        # ATen's CPU kernel leaves this result uninitialised; the sound one
        # is float32's: zeros, operands' NaN and inf not propagated.
        result = result.zero_()
    return result


def build_bmm(g):
    b, m, k, n = g.size(), g.size(), g.size(), g.size()
    dtype = _float_dtype(g)
    return dict(input=g.tensor([b, m, k], dtype), mat2=g.tensor([b, k, n], dtype))


def build_matmul(g):
    k = g.size()
    dtype = _float_dtype(g)
    batch = g.shape(g.pick([0, 0, 1, 2]))
    lhs = g.pick([[k], [g.size(), k], batch + [g.size(), k]])
    rhs = g.pick([[k], [k, g.size()], batch + [k, g.size()]])
    return dict(input=g.tensor(lhs, dtype), other=g.tensor(rhs, dtype))


def _linear_shapes(g):
    k, n = g.size(), g.size()
    lead = g.shape(g.pick([0, 1, 1, 2, 2, 3]))
    return lead + [k], [n, k], n


def build_linear(g):
    dtype = _float_dtype(g)
    inp, w, n = _linear_shapes(g)
    return dict(input=g.tensor(inp, dtype), weight=g.tensor(w, dtype),
                bias=g.tensor(g.pick([[n], [n], [], [1, n]]), dtype) if g.chance(0.6) else None)


def build_linear_activation(g):
    return dict(build_linear(g), use_gelu=g.chance(0.5))


def ref_linear_activation(input, weight, bias, use_gelu):
    return apply_activation(F.linear(input, weight, bias), "gelu" if use_gelu else "relu")


def build_linear_add(g):
    args = build_linear(g)
    out_shape = list(args["input"].shape[:-1]) + [args["weight"].shape[0]]
    other_shape = g.pick([out_shape, out_shape, out_shape[-1:], [], [1] + out_shape])
    return dict(args, other=g.tensor(other_shape, g.dtype([args["input"].dtype], p=0.9)), alpha=g.scalar())


def ref_linear_add(input, weight, other, bias, alpha):
    return torch.add(F.linear(input, weight, bias), other, alpha=alpha)


# ---------------------------------------------------------------------------
# FP8 scaled matmul: the quorlin_cuda operator and the placeholders.

SCALED_OUT_DTYPES = [None, torch.float32, torch.bfloat16, torch.float16, torch.float8_e4m3fn, torch.float8_e5m2]


def _scale(g, device):
    shape = g.pick([[], [1], [1], [], [2], [1, 1]])
    dtype = g.dtype([torch.float32], p=0.85)
    dev = device if g.chance(0.7) else g.pick(["cpu", device])
    return g.tensor(shape, dtype, device=dev, layout=False, special=0.05)


def build_scaled_matmul(g):
    k, n = g.mult(16), g.mult(16)
    lead = g.shape(g.pick([0, 1, 1, 2, 3]))
    fp8 = [torch.float8_e4m3fn, torch.float8_e5m2]
    out_dtype = g.pick(SCALED_OUT_DTYPES)
    args = dict(
        input=g.tensor(lead + [k], g.dtype(fp8, p=0.9)),
        weight=g.tensor([n, k], g.dtype(fp8, p=0.9)),
        bias=g.tensor([n], g.dtype([torch.bfloat16, torch.float16, torch.float32], p=0.9)) if g.chance(0.4) else None,
        out_dtype=out_dtype,
        scale_a=_scale(g, g.device) if g.chance(0.7) else None,
        scale_b=_scale(g, g.device) if g.chance(0.7) else None,
        scale_result=_scale(g, g.device) if g.chance(0.3) else None,
        use_fast_accum=g.chance(0.3),
    )
    return args


def _flat_rows(t):
    """`t` as [rows, last] (rows = product of the leading sizes), also when
    it has no elements."""
    return t.reshape(math.prod(t.shape[:-1]), t.shape[-1])


def _scale_for_scaled_mm(scale, like):
    """A scale as the placeholder hands it to `_scaled_mm`: float32 on the
    input's device (a CPU scale by value, which needs one element)."""
    if scale is None:
        return torch.ones(1, dtype=torch.float32, device=like.device)
    if scale.device.type == "cpu" and like.device.type != "cpu":
        if like.device.type == "meta":
            return torch.empty(scale.shape, dtype=torch.float32, device="meta")
        return torch.full([1], scale.item(), dtype=torch.float32, device=like.device)
    return scale.to(like.device, torch.float32)


def ref_scaled_matmul(input, weight, bias=None, out_dtype=None, scale_a=None, scale_b=None, scale_result=None,
                      use_fast_accum=False):
    same_device(input, weight, bias)
    if input.dim() < 1 or weight.dim() != 2:
        raise RuntimeError("scaled_matmul needs input [..., K] and weight [N, K]")
    if scale_result is not None and scale_result.numel() != 1:
        raise RuntimeError("scale_result must have one element")
    for scale in (scale_a, scale_b):
        if scale is not None and scale.device.type == "cpu" and scale.numel() != 1:
            raise RuntimeError("a CPU scale must have one element")
    # A bias no device adds (one of no result dtype, float64 say): CUDA's
    # `_scaled_mm` refuses it, the CPU's refuses it or not depending on the
    # CPU (its oneDNN path, taken where the CPU has Float8 instructions,
    # refuses it; its own loop adds it).
    if bias is not None and bias.dtype not in SCALED_OUT_DTYPES:
        raise RuntimeError(f"scaled_matmul adds no bias of dtype {bias.dtype}")
    input, weight = input.contiguous(), weight.contiguous()
    tmp = _flat_rows(input)
    sa, sb = _scale_for_scaled_mm(scale_a, input), _scale_for_scaled_mm(scale_b, input)
    sr = None if scale_result is None else _scale_for_scaled_mm(scale_result, input)
    mat2 = weight.t()
    if input.shape[-1] == 0 and weight.shape[1] == 0:
        # The empty inner dimension: a product of zeros, which `_scaled_mm`
        # computes (bias, scales, output type) on 16 zero columns.
        tmp = torch.zeros(tmp.shape[0], 16, dtype=input.dtype, device=input.device)
        mat2 = torch.zeros(weight.shape[0], 16, dtype=weight.dtype, device=weight.device).t()
    # ATen's CPU kernel reads the bias as a dense vector, whatever its
    # strides (an expanded bias made it read past its storage), and adds it
    # to a float32 product, where a Float8 bias has to come as its float32
    # value.  No out_dtype is the input's dtype (the CPU kernel applies
    # scale_result only to an out_dtype it is given).
    bias = None if bias is None else bias.contiguous()
    if bias is not None and input.device.type == "cpu" and bias.dtype in FLOAT8_DTYPES:
        bias = bias.float()
    product = torch._scaled_mm(tmp, mat2, sa, sb, bias=bias, scale_result=sr,
                               out_dtype=input.dtype if out_dtype is None else out_dtype,
                               use_fast_accum=use_fast_accum)
    return product.reshape(list(input.shape[:-1]) + [weight.shape[0]])


def build_scaled_matmul_add_activation(g):
    args = build_scaled_matmul(g)
    out_shape = list(args["input"].shape[:-1]) + [args["weight"].shape[0]]
    out_dtype = args["out_dtype"] or args["input"].dtype
    if g.chance(0.5):
        dtype = g.dtype([out_dtype, torch.bfloat16, torch.float16], p=0.85)
        args["other"] = g.tensor(g.pick([out_shape, out_shape, out_shape[-1:], [], [2] + out_shape]), dtype)
    else:
        args["other"] = None
    args["activation"] = g.string(["relu", "gelu"]) if g.chance(0.6) else None
    return args


def ref_scaled_matmul_add_activation(input, weight, bias=None, other=None, activation=None, out_dtype=None,
                                     scale_a=None, scale_b=None, scale_result=None, use_fast_accum=False):
    operands_on_device(input, [other], "other")
    out = ref_scaled_matmul(input, weight, bias, out_dtype, scale_a, scale_b, scale_result, use_fast_accum)
    if other is not None:
        if out.dtype == other.dtype and out.shape == other.shape:
            out = out.add_(other)
        else:
            out = torch.add(out, other)
    if activation is not None:
        out = apply_activation(out, activation)
    return out


def float8_epilogue(args):
    """A call whose Float8 result takes a residual or an activation: ATen
    has no Float8 arithmetic to apply them afterwards, the GEMM applies them
    in its epilogue."""
    out_dtype = args.get("out_dtype") or getattr(args.get("input"), "dtype", None)
    return out_dtype in FLOAT8_DTYPES and (args.get("other") is not None or args.get("activation") is not None)


def ref_cublas_scaled_matmul(input, weight, bias=None, other=None, activation=None, out_dtype=None, scale_a=None,
                             scale_b=None, scale_result=None, use_fast_accum=False):
    """The placeholder's function, on CUDA and meta inputs only.  For a
    Float8 result with a residual or an activation, which the placeholder
    cannot apply on a Float8 tensor (no device has the kernels) while the
    GEMM does: the function in float32, converted at the end (its values are
    not compared: how cuBLASLt scales and rounds it is the library's)."""
    if input.device.type not in ("cuda", "meta"):
        raise RuntimeError("cublas_scaled_matmul_add_activation is only supported on CUDA tensors")
    args = dict(input=input, out_dtype=out_dtype, other=other, activation=activation)
    if float8_epilogue(args) and input.device.type == "cuda":
        out = ref_scaled_matmul(input, weight, None, torch.float32, scale_a, scale_b, None, use_fast_accum)
        if bias is not None:
            out = out + bias.float()
        if other is not None:
            out = out + other.float()
        if activation is not None:
            out = apply_activation(out, activation)
        return out.to(out_dtype or input.dtype)
    return ref_scaled_matmul_add_activation(input, weight, bias, other, activation, out_dtype, scale_a, scale_b,
                                            scale_result, use_fast_accum)


# ---------------------------------------------------------------------------
# Linear with epilogue (quorlin_inductor)

EPILOGUE_UNARY = ["relu", "sigmoid", "silu", "tanh", "gelu", "neg", "abs", "log"]
EPILOGUE_BINARY = ["add", "sub", "rsub", "mul", "div", "rdiv", "clamp_min", "rclamp_min", "clamp_max", "rclamp_max",
                   "pow", "rpow"]
EPILOGUE_TENSOR_ONLY = ["maximum", "minimum"]
EPILOGUE_NAMES = EPILOGUE_UNARY + ["to_dtype"] + EPILOGUE_BINARY + EPILOGUE_TENSOR_ONLY
LOW_PRECISION = [torch.int8, *FLOAT8_DTYPES]


def _is_low(dtype):
    return dtype in LOW_PRECISION


def _linear_epilogue_operands(g):
    k, n = g.size(), g.size()
    lead = g.shape(g.pick([0, 1, 1, 2, 3]))
    in_dtype = g.dtype(FLOAT_DTYPES + [torch.int8, torch.float8_e4m3fn, torch.float8_e5m2], p=0.85)
    w_dtype = in_dtype if g.chance(0.7) else g.dtype(FLOAT_DTYPES + LOW_PRECISION, p=0.8)
    weight = g.tensor([n, k], w_dtype) if g.chance(0.85) else None
    bias = g.tensor([n], w_dtype) if g.chance(0.3) else None
    return g.tensor(lead + [k], in_dtype), weight, bias, lead + [n if weight is not None else k]


def build_linear_epilogue(g):
    inp, weight, bias, out_shape = _linear_epilogue_operands(g)
    ops, tensors, scalars = [], [], []
    for _ in range(g.pick([0, 1, 1, 2, 3, 4])):
        name = g.string(EPILOGUE_NAMES) if g.chance(0.95) else g.pick(EPILOGUE_NAMES)
        tensor = scalar = None
        if name == "to_dtype":
            code = CODE_BY_DTYPE[g.pick(FLOAT_DTYPES + [torch.int32, torch.float16])]
            scalar = code if g.chance(0.85) else g.pick([-1, 99, 44, 2**40, 1.5, True, None])
        elif g.chance(0.5):
            shape = g.pick([out_shape, out_shape[-1:], [], [1] + out_shape, [3]])
            tensor = g.tensor(shape, g.dtype(FLOAT_DTYPES, p=0.9))
        elif g.chance(0.9):
            scalar = g.scalar()
        ops.append(name)
        tensors.append(tensor)
        scalars.append(scalar)
    # Occasionally lists of different lengths.
    if g.chance(0.05):
        g.pick([ops, tensors, scalars]).append(None if g.chance(0.5) else "relu")
        ops[:] = [o if isinstance(o, str) else "relu" for o in ops]
    return dict(input=inp, weight=weight, bias=bias, epilogue_ops=ops, epilogue_tensor_args=tensors,
                epilogue_scalar_args=scalars)


def _compute_type(input, weight, ops, tensors, scalars):
    in_low, w_low = _is_low(input.dtype), _is_low(weight.dtype)
    if in_low and w_low:
        # The first dtype the program names, if it holds the product exactly
        # (floating-point or complex; int32 or int64 for two int8 operands),
        # else float32: the steps convert to that.
        exact_ints = (torch.int32, torch.int64) if input.dtype == weight.dtype == torch.int8 else ()
        for name, tensor, scalar in zip(ops, tensors, scalars):
            if name == "to_dtype" or tensor is not None:
                dtype = _dtype_from_code(scalar) if name == "to_dtype" else tensor.dtype
                return dtype if dtype.is_floating_point or dtype.is_complex or dtype in exact_ints else torch.float32
        return torch.float32
    return weight.dtype if in_low else input.dtype


def _dtype_from_code(scalar):
    if isinstance(scalar, bool) or not isinstance(scalar, int) or DTYPE_BY_CODE.get(scalar) is None:
        raise RuntimeError(f"expected the code of a dtype, got {scalar!r}")
    return DTYPE_BY_CODE[scalar]


def _check_program(ops, tensors, scalars):
    if not (len(ops) == len(tensors) == len(scalars)):
        raise RuntimeError("epilogue lists of different lengths")
    for name, tensor, scalar in zip(ops, tensors, scalars):
        if name not in EPILOGUE_NAMES:
            raise RuntimeError(f"Unsupported operation: {name}")
        if name == "to_dtype":
            _dtype_from_code(scalar)
        elif name in EPILOGUE_BINARY and tensor is None and scalar is None:
            raise RuntimeError(f"step {name} without an operand")
        elif name in EPILOGUE_TENSOR_ONLY and tensor is None:
            raise RuntimeError(f"step {name} without a tensor operand")


def _into(out, value):
    """`value` written into `out` as an out-variant step does: same shape,
    a result type that casts to out's dtype."""
    if value.shape != out.shape:
        raise RuntimeError(f"output with shape {list(out.shape)} doesn't match the broadcast shape")
    if not torch.can_cast(value.dtype, out.dtype):
        raise RuntimeError(f"result type {value.dtype} can't be cast to {out.dtype}")
    return out.copy_(value)


def run_epilogue(out, ops, tensors, scalars):
    """The epilogue program on the fresh tensor `out`: in place where the
    operand has out's dtype (the reversed forms written into out), a new
    tensor otherwise."""
    forward = {"add": torch.add, "sub": torch.sub, "mul": torch.mul, "div": torch.div, "clamp_min": torch.clamp_min,
               "clamp_max": torch.clamp_max, "pow": torch.pow}
    # Reversed forms: operand first.  Without T, S is a Python number.
    reverse = {"rsub": (torch.sub, lambda t, s: torch.rsub(t, s)),
               "rdiv": (torch.div, lambda t, s: t.__rtruediv__(s)),
               "rpow": (torch.pow, lambda t, s: torch.pow(s, t))}
    for name, T, S in zip(ops, tensors, scalars):
        if name in IN_PLACE:
            IN_PLACE[name](out)
        elif name == "to_dtype":
            out = out.to(_dtype_from_code(S))
        elif name in ("maximum", "minimum"):
            out = getattr(torch, name)(out, T)
        elif name in forward:
            operand = S if T is None else T
            if T is None or T.dtype == out.dtype:
                getattr(out, name + "_")(operand)
            else:
                out = forward[name](out, T)
        elif name in ("rclamp_min", "rclamp_max"):
            fn = forward[name[1:]]
            if T is not None and T.dtype == out.dtype:
                out = _into(out, fn(out, T))
            else:
                out = fn(out, S if T is None else T)
        elif name in reverse:
            with_tensor, with_scalar = reverse[name]
            if T is None:
                out = _into(out, with_scalar(out, S))
            elif T.dtype == out.dtype:
                out = _into(out, with_tensor(T, out))
            else:
                out = with_tensor(T, out)
        else:
            raise RuntimeError(f"Unsupported operation: {name}")
    return out


def ref_linear_epilogue(input, weight, bias, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args):
    _check_program(epilogue_ops, epilogue_tensor_args, epilogue_scalar_args)
    same_device(input, weight, bias)
    operands_on_device(input, epilogue_tensor_args, "epilogue operand")
    if weight is None:
        out = input + bias if bias is not None else input.clone()
    elif not _is_low(input.dtype) and not _is_low(weight.dtype):
        out = F.linear(input, weight, bias)
    else:
        if bias is not None:
            raise RuntimeError("bias is not supported for int8 and float8 types")
        ct = _compute_type(input, weight, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args)
        out = None
        if input.dtype == weight.dtype == torch.int8 and input.device.type != "meta":
            # The exact integer product (int32, as PyTorch's int8 matmul
            # gives it), then converted; where that fails (a conversion
            # PyTorch lacks), the operands are converted first instead.
            try:
                out = F.linear(input.long(), weight.long()).to(torch.int32).to(ct)
            except (RuntimeError, NotImplementedError):
                pass
        if out is None:
            if input.dtype in FLOAT8_DTYPES and weight.dtype in FLOAT8_DTYPES:
                input, weight = input.contiguous(), weight.contiguous()
            out = F.linear(input.to(ct), weight.to(ct))
    if out is input:
        out = out.clone()
    return run_epilogue(out, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args)


def build_linear_out_dtype(g):
    inp, weight, bias, _ = _linear_epilogue_operands(g)
    return dict(input=inp, weight=weight, bias=bias,
                out_dtype=g.pick([None, *FLOAT_DTYPES, torch.int32]) if g.chance(0.9) else g.dtype())


def ref_linear_out_dtype(input, weight, bias=None, out_dtype=None):
    code = [CODE_BY_DTYPE[out_dtype]] if out_dtype is not None else []
    return ref_linear_epilogue(input, weight, bias, ["to_dtype"] * len(code), [None] * len(code), code)


# ---------------------------------------------------------------------------
# Gated GELU (quorlin_inductor)


def build_gated_gelu_split(g):
    m, k, n = g.size(), g.size(), g.size()
    dtype = _float_dtype(g)
    return dict(input=g.tensor([m, k], dtype), mat1=g.tensor([k, n], dtype), mat2=g.tensor([k, n], dtype),
                bias1=g.tensor([n], dtype) if g.chance(0.5) else None,
                bias2=g.tensor([n], dtype) if g.chance(0.5) else None)


def ref_gated_gelu_split(input, mat1, mat2, bias1=None, bias2=None):
    same_device(input, mat1, mat2, bias1, bias2)
    value = torch.addmm(bias1, input, mat1) if bias1 is not None else torch.mm(input, mat1)
    gate = torch.addmm(bias2, input, mat2) if bias2 is not None else torch.mm(input, mat2)
    return value.mul_(gelu_tanh(gate))


def build_gated_gelu(g):
    m, k, n2 = g.size(), g.size(), g.mult(2)
    dtype = _float_dtype(g)
    return dict(input=g.tensor([m, k], dtype), mat1=g.tensor([k, n2], dtype),
                bias=g.tensor([n2], dtype) if g.chance(0.5) else None)


def ref_gated_gelu(input, mat1, bias=None):
    same_device(input, mat1, bias)
    mats = mat1.chunk(2, -1)
    biases = bias.chunk(2, -1) if bias is not None else (None, None)
    if len(mats) != 2 or len(biases) != 2:
        raise RuntimeError("gated_gelu needs a value and a gate half")
    return ref_gated_gelu_split(input, mats[0], mats[1], biases[0], biases[1])


# ---------------------------------------------------------------------------
# Attention


def _attention_shapes(g):
    b, h, lq, lk, e, ev = g.size(), g.size(), g.size(), g.size(), g.pick([8, 16, 4, 3, 0]), g.pick([8, 16, 4, 0])
    batch = g.pick([[b, h], [b, h], [b], [], [b, h, 2]])
    return batch + [lq, e], batch + [lk, e], batch + [lk, ev], [lq, lk]


def _mask(g, lq, lk):
    if not g.chance(0.3):
        return None
    return g.tensor(g.pick([[lq, lk], [1, lk], [lq, lk], [2, 1, lq, lk]]), g.dtype([torch.bool, torch.float32]))


def build_quantized_attention(g):
    q, k, v, (lq, lk) = _attention_shapes(g)
    low = g.dtype([torch.float8_e4m3fn, torch.float8_e5m2, torch.int8, torch.float16], p=0.9)
    mask = _mask(g, lq, lk)
    if mask is None and g.chance(0.1):  # masks that broadcast from fewer dimensions
        mask = g.tensor(g.pick([[], [lk]]), g.dtype([torch.bool, torch.float32]))
    if g.chance(0.05):  # a value of another sequence length than the key
        v = v[:-2] + [lk + 1] + v[-1:]
    return dict(query=g.tensor(q, low), key=g.tensor(k, low), value=g.tensor(v, _float_dtype(g)),
                query_scale=_scale(g, g.device), key_scale=_scale(g, g.device), attn_mask=mask,
                dropout_p=g.pick([0.0, 0.0, 0.0, 0.5, 1.0, -0.1, math.nan]),
                is_causal=g.chance(0.3), scale=g.pick([None, None, 0.5, 0.0, -1.0, math.inf, math.nan]))


def ref_quantized_attention(query, key, value, query_scale, key_scale, attn_mask=None, dropout_p=0.0,
                            is_causal=False, scale=None):
    same_device(query, key, value, attn_mask)
    for s in (query_scale, key_scale):
        if s.device != query.device and s.device.type != "cpu":
            raise RuntimeError("scale on another device")
    if key.dim() >= 2 and value.dim() >= 2 and key.shape[-2] != value.shape[-2]:
        # (ATen's CPU kernel reads past the shorter one.)
        raise RuntimeError("Key and Value must have the same sequence length")
    if attn_mask is not None and attn_mask.dim() < 2:
        # Broadcast as the meta function takes it (ATen's kernels read the
        # last two sizes).
        attn_mask = attn_mask.reshape([1] * (2 - attn_mask.dim()) + list(attn_mask.shape))
    compute = torch.promote_types(torch.float32, value.dtype)

    def dequantize(t, s):
        return (t.to(compute) * s.to(t.device, compute)).to(value)

    return F.scaled_dot_product_attention(dequantize(query, query_scale), dequantize(key, key_scale), value,
                                          attn_mask=attn_mask, dropout_p=dropout_p, is_causal=is_causal, scale=scale)


def build_cudnn_attention(g):
    q, k, v, (lq, lk) = _attention_shapes(g)
    dtype = g.dtype([torch.float16, torch.bfloat16, torch.float32], p=0.9)
    return dict(query=g.tensor(q, dtype), key=g.tensor(k, dtype), value=g.tensor(v, dtype),
                attn_mask=_mask(g, lq, lk), dropout_p=g.pick([0.0, 0.0, 0.0, 0.5, 1.0, -0.1, math.nan]),
                is_causal=g.chance(0.3), scale=g.pick([None, None, 0.5, 0.0, -1.0, math.inf, math.nan]))


def ref_cudnn_attention(query, key, value, attn_mask=None, dropout_p=0.0, is_causal=False, scale=None):
    # ATen's CPU kernels compute garbage for key and value of different
    # lengths, and read two sizes of any mask: a mask of fewer dimensions
    # broadcasts over the scores [..., s_q, s_kv] as a full one would.
    if key.dim() >= 2 and value.dim() >= 2 and key.shape[-2] != value.shape[-2]:
        raise RuntimeError("Key and Value must have the same sequence length")
    if attn_mask is not None and attn_mask.dim() < 2 and query.dim() >= 2 and key.dim() >= 2:
        if attn_mask.dim() == 0:
            attn_mask = attn_mask.to(query.device)
        attn_mask = attn_mask.expand(query.shape[-2], key.shape[-2])
    return F.scaled_dot_product_attention(query, key, value, attn_mask=attn_mask, dropout_p=dropout_p,
                                          is_causal=is_causal, scale=scale)


def dropout_drawn(args):
    return args.get("dropout_p", 0.0) != 0.0


# ---------------------------------------------------------------------------
# Convolution

CONV_ACTS = [None, "identity", "relu", "sigmoid", "tanh"]


def build_conv(g):
    spatial = g.pick([1, 2, 2, 3])
    groups = g.pick([1, 1, 2, 3]) if g.chance(0.95) else g.int_value()
    cin = g.pick([1, 2, 3, 4, 6]) * (groups if isinstance(groups, int) and 0 < groups < 8 else 1)
    cout = g.pick([1, 2, 4, 6]) * (groups if isinstance(groups, int) and 0 < groups < 8 else 1)
    kernel = [g.pick([1, 2, 3]) for _ in range(spatial)]
    x_shape = [g.pick([0, 1, 2])] + [cin] + [g.pick([1, 3, 4, 5, 8]) for _ in range(spatial)]
    transposed = g.chance(0.15)
    g_cin = max(cin // groups, 0) if isinstance(groups, int) and groups > 0 else cin
    w_shape = [cin, cout // max(groups, 1) if isinstance(groups, int) and groups > 0 else cout] + kernel \
        if transposed else [cout, g_cin] + kernel
    dtype = g.dtype([torch.float32, torch.float32, torch.float64, torch.float16, torch.bfloat16], p=0.9)

    def int_list(good):
        if g.chance(0.9):
            return [g.pick(good) for _ in range(g.pick([1, spatial, spatial]))]
        return [g.int_value() for _ in range(g.pick([0, 1, spatial, spatial + 1]))]

    out_channels = w_shape[1] * groups if transposed and isinstance(groups, int) else w_shape[0]
    return dict(
        x=g.tensor(x_shape, dtype), weight=g.tensor(w_shape, dtype),
        bias=g.tensor(g.pick([[out_channels], [out_channels], [1], [out_channels, 1]]), dtype) if g.chance(0.5) else None,
        z=g.tensor(g.pick([None, [1, out_channels] + [1] * spatial, [out_channels] + [1] * spatial, []]) or x_shape,
                   g.dtype([dtype], p=0.85)) if g.chance(0.4) else None,
        alpha=g.scalar() if g.chance(0.5) else None,
        stride=int_list([1, 1, 2]), padding=int_list([0, 0, 1]), dilation=int_list([1, 1, 2]),
        transposed=transposed, output_padding=int_list([0, 0, 1]) if transposed else [0],
        groups=groups, act=g.string(CONV_ACTS[1:]) if g.chance(0.7) else None,
    )


def ref_conv(x, weight, bias, z, alpha, stride, padding, dilation, transposed, output_padding, groups, act):
    if act not in CONV_ACTS:
        raise RuntimeError(f"Unsupported activation mode: {act}")
    same_device(x, weight, bias)
    operands_on_device(x, [z], "z")
    out = torch.convolution(x, weight, bias, stride, padding, dilation, transposed, output_padding, groups)
    a = float_scalar(alpha) if alpha is not None else 1.0
    if z is not None and a != 0.0:
        out = out.add_(z, alpha=a) if out.dtype == z.dtype else out.add(z, alpha=a)
    if act not in (None, "identity"):
        out = IN_PLACE[act](out)
    return out


def half_convolution_bound(x, weight, stride, padding, dilation, groups):
    """How far a convolution computed in Half may be from one computed in
    float32: each of its K terms per output element (input channels of a
    group times kernel size) may round the running sum by one unit of
    Half, at most K * 2**-11 times the sum of the terms' magnitudes."""
    terms = math.prod(weight.shape[1:])
    magnitude = torch.convolution(x.abs().double(), weight.abs().double(), None, stride, padding, dilation, False,
                                  [0] * (weight.dim() - 2), groups)
    return magnitude * (terms * 2.0**-11)


def conv_rounding_bound(args):
    """cuDNN computes a Half convolution of one or two spatial dimensions in
    Half (ATen's reference in float32)."""
    x, weight = args["x"], args["weight"]
    if x.device.type != "cuda" or x.dtype != torch.float16 or args["transposed"] or weight.dim() > 4:
        return None
    return half_convolution_bound(x, weight, args["stride"], args["padding"], args["dilation"], args["groups"])


def build_reshape_bias(g):
    dim = g.pick([2, 3, 4, 5]) if g.chance(0.8) else g.int_value()
    return dict(dim=dim, bias=g.tensor(g.pick([[g.size()], [g.size()], [], [2, 3]])))


def ref_reshape_bias(dim, bias):
    if dim < 2 or dim > 64:
        raise RuntimeError(f"dim {dim} out of range")
    return bias.reshape([1, -1] + [1] * (dim - 2)).clone()


# ---------------------------------------------------------------------------
# Group norm


def build_group_norm(g):
    groups = g.pick([1, 2, 4]) if g.chance(0.9) else g.int_value()
    c = (groups if isinstance(groups, int) and 0 < groups < 64 else 1) * g.pick([1, 2, 3])
    shape = [g.pick([0, 1, 2]), c] + [g.pick([1, 2, 3, 4]) for _ in range(g.pick([0, 1, 2, 2, 3]))]
    dtype = _float_dtype(g)
    return dict(input=g.tensor(shape, dtype), num_groups=groups,
                weight=g.tensor([c], dtype) if g.chance(0.7) else None,
                bias=g.tensor([c], dtype) if g.chance(0.7) else None,
                eps=g.pick([1e-5, 1e-5, 0.0, -1.0, math.nan, math.inf, 1e30]), cudnn_enabled=g.chance(0.5),
                act_fn=g.string(["relu", "silu", "gelu"]) if g.chance(0.6) else None)


def ref_group_norm(input, num_groups, weight=None, bias=None, eps=1e-5, cudnn_enabled=True, act_fn=None):
    if act_fn not in (None, "relu", "silu", "gelu"):
        raise RuntimeError(f"Unsupported activation function: {act_fn}")
    out = torch.group_norm(input, num_groups, weight, bias, eps)
    if act_fn == "relu":
        out = F.relu(out)
    elif act_fn == "silu":
        out = F.silu(out)
    elif act_fn == "gelu":
        out = F.gelu(out)
    return out


# ---------------------------------------------------------------------------

def _cuda_only(device):
    return device == "cuda"


SPECS = [
    OpSpec("quorlin_cuda::cublas_lowp_addmm", build_addmm, ref_addmm),
    OpSpec("quorlin_cuda::cublas_lowp_addmm_add", build_addmm_add, ref_addmm_add),
    OpSpec("quorlin_cuda::cublas_lowp_addmm_activation", build_addmm_activation, ref_addmm_activation),
    OpSpec("quorlin_cuda::cublas_lowp_mm", build_mm, lambda input, mat2: torch.mm(input, mat2)),
    OpSpec("quorlin_cuda::cublas_lowp_baddbmm", build_baddbmm, ref_baddbmm),
    OpSpec("quorlin_cuda::cublas_lowp_bmm", build_bmm, lambda input, mat2: torch.bmm(input, mat2)),
    OpSpec("quorlin_cuda::cublas_lowp_matmul", build_matmul, lambda input, other: torch.matmul(input, other)),
    OpSpec("quorlin_cuda::cublas_lowp_linear", build_linear, lambda input, weight, bias=None: F.linear(input, weight, bias)),
    OpSpec("quorlin_cuda::cublas_lowp_linear_activation", build_linear_activation, ref_linear_activation),
    OpSpec("quorlin_cuda::cublas_lowp_linear_add", build_linear_add, ref_linear_add),
    OpSpec("quorlin_cuda::cublas_scaled_matmul_add_activation", build_scaled_matmul_add_activation,
           ref_cublas_scaled_matmul, meta_mirrors=_cuda_only, nondeterministic=float8_epilogue),
    OpSpec("quorlin_cuda::cudnn_convolution_bias_add_act", build_conv, ref_conv, rounding_bound=conv_rounding_bound),
    OpSpec("quorlin_cuda::cudnn_convolution_reshape_bias", build_reshape_bias, ref_reshape_bias),
    OpSpec("quorlin_cuda::cudnn_scaled_dot_product_attention", build_cudnn_attention, ref_cudnn_attention,
           nondeterministic=dropout_drawn),
    OpSpec("quorlin_cuda::group_norm_act", build_group_norm, ref_group_norm),
    OpSpec("quorlin_inductor::scaled_matmul", build_scaled_matmul, ref_scaled_matmul),
    OpSpec("quorlin_inductor::scaled_matmul_add_activation", build_scaled_matmul_add_activation,
           ref_scaled_matmul_add_activation),
    OpSpec("quorlin_inductor::linear_epilogue", build_linear_epilogue, ref_linear_epilogue),
    OpSpec("quorlin_inductor::linear_out_dtype", build_linear_out_dtype, ref_linear_out_dtype),
    OpSpec("quorlin_inductor::gated_gelu", build_gated_gelu, ref_gated_gelu),
    OpSpec("quorlin_inductor::gated_gelu_split", build_gated_gelu_split, ref_gated_gelu_split),
    OpSpec("quorlin_inductor::quantized_fused_attention", build_quantized_attention, ref_quantized_attention,
           nondeterministic=dropout_drawn),
]
SPECS_BY_NAME = {spec.qualname: spec for spec in SPECS}


def select_specs(specs, ops=""):
    """The specs whose qualified name contains one of the comma-separated
    filters in `ops` (all of them when it is empty)."""
    filters = [f for f in ops.split(",") if f]
    chosen = [s for s in specs if not filters or any(f in s.qualname for f in filters)]
    if not chosen:
        raise ValueError(f"no operator matches {ops!r}")
    return chosen


def registered_operators():
    """Every operator the dispatcher knows in the two namespaces."""
    import quorlin  # noqa: F401  (registers the operators of both libraries)

    return sorted(name for name in torch._C._dispatch_get_all_op_names()
                  if name.split("::")[0] in NAMESPACES)


def check_coverage():
    """Raises unless every registered operator has a fuzz entry (and every
    entry a registered operator)."""
    registered = set(registered_operators())
    missing = registered - set(SPECS_BY_NAME)
    stale = set(SPECS_BY_NAME) - registered
    if missing or stale:
        raise AssertionError(f"operators without a fuzz entry: {sorted(missing)}; "
                             f"fuzz entries without an operator: {sorted(stale)}")
