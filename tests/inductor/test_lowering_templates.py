"""The gated-GELU and FP8 linear Triton templates, rendered by TorchInductor
for a described CUDA device and run under Triton's interpreter on CPU
tensors against PyTorch references; the fast-math branches compiled to PTX
for sm_80 (no GPU needed).

The interpreter has no libdevice: the exact tanh the gated-GELU template
calls is replaced by an interpretable one (the text itself is checked
separately).  bf16 arithmetic is wrong under the interpreter, so inputs are
fp32/fp16 and FP8.
"""

import math

import pytest
import torch

pytest.importorskip("triton")

import quorlin.inductor.kernels  # noqa: E402,F401
from quorlin.graph_compiler import config as fx_config  # noqa: E402
from quorlin.inductor.kernels import gated_gelu, mm_common, scaled_matmul  # noqa: E402
from quorlin.utils import inductor_utils  # noqa: E402
from tests.inductor.lowering_harness import (  # noqa: E402
    ChoiceRecorder,
    describe,
    fake_cuda,
    input_node,
    interpretable_libdevice,
    interpreted_kernel,
    kernel_arguments,
    lowering_graph,
    scaled_matmul_call,
)



@pytest.fixture(autouse=True)
def fresh_inductor_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("TORCHINDUCTOR_CACHE_DIR", str(tmp_path / "inductor"))


@pytest.fixture(scope="module")
def libdevice():
    return interpretable_libdevice()


def _randn(*shape, dtype=torch.float32, seed=0):
    gen = torch.Generator().manual_seed(seed + sum(shape))
    return torch.randn(*shape, generator=gen).to(dtype)


def _grid(m, n, choice):
    tiles = describe(choice)[1]
    return (max(math.ceil(m / tiles["BLOCK_M"]) * math.ceil(n / tiles["BLOCK_N"]), 1),)


# -- gated GELU ---------------------------------------------------------------------------


def _gated_gelu_options(m, n, k, layout, **overrides):
    import triton

    config = triton.Config(
        {key: overrides.pop(key) for key in ("BLOCK_M", "BLOCK_N", "BLOCK_K")},
        num_stages=2,
        num_warps=overrides.pop("num_warps", 4),
    )
    return {**mm_common.mm_options(config, m, n, k, layout), **overrides}


def render_gated_gelu(m, n, k, dtype, with_bias, **overrides):
    """One gated-GELU template choice over x [m, k], w [k, 2n] and b [2n]
    (the lowering's column halves), with explicit tiles and overrides."""
    with fake_cuda(), lowering_graph() as graph:
        x = input_node(graph, "x", [m, k], dtype)
        w = input_node(graph, "w", [k, 2 * n], dtype)
        b = input_node(graph, "b", [2 * n], dtype)
        halves = [inductor_utils.realize_inputs(inductor_utils.slice_view(w, 1, s, s + n)) for s in (0, n)]
        bias = [inductor_utils.realize_inputs(inductor_utils.slice_view(b, 0, s, s + n)) for s in (0, n)]
        layout = inductor_utils.fixed_layout(torch.device("cuda", 0), dtype, [m, n])
        choices = []
        gated_gelu.gated_gelu_template.maybe_append_choice(
            choices,
            input_nodes=[x, *halves, *(bias if with_bias else [])],
            layout=layout,
            WITH_BIAS=with_bias,
            **_gated_gelu_options(m, n, k, layout, **overrides),
        )
    (choice,) = choices
    return choice


def gated_gelu_reference(x, w, b):
    x, w = x.double(), w.double()
    n = w.shape[1] // 2
    first, second = x @ w[:, :n], x @ w[:, n:]
    if b is not None:
        first, second = first + b[:n].double(), second + b[n:].double()
    return first * torch.nn.functional.gelu(second, approximate="tanh")


def run_gated_gelu(choice, x, w, b, m, n, libdevice):
    kernel = interpreted_kernel(choice, libdevice)
    out = torch.full((m, n), math.nan, dtype=x.dtype)
    kernel(_grid(m, n, choice), *kernel_arguments(choice, {"A": x, "B": w, "C": w, "D": b, "E": b}, [], out))
    return out


def _tolerance(dtype):
    return {"rtol": 1e-4, "atol": 1e-4} if dtype == torch.float32 else {"rtol": 1e-2, "atol": 1e-2}


