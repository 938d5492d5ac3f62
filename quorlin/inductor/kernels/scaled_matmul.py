"""TorchInductor lowering of ``quorlin_inductor.scaled_matmul_add_activation``.

The placeholder is an FP8 linear layer with optional bias, residual
``other``, activation ("relu" or "gelu", tanh form) and scales.  Its
lowering offers TorchInductor's algorithm selection, in this order:

1. one cuBLASLt choice per algorithm index 0 .. N-1 (N is the
   configuration's ``inductor.max_autotune_cublaslt_algos``), CUDA outputs
   only, and only where the cuBLASLt operator takes the call as the
   reference does (:func:`cublaslt_unsupported_reasons`);
2. the placeholder's reference implementation;
3. with ``inductor.fp8_linear_use_triton_template``, Triton FP8 linear
   template choices.

Without max-autotune only the first choice is used.  Calls the choices
cannot compute exactly as the reference does, and calls the reference
refuses, are left to the placeholder.

The extern kernels receive the input nodes' tensors positionally (mat1, the
weight seen through a [1, 0] permutation, then the present extra operands
expanded to the output: scale_a, scale_b, other, bias, scale_result) and
presence flags as keywords; :func:`prepare_inputs` turns them back into the
operator's arguments.  Importing this module registers the lowering (when the
placeholder exists); the operator libraries must be loaded first.
"""

import contextlib
from typing import TYPE_CHECKING, List

import sympy
import torch

from quorlin.graph_compiler import config as fx_config
from quorlin.utils import inductor_utils, slicing, states

from .. import utils
from ..utils import has_operators
from .mm_common import extend_triton_template_linear_choices, linear_args

if TYPE_CHECKING:
    from torch._inductor.pattern_matcher import Match

quorlin_inductor = torch.ops.quorlin_inductor
quorlin_cuda = torch.ops.quorlin_cuda

# The per-thread value the cuBLASLt call layer reads on every cuBLASLt GEMM.
CUBLASLT_ALGO_IDX_KEY = "quorlin_cublaslt_matmul_algo_idx"

# Extra operands in the order the lowering lists them, each with the
# function that takes it back out of its expanded tensor.
_EXTRA_OPERANDS = (
    ("scale_a", slicing.only_keep_last_element),
    ("scale_b", slicing.only_keep_last_element),
    ("other", None),
    ("bias", slicing.only_keep_last_dim),
    ("scale_result", slicing.only_keep_last_element),
)


def prepare_inputs(mat1, mat2, others, bias, other, scale_a, scale_b, scale_result):
    """The operator's ``(input, weight, bias, other, scale_a, scale_b,
    scale_result)`` from an extern kernel's inputs.

    ``mat2`` is the weight transposed; ``others`` holds one tensor per flag
    that is not None (any value but None means present, False included), in
    the order scale_a, scale_b, other, bias, scale_result.  Scales come back
    as one-element tensors, the bias as the 1-D vector over the output
    features; surplus tensors are ignored.  Too few tensors is a ValueError.
    """
    flags = {"scale_a": scale_a, "scale_b": scale_b, "other": other, "bias": bias, "scale_result": scale_result}
    extra = iter(others)
    taken = 0
    values = {}
    for name, restore in _EXTRA_OPERANDS:
        if flags[name] is None:
            values[name] = None
            continue
        try:
            tensor = next(extra)
        except StopIteration:
            present = [key for key, _ in _EXTRA_OPERANDS if flags[key] is not None]
            raise ValueError(
                f"prepare_inputs: {len(present)} extra operands are flagged present ({', '.join(present)}) "
                f"but only {taken} extra tensors were given"
            ) from None
        taken += 1
        values[name] = tensor if restore is None else restore(tensor)
    return (
        mat1,
        mat2.t(),
        values["bias"],
        values["other"],
        values["scale_a"],
        values["scale_b"],
        values["scale_result"],
    )


def _operator_args(mat1, mat2, others, flags, activation, out_dtype, use_fast_accum):
    """The operator's ten arguments, in schema order, from an extern
    kernel's inputs; ``flags`` are bias, other, scale_a, scale_b and
    scale_result."""
    input, weight, bias, other, scale_a, scale_b, scale_result = prepare_inputs(mat1, mat2, others, *flags)
    return input, weight, bias, other, activation, out_dtype, scale_a, scale_b, scale_result, use_fast_accum


def aten_scaled_matmul_add_activation_kernel(
    mat1,
    mat2,
    *others,
    bias=None,
    other=None,
    scale_a=None,
    scale_b=None,
    scale_result=None,
    activation=None,
    out_dtype=None,
    use_fast_accum=False,
):
    """The reference choice: the placeholder operator itself."""
    flags = (bias, other, scale_a, scale_b, scale_result)
    return quorlin_inductor.scaled_matmul_add_activation(
        *_operator_args(mat1, mat2, others, flags, activation, out_dtype, use_fast_accum)
    )


