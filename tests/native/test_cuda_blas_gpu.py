"""The cuBLAS / cuBLASLt call layer on a GPU, reached through the quorlin_cuda
operators: typed GEMMs, batched GEMMs, the cuBLASLt epilogue GEMM under
per-thread algorithm indices, and dot products.  Skipped without CUDA.
"""

import math

import pytest
import torch

import quorlin  # noqa: F401  (registers torch.ops.quorlin_cuda)
from quorlin.utils import states

requires_cuda = pytest.mark.requires_cuda

ALGO_KEY = "quorlin_cublaslt_matmul_algo_idx"
VETO_KEY = "quorlin_disallow_fp16_compute_type_cublaslt"

TOLERANCES = {
    torch.float64: dict(rtol=1e-10, atol=1e-10),
    torch.complex128: dict(rtol=1e-10, atol=1e-10),
    torch.float32: dict(rtol=2e-3, atol=2e-3),  # TF32 may be on
    torch.complex64: dict(rtol=2e-3, atol=2e-3),
    torch.float16: dict(rtol=2e-2, atol=2e-2),
    torch.bfloat16: dict(rtol=5e-2, atol=5e-2),
}
GEMM_DTYPES = list(TOLERANCES)


def _reference_dtype(dtype):
    return torch.complex128 if dtype.is_complex else torch.float64


def _rand(*shape, dtype):
    return torch.randn(*shape, device="cuda", dtype=dtype) / 4


@pytest.fixture
def clean_tls():
    for key in (ALGO_KEY, VETO_KEY):
        states.remove_obj_in_tls(key)
    yield
    for key in (ALGO_KEY, VETO_KEY):
        states.remove_obj_in_tls(key)


@requires_cuda
@pytest.mark.parametrize("dtype", GEMM_DTYPES)
@pytest.mark.parametrize("transpose_a, transpose_b", [(False, False), (True, False), (False, True), (True, True)])
def test_gemm_matches_reference(dtype, transpose_a, transpose_b):
    a = _rand(48, 40, dtype=dtype)
    b = _rand(40, 24, dtype=dtype)
    a = a.t().contiguous().t() if transpose_a else a
    b = b.t().contiguous().t() if transpose_b else b
    out = torch.ops.quorlin_cuda.cublas_lowp_mm(a, b)
    ref = torch.mm(a.to(_reference_dtype(dtype)), b.to(_reference_dtype(dtype)))
    torch.testing.assert_close(out.to(ref.dtype), ref, **TOLERANCES[dtype])


@requires_cuda
@pytest.mark.parametrize("dtype", GEMM_DTYPES)
def test_batched_gemm_matches_reference(dtype):
    a = _rand(3, 16, 32, dtype=dtype)
    b = _rand(3, 32, 8, dtype=dtype)
    out = torch.ops.quorlin_cuda.cublas_lowp_bmm(a, b)
    ref = torch.bmm(a.to(_reference_dtype(dtype)), b.to(_reference_dtype(dtype)))
    torch.testing.assert_close(out.to(ref.dtype), ref, **TOLERANCES[dtype])


@requires_cuda
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32])
@pytest.mark.parametrize("use_gelu", [False, True])
# Out-of-range and negative indices run the first candidate instead of
# failing or sizing a huge request.
@pytest.mark.parametrize("algo_idx", [None, 1, 5, 100000, 2**31 - 1, -1, -3])
def test_epilogue_gemm_under_algorithm_index(clean_tls, dtype, use_gelu, algo_idx):
    if algo_idx is not None:
        states.set_obj_in_tls(ALGO_KEY, algo_idx)
    bias = _rand(24, dtype=dtype)
    a = _rand(32, 64, dtype=dtype)
    b = _rand(64, 24, dtype=dtype)
    out = torch.ops.quorlin_cuda.cublas_lowp_addmm_activation(bias, a, b, 1, 1, use_gelu)
    ref = torch.addmm(bias.double(), a.double(), b.double())
    ref = torch.nn.functional.gelu(ref, approximate="tanh") if use_gelu else torch.relu(ref)
    torch.testing.assert_close(out.double(), ref, **TOLERANCES[dtype])


@requires_cuda
@pytest.mark.parametrize("veto", [None, False, True])
def test_half_epilogue_gemm_with_fp16_compute_veto(clean_tls, veto):
    if veto is not None:
        states.set_obj_in_tls(VETO_KEY, veto)
    bias = _rand(16, dtype=torch.float16)
    a = _rand(8, 256, dtype=torch.float16)
    b = _rand(256, 16, dtype=torch.float16)
    out = torch.ops.quorlin_cuda.cublas_lowp_addmm(bias, a, b, 1, 1)
    ref = torch.addmm(bias.double(), a.double(), b.double())
    torch.testing.assert_close(out.double(), ref, **TOLERANCES[torch.float16])


@requires_cuda
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.bfloat16])
def test_vector_dot_matches_reference(dtype):
    x = _rand(100, dtype=dtype)
    y = _rand(100, dtype=dtype)
    out = torch.ops.quorlin_cuda.cublas_lowp_matmul(x, y)
    ref = torch.dot(x.double(), y.double())
    assert out.shape == ()
    torch.testing.assert_close(out.double(), ref, **TOLERANCES[dtype])


@requires_cuda
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32])
def test_epilogue_gemm_on_views_one_element_into_their_allocation(clean_tls, dtype):
    # The heuristic must be told the real alignment, or it may propose
    # kernels that refuse these operands.
    def unaligned(*shape):
        return _rand(math.prod(shape) + 1, dtype=dtype)[1:].view(*shape)

    bias = unaligned(24)
    a = unaligned(32, 64)
    b = unaligned(64, 24)
    out = torch.ops.quorlin_cuda.cublas_lowp_addmm_activation(bias, a, b, 1, 1, False)
    ref = torch.relu(torch.addmm(bias.double(), a.double(), b.double()))
    torch.testing.assert_close(out.double(), ref, **TOLERANCES[dtype])


@requires_cuda
@pytest.mark.parametrize("dtype", [torch.complex64, torch.complex128])
def test_complex_dot_and_conjugated_dot_then_gemm_on_the_same_handle(dtype):
    x = torch.full((1,), 1j, device="cuda", dtype=dtype)
    assert torch.ops.quorlin_cuda.cublas_lowp_matmul(x, x).item() == -1  # dot: i * i
    assert torch.ops.quorlin_cuda.cublas_lowp_matmul(x.conj(), x).item() == 1  # vdot: conj(i) * i
    # The dots switch the handle to device pointer mode; a GEMM afterwards
    # reads alpha and beta from the host again.
    a = _rand(8, 8, dtype=dtype)
    torch.testing.assert_close(torch.ops.quorlin_cuda.cublas_lowp_mm(a, a), a @ a, **TOLERANCES[dtype])