@pytest.mark.parametrize(
    "m,n,k,dtype,with_bias",
    [
        # one tile overhanging M and N, K tail (40 = 32 + 8), bias on the 12 valid columns
        (20, 12, 40, torch.float32, True),
        # several tiles in both directions, even K, no bias
        (70, 36, 64, torch.float16, False),
    ],
)
def test_gated_gelu_template_choice_from_the_lowering_matches_reference(
    monkeypatch, libdevice, m, n, k, dtype, with_bias
):
    """Template choices exactly as the lowering builds them (weight and bias
    halves as views of the placeholder's operands)."""
    import torch._inductor.config as inductor_config

    recorder = ChoiceRecorder(monkeypatch, select=False)
    with fake_cuda(), lowering_graph() as graph, inductor_config.patch(max_autotune_gemm=True):
        x_node = input_node(graph, "x", [m, k], dtype)
        w_node = input_node(graph, "w", [k, 2 * n], dtype)
        b_node = input_node(graph, "b", [2 * n], dtype) if with_bias else None
        # the lowering keeps only tiles with BLOCK_K < K: render from the smallest one
        monkeypatch.setattr(gated_gelu, "mm_configs", lambda *a: mm_common.mm_configs(16, 16, 16))
        monkeypatch.setattr(gated_gelu, "gated_gelu_configs", lambda dtype: [])
        gated_gelu.tuned_gated_gelu(x_node, w_node, b_node)
    templates = [c for c in recorder.calls[0].choices if describe(c)[0] == "triton:quorlin_gated_gelu"]
    assert templates
    x, w = _randn(m, k, dtype=dtype), _randn(k, 2 * n, dtype=dtype, seed=1)
    b = _randn(2 * n, dtype=dtype, seed=2) if with_bias else None
    out = run_gated_gelu(templates[0], x, w, b, m, n, libdevice)
    torch.testing.assert_close(out.double(), gated_gelu_reference(x, w, b), **_tolerance(dtype))


@pytest.mark.parametrize(
    "m,n,k,with_bias,overrides",
    [
        # K = 0: no K step; bias halves give b1 * gelu(b2) on every row
        (5, 12, 0, True, dict(BLOCK_M=16, BLOCK_N=16, BLOCK_K=16)),
        (5, 12, 0, False, dict(BLOCK_M=16, BLOCK_N=16, BLOCK_K=16)),
        # K tail with fast accumulation (the accumulator as the dot's operand)
        (24, 20, 24, True, dict(BLOCK_M=16, BLOCK_N=16, BLOCK_K=16, USE_FAST_ACCUM=True)),
        # even K: unmasked K loads, tiles overhanging M and N
        (24, 20, 32, True, dict(BLOCK_M=16, BLOCK_N=16, BLOCK_K=16)),
        # K smaller than BLOCK_K: a single masked step
        (33, 17, 5, True, dict(BLOCK_M=16, BLOCK_N=16, BLOCK_K=16)),
    ],
)
def test_gated_gelu_template_edges_match_reference(libdevice, m, n, k, with_bias, overrides):
    choice = render_gated_gelu(m, n, k, torch.float32, with_bias, **overrides)
    x, w = _randn(m, k), _randn(k, 2 * n, seed=1)
    b = _randn(2 * n, seed=2) if with_bias else None
    out = run_gated_gelu(choice, x, w, b, m, n, libdevice)
    expected = gated_gelu_reference(x, w, b)
    torch.testing.assert_close(out.double(), expected, rtol=1e-5, atol=1e-5)


def test_gated_gelu_template_empty_output_returns_before_loading(libdevice):
    """A program launched for an output without rows returns at once (its
    loads would divide by the zero extent).  (TorchInductor renders no
    template for an output without columns.)"""
    m, n = 0, 12
    choice = render_gated_gelu(m, n, 8, torch.float32, True, BLOCK_M=16, BLOCK_N=16, BLOCK_K=16)
    kernel = interpreted_kernel(choice, libdevice)
    x, w, b, out = torch.randn(m, 8), torch.randn(8, 2 * n), torch.randn(2 * n), torch.empty(m, n)
    kernel((1,), *kernel_arguments(choice, {"A": x, "B": w, "C": w, "D": b, "E": b}, [], out))


def _rendered_source(choice):
    with open(choice.bmreq.module_path) as f:
        return f.read()


