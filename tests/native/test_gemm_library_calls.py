"""The quorlin_cuda GEMM operators' CUDA paths, run on CPU under the CPU
interpreter of their cuBLAS / cuBLASLt calls (blas_entry_points.py).

CPU tensors stand for device memory: the operators run the very code they
run on a GPU, down to each library call, which the interpreter computes
with ATen as the library defines it and records.  Results are compared with
ATen in float64, within what the element and compute types allow; the
records show which calls carried the work (a cuBLASLt epilogue, a classic
GEMM, a dot) and what they were handed.
"""

import contextlib
import json
import os
import re
import subprocess
import sys
import threading

import pytest
import torch
import torch.nn.functional as F

import quorlin  # noqa: F401  (registers torch.ops.quorlin_cuda)
from quorlin.inductor.kernels import gated_gelu, scaled_matmul
from quorlin.utils import states
from tests.fuzz.operators import SPECS_BY_NAME
from tests.native import blas_entry_points as bep

ops = torch.ops.quorlin_cuda
ALGO_KEY = "quorlin_cublaslt_matmul_algo_idx"
VETO_KEY = "quorlin_disallow_fp16_compute_type_cublaslt"
FP8 = torch.float8_e4m3fn
LOWP = (torch.float16, torch.bfloat16)
REAL_DTYPES = [torch.float16, torch.bfloat16, torch.float32, torch.float64]
# Error allowed relative to the size of the terms summed (ATen's result on
# the operands' absolute values): rounding of the output type, and for
# Half the fp16 accumulation of 16 terms that PyTorch allows by default.
RELATIVE_ERROR = {
    torch.float64: 1e-12, torch.complex128: 1e-12, torch.float32: 1e-5, torch.complex64: 1e-5,
    torch.float16: 1.5e-2, torch.bfloat16: 3e-2,
}
M, K, N, B = 6, 16, 10, 3

# cudaDataType_t and cublasComputeType_t values.
R_32F, R_64F, R_16F, R_16BF, R_8F_E4M3, R_8F_E5M2 = 0, 1, 2, 14, 28, 29
COMPUTE_16F, COMPUTE_32F, COMPUTE_32F_FAST_TF32 = 64, 68, 77


@pytest.fixture(scope="module")
def blas():
    return bep.load()


@pytest.fixture
def settings(monkeypatch):
    """PyTorch's GEMM flags at their defaults, no per-thread values and no
    QUORLIN_GEMM_USE_FAST_ACCUM; restored afterwards."""
    monkeypatch.delenv("QUORLIN_GEMM_USE_FAST_ACCUM", raising=False)
    matmul = torch.backends.cuda.matmul
    flags = ("allow_tf32", "allow_fp16_reduced_precision_reduction", "allow_bf16_reduced_precision_reduction")
    saved = {flag: getattr(matmul, flag) for flag in flags}
    matmul.allow_tf32 = False
    matmul.allow_fp16_reduced_precision_reduction = True
    matmul.allow_bf16_reduced_precision_reduction = True
    for key in (ALGO_KEY, VETO_KEY):
        states.remove_obj_in_tls(key)
    yield matmul
    for key in (ALGO_KEY, VETO_KEY):
        states.remove_obj_in_tls(key)
    for flag, value in saved.items():
        setattr(matmul, flag, value)


@contextlib.contextmanager
def interpreted(blas, **kwargs):
    """The interpreter installed for the block; no call may be refused."""
    with bep.interpreted(**kwargs) as interpreter:
        yield interpreter
    assert interpreter.refusals == []


def _kind(record):
    call = record["call"]
    if call == "cublasLtMatmul":
        return "lt:" + record["epilogue"]
    if "StridedBatched" in call:
        return "bgemm"
    if "gemm" in call.lower():
        return "gemm"
    if "dot" in call.lower():
        return "dot"
    return None


def kinds(interpreter):
    """What carried the work, call by call: "lt:<epilogue>", "gemm", "bgemm", "dot"."""
    return [k for k in map(_kind, interpreter.records) if k]


def _wide(x):
    if isinstance(x, torch.Tensor):
        return x.to(torch.complex128 if x.is_complex() else torch.float64)
    return x


def _magnitude(x):
    if isinstance(x, torch.Tensor):
        return x.abs().double()
    return abs(x) if isinstance(x, (int, float, complex)) and not isinstance(x, bool) else x


def assert_matches_aten(name, args, got):
    """`got` against ATen in float64, within RELATIVE_ERROR of the terms' size."""
    reference = SPECS_BY_NAME["quorlin_cuda::" + name].reference
    expected = reference(*map(_wide, args))
    size = reference(*map(_magnitude, args)).abs()
    dtype = next(a for a in args if isinstance(a, torch.Tensor)).dtype
    assert got.dtype == dtype and got.shape == expected.shape
    error = (_wide(got) - expected).abs()
    bound = RELATIVE_ERROR[dtype] * size + 1e-30
    worst = (error / bound).max().item() if got.numel() else 0.0
    assert worst <= 1, f"error {error.max().item():.3g}, {worst:.3g} times the bound"


# ---------------------------------------------------------------------------
# The cublas_lowp_* operators: (operator, arguments from a tensor factory,
# what carries the work: a list, or a function of the dtype).

def _slice(t):
    return t(M, K + 3)[:, :K]  # padded rows: Half/BFloat16 stay off cuBLASLt


def _unaligned(t, rows, cols):
    return t(rows * cols + 1)[1:].view(rows, cols)  # one element into its allocation


def _offset(t, rows, cols, nbytes):
    """A rows x cols matrix `nbytes` (whole elements) into its allocation."""
    flat = t(rows * cols + 16)
    skip, rest = divmod(nbytes, flat.element_size())
    assert rest == 0
    return flat[skip:skip + rows * cols].view(rows, cols)


OPERATOR_CASES = [
    # addmm: self as bias, as C, or added afterwards; operands transposed.
    ("cublas_lowp_addmm", lambda t: (t(N), t(M, K), t(K, N), 1, 1), ["lt:BIAS"]),
    ("cublas_lowp_addmm", lambda t: (t(M, N), t(M, K), t(K, N), 0.5, 2.0), ["lt:DEFAULT"]),
    ("cublas_lowp_addmm", lambda t: (t(N), t(K, M).t(), t(N, K).t(), 1, -1.5), ["lt:BIAS"]),
    ("cublas_lowp_addmm", lambda t: (t(N), _unaligned(t, M, K), t(K, N), 1, 1), ["lt:BIAS"]),
    ("cublas_lowp_addmm", lambda t: (t(N), t(M, K), _unaligned(t, K, N), 1, 1), ["lt:BIAS"]),
    ("cublas_lowp_addmm", lambda t: (_unaligned(t, M, N), t(M, K), t(K, N), 0.5, 2.0), ["lt:DEFAULT"]),
    ("cublas_lowp_addmm", lambda t: (t(1, N), t(M, K), t(K, N), 0.5, 1), ["lt:DEFAULT"]),
    ("cublas_lowp_addmm", lambda t: (t(N), t(M, K), t(K, N), 2.0, 1), ["lt:DEFAULT"]),
    # A strided row is no bias (cuBLASLt reads the bias contiguously).
    ("cublas_lowp_addmm", lambda t: (t(2 * N)[::2], t(M, K), t(K, N), 1, 1), ["lt:DEFAULT"]),
    ("cublas_lowp_addmm", lambda t: (t(1), t(M, K), t(K, 1), 0.5, 2.0), ["gemm"]),
    ("cublas_lowp_addmm", lambda t: (t(N), _slice(t), t(K, N), 1, 1),
     lambda dtype: ["gemm"] if dtype in LOWP else ["lt:BIAS"]),
    # An empty result: no library call at all.
    ("cublas_lowp_addmm", lambda t: (t(0), t(M, K), t(K, 0), 1, 1), []),
    # addmm_add: the fusion cases of the residual.
    ("cublas_lowp_addmm_add", lambda t: (t(N), t(M, K), t(K, N), t(M, N), 1, 1, 0.5), ["lt:BIAS"]),
    ("cublas_lowp_addmm_add", lambda t: (t(M, N), t(M, K), t(K, N), t(M, N), 0.5, 1, 2.0), ["lt:DEFAULT"]),
    ("cublas_lowp_addmm_add", lambda t: (t(N), t(M, K), t(K, N), t(M, N), 0, 1.5, 0.5), ["lt:DEFAULT"]),
    ("cublas_lowp_addmm_add", lambda t: (t(N), t(K, M).t(), t(K, N), t(N), 1, 1, 2.0), ["lt:BIAS"]),
    ("cublas_lowp_addmm_add", lambda t: (t(N), t(M, K), t(K, N), _unaligned(t, M, N), 1, 1, 0.5), ["lt:BIAS"]),
    # A residual with overlapping rows is C from a contiguous copy.
    ("cublas_lowp_addmm_add", lambda t: (t(N), t(M, K), t(K, N), t(5 * 5 + N).unfold(0, N, 5), 1, 1, 0.5), ["lt:BIAS"]),
    # A transposed residual is no C (its rows are not the result's): added after.
    ("cublas_lowp_addmm_add", lambda t: (t(N), t(M, K), t(K, N), t(N, M).t(), 0, 1.5, 0.5), ["lt:DEFAULT"]),
    # A row residual with gamma other than 1 is no bias (cuBLASLt's bias has
    # no scale of its own): self is C, the residual added after.
    ("cublas_lowp_addmm_add", lambda t: (t(M, N), t(M, K), t(K, N), t(N), 0.5, 1, 2.0), ["lt:DEFAULT"]),
    # No inner dimension: beta * self + gamma * other, no library call.
    ("cublas_lowp_addmm_add", lambda t: (t(N), t(M, 0), t(0, N), t(M, N), 2.0, 1, 0.5), []),
    # addmm_activation: in the epilogue, or after unfused additions.
    ("cublas_lowp_addmm_activation", lambda t: (t(N), t(M, K), t(K, N), 1, 1, True), ["lt:GELU_BIAS"]),
    ("cublas_lowp_addmm_activation", lambda t: (t(M, N), t(M, K), t(N, K).t(), 1, 1, False), ["lt:RELU"]),
    ("cublas_lowp_addmm_activation", lambda t: (t(N), t(M, K), t(K, N), 2.0, 1, False), ["lt:DEFAULT"]),
    ("cublas_lowp_addmm_activation", lambda t: (t(N), t(M, 0), t(0, N), 2.0, 1, False), []),
    # mm, the batched forms and matmul: the classic calls.
    ("cublas_lowp_mm", lambda t: (t(M, K), t(K, N)), ["gemm"]),
    ("cublas_lowp_mm", lambda t: (t(K, M).t(), t(N, K).t()), ["gemm"]),
    # Overlapping rows (windows of K, 8 apart) fit neither layout: copied.
    ("cublas_lowp_mm", lambda t: (t(5 * 8 + K).unfold(0, K, 8), t(K, N)), ["gemm"]),
    ("cublas_lowp_mm", lambda t: (t(M, K), t(K, 0)), []),
    ("cublas_lowp_baddbmm", lambda t: (t(1, M, N), t(B, M, K), t(B, K, N), 0.5, 1.5), ["bgemm"]),
    ("cublas_lowp_baddbmm", lambda t: (t(1, M, N), t(B, M, 0), t(B, 0, N), 0.5, 1.5), []),
    ("cublas_lowp_bmm", lambda t: (t(B, K, M).transpose(1, 2), t(B, K, N)), ["bgemm"]),
    ("cublas_lowp_bmm", lambda t: (t(B, M, K + 5)[:, :, :K], t(B, N, K).transpose(1, 2)), ["bgemm"]),
    # Overlapping rows (windows of N, 5 apart): copied, never read through a
    # leading dimension below their length.
    ("cublas_lowp_bmm", lambda t: (t(B, M, 4), t(B, 3 * 5 + N).unfold(1, N, 5)), ["bgemm"]),
    # Overlapping columns (of K, 12 apart): a leading dimension of 12 is
    # below their length, so they are copied too.
    ("cublas_lowp_bmm", lambda t: (t(B, M, K), t(B, 12 * (N - 1) + K).unfold(1, K, 12).transpose(1, 2)), ["bgemm"]),
    ("cublas_lowp_matmul", lambda t: (t(K), t(K)), ["dot"]),
    ("cublas_lowp_matmul", lambda t: (t(K + K)[::2], t(K)), ["dot"]),
    ("cublas_lowp_matmul", lambda t: (t(2 * K)[::2], t(3 * K)[1::3]), ["dot"]),
    ("cublas_lowp_matmul", lambda t: (t(K), t(K, N)), ["gemm"]),
    ("cublas_lowp_matmul", lambda t: (t(M, K), t(K)), []),  # ATen's matmul
    ("cublas_lowp_matmul", lambda t: (t(B, M, K), t(K, N)), []),  # ATen's matmul
    # The linear forms, 1-D to 3-D.
    ("cublas_lowp_linear", lambda t: (t(M, K), t(N, K), t(N)), ["lt:BIAS"]),
    ("cublas_lowp_linear", lambda t: (t(2, 3, K), t(N, K), None), ["gemm"]),
    ("cublas_lowp_linear", lambda t: (t(K), t(N, K), t(N)), ["lt:BIAS"]),
    ("cublas_lowp_linear", lambda t: (t(K), t(N, K), None), ["gemm"]),
    ("cublas_lowp_linear", lambda t: (t(3, 2, K).transpose(0, 1), t(N, K), t(N)), []),
    ("cublas_lowp_linear_activation", lambda t: (t(2, 3, K), t(N, K), t(N), True), ["lt:GELU_BIAS"]),
    ("cublas_lowp_linear_activation", lambda t: (t(M, K), t(N, K), None, False), ["lt:RELU"]),
    ("cublas_lowp_linear_add", lambda t: (t(M, K), t(N, K), t(M, N), None, 0.5), ["lt:DEFAULT"]),
    ("cublas_lowp_linear_add", lambda t: (t(2, 3, K), t(N, K), t(2, 3, N), t(N), 2.0), ["lt:BIAS"]),
    ("cublas_lowp_linear_add", lambda t: (t(K), t(N, K), t(N), t(N), -1.0), ["lt:BIAS"]),
]


