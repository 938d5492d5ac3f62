"""Fake-tensor results of operators whose result depends on the device.

A native Meta kernel sees meta tensors only, so it cannot tell a CPU call
from a CUDA one; a fake tensor carries the device its real counterpart has.
For the operators below the real call's layout or its argument rules depend
on that device, so their fake results are computed here, by the same ATen
steps the real call runs, on the fake tensors themselves: ATen's fake rules
then answer for the fake tensors' device (the memory format a convolution
backend picks, the operand rules of the scaled matrix multiply).

Registering a fake result also replaces the operator's Meta kernel.  Meta
tensors carry no target device, and the native kernel already answers them
(as for a CUDA call), so calls on meta tensors are handed back to it.

Imported by ``quorlin/__init__.py`` once the native libraries are loaded.
"""

import functools
import math
import struct

import torch

from quorlin.utils import inductor_utils

aten = torch.ops.aten


def _on_meta(tensor):
    return tensor.device.type == "meta"


def _check_same_device(op, args):
    """Raises unless every given tensor is on the first one's device, or on
    the CPU where its entry allows that ("cpu", or "cpu_scalar" for a 0-dim
    tensor); the message is the native operators' own."""
    first = None
    for name, tensor, allowed in args:
        if tensor is None:
            continue
        if first is None:
            first = (name, tensor)
            continue
        if tensor.device == first[1].device:
            continue
        cpu_ok = tensor.device.type == "cpu" and (allowed == "cpu" or (allowed == "cpu_scalar" and tensor.dim() == 0))
        if not cpu_ok:
            raise RuntimeError(
                f"{op}: expected all tensors on one device, got {first[0]} on {first[1].device} and {name} on "
                f"{tensor.device}"
            )


def _concrete(value):
    """`value` as a plain int, or None when it is symbolic (no guard)."""
    if isinstance(value, torch.SymInt):
        return value.node.maybe_as_int()
    return int(value)


def _self_overlaps(tensor):
    """Whether two elements of `tensor` may share memory other than through
    broadcast (stride 0) dimensions: the native operators' rule for the
    operands they hand ATen as dense copies.  With its dimensions of more
    than one element sorted by stride, some stride does not pass the largest
    offset the dimensions inside it reach.  Symbolic sizes or strides count
    as not overlapping, as natively (nothing is guarded)."""
    if tensor is None or tensor.is_nested or tensor.layout != torch.strided:
        return False
    dims = []
    for size, stride in zip(tensor.shape, tensor.stride()):
        size, stride = _concrete(size), _concrete(stride)
        if size is None or stride is None:
            return False
        if size > 1 and stride != 0:
            dims.append((abs(stride), size))
    reach = 0
    for stride, size in sorted(dims):
        if stride <= reach:
            return True
        reach += (size - 1) * stride
    return False


def _without_self_overlap(tensor):
    """`tensor`, or its dense copy where the native operators take one."""
    return tensor.contiguous() if _self_overlaps(tensor) else tensor


# The exception types of PyTorch's checks; subclasses (tracing signals among
# them) pass unchanged.
_CHECK_ERRORS = (RuntimeError, IndexError, ValueError, TypeError, NotImplementedError)


def _naming_operator(op):
    """Decorates the part of a fake result that calls ATen so that its errors
    begin with the operator's name, as ATen's refusals inside the native
    kernels do: the exception keeps its type and the rest of its text."""

    def decorate(fake):
        @functools.wraps(fake)
        def named(*args, **kwargs):
            try:
                return fake(*args, **kwargs)
            except _CHECK_ERRORS as error:
                if (type(error) in _CHECK_ERRORS and len(error.args) == 1 and isinstance(error.args[0], str)
                        and not error.args[0].startswith(op)):
                    error.args = (f"{op}: {error.args[0]}",)
                raise

        return named

    return decorate


