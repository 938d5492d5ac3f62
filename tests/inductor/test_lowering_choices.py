"""The gated-GELU and scaled-matmul lowerings: the choices they hand to
algorithm selection (names, order, keywords), the calls they leave to the
placeholder, and compiled results against eager.

CPU graphs go through ``torch.compile`` (the CUDA-only choices are absent
there); the CUDA choice lists are built for a described CUDA device by
calling the lowerings in a lowering context, without compiling.  Every test
gets a fresh TorchInductor cache directory.
"""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest
import torch
import torch._inductor.config as inductor_config
from torch._inductor.utils import run_and_get_code

import quorlin.inductor.kernels  # noqa: F401
from quorlin.graph_compiler import config as fx_config
from quorlin.graph_compiler.graph_compiler import compile_fx
from quorlin.inductor.kernels import gated_gelu, scaled_matmul
from quorlin.utils import inductor_utils
from tests.conftest import requires_cuda, requires_sm89
from tests.inductor.lowering_harness import ChoiceRecorder, describe, fake_cuda, input_node, lowering_graph
from tests.inductor.lowering_harness import scaled_matmul_call as scaled

quorlin_inductor = torch.ops.quorlin_inductor
FP8 = torch.float8_e4m3fn
BF16, F16, F32 = torch.bfloat16, torch.float16, torch.float32


@pytest.fixture(autouse=True)
def fresh_compiles(tmp_path, monkeypatch):
    monkeypatch.setenv("TORCHINDUCTOR_CACHE_DIR", str(tmp_path / "inductor"))
    torch._dynamo.reset()
    yield
    torch._dynamo.reset()


def _compile(fn, *args, autotune):
    """Compiles ``fn`` with TorchInductor (one graph, no breaks) and returns
    its result and the generated wrapper code."""
    with inductor_config.patch(max_autotune_gemm=autotune):
        return run_and_get_code(torch.compile(fn, backend="inductor", fullgraph=True), *args)


def _randn(*shape, dtype=torch.float32, seed=0):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed)).to(dtype)


# -- gated GELU on CPU --------------------------------------------------------------------


def gated(x, w, b=None):
    return quorlin_inductor.gated_gelu(x, w, b)


@pytest.mark.parametrize(
    "with_bias,autotune,config,expected",
    [
        # the fused-GELU cuBLAS choice is CUDA-only (elsewhere its GELU is the erf form)
        (True, True, {}, [("quorlin_cuda_gated_gelu", {"fuse_gelu": False}), ("quorlin_aten_gated_gelu", {})]),
        (False, True, {}, [("quorlin_cuda_gated_gelu", {"fuse_gelu": False}), ("quorlin_aten_gated_gelu", {})]),
        (True, False, {}, [("quorlin_cuda_gated_gelu", {"fuse_gelu": False})]),
        (True, True, {"cuda.disable": True}, [("quorlin_aten_gated_gelu", {})]),
        (False, False, {"cuda.optimize_lowp_gemm": False}, [("quorlin_aten_gated_gelu", {})]),
    ],
)
def test_gated_gelu_choices_on_cpu(monkeypatch, with_bias, autotune, config, expected):
    recorder = ChoiceRecorder(monkeypatch)
    x, w = _randn(8, 16), _randn(16, 12, seed=1)
    args = (x, w, _randn(12, seed=2)) if with_bias else (x, w)
    with fx_config.patch(config):
        out, (code,) = _compile(gated, *args, autotune=autotune)
    (call,) = recorder.calls
    assert call.name == "quorlin_gated_gelu"
    assert [describe(c) for c in call.choices] == expected
    assert len(call.input_nodes) == (5 if with_bias else 3)
    torch.testing.assert_close(out, gated(*args))
    # the chosen extern kernel is called, and its module imported first
    assert "extern_kernels.quorlin_" in code
    assert "import quorlin.inductor.kernels.gated_gelu" in code
    assert "quorlin_inductor.gated_gelu.default" not in code


def test_gated_gelu_with_a_bias_per_row_is_left_to_the_placeholder(monkeypatch):
    """A [M, 2N] bias broadcasts in the reference; the template and the
    kernels take [2N]."""
    recorder = ChoiceRecorder(monkeypatch)
    args = (_randn(8, 16), _randn(16, 12, seed=1), _randn(8, 12, seed=2))
    out, (code,) = _compile(gated, *args, autotune=True)
    assert recorder.calls == []
    assert "torch.ops.quorlin_inductor.gated_gelu.default" in code
    torch.testing.assert_close(out, gated(*args))


def test_no_allowed_choice_leaves_the_call_to_the_placeholder(monkeypatch):
    """Extern kernels not among the autotuning backends, and no template on
    CPU: the placeholder runs instead of the compile failing."""
    recorder = ChoiceRecorder(monkeypatch)
    args = (_randn(8, 16), _randn(16, 12, seed=1), _randn(12, seed=2))
    with inductor_config.patch(max_autotune_gemm_backends="TRITON"):
        out, (code,) = _compile(gated, *args, autotune=True)
    assert recorder.calls == []
    assert "torch.ops.quorlin_inductor.gated_gelu.default" in code
    torch.testing.assert_close(out, gated(*args))


