"""The call layer's entry points that no operator calls, through a test-only
binding (blas_entry_points.py): the raising cuBLASLt GEMM gemm_and_bias
beside try_gemm_and_bias, gemv, and the triangular-solve and batched LU, QR
and least-squares wrappers.  Loading the binding resolves every wrapper
from quorlin._ext_cuda, which runs here; the calls need a GPU.

Matrices are in cuBLAS's column-major terms: a [cols, rows] row-major tensor
holds a rows x cols matrix with leading dimension rows (`colmajor`).
"""

import re

import pytest
import torch
import torch.nn.functional as F

import quorlin  # noqa: F401  (loads quorlin._ext_cuda)
from tests.conftest import requires_cuda
from tests.native import blas_entry_points as bep

INT_MAX = 2147483647
GEMM_DTYPES = [torch.float64, torch.float32, torch.bfloat16, torch.float16]
GEMV_DTYPES = [torch.float64, torch.float32, torch.complex128, torch.complex64, torch.float16, torch.bfloat16]
SOLVER_DTYPES = [torch.float32, torch.float64, torch.complex64, torch.complex128]
TOLERANCES = {
    torch.float64: dict(rtol=1e-9, atol=1e-9), torch.complex128: dict(rtol=1e-9, atol=1e-9),
    torch.float32: dict(rtol=2e-3, atol=2e-3), torch.complex64: dict(rtol=2e-3, atol=2e-3),
    torch.float16: dict(rtol=2e-2, atol=2e-2), torch.bfloat16: dict(rtol=6e-2, atol=6e-2),
}
RELU, GELU = 1, 2


@pytest.fixture(scope="module")
def blas():
    return bep.load()


def colmajor(matrix):
    """`matrix` (rows x cols) as cuBLAS reads it: column-major, ld = rows."""
    return matrix.transpose(-2, -1).contiguous()


def from_colmajor(buffer):
    return buffer.transpose(-2, -1)


def _wide(dtype):
    return torch.complex128 if dtype.is_complex else torch.float64


def test_binding_resolves_every_entry_point(blas):
    # Loading binds each wrapper, gemm_and_bias<T> for the four GEMM types
    # included, to _ext_cuda's exported symbol (an undefined one fails the
    # load); the calls themselves are the GPU tests below.
    for name in ("gemm_and_bias", "gemv", "trsm", "trsm_batched", "getrf_batched", "getrs_batched", "gels_batched",
                 "geqrf_batched"):
        assert hasattr(blas, name), name


# ---- gemm_and_bias / try_gemm_and_bias ------------------------------------------


def _gemm_case(dtype, bias, activation, with_mat3, m=24, n=16, k=40):
    g = torch.Generator(device="cuda").manual_seed(0)
    rand = lambda *s: (torch.randn(*s, generator=g, device="cuda") / 4).to(dtype)  # noqa: E731
    a, b = rand(m, k), rand(k, n)
    bias_t = rand(m) if bias else None
    mat3 = rand(m, n) if with_mat3 else None
    return a, b, bias_t, mat3


def _gemm_reference(a, b, bias, mat3, alpha, beta, activation):
    w = _wide(a.dtype)
    out = alpha * (a.to(w) @ b.to(w))
    if mat3 is not None:
        out = out + beta * mat3.to(w)
    if bias is not None:
        out = out + bias.to(w)[:, None]  # m elements, added to every column
    if activation == RELU:
        out = F.relu(out)
    elif activation == GELU:
        out = F.gelu(out, approximate="tanh")
    return out


def _run_gemm(blas, a, b, bias, mat3, alpha, beta, activation, fallible):
    m, k = a.shape
    n = b.shape[1]
    result = torch.zeros(n, m, device="cuda", dtype=a.dtype)  # column-major m x n
    ran = blas.gemm_and_bias(colmajor(a), colmajor(b), bias, result, None if mat3 is None else colmajor(mat3),
                             False, False, m, n, k, m, k, m, m, alpha, beta, activation, fallible)
    return ran, from_colmajor(result)