_FLOAT32_MAX = struct.unpack("f", struct.pack("I", 0x7F7FFFFF))[0]


def _as_float32(value):
    """A Python number as the native code's 32-bit float, refused as the
    native conversion refuses it: a finite value beyond float's range, a
    complex one with an imaginary part."""
    if isinstance(value, complex):
        if value.imag != 0:
            raise RuntimeError("value cannot be converted to type float without overflow")
        value = value.real
    value = float(value)
    if math.isfinite(value) and abs(value) > _FLOAT32_MAX:
        raise RuntimeError("value cannot be converted to type float without overflow")
    return struct.unpack("f", struct.pack("f", value))[0]


# --- quorlin_cuda::cudnn_convolution_bias_add_act ---------------------------

_CONV_ACTIVATIONS = {None: None, "identity": None, "sigmoid": aten.sigmoid_, "relu": aten.relu_, "tanh": aten.tanh_}


def _conv_bias_add_act_fake(x, weight, bias, z, alpha, stride, padding, dilation, transposed, output_padding, groups,
                            act):
    # The real call's ATen path, step for step.  Its cuDNN path allocates the
    # output in the memory format ATen's cuDNN convolution gives it (a 1-D
    # convolution judged as 2-D of height 1) and works in place from there,
    # which is what ATen's fake convolution gives a CUDA fake tensor.
    if _on_meta(x):
        return inductor_utils.call_native_kernel(
            torch.ops.quorlin_cuda.cudnn_convolution_bias_add_act.default, x, weight, bias, z, alpha, stride, padding,
            dilation, transposed, output_padding, groups, act)
    if act not in _CONV_ACTIVATIONS:
        raise RuntimeError(f"Unsupported activation mode: {act}")
    _check_same_device(
        "quorlin_cuda::cudnn_convolution_bias_add_act",
        [("x", x, None), ("weight", weight, None), ("bias", bias, None), ("z", z, "cpu_scalar")],
    )
    return _conv_aten_path_fake(x, weight, bias, z, alpha, stride, padding, dilation, transposed, output_padding,
                                groups, act)


def _broadcasts_to(shape, target):
    """Whether a tensor of `shape` expands to `target` (ATen's is_expandable_to)."""
    if len(shape) > len(target):
        return False
    return all(size == 1 or size == want for size, want in zip(reversed(shape), reversed(target)))


@_naming_operator("quorlin_cuda::cudnn_convolution_bias_add_act")
def _conv_aten_path_fake(x, weight, bias, z, alpha, stride, padding, dilation, transposed, output_padding, groups, act):
    # What the real call hands ATen (ATen's refusals name the operator).
    if weight.dim() >= 3 and x.dim() != weight.dim():
        # The real call's check (ATen's fake convolution takes a 4-D input
        # with a 5-D weight).
        raise RuntimeError(
            f"Expected {weight.dim()}-dimensional input for {weight.dim()}-dimensional weight {list(weight.shape)}, "
            f"but got {x.dim()}-dimensional input of size {list(x.shape)} instead")
    out = aten.convolution.default(_without_self_overlap(x), _without_self_overlap(weight), _without_self_overlap(bias),
                                   stride, padding, dilation, transposed, output_padding, groups)
    factor = 1.0 if alpha is None else _as_float32(alpha)
    if z is not None and not _broadcasts_to(z.shape, out.shape):
        # Refused on every path, also where alpha 0 leaves z unread.
        raise RuntimeError(
            f"quorlin_cuda::cudnn_convolution_bias_add_act: expected z of shape {list(z.shape)} to broadcast to the "
            f"output's shape {list(out.shape)}")
    if z is not None and factor != 0.0:
        sum_type = torch.result_type(out, z)
        if not (sum_type.is_floating_point or sum_type.is_complex):
            raise RuntimeError(
                "quorlin_cuda::cudnn_convolution_bias_add_act: expected the sum of the convolution and z to be of a "
                f"floating-point dtype (alpha is a float), got {_type_name(sum_type)}")
        if out.dtype == z.dtype:
            out.add_(z, alpha=factor)
        else:
            out = torch.add(out, z, alpha=factor)
    activation = _CONV_ACTIVATIONS[act]
    if activation is not None:
        activation(out)
    return out