# -- scaled matmul on CPU -----------------------------------------------------------------


def _extras(names, m, n):
    make = {
        "bias": lambda: _randn(n, seed=3),
        "other": lambda: _randn(m, n, seed=4),
        "scale_a": lambda: torch.tensor(0.5),
        "scale_b": lambda: torch.tensor([2.0]),
        "scale_result": lambda: torch.tensor(4.0),
    }
    return {name: make[name]() for name in names}


@pytest.mark.parametrize(
    "names,activation,config,flags",
    [
        ((), None, {}, {}),
        (("bias",), "relu", {}, {"bias": True}),
        (("bias", "other", "scale_a", "scale_b", "scale_result"), "gelu", {},
         {"bias": True, "other": True, "scale_a": True, "scale_b": True, "scale_result": True}),
        # the configuration's fast accumulation reaches the kernels; no
        # cuBLASLt (CUDA) nor template (GPU) choice on CPU
        (("other",), None, {"gemm_use_fast_accum": True, "inductor.fp8_linear_use_triton_template": True},
         {"other": True, "use_fast_accum": True}),
    ],
)
def test_scaled_matmul_choices_on_cpu(monkeypatch, names, activation, config, flags):
    recorder = ChoiceRecorder(monkeypatch)
    x, w = _randn(2, 8, 32, dtype=FP8), _randn(16, 32, dtype=FP8, seed=1)
    extras = _extras(names, 8, 16)

    def fn(x, w, *tensors):
        return scaled(x, w, dict(zip(extras, tensors)), activation, torch.float32)

    with fx_config.patch(config):
        out, (code,) = _compile(fn, x, w, *extras.values(), autotune=True)
    (call,) = recorder.calls
    assert call.name == "quorlin_scaled_matmul_add_activation"
    expected_kwargs = {"activation": activation, "out_dtype": torch.float32, "use_fast_accum": False, **flags}
    assert [describe(c) for c in call.choices] == [("quorlin_aten_scaled_matmul_add_activation", expected_kwargs)]
    # input nodes: the input, the weight seen transposed, the extras in the
    # order scale_a, scale_b, other, bias, scale_result
    assert len(call.input_nodes) == 2 + len(names)
    assert list(call.input_nodes[1].get_size()) == [32, 16]
    assert list(call.layout.size) == [2, 8, 16]
    torch.testing.assert_close(out, scaled(x, w, extras, activation, torch.float32))
    assert "extern_kernels.quorlin_aten_scaled_matmul_add_activation(" in code
    assert "import quorlin.inductor.kernels.scaled_matmul" in code
    assert "quorlin_inductor.scaled_matmul_add_activation.default" not in code


def test_scaled_matmul_with_a_widening_residual_is_left_to_the_placeholder(monkeypatch):
    """A residual [2, M, N] widens the reference's [M, N] result; the
    kernels get their extras expanded to the product's shape."""
    recorder = ChoiceRecorder(monkeypatch)
    x, w, other = _randn(8, 32, dtype=FP8), _randn(16, 32, dtype=FP8, seed=1), _randn(2, 8, 16, seed=2)

    def fn(x, w, other):
        return scaled(x, w, {"other": other}, "relu", torch.float32)

    out, (code,) = _compile(fn, x, w, other, autotune=True)
    assert recorder.calls == []
    assert "torch.ops.quorlin_inductor.scaled_matmul_add_activation.default" in code
    torch.testing.assert_close(out, fn(x, w, other))


@pytest.mark.parametrize("how", ["static", "dynamic", "compile_fx max-autotune"])
def test_scaled_matmul_with_a_0_dim_residual_keeps_the_eager_dtype(monkeypatch, how):
    """A 0-dim residual promotes like a Python number: the bfloat16 product
    keeps its dtype.  The kernels get their extras expanded to the output,
    where a float32 residual promoted the result to float32."""
    recorder = ChoiceRecorder(monkeypatch)
    x, w = _randn(5, 32, dtype=FP8), _randn(16, 32, dtype=FP8, seed=1)

    def fn(x, w, other):
        return scaled(x, w, {"other": other}, None, torch.bfloat16)

    for other in (torch.tensor(1.5), torch.tensor(-0.3, dtype=torch.float64)):
        torch._dynamo.reset()
        if how == "compile_fx max-autotune":
            options = {"cudagraphs": False, "inductor.mode": "max-autotune"}
            with fx_config.patch(options):
                out = torch.compile(fn, backend=compile_fx, fullgraph=True)(x, w, other)
        else:
            out = torch.compile(fn, backend="inductor", fullgraph=True, dynamic=how == "dynamic")(x, w, other)
        eager = fn(x, w, other)
        assert out.dtype == eager.dtype == torch.bfloat16
        torch.testing.assert_close(out, eager, rtol=0, atol=0)
    assert recorder.calls == []


