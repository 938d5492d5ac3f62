"""Host-side pieces of the lowerings, without compiling: tile
configurations and options, the eligibility rules, operator detection, the
scaled-matmul extern kernels with their input preparation and per-thread
algorithm index, and the gated-GELU template's tanh text."""

import importlib.util
import os
import subprocess
import sys
import textwrap
import threading
import types

import pytest
import torch

import quorlin.inductor.kernels  # noqa: F401
from quorlin.graph_compiler import config as fx_config
from quorlin.inductor.kernels import gated_gelu, mm_common, scaled_matmul
from quorlin.inductor.utils import has_operators
from quorlin.utils import inductor_utils, states

triton = pytest.importorskip("triton")

ALGO_KEY = scaled_matmul.CUBLASLT_ALGO_IDX_KEY


# -- configurations -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "dtype,hip,stages",
    [(torch.float16, None, 4), (torch.bfloat16, None, 4), (torch.float32, None, 3), (torch.float16, "6.2", 1)],
)
def test_gated_gelu_configs(monkeypatch, dtype, hip, stages):
    monkeypatch.setattr(torch.version, "hip", hip)
    gated_gelu.gated_gelu_configs.cache_clear()
    try:
        configs = gated_gelu.gated_gelu_configs(dtype=dtype)
        assert [(c.kwargs, c.num_stages, c.num_warps) for c in configs] == [
            ({"BLOCK_M": 128, "BLOCK_N": 128, "BLOCK_K": 32}, stages, 8)
        ]
        assert gated_gelu.gated_gelu_configs(dtype=dtype) is configs
    finally:
        gated_gelu.gated_gelu_configs.cache_clear()


def _tiles(configs):
    return [(c.kwargs["BLOCK_M"], c.kwargs["BLOCK_N"], c.kwargs["BLOCK_K"], c.num_stages, c.num_warps) for c in configs]


def test_mm_configs_fit_the_problem():
    large = _tiles(mm_common.mm_configs(4096, 4096, 4096))
    assert (128, 128, 64, 5, 8) in large and len(set(large)) == len(large)
    # a tiny problem: tiles shrink to 16 (never below), warps to the tile, repeats go
    small = _tiles(mm_common.mm_configs(5, 3, 2))
    assert set(small) == {(16, 16, 16, s, 1) for s in {t[3] for t in small}}
    assert len(set(small)) == len(small)
    assert {t[2] for t in _tiles(mm_common.mm_configs(5, 3, 2, min_block_k=32))} == {32}


def _node(dtype, device="cpu"):
    return types.SimpleNamespace(get_dtype=lambda: dtype, get_device=lambda: torch.device(device))


def test_early_prune_drops_repeats_and_what_exceeds_shared_memory(monkeypatch):
    big = triton.Config({"BLOCK_M": 128, "BLOCK_N": 128, "BLOCK_K": 64}, num_stages=4, num_warps=8)
    small = triton.Config({"BLOCK_M": 64, "BLOCK_N": 64, "BLOCK_K": 32}, num_stages=2, num_warps=4)
    mat1, mat2 = _node(torch.float16, "cuda"), _node(torch.float16, "cuda")
    # one A and two B tiles of fp16 per stage
    assert mm_common.shared_memory_bytes(big, 2, 2, mat2_num=2) == 4 * 64 * (128 * 2 + 2 * 128 * 2)
    monkeypatch.setattr(mm_common, "_shared_memory_limit", lambda device: 160 * 1024)
    assert mm_common.early_mm_config_prune([big, small, big], mat1, mat2) == [big, small]
    assert mm_common.early_mm_config_prune([big, small], mat1, mat2, mat2_num=2) == [small]
    monkeypatch.setattr(mm_common, "_shared_memory_limit", lambda device: None)
    assert mm_common.early_mm_config_prune([big, small], mat1, mat2, mat2_num=2) == [big, small]