def _factory(dtype, seed=0):
    gen = torch.Generator().manual_seed(seed)
    wide = torch.complex128 if dtype.is_complex else torch.float64
    return lambda *shape: (torch.randn(*shape, generator=gen, dtype=wide) / 2).to(dtype)


# (PyTorch resolves conjugated views before a custom operator runs, so
# they reach the operators as plain tensors.)
COMPLEX_CASES = [
    ("cublas_lowp_mm", lambda t: (t(M, K), t(N, K).t()), ["gemm"]),
    ("cublas_lowp_mm", lambda t: (t(K, M).t().conj(), t(K, N)), ["gemm"]),
    ("cublas_lowp_addmm", lambda t: (t(N), t(M, K), t(K, N), 0.5, 1j), ["gemm"]),
    ("cublas_lowp_bmm", lambda t: (t(B, K, M).transpose(1, 2), t(B, K, N)), ["bgemm"]),
    ("cublas_lowp_matmul", lambda t: (t(K), t(K)), ["dot"]),
    ("cublas_lowp_matmul", lambda t: (t(K).conj(), t(K)), ["dot"]),
    ("cublas_lowp_matmul", lambda t: (t(2 * K)[::2], t(3 * K)[1::3]), ["dot"]),
    ("cublas_lowp_matmul", lambda t: (t(3 * K)[::3].conj(), t(2 * K)[::2]), ["dot"]),
]


def _operator_rows():
    rows = []
    for dtypes, cases in ((REAL_DTYPES, OPERATOR_CASES), ((torch.complex64, torch.complex128), COMPLEX_CASES)):
        for i, (name, build, expected) in enumerate(cases):
            for dtype in dtypes:
                expected_kinds = expected(dtype) if callable(expected) else expected
                rows.append(pytest.param(name, build, dtype, expected_kinds, id=f"{name[12:]}-{i}-{dtype}"))
    return rows


@pytest.mark.parametrize("name, build, dtype, expected", _operator_rows())
def test_operator_cuda_paths_match_aten(blas, settings, name, build, dtype, expected):
    with interpreted(blas) as interpreter:
        args = build(_factory(dtype))
        got = getattr(ops, name)(*args)
        assert_matches_aten(name, args, got)
    assert kinds(interpreter) == expected


def test_without_a_cublaslt_algorithm(blas, settings):
    # cuBLASLt's heuristic offers nothing: the addmm core computes the GEMM
    # with the classic call instead (the activation after it); the FP8 GEMM,
    # which has no other way, reports it.
    with interpreted(blas, candidates=0) as interpreter:
        t = _factory(torch.bfloat16)
        args = (t(N), t(M, K), t(K, N), 1, 1, True)
        got = ops.cublas_lowp_addmm_activation(*args)
        assert_matches_aten("cublas_lowp_addmm_activation", args, got)
        x, w = _fp8_operands((M, 32), FP8, torch.Generator().manual_seed(0))
        with pytest.raises(
            RuntimeError, match="^CUDA error: CUBLAS_STATUS_NOT_SUPPORTED when calling `CUBLAS_STATUS_NOT_SUPPORTED`"
        ):
            ops.cublas_scaled_matmul_add_activation(x, w, out_dtype=torch.bfloat16)
    assert kinds(interpreter) == ["gemm"]
    assert [r["returned"] for r in interpreter.calls("cublasLtMatmulAlgoGetHeuristic")] == [0, 0]


def _rows_on_cublaslt():
    # (A failed matmul for the two scale types of the epilogue GEMM only.)
    rows = []
    for i, (name, build, expected) in enumerate(OPERATOR_CASES):
        for dtype in REAL_DTYPES:
            expected_kinds = expected(dtype) if callable(expected) else expected
            if not any(kind.startswith("lt:") for kind in expected_kinds):
                continue
            for failure in ("no algorithm", "failed matmul"):
                if failure == "no algorithm" or dtype in (torch.float16, torch.float32):
                    rows.append(pytest.param(name, build, dtype, expected_kinds, failure,
                                             id=f"{name[12:]}-{i}-{dtype}-{failure.replace(' ', '_')}"))
    return rows


@pytest.mark.parametrize("name, build, dtype, expected, failure", _rows_on_cublaslt())
def test_every_cublaslt_call_falls_back_to_the_classic_gemm(blas, settings, name, build, dtype, expected, failure):
    # cuBLASLt offers no algorithm, or its matmul fails part way (NaN left
    # in D): each call that would have run an epilogue GEMM runs the
    # classic GEMM instead, with self, the residual, the bias and the
    # activation all still applied.
    lt_calls = sum(kind.startswith("lt:") for kind in expected)
    faults = dict(candidates=0) if failure == "no algorithm" else dict(failing_lt_matmuls=lt_calls)
    with interpreted(blas, **faults) as interpreter:
        args = build(_factory(dtype))
        got = getattr(ops, name)(*args)
        assert_matches_aten(name, args, got)
    if failure == "no algorithm":
        retried = ["gemm" if kind.startswith("lt:") else kind for kind in expected]
        assert [q["returned"] for q in interpreter.calls("cublasLtMatmulAlgoGetHeuristic")] == [0] * lt_calls
    else:
        retried = [k for kind in expected for k in ([kind, "gemm"] if kind.startswith("lt:") else [kind])]
        assert [c.get("failed") for c in interpreter.calls("cublasLtMatmul")] == ["CUBLAS_STATUS_EXECUTION_FAILED"] * lt_calls
    assert kinds(interpreter) == retried


@pytest.mark.parametrize("fallible", [False, True])
def test_gemm_and_bias_without_an_algorithm(blas, settings, fallible):
    # gemm_and_bias reports the missing algorithm; try_gemm_and_bias
    # declines.  Neither hands back its output as if it had been computed.
    with interpreted(blas, candidates=0) as interpreter:
        t = _factory(torch.float32)
        a, b, bias = t(K, M), t(K, N), t(M)
        result = torch.zeros(N, M)
        run = lambda: blas.gemm_and_bias(a, b, bias, result, None, True, False, M, N, K, K, K, M, 0, 1.0, 0.0, 0,  # noqa: E731
                                         fallible)
        if fallible:
            assert run() is False
        else:
            with pytest.raises(RuntimeError, match="^CUDA error: CUBLAS_STATUS_NOT_SUPPORTED when calling "
                                                   "`CUBLAS_STATUS_NOT_SUPPORTED`"):
                run()
    assert [r["call"] for r in interpreter.records] == ["cublasLtMatmulAlgoGetHeuristic"]


def test_fp8_gemm_reports_a_failed_matmul(blas, settings):
    # The FP8 GEMM has no other way to compute: a failed matmul is an error.
    with interpreted(blas, failing_lt_matmuls=1):
        x, w = _fp8_operands((M, 32), FP8, torch.Generator().manual_seed(0))
        with pytest.raises(RuntimeError, match="^CUDA error: CUBLAS_STATUS_EXECUTION_FAILED when calling cublasLtMatmul"):
            ops.cublas_scaled_matmul_add_activation(x, w, out_dtype=torch.bfloat16)


def test_a_configuration_without_a_heuristic(blas, settings):
    # cuBLASLt's heuristic answers CUBLAS_STATUS_NOT_SUPPORTED: no algorithm
    # either.  The operators compute on the classic GEMM; gemm_and_bias
    # reports the status with the query it came from, try_gemm_and_bias
    # declines, and neither writes its output.
    with bep.interpreted(candidates=-1) as interpreter:
        t = _factory(torch.float32)
        args = (t(N), t(M, K), t(K, N), 1, 1, True)
        got = ops.cublas_lowp_addmm_activation(*args)
        assert_matches_aten("cublas_lowp_addmm_activation", args, got)
        a, b, bias = t(K, M), t(K, N), t(M)
        result = torch.zeros(N, M)
        def run(fallible):
            return blas.gemm_and_bias(a, b, bias, result, None, True, False, M, N, K, K, K, M, 0, 1.0, 0.0, 0,
                                      fallible)

        assert run(True) is False
        with pytest.raises(RuntimeError, match="^CUDA error: CUBLAS_STATUS_NOT_SUPPORTED when calling "
                                               r"`cublasLtMatmulAlgoGetHeuristic\( ltHandle, "):
            run(False)
        assert (result == 0).all()
    assert kinds(interpreter) == ["gemm"]
    assert [r["refused"] for r in interpreter.refusals] == ["no heuristic for this configuration"] * 3