def test_compile_fx_lowers_placeholders_and_matches_eager(monkeypatch):
    """Through quorlin's own backend (which imports the lowerings)."""
    recorder = ChoiceRecorder(monkeypatch)

    def fn(x, w, b, x8, w8):
        return gated(x, w, b), scaled(x8, w8, {}, "gelu", torch.float32)

    args = (_randn(8, 16), _randn(16, 12, seed=1), _randn(12, seed=2))
    args += (_randn(8, 32, dtype=FP8), _randn(16, 32, dtype=FP8))
    with fx_config.patch({"cudagraphs": False}):
        out = torch.compile(fn, backend=compile_fx, fullgraph=True)(*args)
    assert [call.name for call in recorder.calls] == ["quorlin_gated_gelu", "quorlin_scaled_matmul_add_activation"]
    torch.testing.assert_close(out, fn(*args))


def test_dynamic_batch_sizes_reuse_one_lowered_graph(monkeypatch):
    recorder = ChoiceRecorder(monkeypatch)

    def fn(x, w, b, x8, w8, other, scale):
        return gated(x, w, b), scaled(x8, w8, {"other": other, "scale_a": scale}, "relu", torch.float32)

    compiled = torch.compile(fn, backend="inductor", dynamic=True, fullgraph=True)
    w, b, w8 = _randn(16, 12), _randn(12, seed=1), _randn(16, 32, dtype=FP8, seed=2)
    for m in (8, 13):
        x8, other = _randn(m, 32, dtype=FP8, seed=m), _randn(m, 16, seed=m + 1)
        args = (_randn(m, 16, seed=m), w, b, x8, w8, other, torch.tensor(0.5))
        for got, want in zip(compiled(*args), fn(*args)):
            torch.testing.assert_close(got, want)
    assert [call.name for call in recorder.calls] == ["quorlin_gated_gelu", "quorlin_scaled_matmul_add_activation"]


# -- lowerings called directly: what is left to the placeholder ----------------------------


def _is_placeholder_call(node, op):
    from torch._inductor import ir

    inner = node.data.data if isinstance(node, ir.TensorBox) else node
    return isinstance(inner, ir.FallbackKernel) and inner.op_overload is op


@pytest.mark.parametrize(
    "x_size,w_size,b_size,b_dtype,outcome",
    [
        ((8, 16), (16, 12), (12,), F32, "lowered"),
        ((8, 16), (16, 12), (1, 12), F32, "placeholder"),  # 2-D bias
        # a bias of another dtype: the reference's addmm refuses it, the
        # template would add it
        ((8, 16), (16, 12), (12,), F16, "placeholder"),
        # inputs outside the placeholder's domain: it runs and reports them
        ((8, 16), (16, 7), None, F32, "even and at least 2"),  # halves of different widths
        ((2, 8, 16), (16, 12), None, F32, "must be a matrix|2D"),  # batched input
    ],
)
def test_gated_gelu_lowering_leaves_unsupported_calls(monkeypatch, x_size, w_size, b_size, b_dtype, outcome):
    recorder = ChoiceRecorder(monkeypatch, select=False)
    with lowering_graph() as graph:
        x = input_node(graph, "x", x_size, torch.float32, device="cpu")
        w = input_node(graph, "w", w_size, torch.float32, device="cpu")
        b = None if b_size is None else input_node(graph, "b", b_size, b_dtype, device="cpu")
        if outcome in ("lowered", "placeholder"):
            node = gated_gelu.gated_gelu_lowering(None, x, w, b)
            assert _is_placeholder_call(node, quorlin_inductor.gated_gelu.default) == (outcome == "placeholder")
        else:
            with pytest.raises(RuntimeError, match=outcome):
                gated_gelu.gated_gelu_lowering(None, x, w, b)
    assert bool(recorder.calls) == (outcome == "lowered")