# Epilogue rows per dtype: the bias and activation epilogues for the types
# PyTorch's own fused addmm runs them on (float, half, bfloat16); double gets
# the plain GEMM with and without the C addend, and the agreement test below
# covers it with an epilogue whatever cuBLASLt offers for it.
_EPILOGUE_ROWS = [(True, RELU, False, 0.0), (True, GELU, True, 0.5), (False, 0, True, 1.0), (False, GELU, False, 0.0)]
_PLAIN_ROWS = [(False, 0, True, 1.0), (False, 0, False, 0.0), (False, 0, True, 0.0)]
_GEMM_ROWS = [(dtype, *row) for dtype in GEMM_DTYPES
              for row in (_PLAIN_ROWS if dtype == torch.float64 else _EPILOGUE_ROWS + _PLAIN_ROWS[2:])]


@requires_cuda
@pytest.mark.parametrize("dtype, bias, activation, with_mat3, beta", _GEMM_ROWS)
def test_gemm_and_bias_computes_the_fused_gemm(blas, dtype, bias, activation, with_mat3, beta):
    # (With beta 0 a given mat3 is not read: C is the result buffer.)
    a, b, bias_t, mat3 = _gemm_case(dtype, bias, activation, with_mat3)
    ran, out = _run_gemm(blas, a, b, bias_t, mat3, 1.5, beta, activation, fallible=False)
    assert ran
    expected = _gemm_reference(a, b, bias_t, mat3, 1.5, beta, activation)
    torch.testing.assert_close(out.to(expected.dtype), expected, **TOLERANCES[dtype])


@requires_cuda
@pytest.mark.parametrize("dtype", GEMM_DTYPES)
@pytest.mark.parametrize("offset", [0, 1])
@pytest.mark.parametrize("bias, activation", [(False, 0), (True, GELU)])
def test_gemm_and_bias_raises_where_try_gemm_and_bias_declines(blas, dtype, offset, bias, activation):
    # One implementation under both entry points: on the same GEMM either
    # both run and agree, or try_gemm_and_bias returns False (cuBLASLt had no
    # algorithm, e.g. for operands one element off their alignment) and
    # gemm_and_bias raises the status and the call.
    a, b, bias_t, _ = _gemm_case(dtype, bias, activation, False, m=17, n=9, k=33)
    if offset:
        a = torch.cat([torch.zeros(1, device="cuda", dtype=dtype), colmajor(a).flatten()])[1:].view(33, 17).t()
    try:
        ran, out = _run_gemm(blas, a, b, bias_t, None, 1.0, 0.0, activation, fallible=True)
    except RuntimeError as e:
        # A failure other than a missing algorithm or a failed matmul: both raise it.
        with pytest.raises(RuntimeError, match="^" + re.escape(str(e).splitlines()[0])):
            _run_gemm(blas, a, b, bias_t, None, 1.0, 0.0, activation, fallible=False)
        return
    if ran:
        ran_again, out_again = _run_gemm(blas, a, b, bias_t, None, 1.0, 0.0, activation, fallible=False)
        assert ran_again
        torch.testing.assert_close(out_again, out, **TOLERANCES[dtype])
        expected = _gemm_reference(a, b, bias_t, None, 1.0, 0.0, activation)
        torch.testing.assert_close(out.to(expected.dtype), expected, **TOLERANCES[dtype])
    else:
        with pytest.raises(RuntimeError, match=r"^CUDA error: CUBLAS_STATUS_\w+ when calling `"):
            _run_gemm(blas, a, b, bias_t, None, 1.0, 0.0, activation, fallible=False)


# ---- gemv --------------------------------------------------------------------


def _gemv_reference(trans, alpha, a, x, beta, y):
    w = _wide(a.dtype)
    op = {"n": a, "t": a.t(), "c": a.t().conj()}[trans.lower()].to(w)
    return alpha * (op @ x.to(w)) + beta * y.to(w)