@pytest.mark.parametrize(
    "k,dtype,fast_math,even_k,acc",
    [(64, torch.float16, False, True, "tl.float32"), (40, torch.float32, True, False, "tl.float32")],
)
def test_mm_options(k, dtype, fast_math, even_k, acc):
    config = triton.Config({"BLOCK_M": 64, "BLOCK_N": 32, "BLOCK_K": 32}, num_stages=3, num_warps=4)
    layout = types.SimpleNamespace(dtype=dtype, device=torch.device("cpu"))
    with fx_config.patch({"triton.enable_fast_math": fast_math}):
        options = mm_common.mm_options(config, 64, 32, k, layout)
    template_params = {
        "BLOCK_M", "BLOCK_N", "BLOCK_K", "GROUP_M", "EVEN_K", "ACC_TYPE", "ALLOW_TF32", "B_PROLOGUE_CAST_TYPE",
        "USE_FAST_ACCUM", "MAX_NUM_IMPRECISE_ACC", "HAS_INLINE_ASM", "ENABLE_FAST_MATH", "CUDA_ARCH", "CUDA_VERSION",
    }
    assert set(options) == template_params | {"num_stages", "num_warps"}
    assert (options["EVEN_K"], options["ACC_TYPE"], options["ENABLE_FAST_MATH"]) == (even_k, acc, fast_math)
    assert (options["num_stages"], options["num_warps"], options["BLOCK_K"]) == (3, 4, 32)
    assert options["CUDA_ARCH"] == 0  # not a CUDA device


# -- eligibility ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sizes,reason",
    [
        (((8, 16), (16, 12), (12,)), None),
        (((8, 16), (16, 12), None), None),
        (((8, 16), (16, 7), None), "even"),
        (((8, 16), (16, 0), None), "even and at least 2"),
        (((8, 16), (16, 12), (6,)), "bias"),
        (((8, 16), (16, 12), (8, 12)), "bias"),
        (((2, 8, 16), (16, 12), None), "input is 3-D"),
        (((8, 16), (16, 12), (12,), [torch.float16] * 3), None),
        (((8, 16), (16, 12), (12,), [torch.float16, torch.float16, torch.float32]), "different dtypes"),
    ],
)
def test_gated_gelu_unsupported_reasons(sizes, reason):
    reasons = gated_gelu.gated_gelu_unsupported_reasons(*sizes)
    assert (reasons == []) == (reason is None)
    if reason:
        assert any(reason in r for r in reasons)


@pytest.mark.parametrize(
    "kwargs,reason",
    [
        ({}, None),
        ({"bias_size": (16,), "other_size": (1, 16), "scale_sizes": [("scale_a", ()), ("scale_b", (1, 1))]}, None),
        ({"other_size": (8, 16)}, None),
        ({"scale_sizes": [("scale_a", (8, 1))]}, "scale_a of size [8, 1]"),
        ({"scale_sizes": [("scale_result", (2,))]}, "scale_result"),
        ({"bias_size": (1, 16)}, "bias"),
        ({"bias_size": (32,)}, "bias"),
        ({"other_size": (2, 8, 16)}, "other"),
        ({"other_size": (8, 3)}, "other"),
        ({"weight_size": (16, 0), "input_size": (8, 0)}, "K is 0"),
    ],
)
def test_scaled_matmul_unsupported_reasons(kwargs, reason):
    sizes = {"input_size": (8, 32), "weight_size": (16, 32), **kwargs}
    reasons = scaled_matmul.scaled_matmul_unsupported_reasons(**sizes)
    assert (reasons == []) == (reason is None)
    if reason:
        assert any(reason in r for r in reasons)


CUDA, CPU = torch.device("cuda", 0), torch.device("cpu")
BF16, F32, FP8 = torch.bfloat16, torch.float32, torch.float8_e4m3fn


@pytest.mark.parametrize(
    "device,product,operands,activation,reason",
    [
        (CUDA, BF16, {"bias": (BF16, CUDA), "other": (BF16, CUDA), "scale_a": (F32, CUDA)}, "gelu", None),
        (CPU, F32, {"bias": (F32, CPU)}, None, None),  # the CPU reference takes a bias with any output
        (CUDA, F32, {"bias": (BF16, CUDA)}, None, "no bias with a Float32 output"),
        (CUDA, BF16, {"scale_a": (F32, CPU)}, None, "scale_a is on cpu"),
        (CUDA, FP8, {"other": (BF16, CUDA)}, None, "cannot add other"),
        (CUDA, FP8, {"scale_result": (F32, CUDA)}, "relu", "cannot apply relu"),
    ],
)
def test_scaled_matmul_dtype_reasons(device, product, operands, activation, reason):
    reasons = scaled_matmul.scaled_matmul_dtype_reasons(device, product, operands, activation)
    assert (reasons == []) == (reason is None)
    if reason:
        assert any(reason in r for r in reasons)