@pytest.mark.parametrize(
    "extras,out_dtype,outcome",
    [
        ({"scale_a": (), "scale_b": (1,), "scale_result": (1, 1), "bias": (16,), "other": (1, 16)}, torch.float32,
         "lowered"),
        # per-row/column scales: in this CPU graph they are CPU scales, which the call reads by value (one
        # element); the fake result of the CPU call refuses them as the call itself does
        ({"scale_a": (8, 1), "scale_b": (1, 16)}, torch.bfloat16, "expected scale_a on the CPU to have one element"),
        ({"bias": (1, 16)}, torch.float32, "placeholder"),  # bias not 1-D
        ({"other": (2, 8, 16)}, torch.float32, "placeholder"),  # widens the result
        # outside the placeholder's domain: it runs and reports them
        ({"bias": (8,)}, torch.float32, "Bias must be size 16"),
        ({"scale_b": (1, 16)}, torch.float32, "expected scale_b on the CPU to have one element"),
        ({"scale_result": (2,)}, torch.float32, "expected scale_result to have one element"),
    ],
)
def test_scaled_matmul_lowering_leaves_unsupported_calls(monkeypatch, extras, out_dtype, outcome):
    recorder = ChoiceRecorder(monkeypatch, select=False)
    with lowering_graph() as graph:
        x = input_node(graph, "x", (8, 32), FP8, device="cpu")
        w = input_node(graph, "w", (16, 32), FP8, device="cpu")
        nodes = {name: input_node(graph, name, size, torch.float32, device="cpu") for name, size in extras.items()}
        args = (None, x, w, nodes.get("bias"), nodes.get("other"), None, out_dtype)
        args += (nodes.get("scale_a"), nodes.get("scale_b"), nodes.get("scale_result"))
        if outcome in ("lowered", "placeholder"):
            node = scaled_matmul.scaled_matmul_add_activation_lowering(*args)
            placeholder = quorlin_inductor.scaled_matmul_add_activation.default
            assert _is_placeholder_call(node, placeholder) == (outcome == "placeholder")
        else:
            with pytest.raises(RuntimeError, match=outcome):
                scaled_matmul.scaled_matmul_add_activation_lowering(*args)
    assert bool(recorder.calls) == (outcome == "lowered")


# -- CUDA choice lists, built for a described device ----------------------------------------


def _gated_gelu_cuda_choices(monkeypatch, k=64, autotune=True, cpp_wrapper=False, layout=None):
    recorder = ChoiceRecorder(monkeypatch, select=False)
    with (
        fake_cuda(),
        lowering_graph(cpp_wrapper=cpp_wrapper) as graph,
        inductor_config.patch(max_autotune_gemm=autotune),
    ):
        x = input_node(graph, "x", [256, k], torch.float16)
        w = input_node(graph, "w", [k, 256], torch.float16)
        b = input_node(graph, "b", [256], torch.float16)
        gated_gelu.tuned_gated_gelu(x, w, b, layout=layout)
    (call,) = recorder.calls
    return call


def test_gated_gelu_cuda_choice_order(monkeypatch):
    call = _gated_gelu_cuda_choices(monkeypatch)
    described = [describe(c) for c in call.choices]
    names = [name for name, _ in described]
    templates = names.count("triton:quorlin_gated_gelu")
    assert templates > 1
    assert names == ["triton:quorlin_gated_gelu"] * templates + [
        "quorlin_cuda_gated_gelu",
        "quorlin_cuda_gated_gelu",
        "quorlin_aten_gated_gelu",
    ]
    # the template's own configuration first, every template with BLOCK_K < K
    assert described[0][1] == {"BLOCK_M": 128, "BLOCK_N": 128, "BLOCK_K": 32, "num_stages": 4, "num_warps": 8}
    assert all(tiles["BLOCK_K"] < 64 for _, tiles in described[:templates])
    assert [kw for _, kw in described[templates:]] == [{"fuse_gelu": True}, {"fuse_gelu": False}, {}]


@pytest.mark.parametrize(
    "options,expected",
    [
        # K = 32: the template's own BLOCK_K is not below K
        ({"k": 32}, None),
        # C++ wrapper: no Python extern kernel
        ({"cpp_wrapper": True}, ["triton:quorlin_gated_gelu"]),
        # without max-autotune: no template, and only the first choice
        ({"autotune": False}, ["quorlin_cuda_gated_gelu"]),
    ],
)
def test_gated_gelu_cuda_choice_variants(monkeypatch, options, expected):
    call = _gated_gelu_cuda_choices(monkeypatch, **options)
    described = [describe(c) for c in call.choices]
    if expected is None:
        tiles = [t for name, t in described if name.startswith("triton:")]
        assert tiles and all(t["BLOCK_K"] < 32 for t in tiles)
    else:
        assert sorted(set(name for name, _ in described)) == expected


def test_gated_gelu_explicit_layout_is_the_output_layout(monkeypatch):
    from quorlin.utils import inductor_utils

    layout = inductor_utils.fixed_layout(torch.device("cuda", 0), torch.float16, [256, 128], [1, 256])
    call = _gated_gelu_cuda_choices(monkeypatch, autotune=False, layout=layout)
    assert call.layout is layout


def _scaled_cuda_choices(monkeypatch, config=(), autotune=True, cpp_wrapper=False, scale_result=False, layout=None):
    recorder = ChoiceRecorder(monkeypatch, select=False)
    settings = {"inductor.max_autotune_cublaslt_algos": 4, **dict(config)}
    with (
        fake_cuda(),
        lowering_graph(cpp_wrapper=cpp_wrapper) as graph,
        inductor_config.patch(max_autotune_gemm=autotune),
        fx_config.patch(settings),
    ):
        x = input_node(graph, "x", [64, 64], FP8)
        w = input_node(graph, "w", [32, 64], FP8)
        b = input_node(graph, "b", [32], torch.bfloat16)
        s = input_node(graph, "s", [], torch.float32)
        node = scaled_matmul.tuned_scaled_matmul_add_activation(
            x, w, b, None, "relu", torch.bfloat16, s, None, s if scale_result else None, layout=layout
        )
    return recorder.calls, node


