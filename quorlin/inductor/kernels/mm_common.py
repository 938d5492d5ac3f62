"""GEMM helpers shared by quorlin's TorchInductor lowerings.

- :func:`mm_configs`, :func:`early_mm_config_prune` and :func:`mm_options`:
  the tile configurations offered for a GEMM and the template parameters of
  one of them.
- :func:`linear_args`: the operands of a linear layer ``input @ weight_t``
  as TorchInductor nodes, with extra operands expanded to the output.
- :func:`extend_triton_template_linear_choices`: Triton choices of the FP8
  linear template, whose epilogue is described by the same three parallel
  lists (names, tensor operands, scalar operands) as the placeholder
  operators' epilogue programs.
"""

import functools
import math
from typing import Any, Dict, List, Optional, Sequence

import sympy
import torch

from quorlin.graph_compiler import config as fx_config
from quorlin.utils import checks, inductor_utils

from .. import utils
from ..utils import has_triton_language

# (BLOCK_M, BLOCK_N, BLOCK_K, num_stages, num_warps), before fitting to the
# problem size.
_MM_TILES = (
    (32, 32, 16, 1, 2),
    (32, 32, 128, 2, 4),
    (32, 64, 32, 5, 8),
    (64, 32, 32, 5, 8),
    (64, 32, 128, 5, 4),
    (64, 64, 16, 2, 4),
    (64, 64, 32, 2, 4),
    (64, 64, 64, 3, 8),
    (64, 64, 128, 5, 4),
    (64, 128, 32, 3, 4),
    (64, 128, 32, 4, 8),
    (64, 128, 64, 3, 4),
    (64, 128, 128, 4, 4),
    (128, 64, 32, 3, 4),
    (128, 64, 32, 4, 8),
    (128, 128, 32, 2, 8),
    (128, 128, 32, 3, 4),
    (128, 128, 64, 3, 4),
    (128, 128, 64, 5, 8),
)

# Smallest tile extent Triton's dot accepts.
_MIN_BLOCK = 16


def _hint(size) -> int:
    """A concrete value of a size: itself when it is a number, else the
    graph's hint for it (no guard)."""
    try:
        return int(size)
    except TypeError:
        return inductor_utils.size_hint(size)


def _next_power_of_2(n: int) -> int:
    return 1 << max(n - 1, 0).bit_length()