@requires_cuda
@pytest.mark.parametrize("dtype", GEMV_DTYPES)
@pytest.mark.parametrize("trans", ["n", "t", "c", "T"])
def test_gemv(blas, dtype, trans):
    # y := alpha * op(A) x + beta * y with A 7 x 5 (lda 9), x and y strided.
    m, n, lda, incx, incy = 7, 5, 9, 2, 3
    g = torch.Generator(device="cuda").manual_seed(1)
    rand = lambda *s: torch.randn(*s, generator=g, device="cuda", dtype=_wide(dtype)).to(dtype)  # noqa: E731
    a_buffer = rand(n, lda)  # column j of A at a_buffer[j, :m]
    a = a_buffer[:, :m].t()
    x_len, y_len = (n, m) if trans == "n" else (m, n)
    x_buffer, y_buffer = rand(x_len * incx), rand(y_len * incy)
    x, y_before = x_buffer[::incx], y_buffer.clone()
    alpha, beta = (0.5 + 0.25j, -1.0 + 0.5j) if dtype.is_complex else (0.5, -1.0)
    expected = _gemv_reference(trans, alpha, a, x, beta, y_before[::incy])
    blas.gemv(trans, m, n, alpha, a_buffer, lda, x_buffer, incx, beta, y_buffer, incy)
    torch.testing.assert_close(y_buffer[::incy].to(expected.dtype), expected, **TOLERANCES[dtype])
    # Between the strided elements y is untouched.
    untouched = torch.ones(y_len * incy, dtype=torch.bool, device="cuda")
    untouched[::incy] = False
    assert torch.equal(y_buffer[untouched], y_before[untouched])


@requires_cuda
@pytest.mark.parametrize(
    "dtype, m, n, lda, incx, error",
    [
        # One column: lda is set to m, the call runs.
        (torch.float64, 4, 1, 0, 1, None),
        (torch.float64, 4, 2, 0, 1,
         f"at::cuda::blas::gemv<double> argument lda must be positive and less than {INT_MAX} but got 0"),
        (torch.float32, 4, 2, 4, 0,
         f"at::cuda::blas::gemv<float> argument incx must be positive and less than {INT_MAX} but got 0"),
        (torch.complex64, 4, 2, 4, 0,
         f"at::cuda::blas::gemv<c10::complex<float>> argument incx must be positive and less than {INT_MAX} but got 0"),
    ],
)
def test_gemv_leading_dimension_and_range_checks(blas, dtype, m, n, lda, incx, error):
    a = torch.ones(max(lda, m) * n, device="cuda", dtype=dtype)
    x = torch.ones(n, device="cuda", dtype=dtype)
    y = torch.zeros(m, device="cuda", dtype=dtype)
    if error is None:
        blas.gemv("n", m, n, 1.0, a, lda, x, incx, 0.0, y, 1)
        assert (y == n).all()
    else:
        with pytest.raises(RuntimeError, match="^" + re.escape(error)):
            blas.gemv("n", m, n, 1.0, a, lda, x, incx, 0.0, y, 1)
        assert (y == 0).all()


@requires_cuda
@pytest.mark.parametrize("dtype", GEMV_DTYPES)
def test_gemv_refuses_an_invalid_transpose_character(blas, dtype):
    a, x, y = (torch.ones(4, device="cuda", dtype=dtype) for _ in range(3))
    with pytest.raises(RuntimeError, match="_cublasOpFromChar input should be 't', 'n' or 'c' but got `q`"):
        blas.gemv("q", 2, 2, 1.0, a, 2, x, 1, 0.0, y, 1)


# ---- solvers ------------------------------------------------------------------


def _solver_rand(dtype, *shape, seed=2):
    g = torch.Generator(device="cuda").manual_seed(seed)
    return torch.randn(*shape, generator=g, device="cuda", dtype=_wide(dtype)).to(dtype)


def _well_conditioned(dtype, batch, n):
    eye = torch.eye(n, device="cuda", dtype=dtype)
    return _solver_rand(dtype, batch, n, n) / n + 2 * eye


@requires_cuda
@pytest.mark.parametrize("dtype", SOLVER_DTYPES)
@pytest.mark.parametrize("batched", [False, True])
@pytest.mark.parametrize("uplo, left", [(bep.CUBLAS_FILL_MODE_LOWER, True), (bep.CUBLAS_FILL_MODE_UPPER, False)])
def test_trsm(blas, dtype, batched, uplo, left):
    # op(A) X = alpha B (left) or X op(A) = alpha B (right), X written over B.
    batch, n, nrhs, alpha = 3, 6, 4, 2.0
    tri = torch.tril if uplo == bep.CUBLAS_FILL_MODE_LOWER else torch.triu
    A = tri(_well_conditioned(dtype, batch, n))
    B = _solver_rand(dtype, batch, n, nrhs, seed=3) if left else _solver_rand(dtype, batch, nrhs, n, seed=3)
    m_, n_ = B.shape[-2:]
    a_buf, b_buf = colmajor(A), colmajor(B)
    side = bep.CUBLAS_SIDE_LEFT if left else bep.CUBLAS_SIDE_RIGHT
    args = (side, uplo, bep.CUBLAS_OP_N, bep.CUBLAS_DIAG_NON_UNIT, m_, n_, alpha)
    if batched:
        blas.trsm_batched(*args, a_buf, n, b_buf, m_)
        got, expected_A, expected_B = from_colmajor(b_buf), A, B
    else:
        blas.trsm(*args, a_buf[0], n, b_buf[0], m_)
        got, expected_A, expected_B = from_colmajor(b_buf[0]), A[0], B[0]
    upper = uplo == bep.CUBLAS_FILL_MODE_UPPER
    expected = torch.linalg.solve_triangular(expected_A.to(_wide(dtype)), alpha * expected_B.to(_wide(dtype)),
                                             upper=upper, left=left)
    torch.testing.assert_close(got.to(expected.dtype), expected, **TOLERANCES[dtype])