CUBLASLT = "quorlin_cuda_scaled_matmul_add_activation"
ATEN = "quorlin_aten_scaled_matmul_add_activation"
TEMPLATE = "triton:quorlin_fp8_linear"


@pytest.mark.parametrize(
    "options,expected",
    [
        ({}, [CUBLASLT] * 4 + [ATEN]),
        ({"autotune": False}, [CUBLASLT]),
        ({"config": {"cuda.disable": True}}, [ATEN]),
        ({"config": {"cuda.optimize_scaled_gemm": False}}, [ATEN]),
        ({"config": {"inductor.max_autotune_cublaslt_algos": 0}}, [ATEN]),
        ({"config": {"inductor.fp8_linear_use_triton_template": True}}, [CUBLASLT] * 4 + [ATEN, TEMPLATE]),
        # the reference applies scale_result inside its GEMM: no template
        # then; nor cuBLASLt, which takes it with a Float8 output only
        ({"config": {"inductor.fp8_linear_use_triton_template": True}, "scale_result": True}, [ATEN]),
        ({"config": {"inductor.fp8_linear_use_triton_template": True}, "cpp_wrapper": True}, [TEMPLATE]),
    ],
)
def test_scaled_matmul_cuda_choices(monkeypatch, options, expected):
    (call,), _ = _scaled_cuda_choices(monkeypatch, **options)
    names = [describe(c)[0] for c in call.choices]
    # templates collapse to one entry: their number depends on the tiles
    collapsed = [name for i, name in enumerate(names) if name != TEMPLATE or i == 0 or names[i - 1] != TEMPLATE]
    assert collapsed == expected
    kwargs = [describe(c)[1] for c in call.choices if describe(c)[0] == CUBLASLT]
    assert [kw.pop("algo_idx") for kw in kwargs] == list(range(len(kwargs)))
    flags = {"activation": "relu", "out_dtype": torch.bfloat16, "use_fast_accum": False, "bias": True, "scale_a": True}
    if options.get("scale_result"):
        flags["scale_result"] = True
    assert all(kw == flags for kw in kwargs)
    # the output layout comes from a fake run of the reference
    assert list(call.layout.size) == [64, 32] and call.layout.dtype == torch.bfloat16


def test_scaled_matmul_without_any_choice_leaves_the_call_to_the_placeholder(monkeypatch):
    calls, node = _scaled_cuda_choices(monkeypatch, cpp_wrapper=True)
    assert calls == []
    assert _is_placeholder_call(node, quorlin_inductor.scaled_matmul_add_activation.default)


def test_scaled_matmul_explicit_layout_skips_the_fake_run(monkeypatch):
    from quorlin.utils import inductor_utils

    def no_fake_run(*args, **kwargs):
        raise AssertionError("the reference ran to find a layout that was given")

    monkeypatch.setattr(scaled_matmul, "aten_scaled_matmul_add_activation_kernel", no_fake_run)
    layout = inductor_utils.fixed_layout(torch.device("cuda", 0), torch.bfloat16, [64, 32])
    (call,), _ = _scaled_cuda_choices(monkeypatch, layout=layout)
    assert call.layout is layout


GATED_TEMPLATE = "triton:quorlin_gated_gelu"
GATED_EXTERN = ["quorlin_cuda_gated_gelu", "quorlin_cuda_gated_gelu", "quorlin_aten_gated_gelu"]


def _collapsed(names):
    """``names`` with each run of one template's choices as one entry: their
    number depends on the tiles."""
    return [name for i, name in enumerate(names) if not name.startswith("triton:") or i == 0 or names[i - 1] != name]


@pytest.mark.parametrize(
    "gate,value,autotune,gated_expected,scaled_expected",
    [
        ("use_triton_template", False, True, GATED_EXTERN, [CUBLASLT] * 4 + [ATEN]),
        ("use_aten_gemm_kernels", False, True, [GATED_TEMPLATE], [TEMPLATE]),
        # only the first choice, whatever TorchInductor's settings say
        ("use_max_autotune", False, True, [GATED_TEMPLATE], [CUBLASLT]),
        # every choice although TorchInductor's settings say otherwise (its
        # templates stay off without max-autotune)
        ("use_max_autotune", True, False, GATED_EXTERN, [CUBLASLT] * 4 + [ATEN]),
    ],
)
def test_autotuning_gates_decide_the_choice_lists(
    monkeypatch, gate, value, autotune, gated_expected, scaled_expected
):
    import quorlin.inductor.utils

    monkeypatch.setattr(quorlin.inductor.utils, gate, lambda *args: value)
    gated = [describe(c)[0] for c in _gated_gelu_cuda_choices(monkeypatch, autotune=autotune).choices]
    assert _collapsed(gated) == gated_expected
    if gate == "use_max_autotune" and not value:
        assert len(gated) == 1
    (call,), _ = _scaled_cuda_choices(
        monkeypatch, config={"inductor.fp8_linear_use_triton_template": True}, autotune=autotune
    )
    scaled = [describe(c)[0] for c in call.choices]
    assert _collapsed(scaled) == scaled_expected
    if gate == "use_max_autotune" and not value:
        assert len(scaled) == 1