# --- quorlin_inductor::scaled_matmul(_add_activation) -----------------------

_SCALED_MATMUL = "quorlin_inductor::scaled_matmul"
_FLOAT8 = (torch.float8_e4m3fn, torch.float8_e5m2)
_SCALED_MM_OUTPUT_TYPES = (torch.float32, torch.bfloat16, torch.float16) + _FLOAT8
_TYPE_NAMES = {torch.float32: "Float", torch.bfloat16: "BFloat16", torch.float16: "Half",
               torch.float8_e4m3fn: "Float8_e4m3fn", torch.float8_e5m2: "Float8_e5m2"}


def _type_name(dtype):
    """PyTorch's C++ name of a dtype (Float, Half, ...), as native messages print it."""
    return _TYPE_NAMES.get(dtype) or str(torch.empty((), dtype=dtype, device="meta").type()).split(".")[-1].replace(
        "Tensor", "")


def _is_scale_type(dtype):
    return (dtype.is_floating_point and dtype != torch.float4_e2m1fn_x2) or not (dtype.is_complex or dtype.is_floating_point)


def _check_scaled_matmul_args(op, input, weight, bias, out_dtype, scale_a, scale_b, scale_result):
    # The native argument checks, which hold on every device (the operand
    # layout and alignment rules come from the scaled matrix multiply);
    # `op` names the operator called.
    _check_same_device(op, [("input", input, None), ("weight", weight, None), ("bias", bias, None),
                            ("scale_a", scale_a, "cpu"), ("scale_b", scale_b, "cpu"),
                            ("scale_result", scale_result, "cpu")])
    if input.dim() < 1:
        raise RuntimeError(f"{op}: expected input to have at least one dimension, got a 0-D tensor")
    if weight.dim() != 2:
        raise RuntimeError(f"{op}: expected weight to be 2-D [N, K], got a {weight.dim()}-D tensor")
    torch._check(
        input.shape[-1] == weight.shape[1],
        lambda: f"{op}: expected the last dimension of input to match weight [N, K], got input of shape "
                f"{list(input.shape)} and weight of shape {list(weight.shape)}",
    )
    for name, tensor in (("input", input), ("weight", weight)):
        if tensor.dtype not in _FLOAT8:
            raise RuntimeError(f"{op}: expected {name} of Float8_e4m3fn or Float8_e5m2, got {_type_name(tensor.dtype)}")
    out_type = input.dtype if out_dtype is None else out_dtype
    if out_type not in _SCALED_MM_OUTPUT_TYPES:
        raise RuntimeError(f"{op}: expected out_dtype of Float, BFloat16, Half, Float8_e4m3fn or Float8_e5m2, got "
                           f"{_type_name(out_type)}")
    if bias is not None:
        torch._check(bias.numel() == weight.shape[0],
                     lambda: f"Bias must be size {weight.shape[0]} but got {bias.numel()}")
        if bias.dtype not in _SCALED_MM_OUTPUT_TYPES:
            raise RuntimeError(f"{op}: expected bias of Float, BFloat16, Half, Float8_e4m3fn or Float8_e5m2, got "
                               f"{_type_name(bias.dtype)}")
    for name, scale in (("scale_a", scale_a), ("scale_b", scale_b), ("scale_result", scale_result)):
        if scale is not None and not _is_scale_type(scale.dtype):
            raise RuntimeError(f"{op}: expected {name} of a real floating-point or integer dtype, got "
                               f"{_type_name(scale.dtype)}")
    for name, scale in (("scale_a", scale_a), ("scale_b", scale_b)):
        if scale is not None and scale.device.type == "cpu" and scale.numel() != 1:
            raise RuntimeError(f"{op}: expected {name} on the CPU to have one element, got {scale.numel()}")
    if scale_result is not None:
        torch._check(scale_result.numel() == 1,
                     lambda: f"{op}: expected scale_result to have one element, got {scale_result.numel()}")