# Read once per process: the environment switches of the cuBLASLt route and
# its once-only warning run in a fresh interpreter each.
FRESH_PROCESS = """
import json, sys
import torch
import quorlin
from tests.native import blas_entry_points as bep

torch.backends.cuda.matmul.allow_tf32 = False
with bep.interpreted(candidates=int(sys.argv[1])) as interpreter:
    gen = torch.Generator().manual_seed(0)
    self, mat1 = torch.randn(10, generator=gen), torch.randn(6, 16, generator=gen)
    mat2 = torch.randn(16, 10, generator=gen)
    for _ in range(2):
        got = torch.ops.quorlin_cuda.cublas_lowp_addmm(self, mat1, mat2, 1, 1)
        torch.testing.assert_close(got, torch.addmm(self, mat1, mat2))
keys = ("call", "max_workspace", "workspace")
print(json.dumps([{k: r[k] for k in keys if k in r} for r in interpreter.records]))
"""
HEURISTIC, LT_MATMUL, SGEMM = "cublasLtMatmulAlgoGetHeuristic", "cublasLtMatmul", "cublasSgemm"
NO_ALGORITHM_WARNING = ("cuBLASLt could not run a GEMM (CUDA error: CUBLAS_STATUS_NOT_SUPPORTED when calling "
                        "`CUBLAS_STATUS_NOT_SUPPORTED`); the classic cuBLAS GEMM computes it instead")
NEGATIVE_WORKSPACE_WARNING = ('CUBLASLT_WORKSPACE_SIZE="-1" is negative (expected a count of KiB between 0 and '
                              "2147483647); using the default of 1024 KiB")


@pytest.mark.parametrize(
    "env, candidates, calls, workspace, warnings",
    [
        ({}, 0, [HEURISTIC, SGEMM] * 2, 1024 * 1024, [NO_ALGORITHM_WARNING]),
        ({"DISABLE_ADDMM_CUDA_LT": "1"}, 1, [SGEMM] * 2, None, []),
        ({"CUBLASLT_WORKSPACE_SIZE": "64"}, 1, [HEURISTIC, LT_MATMUL] * 2, 64 * 1024, []),
        ({"CUBLASLT_WORKSPACE_SIZE": "-1"}, 1, [HEURISTIC, LT_MATMUL] * 2, 1024 * 1024, [NEGATIVE_WORKSPACE_WARNING]),
    ],
    ids=["fallback-warns-once", "cublaslt-disabled", "workspace-size", "bad-workspace-size-warns-once"],
)
def test_cublaslt_route_environment_and_warning(env, candidates, calls, workspace, warnings):
    # Two addmm calls whose self is a bias row, in a fresh process: the
    # fallback's warning comes once per process.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    base = {k: v for k, v in os.environ.items() if k not in ("DISABLE_ADDMM_CUDA_LT", "CUBLASLT_WORKSPACE_SIZE")}
    run = subprocess.run([sys.executable, "-c", FRESH_PROCESS, str(candidates)], cwd=root, capture_output=True,
                         text=True, env={**base, **env}, timeout=600)
    assert run.returncode == 0, run.stderr
    records = json.loads(run.stdout.strip().splitlines()[-1])
    assert [c["call"] for c in records if c["call"] != "cublasSetMathMode"] == calls
    sizes = {c.get("max_workspace", c.get("workspace")) for c in records if c["call"] in (HEURISTIC, LT_MATMUL)}
    assert sizes == ({workspace} if workspace is not None else set())
    # PyTorch's warnings from an operator go to stderr: each expected one
    # once, and no other of the cuBLASLt route.
    for marker in ("cuBLASLt could not run a GEMM", "CUBLASLT_WORKSPACE_SIZE="):
        assert run.stderr.count(marker) == sum(marker in warning for warning in warnings), marker
    assert all(warning in run.stderr for warning in warnings)


def test_fused_operands_reach_the_epilogue_call(blas, settings):
    # A linear layer with a residual: the bias pointer is the bias, C is the
    # residual scaled by alpha, and D is a fresh result; nothing follows.
    with interpreted(blas) as interpreter:
        t = _factory(torch.float16)
        x, w, bias, other = t(M, K), t(N, K), t(N), t(M, N)
        ops.cublas_lowp_linear_add(x, w, other, bias, 0.5)
    (call,) = interpreter.gemms
    assert (call["bias"], call["c"], call["beta"], call["alpha"]) == (bias.data_ptr(), other.data_ptr(), 0.5, 1.0)
    assert call["d"] not in (call["c"], x.data_ptr(), w.data_ptr())
    # The weight is read transposed in place: the product is computed as
    # its transpose, W x^T, with the columns of D the rows of the result.
    assert (call["transa"], call["transb"], call["m"], call["n"], call["k"]) == ("T", "N", N, M, K)


@pytest.mark.parametrize("cols, expected", [(N, ["lt:DEFAULT"]), (1, ["gemm"])], ids=["cublaslt", "classic"])
def test_self_with_beta_zero_is_never_read(blas, settings, cols, expected):
    # beta 0: self is no term of the sum on either path, so it need not
    # broadcast to the result, and its NaNs do not reach it.
    with interpreted(blas) as interpreter:
        t = _factory(torch.float32)
        self, mat1, mat2 = torch.full((3,), float("nan")), t(M, K), t(K, cols)
        got = ops.cublas_lowp_addmm(self, mat1, mat2, 0, 1.5)
    torch.testing.assert_close(got, 1.5 * mat1 @ mat2)
    assert kinds(interpreter) == expected


@pytest.mark.parametrize("cols, expected", [(N, ["lt:BIAS"]), (1, ["gemm"])], ids=["cublaslt", "classic"])
def test_residual_with_gamma_zero_is_still_added(blas, settings, cols, expected):
    # gamma 0 scales the residual as PyTorch's add does: its NaNs reach the
    # result (unlike self's with beta 0, which addmm never reads), on every
    # path and for every shape of the residual.
    with interpreted(blas) as interpreter:
        t = _factory(torch.float32)
        self, mat1, mat2, other = t(cols), t(M, K), t(K, cols), t(M, cols)
        other[0, 0] = float("nan")
        got = ops.cublas_lowp_addmm_add(self, mat1, mat2, other, 1, 1, 0)
    torch.testing.assert_close(got, torch.add(torch.addmm(self, mat1, mat2), other, alpha=0), equal_nan=True)
    assert kinds(interpreter) == expected


# ---------------------------------------------------------------------------
# Operands with a single row or column may have any stride there: a column
# transposed has strides (1, 1).  cuBLAS reads such an operand through a
# leading dimension below its rows, which both libraries refuse; the calls
# are handed a fixed-up one instead.

DEGENERATE_CASES = [
    # mat1 one row: cuBLASLt's B (the result is computed transposed) has one
    # column, as self or the residual fused as C.
    ("cublas_lowp_addmm", lambda t: (t(N), t(K, 1).t(), t(K, N), 1, 1), ["lt:BIAS"]),
    ("cublas_lowp_addmm", lambda t: (t(N), t(K, 5)[:, 2:3].t(), t(K, N), 1, -1),
     lambda dtype: ["gemm"] if dtype in LOWP else ["lt:BIAS"]),
    ("cublas_lowp_addmm", lambda t: (t(N, 1).t(), t(K, 1).t(), t(K, N), 0.5, 1), ["lt:DEFAULT"]),
    ("cublas_lowp_addmm_add", lambda t: (t(N), t(K, 1).t(), t(K, N), t(N, 1).t(), 1, 1, 0.5), ["lt:BIAS"]),
    ("cublas_lowp_linear", lambda t: (t(K, 1).t(), t(N, K), t(N)), ["lt:BIAS"]),
    ("cublas_lowp_linear_activation", lambda t: (t(K, 1).t(), t(N, K), None, True), ["lt:GELU"]),
    # mat2 one column, or one row (K = 1): the classic GEMM.
    ("cublas_lowp_addmm", lambda t: (t(1), t(M, K), t(1, K).t(), 1, 1), ["gemm"]),
    ("cublas_lowp_addmm", lambda t: (t(1), t(M, K), t(K, 3)[:, 1:2], 0.5, 1), ["gemm"]),
    ("cublas_lowp_addmm", lambda t: (t(N), t(M, 1), t(N, 1).t(), 1, 1), ["gemm"]),
]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16])
@pytest.mark.parametrize("name, build, expected", DEGENERATE_CASES)
def test_degenerate_strides_match_aten(blas, settings, name, build, expected, dtype):
    with interpreted(blas) as interpreter:
        args = build(_factory(dtype))
        got = getattr(ops, name)(*args)
        assert_matches_aten(name, args, got)
    assert kinds(interpreter) == (expected(dtype) if callable(expected) else expected)


def test_degenerate_strides_reach_cublaslt_fixed_up(blas, settings):
    # The FP8 GEMM with a one-row input and a Float8 output, its row
    # residual expanded to the output's shape and fused as C; the raw
    # cuBLASLt GEMM with leading dimensions 1 for its one-column B, C and D:
    # each layout is handed a leading dimension of at least its rows.
    with interpreted(blas) as interpreter:
        gen = torch.Generator().manual_seed(0)
        x = (torch.randn(1, 32, generator=gen) / 2).to(FP8)
        w = (torch.randn(16, 32, generator=gen) / 2).to(FP8)
        other = (torch.randn(16, generator=gen) / 2).to(torch.float16)
        got = ops.cublas_scaled_matmul_add_activation(x, w, None, other)
        expected = x.double() @ w.double().t() + other.double()
        torch.testing.assert_close(got.double(), expected, rtol=2**-3, atol=2**-9)

        t = _factory(torch.float32)
        a, b, mat3, bias = t(M, K), t(K), t(M), t(M)
        result = torch.zeros(M)
        assert blas.gemm_and_bias(a.t().contiguous(), b, bias, result, mat3, False, False, M, 1, K, M, 1, 1, 1,
                                  2.0, 0.5, 0, False)
        torch.testing.assert_close(result, 2.0 * a @ b + 0.5 * mat3 + bias)
    lds = [(c["lda"], c["ldb"], c["ldc"], c["ldd"]) for c in interpreter.calls("cublasLtMatmul")]
    assert lds == [(32, 32, 16, 16), (M, K, M, M)]