def _lower_scaled_on_cuda(monkeypatch, k, out_dtype, activation, extras):
    """The scaled-matmul handler on a described CUDA device for an FP8 input
    [64, k] and weight [32, k] with ``extras`` (name -> (size, dtype,
    device)): "placeholder" when the call is left as it is, else the names
    of the choices handed to algorithm selection."""
    recorder = ChoiceRecorder(monkeypatch, select=False)
    left = []

    def placeholder(op, *args):
        left.append(op)
        return "placeholder"

    monkeypatch.setattr(inductor_utils, "fallback_to_operator", placeholder)
    with fake_cuda(), lowering_graph() as graph, inductor_config.patch(max_autotune_gemm=True):
        x = input_node(graph, "x", [64, k], FP8)
        w = input_node(graph, "w", [32, k], FP8)
        nodes = {
            name: input_node(graph, name, size, dtype, device=device)
            for name, (size, dtype, device) in extras.items()
        }
        result = scaled_matmul.scaled_matmul_add_activation_lowering(
            None, x, w, nodes.get("bias"), nodes.get("other"), activation, out_dtype,
            nodes.get("scale_a"), nodes.get("scale_b"), nodes.get("scale_result"),
        )
    if result == "placeholder":
        assert left == [quorlin_inductor.scaled_matmul_add_activation.default] and recorder.calls == []
        return "placeholder"
    (call,) = recorder.calls
    return [describe(c)[0] for c in call.choices]


LOWERED = [CUBLASLT, CUBLASLT, ATEN]  # two cuBLASLt algorithms by default


@pytest.mark.parametrize(
    "k,out_dtype,activation,extras,expected",
    [
        (64, BF16, "relu", {"bias": ([32], BF16, "cuda"), "other": ([64, 32], BF16, "cuda")}, LOWERED),
        (64, FP8, None, {"scale_result": ([], F32, "cuda")}, LOWERED),
        # the cuBLASLt operator refuses what the reference computes: the
        # reference is the first choice
        (64, BF16, None, {"scale_result": ([], F32, "cuda")}, [ATEN]),  # scale_result of a non-Float8 output
        (64, BF16, None, {"scale_a": ([], BF16, "cuda")}, [ATEN]),  # a scale that is not float32
        (64, BF16, None, {"other": ([64, 32], F32, "cuda")}, [ATEN]),  # a residual that promotes the result
        # the reference refuses what the other choices compute: the call
        # fails as in eager
        (64, F32, None, {"bias": ([32], BF16, "cuda")}, "placeholder"),  # bias with a Float32 output
        (64, FP8, None, {"other": ([64, 32], BF16, "cuda")}, "placeholder"),  # no Float8 arithmetic
        (64, FP8, "relu", {}, "placeholder"),
        # a CPU scalar cannot be expanded beside CUDA tensors (the fake run of
        # the reference failed on it)
        (64, BF16, None, {"scale_a": ([], F32, "cpu")}, "placeholder"),
        (64, BF16, None, {"other": ([], BF16, "cpu")}, "placeholder"),
        # a 0-dim residual of another dtype keeps the product's dtype; expanded
        # for the kernels it would promote the result
        (64, BF16, None, {"other": ([], F32, "cuda")}, "placeholder"),
        (64, BF16, "relu", {"other": ([], BF16, "cuda")}, LOWERED),
        # per-row/column scales (valid on the device): the lowering leaves them to the placeholder
        (64, BF16, None, {"scale_a": ([64, 1], F32, "cuda"), "scale_b": ([1, 32], F32, "cuda")}, "placeholder"),
        # K = 0: no product to scale, the placeholder decides the result
        (0, BF16, None, {"bias": ([32], BF16, "cuda")}, "placeholder"),
    ],
)
def test_scaled_matmul_cuda_calls_keep_the_references_function(monkeypatch, k, out_dtype, activation, extras, expected):
    assert _lower_scaled_on_cuda(monkeypatch, k, out_dtype, activation, extras) == expected


def test_compile_driver_does_not_serve_a_graph_lowered_under_other_settings():
    """TorchInductor's FX graph cache key knows nothing of quorlin's
    settings: the compile driver adds them, so a setting changed between two
    compiles of one graph takes effect, and the same settings hit again."""
    from torch._dynamo.utils import counters

    args = (_randn(8, 16), _randn(16, 12, seed=1), _randn(12, seed=2))
    runs = []
    for settings in ({}, {"cuda.disable": True}, {}):
        torch._dynamo.reset()
        counters.clear()
        with fx_config.patch({"cudagraphs": False, **settings}), inductor_config.patch(fx_graph_cache=True):
            out, (code,) = run_and_get_code(torch.compile(gated, backend=compile_fx, fullgraph=True), *args)
        torch.testing.assert_close(out, gated(*args))
        chosen = "quorlin_cuda_gated_gelu" if "extern_kernels.quorlin_cuda_gated_gelu" in code else "other"
        runs.append((chosen, counters["inductor"]["fxgraph_cache_hit"]))
    assert runs == [("quorlin_cuda_gated_gelu", 0), ("other", 0), ("quorlin_cuda_gated_gelu", 1)]


