"""TorchInductor lowering of ``quorlin_inductor.gated_gelu``.

The placeholder computes ``(x @ W1 + b1) * gelu_tanh(x @ W2 + b2)`` from an
input x [M, K], the two weight halves side by side as ``mat1`` [K, 2N] and
the two bias halves side by side as ``bias`` [2N].  Its lowering offers
TorchInductor's algorithm selection, in this order:

1. the one-kernel Triton template ``gated_gelu_template`` (one choice per
   surviving tile configuration, the template's own first);
2. the system's low-precision cuBLAS GEMMs with GELU fused into the second
   GEMM's epilogue, then without;
3. the placeholder's reference ``quorlin_inductor::gated_gelu_split``.

Without max-autotune only the first choice is used.  Calls the choices
cannot compute exactly as the reference does are left to the placeholder.
Importing this module registers the lowering (when the placeholder
operators exist); the operator libraries must be loaded first.
"""

import functools
from typing import TYPE_CHECKING, List

import sympy
import torch

from quorlin.graph_compiler import config as fx_config
from quorlin.utils import inductor_utils

from .. import utils
from ..utils import has_operators
from .mm_common import GEMM_TILE_PROLOGUE, early_mm_config_prune, mm_configs, mm_options

if TYPE_CHECKING:
    from torch._inductor.pattern_matcher import Match

aten = torch.ops.aten
quorlin_inductor = torch.ops.quorlin_inductor
quorlin_cuda = torch.ops.quorlin_cuda


def quorlin_cuda_gated_gelu_kernel(mat1, mat2, mat3, bias1=None, bias2=None, fuse_gelu=False):
    """Gated GELU on the low-precision cuBLAS GEMMs: ``mat1`` is x [M, K],
    ``mat2`` and ``mat3`` the weight halves [K, N], ``bias1`` and ``bias2``
    the bias halves [N] or None.  With ``fuse_gelu`` (and ``bias2``) the
    GELU runs in the second GEMM's epilogue.  Returns a new [M, N] tensor."""
    if bias1 is None:
        first = quorlin_cuda.cublas_lowp_mm(mat1, mat2)
    else:
        first = quorlin_cuda.cublas_lowp_addmm(bias1, mat1, mat2, 1.0, 1.0)
    if bias2 is None:
        second = quorlin_cuda.cublas_lowp_mm(mat1, mat3)
        aten.gelu_(second, approximate="tanh")
    elif fuse_gelu:
        second = quorlin_cuda.cublas_lowp_addmm_activation(bias2, mat1, mat3, 1.0, 1.0, True)
    else:
        second = quorlin_cuda.cublas_lowp_addmm(bias2, mat1, mat3, 1.0, 1.0)
        aten.gelu_(second, approximate="tanh")
    # Both GEMMs return fresh tensors: the product goes into the first.
    return first.mul_(second)


if has_operators(quorlin_cuda, "cublas_lowp_mm", "cublas_lowp_addmm", "cublas_lowp_addmm_activation"):
    quorlin_cuda_gated_gelu = inductor_utils.extern_kernel_choice(
        quorlin_cuda_gated_gelu_kernel, name="quorlin_cuda_gated_gelu", import_module=__name__
    )
else:
    quorlin_cuda_gated_gelu = None

if has_operators(quorlin_inductor, "gated_gelu_split"):
    aten_gated_gelu = inductor_utils.extern_kernel_choice(
        quorlin_inductor.gated_gelu_split,
        "quorlin_inductor::gated_gelu_split",
        name="quorlin_aten_gated_gelu",
        import_module=__name__,
    )
else:
    aten_gated_gelu = None


# -- Triton template --------------------------------------------------------------------

# TorchInductor's own software tanh of the variable "tmp", taken now: the
# compile driver imports this module before it installs the fast-math
# overrides, which must not reach this text.
_TANH_TEXT = inductor_utils.inductor_triton_text("tanh", "tmp")