def mm_configs(m, n, k, *, min_block_k: int = _MIN_BLOCK) -> List[Any]:
    """``triton.Config`` candidates for an [m, k] x [k, n] GEMM.

    Tile extents shrink to the problem (never below 16, nor ``BLOCK_K``
    below ``min_block_k``), warps to the tile; duplicates are dropped.
    Symbolic sizes are fitted by their hints.
    """
    import triton

    m_, n_, k_ = (max(_hint(size), 1) for size in (m, n, k))
    seen = set()
    configs = []
    for block_m, block_n, block_k, num_stages, num_warps in _MM_TILES:
        block_m = max(min(block_m, _next_power_of_2(m_)), _MIN_BLOCK)
        block_n = max(min(block_n, _next_power_of_2(n_)), _MIN_BLOCK)
        block_k = max(min(block_k, _next_power_of_2(k_)), min_block_k)
        num_warps = max(min(num_warps, block_m * block_n // 256), 1)
        key = (block_m, block_n, block_k, num_stages, num_warps)
        if key in seen:
            continue
        seen.add(key)
        configs.append(
            triton.Config(
                {"BLOCK_M": block_m, "BLOCK_N": block_n, "BLOCK_K": block_k},
                num_stages=num_stages,
                num_warps=num_warps,
            )
        )
    return configs


def shared_memory_bytes(config, a_itemsize: int, b_itemsize: int, mat2_num: int = 1) -> int:
    """Shared memory a GEMM template needs with ``config``: one A tile and
    ``mat2_num`` B tiles per pipeline stage."""
    kw = config.kwargs
    per_stage = kw["BLOCK_K"] * (kw["BLOCK_M"] * a_itemsize + mat2_num * kw["BLOCK_N"] * b_itemsize)
    return max(config.num_stages, 1) * per_stage


def _shared_memory_limit(device: torch.device) -> Optional[int]:
    """Shared memory a block may use on ``device``, or None when unknown."""
    if device is None or device.type != "cuda" or not torch.cuda.is_available():
        return None
    props = torch.cuda.get_device_properties(device)
    return getattr(props, "shared_memory_per_block_optin", None)


def early_mm_config_prune(configs, mat1, mat2, mat2_num: int = 1) -> List[Any]:
    """The candidates of ``configs`` worth rendering for ``mat1 @ mat2``.

    ``mat2_num`` is the number of B matrices of ``mat2``'s shape the template
    reads per A tile (2 for the gated GELU).  Drops candidates whose shared
    memory exceeds the device's limit (when the device is known) and
    repeats; keeps the order.
    """
    limit = _shared_memory_limit(mat1.get_device())
    a_size, b_size = mat1.get_dtype().itemsize, mat2.get_dtype().itemsize
    seen = set()
    kept = []
    for config in configs:
        key = (tuple(sorted(config.kwargs.items())), config.num_stages, config.num_warps)
        if key in seen:
            continue
        seen.add(key)
        if limit is not None and shared_memory_bytes(config, a_size, b_size, mat2_num) > limit:
            continue
        kept.append(config)
    return kept


def acc_type(dtype: torch.dtype) -> str:
    """Triton accumulator type of a GEMM whose output has ``dtype``:
    float32 for every floating type but float64."""
    return "tl.float64" if dtype == torch.float64 else "tl.float32"


def _cuda_arch(device: torch.device) -> int:
    """Compute capability of ``device`` as major * 100 + minor * 10; 0 when
    it is not an available NVIDIA CUDA device."""
    if device is None or device.type != "cuda" or not checks.is_nvidia_cuda() or not torch.cuda.is_available():
        return 0
    major, minor = torch.cuda.get_device_capability(device)
    return major * 100 + minor * 10


def _cuda_version() -> int:
    """PyTorch's CUDA version as major * 1000 + minor * 10; 0 without CUDA."""
    version = checks.torch_cuda_version()
    return 0 if version is None else version[0] * 1000 + version[1] * 10


def mm_options(config, m, n, k, layout) -> Dict[str, Any]:
    """Template keyword arguments of one candidate: its tiles, stages and
    warps, and the GEMM parameters the templates read.

    Never holds ``input_nodes``, ``layout`` or ``WITH_BIAS``.
    """
    block_k = config.kwargs["BLOCK_K"]
    even_k = inductor_utils.statically_known_true(sympy.Eq(sympy.Mod(k, block_k), 0))
    # Like TorchInductor: TF32 in a template only where its result matches
    # cuBLAS's closely enough, unless exact parity is not asked for.
    aligned = all(
        inductor_utils.statically_known_true(sympy.Eq(sympy.Mod(size, align), 0))
        for size, align in ((m, 16), (n, 16), (k, 8))
    )
    allow_tf32 = torch.backends.cuda.matmul.allow_tf32 and (
        not getattr(inductor_utils.inductor_config(), "force_same_precision", True) or aligned
    )
    return dict(
        config.kwargs,
        GROUP_M=8,
        EVEN_K=even_k,
        ALLOW_TF32=allow_tf32,
        ACC_TYPE=acc_type(layout.dtype),
        B_PROLOGUE_CAST_TYPE=None,
        USE_FAST_ACCUM=False,
        MAX_NUM_IMPRECISE_ACC=None,
        HAS_INLINE_ASM=has_triton_language("inline_asm_elementwise"),
        ENABLE_FAST_MATH=bool(fx_config.triton.enable_fast_math),
        CUDA_ARCH=_cuda_arch(layout.device),
        CUDA_VERSION=_cuda_version(),
        num_stages=config.num_stages,
        num_warps=config.num_warps,
    )


def linear_args(input, weight_t, *others, out_dtype=torch.float32):
    """The operands of ``input @ weight_t`` as TorchInductor nodes.

    ``input`` is [..., K] and ``weight_t`` [K, N].  Returns ``[m, n, k,
    mm_layout, mat1, mat2, *others_expanded]``: m is the product of the
    leading sizes of ``input`` (1 for a 1-D input), ``mm_layout`` the [m, n]
    layout of the flattened GEMM with ``out_dtype``, ``mat1`` and ``mat2``
    the realized ``input`` (leading dimensions kept) and ``weight_t``, and
    ``others_expanded`` each of ``others`` expanded to the output's size
    [..., N] as a view of the realized operand (stride 0 along broadcast
    dimensions, no copy).
    """
    mat1, mat2 = inductor_utils.realize_inputs(input, weight_t)
    *batch, k1 = mat1.get_size()
    k2, n = mat2.get_size()
    k = inductor_utils.check_equals_and_simplify(k1, k2)
    m = functools.reduce(lambda a, b: a * b, batch, sympy.Integer(1))
    mm_layout = inductor_utils.fixed_layout(mat1.get_device(), out_dtype, [m, n])
    out_size = [*batch, n]
    expanded = [inductor_utils.realize_view(inductor_utils.expand(other, out_size)) for other in others]
    return [m, n, k, mm_layout, mat1, mat2, *expanded]


# -- GEMM template text ---------------------------------------------------------------

# The start of a GEMM template's kernel body after ``def_kernel``: the sizes
# and strides of A [M, K] and B [K, N], an early return for an empty output,
# the program's output tile (grouped ordering, GROUP_M tile rows per group),
# the tile's row, column and K indices, and pointers to the first A and B
# tiles.  Load indices wrap past M and N, so the K loop needs no edge masks.
GEMM_TILE_PROLOGUE = r"""    M = {{size("A", 0)}}
    N = {{size("B", 1)}}
    K = {{size("A", 1)}}
    if M * N == 0:
        return
    stride_am = {{stride("A", 0)}}
    stride_ak = {{stride("A", 1)}}
    stride_bk = {{stride("B", 0)}}
    stride_bn = {{stride("B", 1)}}

    pid = tl.program_id(0).to(INDEX_DTYPE)
    grid_m = (M + BLOCK_M - 1) // BLOCK_M
    grid_n = (N + BLOCK_N - 1) // BLOCK_N
    width = GROUP_M * grid_n
    group_id = pid // width
    group_size = min(grid_m - group_id * GROUP_M, GROUP_M)
    pid_m = group_id * GROUP_M + (pid % group_size)
    pid_n = (pid % width) // group_size

    rm = pid_m * BLOCK_M + tl.arange(0, BLOCK_M).to(INDEX_DTYPE)
    rn = pid_n * BLOCK_N + tl.arange(0, BLOCK_N).to(INDEX_DTYPE)
    # Rows and columns past M and N wrap around; the contiguity hints hold
    # only where no tile wraps.
    if M % BLOCK_M == 0:
        ram = tl.max_contiguous(tl.multiple_of(rm % M, BLOCK_M), BLOCK_M)
    else:
        ram = rm % M
    if N % BLOCK_N == 0:
        rbn = tl.max_contiguous(tl.multiple_of(rn % N, BLOCK_N), BLOCK_N)
    else:
        rbn = rn % N
    rk = tl.arange(0, BLOCK_K).to(INDEX_DTYPE)
    A_ptr = A + (ram[:, None] * stride_am + rk[None, :] * stride_ak)
    B_ptr = B + (rk[:, None] * stride_bk + rbn[None, :] * stride_bn)
"""


# -- FP8 linear template ----------------------------------------------------------------

# A [M, K] and B [K, N] are float8; the product accumulates in ACC_TYPE and
# the epilogue (scales, residual, bias, activation) is applied by
# TorchInductor's output hook from the extra inputs that follow A and B.
FP8_LINEAR_TEMPLATE_SOURCE = (
    r"""
{{def_kernel("A", "B")}}
"""
    + GEMM_TILE_PROLOGUE
    + r"""
    acc = tl.zeros((BLOCK_M, BLOCK_N), dtype=ACC_TYPE)
    for k in range(K, 0, -BLOCK_K):
        if EVEN_K:
            a = tl.load(A_ptr)
            b = tl.load(B_ptr)
        else:
            a = tl.load(A_ptr, mask=rk[None, :] < k, other=0.0)
            b = tl.load(B_ptr, mask=rk[:, None] < k, other=0.0)
        A_ptr += BLOCK_K * stride_ak
        B_ptr += BLOCK_K * stride_bk
        acc += tl.dot(a, b, out_dtype=ACC_TYPE)

    idx_m = rm[:, None]
    idx_n = rn[None, :]
    mask = (idx_m < M) & (idx_n < N)
    {{store_output(("idx_m", "idx_n"), "acc", "mask", val_shape=("BLOCK_M", "BLOCK_N"))}}
"""
)


@functools.cache
def fp8_linear_template():
    """The FP8 linear ``TritonTemplate`` (created on first use)."""
    return inductor_utils.triton_template("quorlin_fp8_linear", FP8_LINEAR_TEMPLATE_SOURCE)


# Operand types of the template's dot: those both Triton and the reference's
# scaled matrix multiply accept (not both Float8_e5m2).
_FP8_OPERANDS = {
    (torch.float8_e4m3fn, torch.float8_e4m3fn),
    (torch.float8_e4m3fn, torch.float8_e5m2),
    (torch.float8_e5m2, torch.float8_e4m3fn),
}
_FP8_OUTPUTS = (torch.float16, torch.bfloat16, torch.float32)
_BINARY_STEPS = ("add", "mul")
_UNARY_STEPS = ("relu", "gelu")
# FP8 dot products need K tiles of at least 32 elements.
_FP8_MIN_BLOCK_K = 32


def fp8_linear_epilogue_reasons(
    epilogue_ops, epilogue_tensor_args, epilogue_scalar_args, extra_inputs: int
) -> List[str]:
    """Why the FP8 linear template cannot compute an epilogue program; empty
    when it can.

    The template knows "add" and "mul" with a tensor operand (True: the next
    extra input) or a scalar one, and "relu" and "gelu" (tanh form) without
    operands; every tensor operand must have its extra input.
    """
    reasons = []
    if not len(epilogue_ops) == len(epilogue_tensor_args) == len(epilogue_scalar_args):
        reasons.append(
            f"epilogue lists differ in length: {len(epilogue_ops)} ops, {len(epilogue_tensor_args)} tensor "
            f"operands, {len(epilogue_scalar_args)} scalar operands"
        )
        return reasons
    for name, tensor, scalar in zip(epilogue_ops, epilogue_tensor_args, epilogue_scalar_args):
        if name in _BINARY_STEPS:
            if tensor is None and scalar is None:
                reasons.append(f"epilogue step {name!r} has no operand")
        elif name in _UNARY_STEPS:
            if tensor is not None or scalar is not None:
                reasons.append(f"epilogue step {name!r} takes no operand")
        else:
            reasons.append(f"epilogue step {name!r} is not supported")
    tensors = sum(tensor is not None for tensor in epilogue_tensor_args)
    if tensors != extra_inputs:
        reasons.append(f"{tensors} tensor operands for {extra_inputs} extra inputs")
    return reasons


def fp8_linear_template_reasons(mat1, mat2, layout, extra_inputs: int, epilogue) -> List[str]:
    """Why no FP8 linear template choice can be offered; empty when one can.

    ``epilogue`` is ``(epilogue_ops, epilogue_tensor_args,
    epilogue_scalar_args)``.
    """
    reasons = []
    if layout.device.type != "cuda":
        reasons.append(f"output on {layout.device.type}, not CUDA")
    elif _cuda_arch(layout.device) < 890:
        reasons.append("float8 dot products need compute capability 8.9 or higher")
    if (mat1.get_dtype(), mat2.get_dtype()) not in _FP8_OPERANDS:
        reasons.append(f"operands {mat1.get_dtype()} x {mat2.get_dtype()} are not a supported float8 pair")
    if layout.dtype not in _FP8_OUTPUTS:
        reasons.append(f"output dtype {layout.dtype} is not float16, bfloat16 or float32")
    if len(mat1.get_size()) != 2 or len(layout.size) != 2:
        reasons.append("the template multiplies 2-D operands into a 2-D output")
    reasons.extend(fp8_linear_epilogue_reasons(*epilogue, extra_inputs))
    if not reasons and not utils.use_triton_template(layout):
        reasons.append("TorchInductor does not offer GEMM templates here (max-autotune off or Triton not a backend)")
    return reasons


def _gelu_tanh(ops, x):
    """GELU in its tanh form, written with TorchInductor's ops."""
    dtype = torch.float32
    inner = ops.mul(
        ops.constant(math.sqrt(2.0 / math.pi), dtype),
        ops.add(x, ops.mul(ops.constant(0.044715, dtype), ops.mul(x, ops.mul(x, x)))),
    )
    return ops.mul(ops.mul(ops.constant(0.5, dtype), x), ops.add(ops.constant(1.0, dtype), ops.tanh(inner)))


def linear_epilogue_fn(
    epilogue_ops: Sequence[str], epilogue_tensor_args: Sequence[Any], epilogue_scalar_args: Sequence[Any]
):
    """The template epilogue computing an epilogue program in float32:
    called with the accumulator and one loaded value per tensor operand, in
    program order."""
    steps = list(zip(epilogue_ops, epilogue_tensor_args, epilogue_scalar_args))

    def epilogue(acc, *extras):
        ops = inductor_utils.ops()
        extras = iter(extras)
        out = acc
        for name, tensor, scalar in steps:
            if name == "relu":
                out = ops.relu(out)
            elif name == "gelu":
                out = _gelu_tanh(ops, out)
            else:
                if tensor is not None:
                    operand = ops.to_dtype(next(extras), torch.float32)
                else:
                    operand = ops.constant(scalar, torch.float32)
                out = ops.add(out, operand) if name == "add" else ops.mul(out, operand)
        return out

    return epilogue


def extend_triton_template_linear_choices(
    choices,
    args,
    layout,
    mm_layout,
    m,
    n,
    k,
    *,
    epilogue_ops,
    epilogue_tensor_args,
    epilogue_scalar_args,
) -> None:
    """Appends FP8 linear template choices for ``args`` (mat1, mat2, then one
    extra input per tensor operand of the epilogue) to ``choices``.

    Appends nothing when :func:`fp8_linear_template_reasons` finds a reason.
    ``mm_layout`` is the flattened GEMM's layout; the template writes
    ``layout`` directly.
    """
    mat1, mat2, *extras = args
    epilogue = (list(epilogue_ops), list(epilogue_tensor_args), list(epilogue_scalar_args))
    if fp8_linear_template_reasons(mat1, mat2, layout, len(extras), epilogue):
        return
    template = fp8_linear_template()
    epilogue_fn = linear_epilogue_fn(*epilogue)
    configs = mm_configs(m, n, k, min_block_k=_FP8_MIN_BLOCK_K)
    for config in early_mm_config_prune(configs, mat1, mat2):
        options = mm_options(config, m, n, k, mm_layout)
        template.maybe_append_choice(
            choices,
            input_nodes=list(args),
            layout=layout,
            suffix_args=len(extras),
            epilogue_fn=epilogue_fn,
            epilogue_fn_hash=repr(epilogue),
            **options,
        )