@pytest.mark.parametrize(
    "product,operands,reason",
    [
        (BF16, {"bias": BF16, "other": BF16, "scale_a": F32, "scale_b": F32}, None),
        (FP8, {"scale_result": F32}, None),
        (BF16, {"scale_result": F32}, "Float8 output only"),
        (F32, {"scale_b": torch.float64}, "scale_b is torch.float64"),
        (BF16, {"other": F32}, "adds other in the product's dtype"),
    ],
)
def test_cublaslt_unsupported_reasons(product, operands, reason):
    reasons = scaled_matmul.cublaslt_unsupported_reasons(product, operands)
    assert (reasons == []) == (reason is None)
    if reason:
        assert any(reason in r for r in reasons)


@pytest.mark.parametrize(
    "ops,tensors,scalars,extras,reason",
    [
        (["mul", "mul", "add", "add", "gelu"], [True, True, True, True, None], [None] * 5, 4, None),
        (["add", "relu"], [None, None], [1.5, None], 0, None),
        (["silu"], [None], [None], 0, "not supported"),
        (["add"], [None], [None], 0, "no operand"),
        (["relu"], [True], [None], 1, "takes no operand"),
        (["mul"], [True], [None], 2, "1 tensor operands for 2 extra inputs"),
        (["mul"], [True, True], [None], 2, "differ in length"),
    ],
)
def test_fp8_linear_epilogue_reasons(ops, tensors, scalars, extras, reason):
    reasons = mm_common.fp8_linear_epilogue_reasons(ops, tensors, scalars, extras)
    assert (reasons == []) == (reason is None)
    if reason:
        assert any(reason in r for r in reasons)


class _Namespace:
    """An operator namespace with some operators; lookups are recorded and
    the name "broken" raises something other than AttributeError."""

    def __init__(self, *names):
        self.names, self.looked_up = set(names), []

    def __getattr__(self, name):
        self.looked_up.append(name)
        if name == "broken":
            raise RuntimeError("lookup failed")
        if name not in self.names:
            raise AttributeError(name)
        return object()


@pytest.mark.parametrize(
    "present,wanted,result,looked_up",
    [
        (("a", "b"), ("a", "b"), True, ["a", "b"]),
        (("b",), ("a", "b"), False, ["a"]),  # stops at the first absent one
        (("a",), ("broken", "a"), False, ["broken"]),  # any error counts as absent
    ],
)
def test_has_operators(present, wanted, result, looked_up):
    namespace = _Namespace(*present)
    assert has_operators(namespace, *wanted) is result
    assert namespace.looked_up == looked_up


# -- autotuning gates ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "settings,triton_template,aten_kernels,autotune",
    [
        ({"max_autotune": False, "max_autotune_gemm": False}, False, True, False),
        ({"max_autotune": True, "max_autotune_gemm": False}, True, True, True),
        ({"max_autotune_gemm": True, "max_autotune_gemm_backends": "ATEN"}, False, True, True),
        ({"max_autotune_gemm": True, "max_autotune_gemm_backends": "TRITON"}, True, False, True),
    ],
)
def test_autotuning_gates_follow_torchinductors_settings(settings, triton_template, aten_kernels, autotune):
    from quorlin.inductor import utils
    from tests.inductor.lowering_harness import fake_cuda

    defaults = {"max_autotune": False, "max_autotune_gemm": False, "max_autotune_gemm_backends": "ATEN,TRITON"}
    settings = {**defaults, **settings}
    with fake_cuda(), torch._inductor.config.patch(settings):
        layout = inductor_utils.fixed_layout(torch.device("cuda", 0), torch.float16, [64, 64])
        assert utils.use_triton_template(layout) is triton_template
        assert utils.use_aten_gemm_kernels() is aten_kernels
        assert utils.use_max_autotune() is autotune