@pytest.mark.parametrize(
    "with_bias,overrides,present,absent",
    [
        (False, {}, ["def triton_quorlin_gated_gelu(arg_A, arg_C, out_ptr0)"], ["D + rn", "E + rn"]),
        (True, {}, ["D + rn", "E + rn", "libdevice.tanh(tmp)"], ["inline_asm", "max_num_imprecise_acc"]),
        (False, {"MAX_NUM_IMPRECISE_ACC": 32}, ["max_num_imprecise_acc=MAX_NUM_IMPRECISE_ACC"], []),
        # fast math needs inline asm, sm_75 and CUDA 11: one missing keeps the exact tanh
        (False, {"ENABLE_FAST_MATH": True, "HAS_INLINE_ASM": True, "CUDA_ARCH": 800, "CUDA_VERSION": 12000},
         ["tanh.approx.f32"], ["libdevice.tanh"]),
        (False, {"ENABLE_FAST_MATH": True, "HAS_INLINE_ASM": True, "CUDA_ARCH": 700, "CUDA_VERSION": 12000},
         ["libdevice.tanh(tmp)"], ["tanh.approx"]),
        (False, {"ENABLE_FAST_MATH": True, "HAS_INLINE_ASM": False, "CUDA_ARCH": 800, "CUDA_VERSION": 12000},
         ["libdevice.tanh(tmp)"], ["tanh.approx"]),
    ],
)
def test_gated_gelu_rendered_text(with_bias, overrides, present, absent):
    choice = render_gated_gelu(32, 16, 16, torch.float16, with_bias, BLOCK_M=16, BLOCK_N=16, BLOCK_K=16, **overrides)
    source = _rendered_source(choice)
    for text in present:
        assert text in source
    for text in absent:
        assert text not in source