@requires_cuda
@pytest.mark.parametrize("dtype", SOLVER_DTYPES)
def test_getrf_and_getrs_batched_solve(blas, dtype):
    # LU with pivots on the calling thread's handle (getrfBatched takes none),
    # then the solve with its factors.
    batch, n, nrhs = 4, 5, 3
    A = _well_conditioned(dtype, batch, n)
    B = _solver_rand(dtype, batch, n, nrhs, seed=4)
    a_buf, b_buf = colmajor(A), colmajor(B)
    ipiv = torch.zeros(batch, n, dtype=torch.int32, device="cuda")
    info = torch.full((batch,), -7, dtype=torch.int32, device="cuda")
    blas.getrf_batched(n, a_buf, n, ipiv, info)
    assert info.tolist() == [0] * batch
    assert ((ipiv >= 1) & (ipiv <= n)).all()
    assert blas.getrs_batched(bep.CUBLAS_OP_N, n, nrhs, a_buf, n, ipiv, b_buf, n) == 0
    expected = torch.linalg.solve(A.to(_wide(dtype)), B.to(_wide(dtype)))
    torch.testing.assert_close(from_colmajor(b_buf).to(expected.dtype), expected, **TOLERANCES[dtype])


@requires_cuda
@pytest.mark.parametrize("dtype", SOLVER_DTYPES)
def test_gels_batched_least_squares(blas, dtype):
    batch, m, n, nrhs = 2, 8, 5, 2
    A = _solver_rand(dtype, batch, m, n, seed=5) + torch.eye(m, n, device="cuda", dtype=dtype) * 3
    C = _solver_rand(dtype, batch, m, nrhs, seed=6)
    a_buf, c_buf = colmajor(A), colmajor(C)
    dev_info = torch.full((batch,), -7, dtype=torch.int32, device="cuda")
    assert blas.gels_batched(bep.CUBLAS_OP_N, m, n, nrhs, a_buf, m, c_buf, m, dev_info) == 0
    assert dev_info.tolist() == [0] * batch
    expected = torch.linalg.lstsq(A.to(_wide(dtype)), C.to(_wide(dtype))).solution
    torch.testing.assert_close(from_colmajor(c_buf)[:, :n].to(expected.dtype), expected, **TOLERANCES[dtype])


@requires_cuda
@pytest.mark.parametrize("dtype", SOLVER_DTYPES)
def test_geqrf_batched_factors(blas, dtype):
    # R in the upper triangle: |R| matches the QR factorisation's (the signs
    # of its rows depend on the Householder convention).
    batch, m, n = 3, 7, 4
    A = _solver_rand(dtype, batch, m, n, seed=7)
    a_buf = colmajor(A)
    tau = torch.zeros(batch, n, device="cuda", dtype=dtype)
    assert blas.geqrf_batched(m, n, a_buf, m, tau) == 0
    R = torch.triu(from_colmajor(a_buf)[:, :n, :])
    expected = torch.linalg.qr(A.to(_wide(dtype))).R
    torch.testing.assert_close(R.abs().to(expected.real.dtype), expected.abs(), **TOLERANCES[dtype])
    # Q R reconstructs A: R^H R = A^H A.
    gram = R.to(_wide(dtype)).mH @ R.to(_wide(dtype))
    torch.testing.assert_close(gram, A.to(_wide(dtype)).mH @ A.to(_wide(dtype)), **TOLERANCES[dtype])