# -- scaled-matmul extern kernels ----------------------------------------------------------

FLAGS = ("bias", "other", "scale_a", "scale_b", "scale_result")


def _extra(name, m=4, n=6):
    """An extra operand as the kernels receive it: expanded to [m, n]."""
    value = {"scale_a": 2.0, "scale_b": 3.0, "scale_result": 5.0}.get(name)
    if value is not None:
        return torch.tensor(value).expand(m, n)
    if name == "bias":
        return torch.arange(float(n)).expand(m, n)
    return torch.arange(float(m * n)).reshape(m, n)


@pytest.mark.parametrize(
    "present",
    [(), ("scale_a", "scale_b", "other", "bias", "scale_result"), ("other", "scale_result"), ("bias",), ("scale_b",)],
)
def test_prepare_inputs_assigns_extras_in_order(present):
    order = [name for name in ("scale_a", "scale_b", "other", "bias", "scale_result") if name in present]
    extras = [_extra(name) for name in order]
    mat1, mat2 = torch.randn(4, 8), torch.randn(8, 6)
    flags = {name: (True if name in present else None) for name in FLAGS}
    result = scaled_matmul.prepare_inputs(mat1, mat2, extras, **flags)
    input, weight, *rest = result
    assert input is mat1 and torch.equal(weight, mat2.t())
    got = dict(zip(("bias", "other", "scale_a", "scale_b", "scale_result"), rest))
    for name in FLAGS:
        if name not in present:
            assert got[name] is None
        elif name == "other":
            assert got[name] is extras[order.index("other")]
        elif name == "bias":
            assert got[name].shape == (6,) and torch.equal(got[name], torch.arange(6.0))
        else:
            assert got[name].shape == (1,) and got[name].item() == {"scale_a": 2, "scale_b": 3, "scale_result": 5}[name]


def test_prepare_inputs_flags_and_counts():
    m1, m2 = torch.randn(4, 8), torch.randn(8, 6)
    # False is present: only None means absent
    out = scaled_matmul.prepare_inputs(m1, m2, [_extra("other")], bias=None, other=False, scale_a=None, scale_b=None,
                                       scale_result=None)
    assert out[3] is not None
    # surplus tensors are ignored
    out = scaled_matmul.prepare_inputs(m1, m2, [_extra("bias"), _extra("other")], True, None, None, None, None)
    assert out[2].shape == (6,) and out[3] is None
    with pytest.raises(ValueError, match=r"2 extra operands are flagged present \(other, scale_result\) but only 1"):
        scaled_matmul.prepare_inputs(m1, m2, [_extra("other")], None, True, None, None, True)
    with pytest.raises(TypeError):
        scaled_matmul.prepare_inputs(m1, m2, [], None, None, None, None)


def test_extras_broadcast_over_an_empty_batch_keep_their_values():
    """With no rows, expanded scales and bias still hold their values."""
    out = scaled_matmul.prepare_inputs(
        torch.randn(0, 8), torch.randn(8, 6), [_extra("scale_a", m=0), _extra("bias", m=0)], True, None, True, None,
        None
    )
    assert torch.equal(out[2], torch.arange(6.0)) and out[4].tolist() == [2.0]
    with pytest.raises(ValueError, match="not a broadcast dimension"):
        scaled_matmul.prepare_inputs(torch.randn(0, 8), torch.randn(8, 6), [torch.empty(0, 6)], True, None, None,
                                     None, None)


class _StubOps:
    """Stands for an operator namespace: records each call's arguments and
    the per-thread algorithm index it ran with, optionally raising."""

    def __init__(self, name, error=None):
        self.calls, self.error = [], error
        setattr(self, name, self._call)

    def _call(self, *args):
        self.calls.append((args, states.get_obj_in_tls(ALGO_KEY, "absent")))
        if self.error is not None:
            raise self.error
        return "result"


@pytest.fixture
def no_algo_index():
    states.remove_obj_in_tls(ALGO_KEY)
    yield
    states.remove_obj_in_tls(ALGO_KEY)