@pytest.mark.parametrize("transpose_mat1, m, k", [(True, 1, K), (False, M, 1)], ids=["one-row-product", "k-1"])
def test_gemm_and_bias_fixes_up_a_one_column_a(blas, settings, transpose_mat1, m, k):
    # cuBLASLt's A with a single column (read transposed, or K = 1), handed
    # with leading dimension 1: its layout gets a leading dimension of its
    # rows.  B is column-major k x N, the result m x N.
    with interpreted(blas) as interpreter:
        t = _factory(torch.float32)
        a, b, bias = t(m * k), t(N, k), t(m)
        result = torch.zeros(N, m)
        assert blas.gemm_and_bias(a, b, bias, result, None, transpose_mat1, False, m, N, k, 1, k, m, 0, 1.0, 0.0, 0,
                                  False)
        torch.testing.assert_close(result.t(), a.view(m, k) @ b.t() + bias.unsqueeze(1))
    (call,) = interpreter.calls("cublasLtMatmul")
    assert (call["lda"], call["ldb"], call["ldc"]) == (k if transpose_mat1 else m, k, m)


@pytest.mark.parametrize("beta", [0.5, 0.0])
def test_gemm_and_bias_reads_mat3_through_its_own_layout(blas, settings, beta):
    # mat3 padded (leading dimension M + 3, the result's M): the matmul reads
    # C through mat3's layout, and the heuristic chose its kernel for that
    # layout, not the result's.  With beta 0 mat3 is no term: C is the
    # result buffer, under the result's layout.
    with interpreted(blas) as interpreter:
        t = _factory(torch.float32)
        a, b, bias, mat3 = t(K, M), t(N, K), t(M), t(N, M + 3)
        result = torch.zeros(N, M)
        assert blas.gemm_and_bias(a, b, bias, result, mat3, False, False, M, N, K, M, K, M, M + 3, 2.0, beta, 0,
                                  False)
        torch.testing.assert_close(result.t(), 2.0 * a.t() @ b.t() + beta * mat3[:, :M].t() + bias.unsqueeze(1))
    (heuristic,) = interpreter.calls("cublasLtMatmulAlgoGetHeuristic")
    (matmul,) = interpreter.calls("cublasLtMatmul")
    c_ld = M + 3 if beta else M
    assert (heuristic["ldc"], heuristic["ldd"]) == (matmul["ldc"], matmul["ldd"]) == (c_ld, M)
    assert matmul["c"] == (mat3.data_ptr() if beta else matmul["d"])


# ---------------------------------------------------------------------------
# Precision: fixtures whose result shows the compute type.

def _fp16_fixture():
    # Row . column = 64 * 32 + 15 * 1: accumulated in fp16 the 2048 swallows
    # every 1 (2049 rounds to even); in fp32 it is 2063, 2064 in Half.
    a = torch.ones(2, K, dtype=torch.float16)
    b = torch.ones(K, 2, dtype=torch.float16)
    a[:, 0], b[0, :] = 64, 32
    return a, b


@pytest.mark.parametrize(
    "reduced_precision, veto, expected_lt, expected_classic",
    [(True, None, 2048, 2048), (False, None, 2064, 2064), (True, True, 2064, 2048), (True, False, 2048, 2048),
     # With fp16 reductions off the veto is not consulted: a value that is
     # no bool does not stop the GEMM.
     (False, "yes", 2064, 2064)],
)
def test_half_accumulation_follows_the_reduced_precision_flag(
    blas, settings, reduced_precision, veto, expected_lt, expected_classic
):
    # The per-thread veto concerns cuBLASLt only.
    settings.allow_fp16_reduced_precision_reduction = reduced_precision
    if veto is not None:
        states.set_obj_in_tls(VETO_KEY, veto)
    with interpreted(blas) as interpreter:
        a, b = _fp16_fixture()
        bias = torch.zeros(2, dtype=torch.float16)
        lt = ops.cublas_lowp_addmm(bias, a, b, 1, 1)
        classic = ops.cublas_lowp_mm(a, b)
        batched = ops.cublas_lowp_bmm(a.expand(2, 2, K), b.expand(2, K, 2))
    assert kinds(interpreter) == ["lt:BIAS", "gemm", "bgemm"]
    assert (lt == expected_lt).all() and (classic == expected_classic).all() and (batched == expected_classic).all()
    # cuBLAS is also told not to use reduced-precision reductions when they
    # are not allowed; the GEMM sets the math mode back afterwards.
    gemm = interpreter.calls("cublasGemmEx")[0]
    assert gemm["math_mode"] == ("DEFAULT" if reduced_precision else "DEFAULT|DISALLOW_REDUCED_PRECISION_REDUCTION")
    assert interpreter.calls("cublasSetMathMode")[-1]["mode"] == "DEFAULT"
    # Each of the two classic GEMMs, not only the last, puts it back.
    modes = [c["mode"] for c in interpreter.calls("cublasSetMathMode")]
    assert modes == [gemm["math_mode"], "DEFAULT"] * 2


@pytest.mark.parametrize("bf16_reduction", [False, True])
def test_bfloat16_gemm_math_mode_follows_its_own_flag(blas, settings, bf16_reduction):
    # Whether cuBLAS may reduce a BFloat16 GEMM in reduced precision is
    # PyTorch's BFloat16 flag, whatever the Half flag says.
    settings.allow_bf16_reduced_precision_reduction = bf16_reduction
    settings.allow_fp16_reduced_precision_reduction = not bf16_reduction
    with interpreted(blas) as interpreter:
        t = _factory(torch.bfloat16)
        ops.cublas_lowp_mm(t(M, K), t(K, N))
    (gemm,) = interpreter.gemms
    assert gemm["math_mode"] == ("DEFAULT" if bf16_reduction else "DEFAULT|DISALLOW_REDUCED_PRECISION_REDUCTION")


@pytest.mark.parametrize("allow_tf32", [False, True])
def test_float_gemms_use_tf32_only_when_allowed(blas, settings, allow_tf32):
    # 1 + 2^-12 is 1 in TF32: sixteen such products give 16 with TF32 and
    # 16.0039 without.  Half and BFloat16 GEMMs never take TF32 (cuBLAS has
    # no fast-TF32 GEMM for 16-bit operands).
    settings.allow_tf32 = allow_tf32
    with interpreted(blas) as interpreter:
        a = torch.full((2, K), 1 + 2**-12)
        b = torch.ones(K, 2)
        results = [
            ops.cublas_lowp_addmm(torch.zeros(2), a, b, 1, 1),
            ops.cublas_lowp_mm(a, b),
            ops.cublas_lowp_bmm(a.expand(2, 2, K), b.expand(2, K, 2)),
        ]
        for dtype in LOWP:
            lowp = (a.to(dtype), b.to(dtype))
            ops.cublas_lowp_addmm(torch.zeros(2, dtype=dtype), *lowp, 1, 1)
            ops.cublas_lowp_mm(*lowp)
            ops.cublas_lowp_bmm(lowp[0].expand(2, 2, K), lowp[1].expand(2, K, 2))
    expected = 16.0 if allow_tf32 else 16 * (1 + 2**-12)
    assert all((r == expected).all() for r in results)
    lowp_computes = {(r["call"], r["compute"]) for r in interpreter.gemms[3:]}
    assert lowp_computes == {("cublasLtMatmul", "16F"), ("cublasLtMatmul", "32F"), ("cublasGemmEx", "16F"),
                             ("cublasGemmEx", "32F"), ("cublasGemmStridedBatchedEx", "16F"),
                             ("cublasGemmStridedBatchedEx", "32F")}


def test_float_gemms_honour_a_no_tf32_guard(blas, settings):
    # PyTorch allows TF32, but a NoTF32Guard is held: every float32 GEMM,
    # on cuBLASLt as on the classic calls, computes in full fp32 (the
    # fixture of the test above).  Once the guard is released, TF32 again.
    settings.allow_tf32 = True
    with interpreted(blas) as interpreter:
        a = torch.full((2, K), 1 + 2**-12)
        b = torch.ones(K, 2)
        gemms = [
            lambda: ops.cublas_lowp_addmm(torch.zeros(2), a, b, 1, 1),
            lambda: ops.cublas_lowp_addmm_activation(torch.zeros(2), a, b, 1, 1, False),
            lambda: ops.cublas_lowp_mm(a, b),
            lambda: ops.cublas_lowp_bmm(a.expand(2, 2, K), b.expand(2, K, 2)),
        ]
        with bep.no_tf32_guard():
            guarded = [gemm() for gemm in gemms]
        released = [gemm() for gemm in gemms]
    assert all((r == 16 * (1 + 2**-12)).all() for r in guarded)
    assert all((r == 16.0).all() for r in released)
    computes = [(r["call"], r["compute"]) for r in interpreter.gemms]
    calls = ["cublasLtMatmul", "cublasLtMatmul", "cublasSgemm", "cublasSgemmStridedBatched"]
    assert computes == [(c, "32F") for c in calls] + [(c, "32F_FAST_TF32") for c in calls]


# ---------------------------------------------------------------------------
# The typed call layer directly: (dtype, device capability, transa, transb,
# m, n, k, lda, ldb, ldc, batches) -> the call cuBLAS receives.

LAYER_CASES = [
    # One-column and one-row operands: degenerate leading dimensions are
    # fixed up before the call.
    (torch.float64, (9, 0), "t", "n", 1, 4, 5, 0, 5, 1, 0, dict(call="cublasDgemm", lda=5, ldc=1)),
    (torch.float32, (9, 0), "n", "n", 3, 1, 4, 3, 4, 10, 0, dict(call="cublasSgemm", ldc=3)),
    # Padded operands, batched.
    (torch.float32, (9, 0), "n", "t", 4, 3, 5, 6, 3, 4, 2, dict(call="cublasSgemmStridedBatched", ldb=3)),
    # Half on a device of compute capability 3.7: cublasSgemmEx, per matrix.
    (torch.float16, (3, 7), "n", "n", 4, 3, 5, 4, 5, 4, 0, dict(call="cublasSgemmEx", compute="32F")),
    (torch.float16, (3, 7), "t", "n", 4, 3, 5, 5, 5, 4, 2, dict(call="cublasSgemmEx", compute="32F")),
    (torch.float16, (8, 0), "n", "c", 4, 3, 5, 4, 3, 4, 2, dict(call="cublasGemmStridedBatchedEx", compute="16F")),
    # Compute capability 5.0 is the first with the Ex routines: fp16
    # accumulation, as PyTorch allows it.
    (torch.float16, (5, 0), "n", "t", 4, 3, 5, 4, 3, 4, 0, dict(call="cublasGemmEx", compute="16F")),
    (torch.float16, (5, 0), "t", "n", 4, 3, 5, 5, 5, 4, 2, dict(call="cublasGemmStridedBatchedEx", compute="16F")),
    (torch.bfloat16, (8, 0), "t", "t", 4, 3, 5, 5, 3, 4, 0, dict(call="cublasGemmEx", compute="32F")),
    (torch.complex64, (8, 0), "c", "t", 4, 3, 5, 5, 3, 4, 2, dict(call="cublasCgemmStridedBatched", transa="C")),
    # A batched BFloat16 GEMM with one column: its ldb and ldc of 1 are
    # fixed up to the rows of B and C.
    (torch.bfloat16, (8, 0), "n", "n", 4, 1, 5, 4, 1, 1, 2, dict(call="cublasGemmStridedBatchedEx", ldb=5, ldc=4)),
]