if has_operators(quorlin_inductor, "scaled_matmul_add_activation"):
    aten_scaled_matmul_add_activation = inductor_utils.extern_kernel_choice(
        aten_scaled_matmul_add_activation_kernel,
        name="quorlin_aten_scaled_matmul_add_activation",
        import_module=__name__,
    )
else:
    aten_scaled_matmul_add_activation = None


@contextlib.contextmanager
def cublaslt_algo_index(algo_idx: int):
    """Makes the calling thread's cuBLASLt GEMMs run heuristic result
    ``algo_idx`` inside the block; the thread's earlier value (or its
    absence) comes back afterwards, also on error.  Index 0, what an absent
    value means, leaves the thread's value alone."""
    if algo_idx == 0:
        yield
        return
    absent = object()
    previous = states.get_obj_in_tls(CUBLASLT_ALGO_IDX_KEY, absent)
    try:
        states.set_obj_in_tls(CUBLASLT_ALGO_IDX_KEY, algo_idx)
        yield
    finally:
        if previous is absent:
            states.remove_obj_in_tls(CUBLASLT_ALGO_IDX_KEY)
        else:
            states.set_obj_in_tls(CUBLASLT_ALGO_IDX_KEY, previous)


def quorlin_cuda_scaled_matmul_add_activation_kernel(
    mat1,
    mat2,
    *others,
    bias=None,
    other=None,
    scale_a=None,
    scale_b=None,
    scale_result=None,
    activation=None,
    out_dtype=None,
    use_fast_accum=False,
    algo_idx=0,
):
    """The cuBLASLt choice: the FP8 GEMM operator running cuBLASLt's
    heuristic result ``algo_idx``."""
    flags = (bias, other, scale_a, scale_b, scale_result)
    args = _operator_args(mat1, mat2, others, flags, activation, out_dtype, use_fast_accum)
    with cublaslt_algo_index(algo_idx):
        return quorlin_cuda.cublas_scaled_matmul_add_activation(*args)


if has_operators(quorlin_cuda, "cublas_scaled_matmul_add_activation"):
    quorlin_cuda_scaled_matmul_add_activation = inductor_utils.extern_kernel_choice(
        quorlin_cuda_scaled_matmul_add_activation_kernel,
        name="quorlin_cuda_scaled_matmul_add_activation",
        import_module=__name__,
    )
else:
    quorlin_cuda_scaled_matmul_add_activation = None


def _numel(size):
    product = sympy.Integer(1)
    for extent in size:
        product = product * extent
    return product


def scaled_matmul_unsupported_reasons(
    input_size, weight_size, bias_size=None, other_size=None, scale_sizes=()
) -> List[str]:
    """Why the lowering leaves a scaled-matmul call to the placeholder; empty
    when every choice computes what the placeholder does.

    Takes the operands' sizes (ints or sympy expressions; None for an absent
    operand); for symbolic sizes the compiled graph is guarded on the
    answer.  The extern kernels get the extra operands expanded
    to the output and take a scale's value from one element and the bias
    from one row, so scales must have one element, the bias must be 1-D over
    the output features and ``other`` must broadcast to the output without
    widening it; K must not be 0.
    """
    known = inductor_utils.guard_or_false
    reasons = []
    if len(input_size) < 1:
        reasons.append("input is 0-D")
    if len(weight_size) != 2:
        reasons.append(f"weight is {len(weight_size)}-D, not 2-D")
    if reasons:
        return reasons
    n, k = weight_size
    out_size = [*input_size[:-1], n]
    # An empty inner dimension has no product to scale: what the result
    # holds then is the placeholder's to say (the cuBLASLt operator refuses
    # it, the template would still add the bias).
    if known(sympy.Eq(k, 0)):
        reasons.append("K is 0")
    for name, size in scale_sizes:
        if size is not None and not known(sympy.Eq(_numel(size), 1)):
            reasons.append(f"{name} of size {list(size)} is not a single element")
    if bias_size is not None and not (len(bias_size) == 1 and known(sympy.Eq(bias_size[0], n))):
        reasons.append(f"bias of size {list(bias_size)} is not 1-D over the {n} output features")
    if other_size is not None:
        fits = len(other_size) <= len(out_size) and all(
            known(sympy.Eq(o, 1)) or known(sympy.Eq(o, s)) for o, s in zip(reversed(other_size), reversed(out_size))
        )
        if not fits:
            reasons.append(f"other of size {list(other_size)} does not broadcast to the output size {out_size}")
    return reasons