@pytest.mark.parametrize("algo_idx", [0, 3])
@pytest.mark.parametrize("previous", ["absent", 7])
@pytest.mark.parametrize("error", [None, RuntimeError("cuBLASLt failed")])
def test_cublaslt_kernel_sets_and_restores_the_algorithm_index(monkeypatch, no_algo_index, algo_idx, previous, error):
    stub = _StubOps("cublas_scaled_matmul_add_activation", error)
    monkeypatch.setattr(scaled_matmul, "quorlin_cuda", stub)
    if previous != "absent":
        states.set_obj_in_tls(ALGO_KEY, previous)
    mat1, mat2, bias = torch.randn(4, 8), torch.randn(8, 6), _extra("bias")
    call = lambda: scaled_matmul.quorlin_cuda_scaled_matmul_add_activation_kernel(  # noqa: E731
        mat1, mat2, bias, bias=True, activation="relu", out_dtype=torch.bfloat16, use_fast_accum=True,
        algo_idx=algo_idx
    )
    if error is None:
        assert call() == "result"
    else:
        with pytest.raises(RuntimeError, match="cuBLASLt failed"):
            call()
    ((args, index_during_call),) = stub.calls
    assert index_during_call == (algo_idx if algo_idx else previous)
    assert states.get_obj_in_tls(ALGO_KEY, "absent") == previous
    # schema order: input, weight, bias, other, activation, out_dtype, scales, use_fast_accum
    assert args[0] is mat1 and torch.equal(args[1], mat2.t()) and torch.equal(args[2], torch.arange(6.0))
    assert args[3:] == (None, "relu", torch.bfloat16, None, None, None, True)