def _layer_operand(rows, cols, ld, batches, dtype, gen):
    """A column-major rows x cols matrix (or `batches` of them) with leading
    dimension ld, and its logical value."""
    ld_ = max(ld, rows, 1)
    count = max(batches, 1)
    stride = ld_ * cols + 3
    wide = torch.complex128 if dtype.is_complex else torch.float64
    buffer = torch.randn(count * stride, generator=gen, dtype=wide).to(dtype)
    view = buffer.as_strided((count, rows, cols), (stride, 1, ld_))
    return buffer, view, stride


@pytest.mark.parametrize(
    "dtype, capability, transa, transb, m, n, k, lda, ldb, ldc, batches, expected", LAYER_CASES,
    ids=[c[-1]["call"] for c in LAYER_CASES],
)
def test_typed_gemm_calls(blas, settings, dtype, capability, transa, transb, m, n, k, lda, ldb, ldc, batches,
                          expected):
    # batches 0: gemm<T>; otherwise bgemm<T> over `batches` matrices.
    op = {"n": lambda x: x, "t": lambda x: x.transpose(-2, -1), "c": lambda x: x.transpose(-2, -1).conj()}
    with interpreted(blas, capability=capability) as interpreter:
        gen = torch.Generator().manual_seed(0)
        a_rows, a_cols = (m, k) if transa == "n" else (k, m)
        b_rows, b_cols = (k, n) if transb == "n" else (n, k)
        a, a_view, stridea = _layer_operand(a_rows, a_cols, lda, batches, dtype, gen)
        b, b_view, strideb = _layer_operand(b_rows, b_cols, ldb, batches, dtype, gen)
        c, c_view, stridec = _layer_operand(m, n, ldc, batches, dtype, gen)
        before = c_view.clone()
        alpha, beta = (0.5 + 1j, -1.0) if dtype.is_complex else (0.5, -1.0)
        blas.gemm(transa, transb, m, n, k, alpha, a, lda, stridea, b, ldb, strideb, beta, c, ldc, stridec,
                  batches or None)
        expected_c = alpha * op[transa](_wide(a_view)) @ op[transb](_wide(b_view)) + beta * _wide(before)
        torch.testing.assert_close(_wide(c_view), expected_c, rtol=1e-2 if dtype in LOWP else 1e-5, atol=1e-2)
    calls = interpreter.gemms
    assert len(calls) == (batches if capability[0] < 5 and batches else 1)
    for key, value in expected.items():
        assert calls[0][key] == value, key


# (dtype, transa, transb, m, n, k, lda, ldb, ldc, batches, error): arguments
# outside cuBLAS's 32-bit ranges are refused before any library call.
# BFloat16's batched GEMM checks the values as passed, the others after the
# leading-dimension fix-up (which leaves these alone).
RANGE_CASES = [
    (torch.float32, "n", "n", 4, 3, -1, 4, 1, 4, None,
     "gemm<float> argument k must be non-negative and less than 2147483647 but got -1"),
    (torch.float64, "n", "n", 4, 3, 5, 4, 0, 4, None,
     "gemm<double> argument ldb must be positive and less than 2147483647 but got 0"),
    (torch.complex128, "n", "n", 4, -2, 5, 4, 5, 4, None,
     "gemm<c10::complex<double>> argument n must be non-negative and less than 2147483647 but got -2"),
    (torch.float16, "n", "t", 4, 3, 5, 4, 3, 2**31, None,
     "gemm<at::Half> argument ldc must be positive and less than 2147483647 but got 2147483648"),
    (torch.complex64, "t", "n", 4, 3, 5, 5, 5, 4, -1,
     "bgemm<c10::complex<float>> argument num_batches must be non-negative and less than 2147483647 but got -1"),
    (torch.bfloat16, "n", "n", 4, 3, 5, 4, 0, 4, 2,
     "bgemm<at::BFloat16> argument ldb must be positive and less than 2147483647 but got 0"),
]


@pytest.mark.parametrize("dtype, transa, transb, m, n, k, lda, ldb, ldc, batches, error", RANGE_CASES,
                         ids=[c[-1].split(" argument ")[0] for c in RANGE_CASES])
def test_typed_gemm_range_checks(blas, settings, dtype, transa, transb, m, n, k, lda, ldb, ldc, batches, error):
    with interpreted(blas) as interpreter:
        a, b, c = (torch.ones(64, dtype=dtype) for _ in range(3))
        with pytest.raises(RuntimeError, match="^" + re.escape("at::cuda::blas::" + error)):
            blas.gemm(transa, transb, m, n, k, 1.0, a, lda, 16, b, ldb, 16, 0.0, c, ldc, 16, batches)
    assert interpreter.records == [] and (c == 1).all()


def test_dot_leaves_the_handle_in_host_pointer_mode(blas, settings):
    # The dot writes its result straight into device memory, in device
    # pointer mode; a GEMM on the same handle afterwards reads alpha and
    # beta from the host again.
    with interpreted(blas) as interpreter:
        x = torch.tensor([1j], dtype=torch.complex64)
        assert ops.cublas_lowp_matmul(x, x).item() == -1  # i * i
        assert ops.cublas_lowp_matmul(x.conj(), x).item() == 1  # conj(i) * i
        a = _factory(torch.complex64)(4, 4)
        torch.testing.assert_close(ops.cublas_lowp_mm(a, a), a @ a)
    used = [(r["call"], r["pointer_mode"]) for r in interpreter.records if r["call"] != "cublasSetPointerMode"]
    assert used == [("cublasCdotu", "DEVICE"), ("cublasCdotu", "DEVICE"), ("cublasCgemm", "HOST")]


# ---------------------------------------------------------------------------
# The FP8 operator: (input shape, weight dtype, out_dtype, bias dtype,
# residual, activation, scale_a, scale_b, scale_result) -> epilogue.  The
# residual has the output's shape ("exact"; "unaligned": one element into
# its allocation; "transposed") or is one row ("row").

FP8_CASES = [
    ((M, 32), FP8, torch.bfloat16, torch.bfloat16, "exact", "gelu", 0.5, 2.0, None, "GELU_BIAS"),
    ((M, 32), FP8, torch.float16, torch.float16, "row", "relu", None, 4.0, None, "BIAS"),
    ((2, 3, 32), torch.float8_e5m2, torch.float32, torch.bfloat16, None, None, 0.25, None, None, "BIAS"),
    ((M, 32), FP8, None, torch.float16, "exact", "relu", None, None, 0.5, "RELU_BIAS"),
    ((M, 32), FP8, None, None, "row", "gelu", 2.0, 0.5, 4.0, "GELU"),
    ((M, 32), FP8, None, torch.bfloat16, None, "relu", 0.5, None, 2.0, "RELU_BIAS"),
    ((M, 32), FP8, torch.bfloat16, None, "unaligned", None, None, 2.0, None, "DEFAULT"),
    ((M, 32), FP8, torch.bfloat16, torch.bfloat16, "transposed", "gelu", None, None, None, "BIAS"),
]


def _fp8_operands(shape, weight_dtype, gen):
    x = (torch.randn(*shape, generator=gen) / 2).to(FP8)
    w = (torch.randn(16, shape[-1], generator=gen) / 2).to(weight_dtype)
    return x, w


def _fp8_reference(x, w, bias, other, activation, scale_a, scale_b, scale_result):
    out = (x.double() * (scale_a or 1.0)) @ (w.double() * (scale_b or 1.0)).t()
    for addend in (bias, other):
        if addend is not None:
            out = out + addend.double()
    out = {None: out, "relu": F.relu(out), "gelu": F.gelu(out, approximate="tanh")}[activation]
    return out * (scale_result or 1.0)


@pytest.mark.parametrize(
    "shape, weight_dtype, out_dtype, bias_dtype, residual, activation, scale_a, scale_b, scale_result, epilogue",
    FP8_CASES,
)
def test_fp8_operator(blas, settings, shape, weight_dtype, out_dtype, bias_dtype, residual, activation, scale_a,
                      scale_b, scale_result, epilogue):
    with interpreted(blas) as interpreter:
        gen = torch.Generator().manual_seed(0)
        x, w = _fp8_operands(shape, weight_dtype, gen)
        product_dtype = out_dtype or torch.float16
        bias = torch.randn(16, generator=gen).to(bias_dtype) if bias_dtype else None
        residuals = {"exact": torch.randn(*shape[:-1], 16, generator=gen), "row": torch.randn(16, generator=gen),
                     "unaligned": torch.randn(M * 16 + 1, generator=gen),
                     "transposed": torch.randn(16, M, generator=gen).t()}
        other = residuals[residual].to(bias_dtype or product_dtype) if residual else None
        if residual == "unaligned":  # one element into its allocation
            other = other[1:].view(M, 16)
        scales = [torch.tensor([s]) if s is not None else None for s in (scale_a, scale_b, scale_result)]
        got = ops.cublas_scaled_matmul_add_activation(x, w, bias, other, activation, out_dtype, *scales)
        expected = _fp8_reference(x, w, bias, other, activation, scale_a, scale_b, scale_result)
        assert got.shape == expected.shape and got.dtype == (out_dtype or FP8)
        if got.dtype == FP8:
            # One rounding into Float8: within one unit in its last place.
            torch.testing.assert_close(got.double(), expected, rtol=2**-3, atol=2**-9)
        else:
            size = _fp8_reference(x.double().abs(), w.double().abs(),
                                  *[t.abs() if t is not None else None for t in (bias, other)],
                                  None, scale_a, scale_b, None)
            assert ((got.double() - expected).abs() <= RELATIVE_ERROR[got.dtype] * size + 1e-30).all()
    (call,) = interpreter.gemms
    assert call["epilogue"] == epilogue and call["fast_accum"] == 0
    # scale_a travels with cuBLAS's A (the transposed weight), scale_b with B.
    pointers = [s.data_ptr() if s is not None else 0 for s in scales]
    assert [call["a_scale"], call["b_scale"], call["d_scale"]] == pointers
    assert call["bias"] == (bias.data_ptr() if bias is not None else 0)
    if residual == "exact":
        assert (call["c"], call["beta"]) == (other.data_ptr(), 1.0)
    if residual == "unaligned":
        # FP8 kernels read C in 16-byte vectors: C is an aligned copy.
        assert call["c"] != other.data_ptr() and call["c"] % 16 == 0 and call["beta"] == 1.0
    if residual == "transposed":
        # Not of the output's layout: added to the output after the GEMM.
        assert call["beta"] == 0.0
    if got.dtype == FP8:
        pre_scale = expected / (scale_result or 1.0)
        assert call["amax_value"] == pytest.approx(pre_scale.abs().max().item(), rel=1e-5)