@pytest.mark.parametrize(
    "block,num_warps,acc_type,instructions,not_instructions",
    [
        # 128 x 128 tile over 256 threads: an even count per thread, packed pairs
        (128, 8, "tl.float16", ["tanh.approx.f16x2"], []),
        # 16 x 16 tile over 256 threads: one element each, unpacked
        (16, 8, "tl.float16", ["tanh.approx.f16 "], ["tanh.approx.f16x2"]),
        (32, 4, "tl.float32", ["tanh.approx.f32"], ["tanh.approx.f16"]),
    ],
)
def test_gated_gelu_fast_tanh_compiles_to_the_expected_instruction(
    block, num_warps, acc_type, instructions, not_instructions
):
    import importlib.util

    import triton
    from triton.backends.compiler import GPUTarget

    fast = dict(ENABLE_FAST_MATH=True, HAS_INLINE_ASM=True, CUDA_ARCH=800, CUDA_VERSION=12000, ACC_TYPE=acc_type)
    choice = render_gated_gelu(
        256, 128, 64, torch.float16, False, BLOCK_M=block, BLOCK_N=block, BLOCK_K=16, num_warps=num_warps, **fast
    )
    spec = importlib.util.spec_from_file_location("ptx_" + choice.name, choice.bmreq.module_path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    kernel = getattr(module, choice.bmreq.kernel_name)
    source = triton.compiler.ASTSource(fn=kernel.fn, signature=kernel.triton_meta["signature"], constexprs={})
    ptx = triton.compile(source, target=GPUTarget("cuda", 80, 32), options={"num_warps": num_warps}).asm["ptx"]
    for instruction in instructions:
        assert instruction in ptx
    for instruction in not_instructions:
        assert instruction not in ptx


# -- FP8 linear ---------------------------------------------------------------------------

FP8 = torch.float8_e4m3fn


def fp8_template_choices(monkeypatch, m, n, k, out_dtype, extras, activation):
    """The FP8 template choices for an input [m, k] and a weight [n, k] with
    the given extra operands (name -> tensor), as the scaled-matmul lowering
    builds them.

    The lowering leaves K = 0 to the placeholder, so those choices are
    built from the lowering's epilogue description directly.
    """
    import torch._inductor.config as inductor_config

    recorder = ChoiceRecorder(monkeypatch, select=False)
    config = {"inductor.fp8_linear_use_triton_template": True, "inductor.max_autotune_cublaslt_algos": 0}
    with fake_cuda(), lowering_graph() as graph, inductor_config.patch(max_autotune_gemm=True), fx_config.patch(config):
        x = input_node(graph, "x", [m, k], FP8)
        w = input_node(graph, "w", [n, k], FP8)
        nodes = {name: input_node(graph, name, list(t.shape), t.dtype) for name, t in extras.items()}
        if k > 0:
            # The output layout given, not asked of the fake: CUDA's
            # reference takes no bias with a Float32 output (the lowering
            # leaves such calls to it), the template's arithmetic is the same.
            scaled_matmul.tuned_scaled_matmul_add_activation(
                x,
                w,
                nodes.get("bias"),
                nodes.get("other"),
                activation,
                out_dtype,
                nodes.get("scale_a"),
                nodes.get("scale_b"),
                layout=inductor_utils.fixed_layout(torch.device("cuda", 0), out_dtype, [m, n]),
            )
            return [c for c in recorder.calls[0].choices if describe(c)[0] == "triton:quorlin_fp8_linear"]
        weight_t = inductor_utils.permute_view(w, [1, 0])
        m_, n_, k_, mm_layout, *args = mm_common.linear_args(x, weight_t, *nodes.values())
        steps = [("mul" if name.startswith("scale") else "add", True) for name in nodes]
        steps += [(activation, None)] if activation else []
        choices = []
        mm_common.extend_triton_template_linear_choices(
            choices,
            args,
            inductor_utils.fixed_layout(torch.device("cuda", 0), out_dtype, [m, n]),
            mm_layout,
            m_,
            n_,
            k_,
            epilogue_ops=[name for name, _ in steps],
            epilogue_tensor_args=[tensor for _, tensor in steps],
            epilogue_scalar_args=[None] * len(steps),
        )
    return choices


EPILOGUES = [
    # extra operands (in the lowering's order), activation, output dtype
    ({}, None, torch.float32),
    ({"scale_a": (), "scale_b": (1,)}, None, torch.float32),
    ({"other": "out"}, "relu", torch.float32),
    ({"bias": "n"}, "gelu", torch.float16),
    ({"scale_a": (1,), "scale_b": (), "other": "row", "bias": "n"}, "gelu", torch.float32),
    ({"scale_a": (), "other": "out", "bias": "n"}, "relu", torch.float16),
]


def _extras(spec, m, n, out_dtype):
    shapes = {"out": (m, n), "row": (1, n), "n": (n,)}
    extras = {}
    for seed, (name, shape) in enumerate(spec.items()):
        if name.startswith("scale"):
            extras[name] = torch.rand(shape, generator=torch.Generator().manual_seed(seed)) + 0.5
        else:
            extras[name] = _randn(*shapes[shape], dtype=out_dtype, seed=seed)
    # the lowering lists them scale_a, scale_b, other, bias
    order = ["scale_a", "scale_b", "other", "bias"]
    return {name: extras[name] for name in order if name in extras}


def fp8_linear_reference(x, w, extras, activation, out_dtype):
    """The placeholder's function in float64: scaled product, residual,
    bias, activation."""
    out = x.double() @ w.double().t()
    for name in ("scale_a", "scale_b"):
        if name in extras:
            out = out * extras[name].double()
    for name in ("other", "bias"):
        if name in extras:
            out = out + extras[name].double()
    if activation == "relu":
        out = out.relu()
    elif activation == "gelu":
        out = torch.nn.functional.gelu(out, approximate="tanh")
    return out.to(out_dtype)


@pytest.mark.parametrize("spec,activation,out_dtype", EPILOGUES)
@pytest.mark.parametrize("m,n,k", [(40, 48, 80), (16, 32, 0)])
def test_fp8_linear_template_matches_placeholder(monkeypatch, libdevice, spec, activation, out_dtype, m, n, k):
    """Every epilogue row (scales, residual, bias, relu/gelu), tiles
    overhanging M and N, a K tail (80 = 2 x 32 + 16) and K = 0."""
    extras = _extras(spec, m, n, out_dtype)
    choices = fp8_template_choices(monkeypatch, m, n, k, out_dtype, extras, activation)
    assert choices
    choice = min(choices, key=lambda c: (describe(c)[1]["BLOCK_M"], describe(c)[1]["BLOCK_N"]))
    x, w = _randn(m, k, dtype=FP8), _randn(n, k, dtype=FP8, seed=1)
    kernel = interpreted_kernel(choice, libdevice)
    out = torch.full((m, n), math.nan, dtype=out_dtype)
    kernel(_grid(m, n, choice), *kernel_arguments(choice, {"A": x, "B": w}, list(extras.values()), out))
    expected = fp8_linear_reference(x, w, extras, activation, out_dtype)
    torch.testing.assert_close(out, expected, **_tolerance(out_dtype))
    if k > 0:
        placeholder = scaled_matmul_call(x, w, extras, activation, out_dtype)
        torch.testing.assert_close(out, placeholder, **_tolerance(out_dtype))