# -- FX graph cache: a fresh process finds the extern kernels ---------------------------------

_CACHE_SCRIPT = textwrap.dedent(
    """
    import sys
    import torch
    import quorlin
    from torch._dynamo.utils import counters

    if sys.argv[1] == "first":
        import quorlin.inductor.kernels  # registers the lowerings
    qi = torch.ops.quorlin_inductor

    def fn(x, w, b, x8, w8, s):
        return qi.gated_gelu(x, w, b), qi.scaled_matmul_add_activation(x8, w8, None, None, "relu", torch.float32, s)

    gen = torch.Generator().manual_seed(0)
    args = [torch.randn(8, 16, generator=gen), torch.randn(16, 12, generator=gen), torch.randn(12, generator=gen),
            torch.randn(8, 32, generator=gen).to(torch.float8_e4m3fn),
            torch.randn(16, 32, generator=gen).to(torch.float8_e4m3fn), torch.tensor(0.5)]
    with torch._inductor.config.patch(fx_graph_cache=True):
        out = torch.compile(fn, backend="inductor", fullgraph=True)(*args)
    for got, want in zip(out, fn(*args)):
        torch.testing.assert_close(got, want)
    hits, misses = counters["inductor"]["fxgraph_cache_hit"], counters["inductor"]["fxgraph_cache_miss"]
    print(sys.argv[1], hits, misses, "quorlin.inductor.kernels.gated_gelu" in sys.modules)
    """
)