_TEMPLATE_HEAD = (
    r"""
import triton
import triton.language as tl


@triton.jit
def num_threads():
    return tl.extra.cuda.num_threads()


{% if WITH_BIAS %}
{{def_kernel("A", "B", "C", "D", "E")}}
{% else %}
{{def_kernel("A", "B", "C")}}
{% endif %}
"""
    + GEMM_TILE_PROLOGUE
    + r"""    stride_ck = {{stride("C", 0)}}
    stride_cn = {{stride("C", 1)}}
    C_ptr = C + (rk[:, None] * stride_ck + rbn[None, :] * stride_cn)

    acc1 = tl.zeros((BLOCK_M, BLOCK_N), dtype=ACC_TYPE)
    acc2 = tl.zeros((BLOCK_M, BLOCK_N), dtype=ACC_TYPE)
    {% set imprecise = ", max_num_imprecise_acc=MAX_NUM_IMPRECISE_ACC" if MAX_NUM_IMPRECISE_ACC is not none else "" %}
    for k in range(K, 0, -BLOCK_K):
        if EVEN_K:
            a = tl.load(A_ptr)
            b = tl.load(B_ptr)
            c = tl.load(C_ptr)
        else:
            a = tl.load(A_ptr, mask=rk[None, :] < k, other=0.0)
            b = tl.load(B_ptr, mask=rk[:, None] < k, other=0.0)
            c = tl.load(C_ptr, mask=rk[:, None] < k, other=0.0)
        A_ptr += BLOCK_K * stride_ak
        B_ptr += BLOCK_K * stride_bk
        C_ptr += BLOCK_K * stride_ck
        if B_PROLOGUE_CAST_TYPE is not None:
            b = b.to(B_PROLOGUE_CAST_TYPE)
            c = c.to(B_PROLOGUE_CAST_TYPE)
        {% if USE_FAST_ACCUM %}
        acc1 = tl.dot(a, b, acc1, allow_tf32=ALLOW_TF32, out_dtype=ACC_TYPE{{imprecise}})
        acc2 = tl.dot(a, c, acc2, allow_tf32=ALLOW_TF32, out_dtype=ACC_TYPE{{imprecise}})
        {% else %}
        acc1 += tl.dot(a, b, allow_tf32=ALLOW_TF32, out_dtype=ACC_TYPE{{imprecise}})
        acc2 += tl.dot(a, c, allow_tf32=ALLOW_TF32, out_dtype=ACC_TYPE{{imprecise}})
        {% endif %}

    idx_m = rm[:, None]
    idx_n = rn[None, :]
    mask = (idx_m < M) & (idx_n < N)

    {% if WITH_BIAS %}
    d = tl.load(D + rn, mask=rn < N, other=0.0)
    acc1 += d[None, :]
    e = tl.load(E + rn, mask=rn < N, other=0.0)
    acc2 += e[None, :]
    {% endif %}

    tmp = (
        tl.full([1], 0.79788456, acc1.dtype)
        * acc2
        * (tl.full([1], 1.0, acc1.dtype) + tl.full([1], 0.044715, acc1.dtype) * (acc2 * acc2))
    )
    {% if HAS_INLINE_ASM and ENABLE_FAST_MATH and CUDA_ARCH >= 750 and CUDA_VERSION >= 11000 %}
    {% if ACC_TYPE == "tl.float16" %}
    # Packed form only when every thread holds an even number of elements.
    if (BLOCK_M * BLOCK_N) % (num_threads() * 2) == 0:
        tanh = tl.inline_asm_elementwise(
            "tanh.approx.f16x2 $0, $1;", "=r, r", [tmp], dtype=tl.float16, is_pure=True, pack=2
        )
    else:
        tanh = tl.inline_asm_elementwise(
            "tanh.approx.f16 $0, $1;", "=h, h", [tmp], dtype=tl.float16, is_pure=True, pack=1
        )
    {% else %}
    tanh = tl.inline_asm_elementwise("tanh.approx.f32 $0, $1;", "=f, f", [tmp], dtype=tl.float32, is_pure=True, pack=1)
    {% endif %}
    {% else %}
    tanh = """
)

_TEMPLATE_TAIL = r"""
    {% endif %}
    acc1 *= tl.full([1], 0.5, acc1.dtype) * acc2 * (tl.full([1], 1.0, acc1.dtype) + tanh)

    {{store_output(("idx_m", "idx_n"), "acc1", "mask", val_shape=("BLOCK_M", "BLOCK_N"))}}
"""

GATED_GELU_TEMPLATE_SOURCE = _TEMPLATE_HEAD + _TANH_TEXT + _TEMPLATE_TAIL

gated_gelu_template = inductor_utils.triton_template("quorlin_gated_gelu", GATED_GELU_TEMPLATE_SOURCE)


@functools.lru_cache(maxsize=None)
def gated_gelu_configs(dtype=torch.float16):
    """The template's own tile configurations for an output of ``dtype``,
    as ``triton.Config`` objects (one list per dtype: copy before adding)."""
    import triton

    candidates = [
        {
            "config": {"BLOCK_M": 128, "BLOCK_N": 128, "BLOCK_K": 32},
            "num_stages": 4 if dtype.itemsize <= 2 else 3,
            "num_warps": 8,
            "cond": True,
        },
    ]
    return [
        triton.Config(
            candidate["config"],
            num_stages=1 if torch.version.hip else candidate["num_stages"],
            num_warps=candidate["num_warps"],
        )
        for candidate in candidates
        if candidate["cond"]
    ]


# -- lowering ---------------------------------------------------------------------------