def test_cublaslt_algorithm_index_is_per_thread(monkeypatch, no_algo_index):
    """Two threads in the operator at once each see their own index, and
    neither index outlives its call or reaches another thread."""
    barrier = threading.Barrier(2, timeout=60)
    seen = {}

    class Ops:
        def cublas_scaled_matmul_add_activation(self, *args):
            barrier.wait()  # both threads have set their index
            seen[threading.current_thread().name] = states.get_obj_in_tls(ALGO_KEY, "absent")
            barrier.wait()  # both have read it before either restores
            return args[0]

    def run(algo_idx):
        scaled_matmul.quorlin_cuda_scaled_matmul_add_activation_kernel(
            torch.randn(4, 8), torch.randn(8, 6), algo_idx=algo_idx
        )
        seen[f"after {algo_idx}"] = states.get_obj_in_tls(ALGO_KEY, "absent")

    monkeypatch.setattr(scaled_matmul, "quorlin_cuda", Ops())
    states.set_obj_in_tls(ALGO_KEY, 5)  # the calling thread's own value
    threads = [threading.Thread(target=run, args=(i,), name=f"index {i}") for i in (1, 2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen == {"index 1": 1, "index 2": 2, "after 1": "absent", "after 2": "absent"}
    assert states.get_obj_in_tls(ALGO_KEY) == 5


def test_reference_kernel_calls_the_placeholder_in_schema_order(monkeypatch):
    stub = _StubOps("scaled_matmul_add_activation")
    monkeypatch.setattr(scaled_matmul, "quorlin_inductor", stub)
    mat1, mat2 = torch.randn(4, 8), torch.randn(8, 6)
    other = _extra("other")
    scaled_matmul.aten_scaled_matmul_add_activation_kernel(
        mat1, mat2, _extra("scale_a"), other, other=True, scale_a=True, activation="gelu", out_dtype=torch.float16
    )
    ((args, _),) = stub.calls
    assert args[0] is mat1 and args[2] is None and args[3] is other and args[4:6] == ("gelu", torch.float16)
    assert args[6].tolist() == [2.0] and args[7:] == (None, None, False)


@pytest.mark.parametrize(
    "bias,fuse,expected",
    [
        (False, True, ["mm", "mm", "gelu_", "mul_"]),
        (True, True, ["addmm", "addmm_activation", "mul_"]),
        (True, False, ["addmm", "addmm", "gelu_", "mul_"]),
    ],
)
def test_cuda_gated_gelu_kernel_branches(monkeypatch, bias, fuse, expected):
    calls = []

    class Ops:
        def cublas_lowp_mm(self, a, b):
            calls.append("mm")
            return a @ b

        def cublas_lowp_addmm(self, bias, a, b, beta, alpha):
            calls.append("addmm")
            assert (beta, alpha) == (1.0, 1.0)
            return torch.addmm(bias, a, b)

        def cublas_lowp_addmm_activation(self, bias, a, b, beta, alpha, use_gelu):
            calls.append("addmm_activation")
            assert use_gelu is True
            return torch.nn.functional.gelu(torch.addmm(bias, a, b), approximate="tanh")

    class Aten:
        def gelu_(self, t, approximate):
            calls.append("gelu_")
            assert approximate == "tanh"
            return torch.ops.aten.gelu_(t, approximate=approximate)

    monkeypatch.setattr(gated_gelu, "quorlin_cuda", Ops())
    monkeypatch.setattr(gated_gelu, "aten", Aten())
    x, w1, w2 = torch.randn(4, 8), torch.randn(8, 6), torch.randn(8, 6)
    b1, b2 = (torch.randn(6), torch.randn(6)) if bias else (None, None)
    real_mul_ = torch.Tensor.mul_
    monkeypatch.setattr(torch.Tensor, "mul_", lambda self, other: (calls.append("mul_"), real_mul_(self, other))[1])
    out = gated_gelu.quorlin_cuda_gated_gelu_kernel(x, w1, w2, b1, b2, fuse_gelu=fuse)
    monkeypatch.undo()
    assert calls == expected
    reference = torch.ops.quorlin_inductor.gated_gelu_split(x, w1, w2, b1, b2)
    torch.testing.assert_close(out, reference)


# -- the template's tanh text -----------------------------------------------------------------


def test_template_tanh_is_inductors_own_text():
    from torch._inductor.codegen.triton import TritonOverrides
    from torch._inductor.virtualized import V

    kernel = types.SimpleNamespace(cse=types.SimpleNamespace(varname_map={}))
    with V.set_kernel_handler(kernel):
        expected = str(TritonOverrides.tanh("tmp"))
    assert f"tanh = {expected}\n" in gated_gelu.GATED_GELU_TEMPLATE_SOURCE
    assert "quorlin_triton_helpers" not in gated_gelu.GATED_GELU_TEMPLATE_SOURCE


_IMPORT_ORDER_SCRIPT = textwrap.dedent(
    """
    import sys
    import torch
    import quorlin
    from quorlin.inductor.codegen import triton as fast_math

    if sys.argv[1] == "driver":
        # fast math replacing tanh, as on a GPU: the driver imports the
        # lowerings before it installs the overrides
        fast_math._fast_math_table = lambda: {"tanh": fast_math.tanh_approx}
        from quorlin.graph_compiler import config as fx_config
        from quorlin.graph_compiler.graph_compiler import compile_fx

        def fn(x, w):
            return torch.ops.quorlin_inductor.gated_gelu(x, w)

        with fx_config.patch({"triton.enable_fast_math": True, "cudagraphs": False}):
            torch.compile(fn, backend=compile_fx)(torch.randn(4, 8), torch.randn(8, 6))
        from quorlin.inductor.kernels import gated_gelu
        print("libdevice.tanh(tmp)" in gated_gelu.GATED_GELU_TEMPLATE_SOURCE)
    else:
        with fast_math.patch_triton_overrides("tanh", fast_math.tanh_approx):
            try:
                import quorlin.inductor.kernels
            except RuntimeError as error:
                print("refused:", error)
    """
)


@pytest.mark.parametrize(
    "mode,expected",
    [
        ("driver", "True"),
        ("patched-first", "refused: TritonOverrides.tanh is replaced by quorlin.inductor.codegen.triton.tanh_approx"),
    ],
)
def test_template_tanh_text_never_takes_the_fast_math_replacement(tmp_path, mode, expected):
    """In a fresh process: the compile driver imports the lowerings before
    fast math replaces tanh; imported while the replacement is active, the
    module refuses to build the template."""
    script = tmp_path / "import_order.py"
    script.write_text(_IMPORT_ORDER_SCRIPT)
    env = {**os.environ, "TORCHINDUCTOR_CACHE_DIR": str(tmp_path / "inductor"),
           "TORCHINDUCTOR_COMPILE_THREADS": "1"}
    proc = subprocess.run([sys.executable, str(script), mode], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().splitlines()[-1].startswith(expected)


# -- cache key ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "key,value",
    [
        ("cuda.disable", True),
        ("cuda.optimize_lowp_gemm", False),
        ("cuda.optimize_scaled_gemm", False),
        ("inductor.max_autotune_cublaslt_algos", 7),
        ("inductor.fp8_linear_use_triton_template", True),
        ("gemm_use_fast_accum", True),
        ("triton.enable_fast_math", True),
    ],
)
def test_lowering_cache_key_follows_each_setting(key, value):
    kernels = quorlin.inductor.kernels
    before = kernels.lowering_cache_key()
    with fx_config.patch({key: value}):
        assert kernels.lowering_cache_key() != before
    assert kernels.lowering_cache_key() == before


def test_extra_cache_key_keeps_the_users_tag():
    import torch.compiler.config as compiler_config

    with compiler_config.patch(cache_key_tag="users-tag"):
        with inductor_utils.extra_cache_key("quorlin-tag"):
            assert compiler_config.cache_key_tag == "users-tag|quorlin-tag"
        assert compiler_config.cache_key_tag == "users-tag"
    with inductor_utils.extra_cache_key("quorlin-tag"):
        assert compiler_config.cache_key_tag == "quorlin-tag"


# -- extern kernel registration ---------------------------------------------------------------


def _kernel_definition():
    def quorlin_test_kernel(x):
        return x

    return quorlin_test_kernel


def test_extern_kernel_choice_registration(monkeypatch):
    """A module executed again registers its kernel again under the same
    name; another kernel under a taken name is refused."""
    from torch._inductor.select_algorithm import extern_kernels

    from quorlin.utils import inductor_utils

    monkeypatch.delattr(extern_kernels, "quorlin_test_kernel", raising=False)
    first, again = _kernel_definition(), _kernel_definition()
    choice = inductor_utils.extern_kernel_choice(first, name="quorlin_test_kernel", import_module="json")
    assert choice.import_line == "import json" and choice.has_out_variant is False
    inductor_utils.extern_kernel_choice(again, name="quorlin_test_kernel", import_module="json")
    assert extern_kernels.quorlin_test_kernel is again
    with pytest.raises(AssertionError, match="duplicate extern kernel"):
        inductor_utils.extern_kernel_choice(lambda x: x, name="quorlin_test_kernel", import_module="json")
    delattr(extern_kernels, "quorlin_test_kernel")


# -- import without the operator libraries --------------------------------------------------


class _NoOperators:
    """An operator namespace without any operator."""

    def __getattr__(self, name):
        raise AttributeError(name)


@pytest.mark.parametrize(
    "module,choices,lowerings",
    [
        (gated_gelu, ["quorlin_cuda_gated_gelu", "aten_gated_gelu"], ["gated_gelu_lowering"]),
        (
            scaled_matmul,
            ["aten_scaled_matmul_add_activation", "quorlin_cuda_scaled_matmul_add_activation"],
            ["tuned_scaled_matmul_add_activation", "scaled_matmul_add_activation_lowering"],
        ),
    ],
)
def test_lowering_module_without_its_operators_registers_nothing(monkeypatch, module, choices, lowerings):
    """Imported before the operator libraries are loaded, a lowering module
    loads, builds no choice and registers no lowering."""
    from torch._inductor.fx_passes import post_grad
    from torch._inductor.select_algorithm import TritonTemplate

    monkeypatch.setattr(torch.ops, "quorlin_inductor", _NoOperators())
    monkeypatch.setattr(torch.ops, "quorlin_cuda", _NoOperators())
    # the module builds its templates again: the registry keeps the originals
    for name, template in list(TritonTemplate.all_templates.items()):
        monkeypatch.setitem(TritonTemplate.all_templates, name, template)

    def registered():
        return [sum(len(entries) for entries in p.patterns.values()) for p in post_grad.pass_patterns]

    before = registered()
    spec = importlib.util.spec_from_file_location(f"{module.__name__}_without_operators", module.__file__)
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert [getattr(fresh, name) for name in choices] == [None, None]
    assert [name for name in lowerings if hasattr(fresh, name)] == []
    assert registered() == before