def test_lowered_graph_loads_from_the_fx_graph_cache_in_a_fresh_process(tmp_path):
    """The first process lowers and caches; the second imports only the
    operator libraries, is served the cached code, and that code imports the
    extern kernels it calls."""
    script = tmp_path / "cached_graph.py"
    script.write_text(_CACHE_SCRIPT)
    env = {**os.environ, "TORCHINDUCTOR_CACHE_DIR": str(tmp_path / "inductor"), "TORCHINDUCTOR_COMPILE_THREADS": "1"}
    results = []
    for run in ("first", "second"):
        proc = subprocess.run([sys.executable, str(script), run], env=env, capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr[-3000:]
        results.append(proc.stdout.split()[-4:])
    assert results[0] == ["first", "0", "1", "True"]
    # served from the cache; the kernels' module was imported by the cached code
    assert results[1] == ["second", "1", "0", "True"]


# -- GPU ------------------------------------------------------------------------------------


@requires_cuda
@pytest.mark.parametrize("with_bias", [True, False])
def test_gated_gelu_autotuning_picks_and_runs_on_gpu(monkeypatch, with_bias):
    recorder = ChoiceRecorder(monkeypatch)
    gen = torch.Generator(device="cuda").manual_seed(0)
    x = torch.randn(256, 512, device="cuda", dtype=torch.float16, generator=gen)
    w = torch.randn(512, 512, device="cuda", dtype=torch.float16, generator=gen) / 16
    args = (x, w, torch.randn(512, device="cuda", dtype=torch.float16, generator=gen)) if with_bias else (x, w)
    out, (code,) = _compile(gated, *args, autotune=True)
    names = recorder.names()
    assert "triton:quorlin_gated_gelu" in names and "quorlin_cuda_gated_gelu" in names
    reference = gated(*[a.float() for a in args])
    torch.testing.assert_close(out.float(), reference, rtol=2e-2, atol=2e-2)


@requires_sm89
@pytest.mark.parametrize("template", [False, True])
def test_scaled_matmul_autotuning_picks_and_runs_on_gpu(monkeypatch, template):
    recorder = ChoiceRecorder(monkeypatch)
    gen = torch.Generator(device="cuda").manual_seed(0)
    x = torch.randn(128, 256, device="cuda", generator=gen).to(FP8)
    w = torch.randn(64, 256, device="cuda", generator=gen).to(FP8)
    b = torch.randn(64, device="cuda", generator=gen).bfloat16()
    s = torch.tensor(0.25, device="cuda")

    def fn(x, w, b, s):
        return quorlin_inductor.scaled_matmul_add_activation(x, w, b, None, "gelu", torch.bfloat16, s, s)

    with fx_config.patch({"inductor.fp8_linear_use_triton_template": template}):
        out, _ = _compile(fn, x, w, b, s, autotune=True)
    names = recorder.names()
    assert names[0] == CUBLASLT and (TEMPLATE in names) == template
    torch.testing.assert_close(out.float(), fn(x, w, b, s).float(), rtol=2e-2, atol=2e-2)


def _run_choice(choice, tensors, layout):
    """Runs one autotuning choice on the graph inputs ``tensors`` and returns
    its output.  A template kernel takes each input buffer once (views are
    offsets in its code); an extern kernel takes each input node as the view
    it describes."""
    if describe(choice)[0].startswith("triton:"):
        args = list({node.get_name(): tensors[node.get_name()] for node in choice.input_nodes}.values())
    else:
        args = []
        for node in choice.input_nodes:
            view = node.get_layout()
            size, stride = [int(s) for s in view.size], [int(s) for s in view.stride]
            args.append(tensors[node.get_name()].as_strided(size, stride, int(view.offset)))
    size, stride = [int(s) for s in layout.size], [int(s) for s in layout.stride]
    out = torch.empty_strided(size, stride, dtype=layout.dtype, device=layout.device)
    if hasattr(choice, "precompile"):
        choice.precompile()
    choice.benchmark(*args, out=out)
    torch.cuda.synchronize()
    return out


def _assert_every_choice_matches(call, tensors, reference):
    for choice in call.choices:
        out = _run_choice(choice, tensors, call.layout)
        message = describe(choice)
        torch.testing.assert_close(out.float(), reference, rtol=2e-2, atol=2e-2, msg=lambda m: f"{message}: {m}")


def _choices_on_gpu(monkeypatch, tensors, lower):
    recorder = ChoiceRecorder(monkeypatch, select=False)
    with lowering_graph() as graph, inductor_config.patch(max_autotune_gemm=True):
        nodes = {name: input_node(graph, name, t.shape, t.dtype, stride=t.stride()) for name, t in tensors.items()}
        lower(nodes)
    (call,) = recorder.calls
    return call


@requires_cuda
@pytest.mark.parametrize("with_bias", [True, False])
def test_every_gated_gelu_choice_matches_the_reference_on_gpu(monkeypatch, with_bias):
    gen = torch.Generator(device="cuda").manual_seed(0)
    tensors = {
        "x": torch.randn(192, 256, device="cuda", dtype=torch.float16, generator=gen),
        "w": torch.randn(256, 320, device="cuda", dtype=torch.float16, generator=gen) / 16,
        "b": torch.randn(320, device="cuda", dtype=torch.float16, generator=gen),
    }
    if not with_bias:
        del tensors["b"]
    call = _choices_on_gpu(monkeypatch, tensors, lambda n: gated_gelu.tuned_gated_gelu(n["x"], n["w"], n.get("b")))
    names = [describe(c)[0] for c in call.choices]
    assert "triton:quorlin_gated_gelu" in names and "quorlin_aten_gated_gelu" in names
    reference = gated(*[t.float() for t in tensors.values()])
    _assert_every_choice_matches(call, tensors, reference)


@requires_sm89
def test_every_scaled_matmul_choice_matches_the_reference_on_gpu(monkeypatch):
    gen = torch.Generator(device="cuda").manual_seed(0)
    tensors = {
        "x": torch.randn(128, 256, device="cuda", generator=gen).to(FP8),
        "w": torch.randn(96, 256, device="cuda", generator=gen).to(FP8),
        "bias": torch.randn(96, device="cuda", generator=gen).bfloat16(),
        "other": torch.randn(128, 96, device="cuda", generator=gen).bfloat16(),
        "scale": torch.tensor(0.125, device="cuda"),
    }

    def lower(n):
        scaled_matmul.tuned_scaled_matmul_add_activation(
            n["x"], n["w"], n["bias"], n["other"], "gelu", torch.bfloat16, n["scale"], n["scale"]
        )

    with fx_config.patch({"inductor.fp8_linear_use_triton_template": True, "inductor.max_autotune_cublaslt_algos": 3}):
        call = _choices_on_gpu(monkeypatch, tensors, lower)
    names = [describe(c)[0] for c in call.choices]
    assert names[:4] == [CUBLASLT] * 3 + [ATEN] and TEMPLATE in names
    t = tensors
    reference = quorlin_inductor.scaled_matmul_add_activation(
        t["x"], t["w"], t["bias"], t["other"], "gelu", torch.bfloat16, t["scale"], t["scale"]
    ).float()
    _assert_every_choice_matches(call, tensors, reference)


@requires_cuda
def test_benchmark_prints_a_ratio_per_case(tmp_path):
    script = pathlib.Path(__file__).parents[2] / "benchmarks" / "lowerings.py"
    env = {**os.environ, "TORCHINDUCTOR_CACHE_DIR": str(tmp_path / "inductor")}
    proc = subprocess.run([sys.executable, str(script), "--hidden", "256", "--tokens", "512"], env=env,
                          capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr[-3000:]
    rows = [line for line in proc.stdout.splitlines() if line.startswith(("gated gelu", "fp8 linear"))]
    assert rows and all(float(row.split()[-3]) > 0 for row in rows)