def gated_gelu_unsupported_reasons(input_size, mat1_size, bias_size=None, dtypes=()) -> List[str]:
    """Why the lowering leaves a gated-GELU call to the placeholder; empty
    when every choice computes what the placeholder does.

    Takes the operands' sizes (ints or sympy expressions); for symbolic
    sizes the compiled graph is guarded on the answer.  ``dtypes`` are the
    present operands' dtypes: the reference's GEMMs refuse mixed ones, which
    the template would compute.
    """
    reasons = []
    if len(set(dtypes)) > 1:
        reasons.append(f"operands of different dtypes {list(dtypes)}")
    if len(input_size) != 2:
        reasons.append(f"input is {len(input_size)}-D, not 2-D")
    if len(mat1_size) != 2:
        reasons.append(f"mat1 is {len(mat1_size)}-D, not 2-D")
        return reasons
    known = inductor_utils.guard_or_false
    width = mat1_size[-1]
    if not (known(sympy.Ge(width, 2)) and known(sympy.Eq(sympy.Mod(width, 2), 0))):
        reasons.append(f"mat1 width {width} is not even and at least 2")
    if bias_size is not None and not (len(bias_size) == 1 and known(sympy.Eq(bias_size[0], width))):
        reasons.append(f"bias of size {list(bias_size)} is not 1-D of the width of mat1 ({width})")
    return reasons


def _bias_half(bias, start, end):
    """One half of the bias as a unit-stride 1-D buffer view of static size."""
    half = inductor_utils.realize_inputs(inductor_utils.slice_view(bias, 0, start, end))
    half = inductor_utils.require_contiguous(half)
    inductor_utils.guard_static_sizes(half.get_size())
    return half


def tuned_gated_gelu(input, mat1, bias=None, *, layout=None):
    """The node autotuning picks for ``gated_gelu(input, mat1, bias)``:
    choices as the module describes; ``layout``, when given, is the output
    layout."""
    placeholder_args = (input, mat1, bias)
    width = mat1.get_size()[-1]
    mat1_ = inductor_utils.slice_view(mat1, -1, 0, width // 2)
    mat2_ = inductor_utils.slice_view(mat1, -1, width // 2, width)
    m, n, k, layout1, mat1, mat2 = inductor_utils.mm_args(input, mat1_, layout=layout)
    _, n2, _, _, _, mat3 = inductor_utils.mm_args(input, mat2_, layout=layout)

    b1 = b2 = None
    if bias is not None:
        bias = inductor_utils.realize_inputs(bias)
        b1 = _bias_half(bias, 0, n)
        b2 = _bias_half(bias, n, n + n2)

    args = [mat1, mat2, mat3]
    if bias is not None:
        args += [b1, b2]
    choices = []

    if utils.use_triton_template(layout1):
        candidates = [*gated_gelu_configs(dtype=layout1.dtype), *mm_configs(m, n, k)]
        for config in early_mm_config_prune(candidates, mat1, mat2, mat2_num=2):
            if not config.kwargs["BLOCK_K"] < inductor_utils.size_hint(k):
                continue
            options = mm_options(config, m, n, k, layout1)
            gated_gelu_template.maybe_append_choice(
                choices, input_nodes=args, layout=layout1, WITH_BIAS=bias is not None, **options
            )

    if utils.use_aten_gemm_kernels() and not inductor_utils.graph_uses_cpp_wrapper():
        if quorlin_cuda_gated_gelu is not None and not fx_config.cuda.disable and fx_config.cuda.optimize_lowp_gemm:
            # The fused GELU is the tanh form on CUDA only: elsewhere the
            # operator is ATen's _addmm_activation, whose GELU is the erf form.
            if layout1.device.type == "cuda":
                choices.append(quorlin_cuda_gated_gelu.bind(args, layout1, fuse_gelu=True))
            choices.append(quorlin_cuda_gated_gelu.bind(args, layout1, fuse_gelu=False))
        if aten_gated_gelu is not None:
            choices.append(aten_gated_gelu.bind(args, layout1))

    if not utils.use_max_autotune():
        choices = choices[:1]
    if not choices:
        # Nothing may replace the placeholder here: it runs as it is.
        return inductor_utils.fallback_to_operator(quorlin_inductor.gated_gelu.default, *placeholder_args)
    return inductor_utils.autotune_select_algorithm("quorlin_gated_gelu", choices, args, layout1)


if has_operators(quorlin_inductor, "gated_gelu", "gated_gelu_split"):

    @inductor_utils.register_post_grad_lowering(quorlin_inductor.gated_gelu.default)
    def gated_gelu_lowering(match: "Match", input, mat1, bias=None):
        bias_size = None if bias is None else bias.get_size()
        dtypes = [node.get_dtype() for node in (input, mat1, bias) if node is not None]
        if gated_gelu_unsupported_reasons(input.get_size(), mat1.get_size(), bias_size, dtypes):
            return inductor_utils.fallback_to_operator(quorlin_inductor.gated_gelu.default, input, mat1, bias)
        return tuned_gated_gelu(input, mat1, bias)