def test_fp8_operator_hands_over_a_contiguous_bias(blas, settings):
    # cuBLASLt reads the bias as one contiguous row: a strided view is
    # copied first.
    with interpreted(blas) as interpreter:
        gen = torch.Generator().manual_seed(0)
        x, w = _fp8_operands((M, 32), FP8, gen)
        bias = torch.randn(32, generator=gen).to(torch.bfloat16)[::2]
        got = ops.cublas_scaled_matmul_add_activation(x, w, bias, None, None, torch.bfloat16)
    torch.testing.assert_close(got.double(), _fp8_reference(x, w, bias, *[None] * 5), rtol=1e-2, atol=1e-2)
    (call,) = interpreter.gemms
    assert call["epilogue"] == "BIAS" and call["bias"] != bias.data_ptr()


@pytest.mark.parametrize("use_fast_accum, env, expected", [(False, None, 0), (False, "1", 1), (True, "0", 1)])
def test_fp8_fast_accumulation(blas, settings, monkeypatch, use_fast_accum, env, expected):
    if env is not None:
        monkeypatch.setenv("QUORLIN_GEMM_USE_FAST_ACCUM", env)
    with interpreted(blas) as interpreter:
        x, w = _fp8_operands((M, 32), FP8, torch.Generator().manual_seed(0))
        ops.cublas_scaled_matmul_add_activation(x, w, None, None, None, torch.bfloat16, use_fast_accum=use_fast_accum)
    assert interpreter.gemms[0]["fast_accum"] == expected


@pytest.mark.parametrize("capability, runs", [((8, 6), False), ((8, 9), True), ((9, 0), True)])
def test_fp8_operator_needs_a_device_with_fp8_gemms(blas, settings, capability, runs):
    with interpreted(blas, capability=capability) as interpreter:
        x, w = _fp8_operands((M, 32), FP8, torch.Generator().manual_seed(0))
        call = lambda: ops.cublas_scaled_matmul_add_activation(x, w, out_dtype=torch.bfloat16)  # noqa: E731
        if runs:
            call()
        else:
            with pytest.raises(RuntimeError, match="^_scaled_mm_out_cuda is only supported on CUDA devices with "
                                                   "compute capability >= 9.0 or 8.9"):
                call()
    assert len(interpreter.gemms) == int(runs)


# ---------------------------------------------------------------------------
# cuBLASLt's candidates and the lowerings' extern kernels.

@pytest.mark.parametrize("stored, requested, candidate", [(None, 1, 0), (2, 3, 2), (3, 4, 0), (5, 6, 0), (-1, 1, 0)])
def test_algorithm_index_selects_the_heuristic_candidate(blas, settings, stored, requested, candidate):
    # The heuristic returns 3 candidates: index i runs candidate i when it
    # came back, else the first (index 3: one past the last returned).
    if stored is not None:
        states.set_obj_in_tls(ALGO_KEY, stored)
    with interpreted(blas, candidates=3) as interpreter:
        t = _factory(torch.float16)
        ops.cublas_lowp_addmm_activation(t(N), t(M, K), t(K, N), 1, 1, True)
        x, w = _fp8_operands((M, 32), FP8, torch.Generator().manual_seed(0))
        ops.cublas_scaled_matmul_add_activation(x, w, out_dtype=torch.bfloat16)
    assert [h["requested"] for h in interpreter.calls("cublasLtMatmulAlgoGetHeuristic")] == [requested] * 2
    assert [c["candidate"] for c in interpreter.calls("cublasLtMatmul")] == [candidate] * 2


def test_lowering_extern_kernels_run_the_cuda_operators(blas, settings):
    # The gated-GELU lowering's cuBLAS choice and the scaled-matmul
    # lowering's cuBLASLt choice (here for heuristic candidate 2), against
    # the placeholders' reference implementations.
    with interpreted(blas, candidates=3) as interpreter:
        t = _factory(torch.float16)
        x, w1, w2, b1, b2 = t(M, K), t(K, N), t(K, N), t(N), t(N)
        got = gated_gelu.quorlin_cuda_gated_gelu_kernel(x, w1, w2, b1, b2, fuse_gelu=True)
        expected = torch.ops.quorlin_inductor.gated_gelu_split(x.double(), w1.double(), w2.double(), b1.double(),
                                                                b2.double())
        torch.testing.assert_close(got.double(), expected, rtol=2e-2, atol=2e-2)

        xq, wq = _fp8_operands((M, 32), FP8, torch.Generator().manual_seed(1))
        bias = torch.randn(16).bfloat16()
        got = scaled_matmul.quorlin_cuda_scaled_matmul_add_activation_kernel(
            xq, wq.t(), bias, bias=True, activation="relu", out_dtype=torch.bfloat16, algo_idx=2)
        expected = torch.ops.quorlin_inductor.scaled_matmul_add_activation(xq, wq, bias, None, "relu", torch.bfloat16)
        torch.testing.assert_close(got, expected, rtol=2e-2, atol=2e-2)
    assert kinds(interpreter) == ["lt:BIAS", "lt:GELU_BIAS", "lt:RELU_BIAS"]
    assert interpreter.gemms[-1]["candidate"] == 2
    assert states.get_obj_in_tls(ALGO_KEY, None) is None


# ---------------------------------------------------------------------------
# What the library refuses, the interpreter refuses: the faults a wrong
# call would show.

@pytest.mark.parametrize(
    "call, message, reason",
    [
        (lambda blas, a, c: blas.gemm("n", "n", 4, 2, 3, 1.0, a, 3, 0, a, 3, 0, 0.0, c, 4, 0, None),
         "CUDA error: CUBLAS_STATUS_INVALID_VALUE when calling `cublasSgemm( handle, opa, opb, m, n, k, &alpha, a, "
         "lda, b, ldb, &beta, c, ldc)`", "lda 3 is below the m 4 rows of A"),
        (lambda blas, a, c: blas.gemm_and_bias(a, a, None, c, None, False, False, 4, 2, 3, 4, 3, 3, 0, 1.0, 0.0, 0,
                                               False),
         "CUDA error: CUBLAS_STATUS_INVALID_VALUE when calling `cublasLtMatmulAlgoGetHeuristic( ltHandle, ",
         "ldc 3 is below its 4 rows"),
        # A heuristic query that fails is no missing algorithm: the fallible
        # entry point raises it as well, rather than decline.
        (lambda blas, a, c: blas.gemm_and_bias(a, a, None, c, None, False, False, 4, 2, 3, 4, 3, 3, 0, 1.0, 0.0, 0,
                                               True),
         "CUDA error: CUBLAS_STATUS_INVALID_VALUE when calling `cublasLtMatmulAlgoGetHeuristic( ltHandle, ",
         "ldc 3 is below its 4 rows"),
    ],
    ids=["classic", "cublaslt", "cublaslt-fallible"],
)
def test_leading_dimension_below_the_rows_is_refused(blas, settings, call, message, reason):
    with bep.interpreted() as interpreter:
        a, c = torch.ones(16), torch.zeros(16)
        with pytest.raises(RuntimeError, match="^" + re.escape(message)):
            call(blas, a, c)
    assert [r["refused"] for r in interpreter.refusals] == [reason]
    assert (c == 0).all()


@pytest.mark.parametrize(
    "ab, c, compute, status",
    [
        (R_16F, R_16F, COMPUTE_16F, "CUBLAS_STATUS_SUCCESS"),
        (R_16BF, R_16BF, COMPUTE_32F, "CUBLAS_STATUS_SUCCESS"),
        (R_16F, R_32F, COMPUTE_32F, "CUBLAS_STATUS_SUCCESS"),
        (R_16BF, R_16BF, COMPUTE_32F_FAST_TF32, "CUBLAS_STATUS_NOT_SUPPORTED"),
        (R_16BF, R_16BF, COMPUTE_16F, "CUBLAS_STATUS_NOT_SUPPORTED"),
        (R_32F, R_16F, COMPUTE_32F, "CUBLAS_STATUS_NOT_SUPPORTED"),
        (R_64F, R_64F, COMPUTE_32F, "CUBLAS_STATUS_NOT_SUPPORTED"),
    ],
)
def test_gemm_ex_type_combinations(blas, ab, c, compute, status):
    # cuBLAS's cublasGemmEx table.
    with bep.interpreted():
        assert blas.gemm_ex_status(ab, c, compute) == status


LT_M = 16


@pytest.mark.parametrize(
    "ab, cd, compute, scale, trans, lda, bias, status",
    [
        (R_16F, R_16F, COMPUTE_16F, R_16F, "nn", LT_M, -1, "CUBLAS_STATUS_SUCCESS"),
        (R_16F, R_16F, COMPUTE_16F, R_32F, "nn", LT_M, -1, "CUBLAS_STATUS_NOT_SUPPORTED"),
        (R_16BF, R_16BF, COMPUTE_32F_FAST_TF32, R_32F, "nn", LT_M, -1, "CUBLAS_STATUS_NOT_SUPPORTED"),
        (R_32F, R_32F, COMPUTE_32F, R_32F, "tn", K - 1, -1, "CUBLAS_STATUS_INVALID_VALUE"),
        (R_32F, R_32F, COMPUTE_32F, R_32F, "nn", LT_M, R_16F, "CUBLAS_STATUS_NOT_SUPPORTED"),
        (R_8F_E4M3, R_16BF, COMPUTE_32F, R_32F, "tn", K, R_16BF, "CUBLAS_STATUS_SUCCESS"),
        (R_8F_E4M3, R_16BF, COMPUTE_32F, R_32F, "nn", LT_M, R_16BF, "CUBLAS_STATUS_NOT_SUPPORTED"),
        (R_8F_E4M3, R_32F, COMPUTE_32F, R_32F, "tn", K, R_16F, "CUBLAS_STATUS_NOT_SUPPORTED"),
        (R_8F_E4M3, R_8F_E4M3, COMPUTE_32F, R_32F, "tn", K, R_16F, "CUBLAS_STATUS_NOT_SUPPORTED"),
        (R_8F_E5M2, R_16F, COMPUTE_32F, R_32F, "tn", K, R_16F, "CUBLAS_STATUS_NOT_SUPPORTED"),
    ],
)
def test_cublaslt_problems(blas, ab, cd, compute, scale, trans, lda, bias, status):
    # cuBLASLt's matmul tables (FP8 only as TN, no FP8 C, its bias types),
    # its scale types and the leading-dimension rule, as its heuristic
    # answers them; an m x n x k = 16 x 10 x 16 problem (FP8 matmuls need
    # rows of 16 bytes).
    with bep.interpreted():
        assert blas.lt_heuristic_status(ab, cd, compute, scale, trans, LT_M, N, K, lda, bias) == status