_FLOAT8 = frozenset((torch.float8_e4m3fn, torch.float8_e5m2, torch.float8_e4m3fnuz, torch.float8_e5m2fnuz))


def scaled_matmul_dtype_reasons(device, product_dtype, operands, activation=None, other_dim=None) -> List[str]:
    """Why the lowering leaves a scaled-matmul call to the placeholder, from
    the dtypes and devices of its operands; empty when nothing stands in the
    way.

    ``device`` is the input's device, ``product_dtype`` the dtype of the
    scaled product (``out_dtype``, else the input's), ``operands`` maps each
    present extra operand (bias, other, scale_a, scale_b, scale_result) to
    its ``(dtype, device)``, ``other_dim`` is the number of dimensions of
    ``other``.  Besides what the choices cannot take, these are calls the
    reference refuses and another choice would compute: left to the
    placeholder, the compiled call fails as the eager one does.
    """
    reasons = []
    if other_dim == 0 and "other" in operands and operands["other"][0] != product_dtype:
        # A 0-dim residual promotes like a Python number: the sum keeps the
        # product's dtype.  The kernels get it expanded to the output, where
        # it would promote the sum as a tensor does (float32 over bfloat16).
        reasons.append(f"a 0-dim other of {operands['other'][0]} keeps the {product_dtype} product's dtype, "
                       "expanded it would promote the result")
    for name, (_, operand_device) in operands.items():
        # The kernels get the extras expanded to the output, and only a 0-D
        # CPU tensor may join tensors of another device.
        if operand_device != device:
            reasons.append(f"{name} is on {operand_device}, not on the input's device {device}")
    if "bias" in operands and device.type == "cuda" and product_dtype == torch.float32:
        reasons.append("the reference's scaled matrix multiply takes no bias with a Float32 output on CUDA")
    if product_dtype in _FLOAT8:
        if "other" in operands:
            reasons.append(f"the reference cannot add other to a {product_dtype} product")
        if activation is not None:
            reasons.append(f"the reference cannot apply {activation} to a {product_dtype} product")
    return reasons


def cublaslt_unsupported_reasons(product_dtype, operand_dtypes) -> List[str]:
    """Why the cuBLASLt choices are left out of a call the lowering takes:
    what the cuBLASLt operator refuses and the reference computes.  Empty
    when they may be offered.

    ``product_dtype`` is the dtype of the scaled product, ``operand_dtypes``
    maps each present extra operand to its dtype.
    """
    reasons = []
    if "scale_result" in operand_dtypes and product_dtype not in _FLOAT8:
        reasons.append(f"cuBLASLt applies scale_result to a Float8 output only, not to {product_dtype}")
    for name in ("scale_a", "scale_b", "scale_result"):
        dtype = operand_dtypes.get(name)
        if dtype is not None and dtype != torch.float32:
            reasons.append(f"the cuBLASLt operator takes float32 scales, {name} is {dtype}")
    # (A Float8 product takes no residual in the reference at all.)
    other = operand_dtypes.get("other")
    if other is not None and product_dtype not in _FLOAT8 and other != product_dtype:
        reasons.append(f"the cuBLASLt operator adds other in the product's dtype {product_dtype}, other is {other}")
    return reasons


def _size(node):
    return None if node is None else list(node.get_size())


def _product_dtype(input, out_dtype):
    return out_dtype if out_dtype is not None else input.get_dtype()


def _extra_operands(bias, other, scale_a, scale_b, scale_result):
    """The present extra operands by name, each as its IR node."""
    named = {"bias": bias, "other": other, "scale_a": scale_a, "scale_b": scale_b, "scale_result": scale_result}
    return {name: node for name, node in named.items() if node is not None}


def _placeholder(input, weight, bias, other, activation, out_dtype, scale_a, scale_b, scale_result, use_fast_accum):
    """The call left as it is: the placeholder runs."""
    return inductor_utils.fallback_to_operator(
        quorlin_inductor.scaled_matmul_add_activation.default,
        input,
        weight,
        bias,
        other,
        activation,
        out_dtype,
        scale_a,
        scale_b,
        scale_result,
        use_fast_accum,
    )