def _check_cuda_bias(bias_dtype, out_type):
    # CUDA's scaled matrix multiply adds a BFloat16 or Half bias only, of
    # the output's dtype or to a Float8 output, and none to a Float32 one:
    # its checks and texts (its meta function does not look).
    if out_type == torch.float32:
        raise RuntimeError("Bias is not supported when out_dtype is set to Float32")
    if bias_dtype not in (torch.bfloat16, torch.float16):
        raise RuntimeError(f"Bias must be BFloat16 or Half, but got {_type_name(bias_dtype)}")
    if out_type == torch.bfloat16 and bias_dtype != torch.bfloat16:
        raise RuntimeError(f"Bias must be BFloat16 to compute BFloat16 output, but got {_type_name(bias_dtype)}")
    if out_type == torch.float16 and bias_dtype != torch.float16:
        raise RuntimeError(f"Bias must be Float16 to compute Half output, but got {_type_name(bias_dtype)}")


def _scale_for_scaled_mm(scale, input):
    # A CPU scale becomes a one-element float32 tensor on the input's device
    # (its value is read on the host), any other is converted to float32.
    if scale is None:
        return None
    if scale.device.type == "cpu":
        return torch.empty(1, dtype=torch.float32, device=input.device)
    return scale.to(torch.float32)


def _scaled_matmul_fake(input, weight, bias=None, out_dtype=None, scale_a=None, scale_b=None, scale_result=None,
                        use_fast_accum=False):
    if _on_meta(input):
        return inductor_utils.call_native_kernel(
            torch.ops.quorlin_inductor.scaled_matmul.default, input, weight, bias, out_dtype, scale_a, scale_b,
            scale_result, use_fast_accum)
    return _scaled_product_fake(_SCALED_MATMUL, input, weight, bias, out_dtype, scale_a, scale_b, scale_result,
                                use_fast_accum)


def _scaled_product_fake(op, input, weight, bias, out_dtype, scale_a, scale_b, scale_result, use_fast_accum):
    # The scaled product of both operators, its refusals naming `op`.
    from torch.fx.experimental.symbolic_shapes import guard_or_false

    _check_scaled_matmul_args(op, input, weight, bias, out_dtype, scale_a, scale_b, scale_result)
    if bias is not None and input.device.type == "cuda":
        _check_cuda_bias(bias.dtype, input.dtype if out_dtype is None else out_dtype)
    input_ = input.contiguous()
    weight_ = weight.contiguous()
    rows = math.prod(input_.shape[:-1])
    k = input_.shape[-1]
    if guard_or_false(k == 0) and guard_or_false(weight_.shape[1] == 0):
        # An empty inner dimension runs as 16 zero columns (see the native
        # operand preparation).
        tmp = input_.new_zeros((rows, 16))
        weight_t = weight_.new_zeros((weight_.shape[0], 16)).t()
    else:
        tmp = input_.reshape(rows, k)
        weight_t = weight_.t()
    unit = torch.ones(1, dtype=torch.float32, device=input_.device)
    scale_a_ = _scale_for_scaled_mm(scale_a, input_)
    scale_b_ = _scale_for_scaled_mm(scale_b, input_)
    bias = _without_self_overlap(bias)
    if bias is not None and input_.device.type == "cpu" and bias.dtype in _FLOAT8:
        bias = bias.to(torch.float32)  # as natively: the CPU adds a Float8 bias by its float32 value
    product = aten._scaled_mm.default(
        tmp, weight_t, unit if scale_a_ is None else scale_a_, unit if scale_b_ is None else scale_b_, bias,
        _scale_for_scaled_mm(scale_result, input_), input_.dtype if out_dtype is None else out_dtype, use_fast_accum)
    return product.reshape(*input_.shape[:-1], weight_.shape[0])