@pytest.mark.parametrize(
    "fault, outcome, reason",
    [
        ("", "CUBLAS_STATUS_SUCCESS", None),
        ("workspace", "CUBLAS_STATUS_INVALID_VALUE", "chosen for a workspace of 1024 bytes, the matmul gets 512"),
        ("problem", "CUBLAS_STATUS_INVALID_VALUE", "chosen by the heuristic for another problem"),
        ("c_is_d", "CUBLAS_STATUS_INVALID_VALUE", "C and D share memory under different layouts"),
        ("lda", "CUBLAS_STATUS_INVALID_VALUE", "A has 16 rows and ld 24 of R_8F_E4M3"),
        ("ldc", "CUBLAS_STATUS_INVALID_VALUE", "C has 16 rows and ld 20 of R_16BF"),
        ("ldd", "CUBLAS_STATUS_INVALID_VALUE", "D has 16 rows and ld 24 of R_8F_E4M3"),
        ("alignment", "CUBLAS_STATUS_NOT_SUPPORTED", "A is 1-byte aligned, the algorithm was chosen for 256-byte"),
        ("c_alignment", "CUBLAS_STATUS_NOT_SUPPORTED", "C is 8-byte aligned, the algorithm was chosen for 256-byte"),
        ("c_told_8", "CUBLAS_STATUS_NOT_SUPPORTED", "no FP8 matmul kernel reads a R_16BF c at 8-byte alignment"),
        ("stream", RuntimeError, "not on PyTorch's current stream"),
        ("amax_on_c", RuntimeError, "amax .* lies in the memory of C,"),
        ("amax_on_unread_c", "CUBLAS_STATUS_SUCCESS", None),
        ("alpha_on_device", RuntimeError, "alpha .* is device memory, but the pointer mode is host"),
    ],
)
def test_faulty_cublaslt_calls_are_refused(blas, fault, outcome, reason):
    # An FP8 matmul made right but for one fault that a wrong call site
    # would make: the interpreter must not compute it as if it were right.
    with bep.interpreted() as interpreter:
        if outcome is RuntimeError:
            with pytest.raises(RuntimeError, match=reason):
                blas.lt_matmul_status(fault)
        else:
            assert blas.lt_matmul_status(fault) == outcome
    refused = [r["refused"] for r in interpreter.refusals]
    if outcome is RuntimeError or reason is None:
        assert refused == []
    else:
        (only,) = refused
        assert reason in only


# ---------------------------------------------------------------------------
# Devices and host memory: the interpreter models two GPUs and host memory;
# the operators make their operands' device current (its handles, stream
# and memory), and copy to it what the library must read there.

# (A tensor without elements has no memory, so no place to tell its device.)
@pytest.mark.parametrize(
    "name, build, expected",
    [pytest.param(*case, id=f"{case[0][12:]}-{i}") for i, case in enumerate(OPERATOR_CASES)
     if 0 not in [a.numel() for a in case[1](lambda *shape: torch.empty(shape)) if isinstance(a, torch.Tensor)]],
)
def test_operators_run_on_their_operands_device(blas, settings, name, build, expected):
    # Operands on device 1 while device 0 is current: every call must be
    # made with device 1 current, on its memory, with its handles.
    with interpreted(blas, devices=2) as interpreter:
        with interpreter.on(1):
            args = build(_factory(torch.bfloat16))
        got = getattr(ops, name)(*args)
        assert_matches_aten(name, args, got)
        if expected:  # (ATen's CPU kernels place their results on the interpreter's current device)
            assert blas.interpreter_place_of(got) == 1
    assert kinds(interpreter) == (expected(torch.bfloat16) if callable(expected) else expected)


@pytest.mark.parametrize("device", [0, 1])
@pytest.mark.parametrize("out_dtype", [torch.bfloat16, FP8])
def test_fp8_operator_copies_host_scales_and_remakes_a_host_residual_on_the_device(blas, settings, device,
                                                                                   out_dtype):
    # Host scales are copied to the operands' device; a 0-dim host residual
    # is added by PyTorch to a BFloat16 output, and remade on the device as
    # cuBLASLt's C for a Float8 one (which PyTorch cannot add to).
    with interpreted(blas, devices=2) as interpreter:
        gen = torch.Generator().manual_seed(0)
        with interpreter.on(device):
            x, w = _fp8_operands((M, 32), FP8, gen)
            bias = torch.randn(16, generator=gen).to(torch.float16 if out_dtype == FP8 else out_dtype)
        with interpreter.host():
            scale_a, scale_b = torch.tensor([0.5]), torch.tensor([2.0])
            other = torch.tensor(0.25, dtype=bias.dtype)
        got = ops.cublas_scaled_matmul_add_activation(x, w, bias, other, "relu", out_dtype, scale_a, scale_b)
        assert blas.interpreter_place_of(got) == device
    expected = _fp8_reference(x, w, bias, other, "relu", 0.5, 2.0, None)
    torch.testing.assert_close(got.double(), expected, rtol=2**-3 if out_dtype == FP8 else 2e-2, atol=2**-6)
    (call,) = interpreter.gemms
    host = {scale_a.data_ptr(), scale_b.data_ptr(), other.data_ptr()}
    assert call["a_scale"] not in host and call["b_scale"] not in host and call["c"] not in host
    assert (call["epilogue"], call["beta"]) == (("RELU_BIAS", 1.0) if out_dtype == FP8 else ("BIAS", 0.0))


def test_host_scale_copy_is_refused_while_capturing(blas, settings):
    with interpreted(blas) as interpreter:
        x, w = _fp8_operands((M, 32), FP8, torch.Generator().manual_seed(0))
        with interpreter.host():
            scale_a = torch.tensor([0.5])
        with interpreter.capturing(), pytest.raises(
            RuntimeError, match="^cublas_scaled_matmul_add_activation: scale_a is a CPU tensor, and copying it to "
                                "the GPU is not allowed while a CUDA graph is being captured; pass scale_a on cuda:0"
        ):
            ops.cublas_scaled_matmul_add_activation(x, w, out_dtype=torch.bfloat16, scale_a=scale_a)
    assert interpreter.gemms == []


def _fp8_call(x, w, other):
    return ops.cublas_scaled_matmul_add_activation(x, w, None, other, None, torch.bfloat16)


# (operator call, the tensors' places, the message's device part).
MIXED_DEVICE_CASES = [
    (lambda t: ops.cublas_lowp_mm(t[0](M, K), t[1](K, N)), (0, 1), "got input on cuda:0 and mat2 on cuda:1"),
    (lambda t: ops.cublas_lowp_addmm(t[0](N), t[1](M, K), t[0](K, N), 1, 1), (1, 0),
     "got self on cuda:1 and mat1 on cuda:0"),
    (lambda t: ops.cublas_lowp_bmm(t[0](B, M, K), t[1](B, K, N)), (0, bep.HOST),
     "got input on cuda:0 and mat2 on cpu"),
    (lambda t: ops.cublas_lowp_linear_add(t[0](M, K), t[0](N, K), t[1](M, N), None, 1), (0, 1),
     "got input on cuda:0 and other on cuda:1"),
    (lambda t: _fp8_call(*_fp8_operands((M, 32), FP8, torch.Generator()), t[1](M, 16)), (0, 1),
     "got input on cuda:0 and other on cuda:1"),
    # Host memory is allowed only as a 0-dim residual or as scale_a/scale_b.
    (lambda t: ops.cublas_lowp_linear_add(t[0](M, K), t[0](N, K), t[1](M, N), None, 1), (0, bep.HOST),
     "got input on cuda:0 and other on cpu"),
    (lambda t: ops.cublas_scaled_matmul_add_activation(*_fp8_operands((M, 32), FP8, torch.Generator()), None, None,
                                                       None, torch.bfloat16, None, None, t[1](1)), (0, bep.HOST),
     "got input on cuda:0 and scale_result on cpu"),
]


@pytest.mark.parametrize("call, places, message", MIXED_DEVICE_CASES)
def test_operands_on_different_devices_are_refused(blas, settings, call, places, message):
    with interpreted(blas, devices=2) as interpreter:
        def placed(factory, place):
            def make(*shape):
                with interpreter.on(place):
                    return factory(*shape)
            return make

        with interpreter.on(places[0]):
            with pytest.raises(RuntimeError, match=r"^cublas_\w+: expected all tensors on one device, " + message):
                call([placed(_factory(torch.float32, i), p) for i, p in enumerate(places)])
    assert interpreter.gemms == []


def _alignment(address):
    """The largest power of two, at most 256, dividing `address`."""
    return min(256, address & -address) if address else 256


def _told_and_real_alignments(interpreter):
    """What cuBLASLt's heuristic was told of A, B, C and D, and their
    pointers' alignment in the matmul."""
    (heuristic,) = interpreter.calls("cublasLtMatmulAlgoGetHeuristic")
    (call,) = interpreter.calls("cublasLtMatmul")
    return [heuristic["align_" + m] for m in "abcd"], [_alignment(call[m]) for m in "abcd"]


# (operator, arguments with one operand `offset` bytes into its allocation)
ALIGNMENT_CASES = {
    "mat1": ("cublas_lowp_addmm", lambda t, o: (t(N), _offset(t, M, K, o), t(K, N), 1, 1)),
    "mat2": ("cublas_lowp_addmm", lambda t, o: (t(N), t(M, K), _offset(t, K, N, o), 1, 1)),
    "self as C": ("cublas_lowp_addmm", lambda t, o: (_offset(t, M, N, o), t(M, K), t(K, N), 0.5, 2.0)),
    "residual as C": ("cublas_lowp_addmm_add", lambda t, o: (t(N), t(M, K), t(K, N), _offset(t, M, N, o), 1, 1, 0.5)),
}


@pytest.mark.parametrize("offset", [1, 8, 16])
@pytest.mark.parametrize("operand", ALIGNMENT_CASES)
@pytest.mark.parametrize("dtype", REAL_DTYPES)
def test_cublaslt_is_told_each_operands_own_alignment(blas, settings, dtype, operand, offset):
    # One operand `offset` elements' worth of bytes into its allocation (one
    # element at least): cuBLASLt's heuristic is told each matrix's true
    # alignment (the others 256 bytes, where blocks start), neither more,
    # which a kernel may rely on, nor less, and runs a kernel for that
    # without falling back.
    item = torch.empty((), dtype=dtype).element_size()
    name, build = ALIGNMENT_CASES[operand]
    with interpreted(blas) as interpreter:
        args = build(_factory(dtype), max(offset, item))
        got = getattr(ops, name)(*args)
        assert_matches_aten(name, args, got)
    assert kinds(interpreter) in (["lt:BIAS"], ["lt:DEFAULT"])
    told, real = _told_and_real_alignments(interpreter)
    assert told == real and sorted(told) == [_alignment(max(offset, item)), 256, 256, 256]