if has_operators(quorlin_inductor, "scaled_matmul_add_activation"):

    def tuned_scaled_matmul_add_activation(
        input,
        weight,
        bias=None,
        other=None,
        activation=None,
        out_dtype=None,
        scale_a=None,
        scale_b=None,
        scale_result=None,
        use_fast_accum=False,
        *,
        layout=None,
    ):
        """The node autotuning picks for the placeholder call with these
        arguments (choices as the module describes); ``layout``, when given,
        is the output layout, else it comes from a fake run of the
        reference."""
        placeholder_args = (input, weight, bias, other, activation, out_dtype, scale_a, scale_b, scale_result)
        rows = [
            (scale_a is not None, "mul", scale_a),
            (scale_b is not None, "mul", scale_b),
            (other is not None, "add", other),
            (bias is not None, "add", bias),
            (activation is not None, activation, None),
            (scale_result is not None, "mul", scale_result),
        ]
        epilogue_ops = [name for present, name, _ in rows if present]
        epilogue_tensor_args = [tensor for present, _, tensor in rows if present]
        epilogue_scalar_args = [None] * len(epilogue_ops)
        others = [tensor for tensor in epilogue_tensor_args if tensor is not None]

        weight_t = inductor_utils.permute_view(weight, [1, 0])
        m, n, k, mm_layout, mat1, mat2, *others_expanded = linear_args(
            input, weight_t, *others, out_dtype=torch.float32
        )
        args = [mat1, mat2, *others_expanded]

        extras = _extra_operands(bias, other, scale_a, scale_b, scale_result)
        kwargs = {
            "activation": activation,
            "out_dtype": out_dtype,
            # The operator takes a bool; an unset configuration (None) leaves
            # the choice to its environment variable.
            "use_fast_accum": bool(use_fast_accum) or bool(fx_config.gemm_use_fast_accum),
            **dict.fromkeys(extras, True),
        }
        fake_epilogue_tensor_args = [None if tensor is None else True for tensor in epilogue_tensor_args]

        if layout is None:
            with inductor_utils.graph_fake_mode():
                arg_ts = [inductor_utils.ir_node_to_tensor(arg) for arg in args]
                out_t = aten_scaled_matmul_add_activation_kernel(*arg_ts, **kwargs)
            layout = inductor_utils.layout_of_tensor(out_t)

        extra_dtypes = {name: node.get_dtype() for name, node in extras.items()}
        choices = []
        if utils.use_aten_gemm_kernels() and not inductor_utils.graph_uses_cpp_wrapper():
            if (
                quorlin_cuda_scaled_matmul_add_activation is not None
                and layout.device.type == "cuda"
                and not cublaslt_unsupported_reasons(_product_dtype(input, out_dtype), extra_dtypes)
                and not fx_config.cuda.disable
                and fx_config.cuda.optimize_scaled_gemm
            ):
                for algo_idx in range(fx_config.inductor.max_autotune_cublaslt_algos):
                    choices.append(
                        quorlin_cuda_scaled_matmul_add_activation.bind(args, layout, algo_idx=algo_idx, **kwargs)
                    )
            choices.append(aten_scaled_matmul_add_activation.bind(args, layout, **kwargs))

        # The reference applies scale_result inside its scaled matrix
        # multiply, with the library's meaning; the template would apply it
        # last, so it is not offered then.
        if fx_config.inductor.fp8_linear_use_triton_template and scale_result is None:
            extend_triton_template_linear_choices(
                choices,
                args,
                layout,
                mm_layout,
                m,
                n,
                k,
                epilogue_ops=epilogue_ops,
                epilogue_tensor_args=fake_epilogue_tensor_args,
                epilogue_scalar_args=epilogue_scalar_args,
            )

        if not utils.use_max_autotune():
            choices = choices[:1]
        if not choices:
            return _placeholder(*placeholder_args, use_fast_accum)
        return inductor_utils.autotune_select_algorithm("quorlin_scaled_matmul_add_activation", choices, args, layout)

    @inductor_utils.register_post_grad_lowering(quorlin_inductor.scaled_matmul_add_activation.default)
    def scaled_matmul_add_activation_lowering(
        match: "Match",
        input,
        weight,
        bias=None,
        other=None,
        activation=None,
        out_dtype=None,
        scale_a=None,
        scale_b=None,
        scale_result=None,
        use_fast_accum=False,
    ):
        call = (input, weight, bias, other, activation, out_dtype, scale_a, scale_b, scale_result, use_fast_accum)
        reasons = scaled_matmul_unsupported_reasons(
            _size(input),
            _size(weight),
            bias_size=_size(bias),
            other_size=_size(other),
            scale_sizes=[
                ("scale_a", _size(scale_a)),
                ("scale_b", _size(scale_b)),
                ("scale_result", _size(scale_result)),
            ],
        )
        extras = _extra_operands(bias, other, scale_a, scale_b, scale_result)
        reasons += scaled_matmul_dtype_reasons(
            input.get_device(),
            _product_dtype(input, out_dtype),
            {name: (node.get_dtype(), node.get_device()) for name, node in extras.items()},
            activation,
            other_dim=None if other is None else len(other.get_size()),
        )
        if reasons:
            return _placeholder(*call)
        return tuned_scaled_matmul_add_activation(*call)