def _scaled_matmul_add_activation_fake(input, weight, bias=None, other=None, activation=None, out_dtype=None,
                                       scale_a=None, scale_b=None, scale_result=None, use_fast_accum=False):
    if _on_meta(input):
        return inductor_utils.call_native_kernel(
            torch.ops.quorlin_inductor.scaled_matmul_add_activation.default, input, weight, bias, other, activation,
            out_dtype, scale_a, scale_b, scale_result, use_fast_accum)
    op = "quorlin_inductor::scaled_matmul_add_activation"
    _check_same_device(op, [("input", input, None), ("other", other, "cpu_scalar")])
    out = _scaled_product_fake(op, input, weight, bias, out_dtype, scale_a, scale_b, scale_result, use_fast_accum)
    if other is not None:
        # As natively: an overlapping residual is added as its dense copy,
        # which decides the layout of a sum larger than the product.
        other = _without_self_overlap(other)
        if out.dtype == other.dtype and out.shape == other.shape:
            out.add_(other)
        else:
            out = torch.add(out, other)
    if activation is not None:
        if activation == "relu":
            out.relu_()
        elif activation == "gelu":
            aten.gelu_.default(out, approximate="tanh")
        else:
            raise RuntimeError(f"Unsupported activation: {activation}")
    return out


# --- quorlin_cuda::cublas_scaled_matmul_add_activation ----------------------

def _meta_like(tensor):
    """A meta tensor of `tensor`'s sizes, strides and dtype."""
    return torch.empty_strided(tensor.shape, tensor.stride(), dtype=tensor.dtype, device="meta")


def _cublas_scaled_matmul_add_activation_fake(input, weight, bias=None, other=None, activation=None, out_dtype=None,
                                              scale_a=None, scale_b=None, scale_result=None, use_fast_accum=False):
    # The operator runs on CUDA tensors only (no ATen fallback): a fake of any
    # other device is refused as the real call refuses it.  A meta call
    # stands for a CUDA one and is the native kernel's to answer, which a
    # CUDA fake gets through meta tensors of its arguments' layouts.
    op = torch.ops.quorlin_cuda.cublas_scaled_matmul_add_activation.default
    args = (input, weight, bias, other, activation, out_dtype, scale_a, scale_b, scale_result, use_fast_accum)
    if _on_meta(input):
        return inductor_utils.call_native_kernel(op, *args)
    _check_same_device(
        "cublas_scaled_matmul_add_activation",
        [("input", input, None), ("weight", weight, None), ("bias", bias, None), ("other", other, "cpu_scalar"),
         ("scale_a", scale_a, "cpu"), ("scale_b", scale_b, "cpu"), ("scale_result", scale_result, None)],
    )
    if input.device.type != "cuda":
        raise RuntimeError("cublas_scaled_matmul_add_activation is only supported on CUDA tensors")
    result = inductor_utils.call_native_kernel(
        op, *(_meta_like(a) if isinstance(a, torch.Tensor) else a for a in args))
    return torch.empty_strided(result.shape, result.stride(), dtype=result.dtype, device=input.device)


def register():
    """Registers the fake results (once per process, after the native
    libraries have defined the operators)."""
    torch.library.register_fake("quorlin_cuda::cudnn_convolution_bias_add_act", _conv_bias_add_act_fake)
    torch.library.register_fake("quorlin_cuda::cublas_scaled_matmul_add_activation",
                                _cublas_scaled_matmul_add_activation_fake)
    torch.library.register_fake(_SCALED_MATMUL, _scaled_matmul_fake)
    torch.library.register_fake("quorlin_inductor::scaled_matmul_add_activation", _scaled_matmul_add_activation_fake)