def _fp8_offset(t, nbytes):
    """`t`'s values in a view `nbytes` into a fresh allocation of its dtype."""
    buffer = torch.empty(t.numel() + nbytes // t.element_size(), dtype=t.dtype)
    view = buffer[nbytes // t.element_size():].view(t.shape)
    view.copy_(t)
    return view


@pytest.mark.parametrize("out_dtype", [torch.bfloat16, None])
@pytest.mark.parametrize("offset", [1, 8, 16])
@pytest.mark.parametrize("operand", ["input", "weight"])
def test_fp8_operand_into_its_allocation(blas, settings, operand, offset, out_dtype):
    # FP8 kernels need every matrix 16-byte aligned: an operand less aligned
    # is read from an aligned copy; one 16 bytes in is read where it is, and
    # cuBLASLt is told so (16 bytes, not the 256 of a fresh block).  Without
    # a residual C is not read (beta 0) and cuBLAS's A, the weight, stands
    # for it, its alignment told as well.
    with interpreted(blas) as interpreter:
        gen = torch.Generator().manual_seed(0)
        x, w = _fp8_operands((M, 32), FP8, gen)
        view = _fp8_offset({"input": x, "weight": w}[operand], offset)
        x, w = (view, w) if operand == "input" else (x, view)
        before = (x.clone(), w.clone())
        got = ops.cublas_scaled_matmul_add_activation(x, w, out_dtype=out_dtype)
    expected = _fp8_reference(*before, None, None, None, None, None, None)
    torch.testing.assert_close(got.double(), expected, rtol=2**-3 if out_dtype is None else 1e-2, atol=1e-2)
    assert torch.equal(x.view(torch.uint8), before[0].view(torch.uint8))
    assert torch.equal(w.view(torch.uint8), before[1].view(torch.uint8))
    (call,) = interpreter.gemms
    read_from = call["a" if operand == "weight" else "b"]
    if offset < 16:
        assert read_from != view.data_ptr() and read_from % 256 == 0
    else:
        assert read_from == view.data_ptr()
    assert (call["c"], call["beta"]) == (call["a"], 0.0)
    told, real = _told_and_real_alignments(interpreter)
    assert told == real and all(alignment >= 16 for alignment in real)


@pytest.mark.parametrize("offset", [2, 8, 16])
def test_fp8_residual_into_its_allocation(blas, settings, offset):
    # A fused residual is cuBLASLt's C (beta 1): read where it is when it is
    # 16-byte aligned, from an aligned copy otherwise; the heuristic is told
    # the alignment of the pointer it gets.
    with interpreted(blas) as interpreter:
        gen = torch.Generator().manual_seed(0)
        x, w = _fp8_operands((M, 32), FP8, gen)
        other = _fp8_offset(torch.randn(M, 16, generator=gen).to(torch.bfloat16), offset)
        before = other.clone()
        got = ops.cublas_scaled_matmul_add_activation(x, w, None, other, "relu", torch.bfloat16)
    expected = _fp8_reference(x, w, None, before, "relu", None, None, None)
    torch.testing.assert_close(got.double(), expected, rtol=1e-2, atol=1e-2)
    assert torch.equal(other, before)
    (call,) = interpreter.gemms
    assert call["beta"] == 1.0 and call["epilogue"] == "RELU"
    assert (call["c"] == other.data_ptr()) == (offset == 16)
    told, real = _told_and_real_alignments(interpreter)
    assert told == real and told[2] == (16 if offset == 16 else 256)


def test_fp8_gemm_without_a_residual_reads_no_c(blas, settings):
    # With a Float8 output and no residual, C is the weight's pointer under
    # the 16-bit m x n layout of a C (cuBLASLt has no Float8 C), with beta 0:
    # cuBLASLt reads none of those bytes, so an amax that the allocator
    # places among them is no fault.  Memory laid out in order puts the
    # output and then amax right after the weight, well inside them.
    gen = torch.Generator().manual_seed(0)
    with interpreted(blas) as interpreter:
        x = (torch.randn(4096, 16, generator=gen) / 2).to(FP8)
        weight = (torch.randn(16, 16, generator=gen) / 2).to(FP8)
        with interpreter.sequential(1 << 23):
            w = weight.clone()
            got = ops.cublas_scaled_matmul_add_activation(x, w)
    (call,) = interpreter.gemms
    assert (call["c"], call["beta"], call["c_type"]) == (w.data_ptr(), 0.0, "R_16F")
    assert call["c"] < call["amax_d"] < call["c"] + 2 * call["c_rows"] * call["c_cols"]
    torch.testing.assert_close(got.double(), _fp8_reference(x, w, *[None] * 6), rtol=2**-3, atol=2**-9)


# (operator, its arguments with a 0-dim host residual `s`, what carried the work)
HOST_SCALAR_RESIDUAL_CASES = [
    ("cublas_lowp_linear_add", lambda t, s: (t(M, K), t(N, K), s, None, 0.5), ["gemm"]),
    ("cublas_lowp_linear_add", lambda t, s: (t(M, K), t(N, K), s, t(N), 2.0), ["lt:BIAS"]),
    ("cublas_lowp_addmm_add", lambda t, s: (t(N), t(M, K), t(K, N), s, 1, 1, 0.5), ["lt:BIAS"]),
]


@pytest.mark.parametrize("name, build, expected", HOST_SCALAR_RESIDUAL_CASES)
def test_host_scalar_residual_is_added_after_the_gemm(blas, settings, name, build, expected):
    # A 0-dim residual in host memory is added by PyTorch after the GEMM on
    # the device; it never becomes an operand of a library call.
    with interpreted(blas) as interpreter:
        t = _factory(torch.float32)
        with interpreter.host():
            s = torch.tensor(0.75)
        args = build(t, s)
        got = getattr(ops, name)(*args)
        assert_matches_aten(name, args, got)
        assert blas.interpreter_place_of(got) == 0
    assert kinds(interpreter) == expected


# (input shape, residual dtype and shape, with a bias, what carried the work)
PYTORCH_RESIDUAL_CASES = [
    ((M, K), torch.float64, (M, N), False, ["gemm"]),
    ((M, K), torch.float64, (M, N), True, ["lt:BIAS"]),
    ((2, 3, K), torch.float32, (2, 1, N), False, ["gemm"]),
]


@pytest.mark.parametrize("input_shape, dtype, shape, with_bias, expected", PYTORCH_RESIDUAL_CASES)
def test_residual_added_by_pytorch(blas, settings, input_shape, dtype, shape, with_bias, expected):
    # A residual of another dtype, or of a shape that only broadcasts to the
    # output, is no operand of the GEMM: PyTorch adds it afterwards, with
    # type promotion and broadcasting.
    with interpreted(blas) as interpreter:
        t = _factory(torch.float32)
        x, w, bias = t(*input_shape), t(N, K), t(N) if with_bias else None
        other = _factory(dtype, 1)(*shape)
        got = ops.cublas_lowp_linear_add(x, w, other, bias, 0.5)
    reference = torch.add(F.linear(x, w, bias), other, alpha=0.5)
    assert (got.dtype, got.shape) == (reference.dtype, reference.shape)
    torch.testing.assert_close(got, reference, rtol=1e-5, atol=1e-5)
    assert kinds(interpreter) == expected


@pytest.mark.parametrize("layout", ["transposed input", "transposed weight", "no rows"])
def test_fp8_operator_operand_layouts(blas, settings, layout):
    # A transposed input or weight is read from a contiguous copy (cuBLASLt's
    # FP8 GEMM takes only the TN form); an input without rows gives an empty
    # output without any library call.
    with interpreted(blas) as interpreter:
        x, w = _fp8_operands((M, 32), FP8, torch.Generator().manual_seed(0))
        if layout == "transposed input":
            x = x.t().contiguous().t()
        elif layout == "transposed weight":
            w = w.t().contiguous().t()
        else:
            x = x[:0]
        got = ops.cublas_scaled_matmul_add_activation(x, w, out_dtype=torch.bfloat16)
    assert (got.shape, got.dtype) == ((x.shape[0], 16), torch.bfloat16)
    torch.testing.assert_close(got.double(), _fp8_reference(x, w, *[None] * 6), rtol=1e-2, atol=1e-2)
    assert len(interpreter.gemms) == (0 if layout == "no rows" else 1)


# (operator, its arguments from self, mat1 and mat2)
MIXED_DTYPE_CASES = [
    ("cublas_lowp_addmm", lambda s, a, b: (s, a, b, 1, 1)),
    ("cublas_lowp_addmm_add", lambda s, a, b: (s, a, b, torch.zeros(M, N), 1, 1, 1)),
    ("cublas_lowp_addmm_activation", lambda s, a, b: (s, a, b, 1, 1, False)),
]


@pytest.mark.parametrize("name, build", MIXED_DTYPE_CASES)
def test_self_of_another_dtype_is_left_to_aten(blas, settings, name, build):
    # A self whose dtype is not the operands' never takes the cuBLAS path:
    # ATen decides, and its refusal names the operator.
    with interpreted(blas) as interpreter:
        t = _factory(torch.float32)
        args = build(_factory(torch.float64)(N), t(M, K), t(K, N))
        with pytest.raises(RuntimeError, match=f"^{name}: self and mat2 must have the same dtype, but got Double and Float"):
            getattr(ops, name)(*args)
    assert interpreter.gemms == []


def test_operators_on_host_memory(blas, settings):
    # Host memory is not the library's: the low-precision operators compute
    # it with ATen, the FP8 operator refuses it.
    with interpreted(blas) as interpreter:
        with interpreter.host():
            t = _factory(torch.float32)
            args = (t(M, K), t(K, N))
            x, w = _fp8_operands((M, 32), FP8, torch.Generator().manual_seed(0))
        assert_matches_aten("cublas_lowp_mm", args, ops.cublas_lowp_mm(*args))
        with pytest.raises(RuntimeError, match="^cublas_scaled_matmul_add_activation is only supported on CUDA"):
            ops.cublas_scaled_matmul_add_activation(x, w, out_dtype=torch.bfloat16)
    assert interpreter.gemms == []


def test_the_interpreter_serves_only_the_thread_that_installed_it(blas, settings):
    # Another thread meanwhile reaches the library itself, for which CPU
    # tensors are host memory: the operator computes them with ATen, and no
    # call of that thread reaches the interpreter.
    with interpreted(blas) as interpreter:
        t = _factory(torch.float32)
        args = (t(M, K), t(K, N))
        got = {}
        thread = threading.Thread(target=lambda: got.update(result=ops.cublas_lowp_mm(*args)))
        thread.start()
        thread.join()
        assert_matches_aten("cublas_lowp_mm", args, got["result"])
    assert interpreter.records == []


def test_device_state_is_the_operands_device_and_is_restored(blas, settings):
    # Only device 1 has FP8 GEMMs: the FP8 operator reads the capability of
    # its operands' device, and leaves device 0 current afterwards, which
    # the gemv entry point (no device guard of its own) then works on.
    with interpreted(blas, capability=[(8, 6), (9, 0)], devices=2) as interpreter:
        with interpreter.on(1):
            x, w = _fp8_operands((M, 32), FP8, torch.Generator().manual_seed(0))
            on_1 = torch.ones(2)
        got = ops.cublas_scaled_matmul_add_activation(x, w, out_dtype=torch.bfloat16)
        assert blas.interpreter_place_of(got) == 1
        a, v, y = torch.ones(2, 2), torch.ones(2), torch.zeros(2)
        blas.gemv("n", 2, 2, 1.0, a, 2, v, 1, 0.0, y, 1)
        assert y.tolist() == [2.0, 2.0]
        with pytest.raises(RuntimeError, match="x: address .* is in device 1, where the library reads device 0"):
            blas.gemv("n", 2, 2, 1.0, a, 2, on_1, 1, 0.0, y, 1)
    assert len(interpreter.gemms) == 1
