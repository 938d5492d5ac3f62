"""The call layer's gemv<T> and its triangular-solve and batched LU, QR and
least-squares wrappers, run on CPU under the interpreter of their cuBLAS
calls (blas_entry_points.py), through the test operators over the very
wrappers a GPU runs.

Matrices are in cuBLAS's column-major terms: a rows x cols matrix with
leading dimension ld is held by a [cols, ld] row-major buffer whose first
`rows` columns it is (`_buffer`); the rest is padding the calls must not
read nor write.  Results are compared with ATen in float64.
"""

import re

import pytest
import torch

import quorlin  # noqa: F401  (loads quorlin._ext_cuda)
from tests.native import blas_entry_points as bep
from tests.native.test_gemm_library_calls import interpreted, settings  # noqa: F401  (fixture)

INT_MAX = 2147483647
GEMV_DTYPES = [torch.float64, torch.float32, torch.complex128, torch.complex64, torch.float16, torch.bfloat16]
SOLVER_DTYPES = [torch.float32, torch.float64, torch.complex64, torch.complex128]
TOLERANCES = {
    torch.float64: dict(rtol=1e-9, atol=1e-9), torch.complex128: dict(rtol=1e-9, atol=1e-9),
    torch.float32: dict(rtol=1e-4, atol=1e-4), torch.complex64: dict(rtol=1e-4, atol=1e-4),
    torch.float16: dict(rtol=2e-2, atol=2e-2), torch.bfloat16: dict(rtol=4e-2, atol=4e-2),
}
GARBAGE = 1e3  # what padding and unreferenced triangles hold
N, T, C = bep.CUBLAS_OP_N, bep.CUBLAS_OP_T, bep.CUBLAS_OP_C
LOWER, UPPER = bep.CUBLAS_FILL_MODE_LOWER, bep.CUBLAS_FILL_MODE_UPPER
LEFT, RIGHT = bep.CUBLAS_SIDE_LEFT, bep.CUBLAS_SIDE_RIGHT
NON_UNIT, UNIT = bep.CUBLAS_DIAG_NON_UNIT, bep.CUBLAS_DIAG_UNIT
SOLVER_LETTER = {torch.float32: "S", torch.float64: "D", torch.complex64: "C", torch.complex128: "Z"}
CU_TYPE = {torch.complex64: "cuComplex", torch.complex128: "cuDoubleComplex"}


@pytest.fixture(scope="module")
def blas():
    return bep.load()


def _wide(dtype):
    return torch.complex128 if dtype.is_complex else torch.float64


def _rand(gen, dtype, *shape):
    return torch.randn(*shape, generator=gen, dtype=_wide(dtype)).to(dtype)


def _op(matrix, op):
    return {N: matrix, T: matrix.transpose(-2, -1), C: matrix.transpose(-2, -1).conj()}[op]


def _buffer(matrix, ld, gen):
    """`matrix` (rows x cols, or a batch of them) column-major with leading
    dimension `ld`: a [..., cols, ld] buffer padded with large values."""
    rows, cols = matrix.shape[-2:]
    buffer = (_rand(gen, matrix.dtype, *matrix.shape[:-2], cols, ld) * GARBAGE).to(matrix.dtype)
    buffer[..., :rows] = matrix.transpose(-2, -1)
    return buffer


def _matrix(buffer, rows):
    return buffer[..., :rows].transpose(-2, -1)


def _close(got, expected, dtype):
    torch.testing.assert_close(got.to(expected.dtype), expected, **TOLERANCES[dtype])


# ---------------------------------------------------------------------------
# gemv<T>: (trans, m, n, lda, incx, incy); A is m x n.

GEMV_CASES = [("n", 7, 5, 9, 2, 3), ("t", 6, 4, 6, 1, 2), ("c", 4, 6, 5, 3, 1), ("T", 5, 3, 8, 2, 2)]


def _gemv_rows():
    return [pytest.param(dtype, *case, id=f"{dtype}-{case[0]}{i}")
            for dtype in GEMV_DTYPES for i, case in enumerate(GEMV_CASES)]


@pytest.mark.parametrize("dtype, trans, m, n, lda, incx, incy", _gemv_rows())
def test_gemv(blas, settings, dtype, trans, m, n, lda, incx, incy):  # noqa: F811
    # y := alpha op(A) x + beta y with A padded and x, y strided; y is
    # untouched between its elements.
    transposed = trans != "n"
    x_len, y_len = (m, n) if transposed else (n, m)
    alpha, beta = (0.5 + 0.25j, -1.0 + 0.5j) if dtype.is_complex else (0.5, -1.0)
    with interpreted(blas) as interpreter:
        gen = torch.Generator().manual_seed(1)
        a = _rand(gen, dtype, m, n)
        a_buffer = _buffer(a, lda, gen)
        x_buffer, y_buffer = _rand(gen, dtype, x_len * incx), _rand(gen, dtype, y_len * incy)
        y_before = y_buffer.clone()
        blas.gemv(trans, m, n, alpha, a_buffer, lda, x_buffer, incx, beta, y_buffer, incy)
    w = _wide(dtype)
    op = {"n": a, "t": a.t(), "c": a.t().conj()}[trans.lower()].to(w)
    expected = alpha * (op @ x_buffer[::incx].to(w)) + beta * y_before[::incy].to(w)
    _close(y_buffer[::incy], expected, dtype)
    untouched = torch.ones(y_len * incy, dtype=torch.bool)
    untouched[::incy] = False
    assert torch.equal(y_buffer[untouched], y_before[untouched])
    (call,) = [r for r in interpreter.records if r["call"] != "cublasSetMathMode"]
    if dtype in (torch.float16, torch.bfloat16):
        # A one-row GEMM: y^T (1 x y_len) := x^T (1 x x_len) op(A)^T.
        expected_call = dict(call="cublasGemmEx", transa="N", transb="N" if transposed else "T", m=1, n=y_len,
                             k=x_len, lda=incx, ldb=lda, ldc=incy)
    else:
        letter = {torch.float64: "D", torch.float32: "S", torch.complex128: "Z", torch.complex64: "C"}[dtype]
        expected_call = dict(call=f"cublas{letter}gemv", trans=trans.upper(), m=m, n=n, lda=lda, incx=incx,
                             incy=incy)
    assert {key: call[key] for key in expected_call} == expected_call


GEMV_LABELS = {
    torch.float64: "gemv<double>", torch.float32: "gemv<float>", torch.complex128: "gemv<c10::complex<double>>",
    torch.complex64: "gemv<c10::complex<float>>", torch.float16: "gemm<at::Half>", torch.bfloat16: "gemm<at::BFloat16>",
}


@pytest.mark.parametrize(
    "dtype, trans, m, n, lda, incx, incy, error, expected_call",
    [
        # One column: lda is fixed up to m, whatever was passed.
        (torch.float64, "n", 4, 1, 0, 1, 1, None, dict(lda=4)),
        (torch.complex64, "t", 3, 1, 7, 1, 1, None, dict(lda=3)),
        (torch.float64, "n", 4, 2, 0, 1, 1, "argument lda must be positive and less than 2147483647 but got 0", None),
        (torch.float32, "n", 4, 2, 4, 0, 1, "argument incx must be positive and less than 2147483647 but got 0", None),
        (torch.complex128, "n", 4, 2, 4, 1, -1,
         "argument incy must be positive and less than 2147483647 but got -1", None),
        (torch.float32, "n", -1, 2, 4, 1, 1,
         "argument m must be non-negative and less than 2147483647 but got -1", None),
        # Half and BFloat16 as one-row GEMMs: 'c' is 't'; the fix-ups of the
        # GEMM apply (a single y element: ldc 1).
        (torch.float16, "t", 3, 2, 3, 1, 5, None, dict(transb="N", m=1, n=2, k=3, ldc=5)),
        (torch.float16, "c", 3, 2, 3, 1, 5, None, dict(transb="N", m=1, n=2, k=3, ldc=5)),
        (torch.bfloat16, "n", 3, 2, 3, 2, 1, None, dict(transb="T", m=1, n=3, k=2, lda=2)),
        (torch.bfloat16, "n", 1, 3, 1, 1, 4, None, dict(transb="T", m=1, n=1, k=3, ldc=1)),
        (torch.float16, "n", 3, 2, 3, 0, 1, "argument lda must be positive and less than 2147483647 but got 0", None),
    ],
)
def test_gemv_leading_dimensions_and_range_checks(blas, settings, dtype, trans, m, n, lda, incx, incy, error,  # noqa: F811
                                                  expected_call):
    with interpreted(blas) as interpreter:
        gen = torch.Generator().manual_seed(2)
        a = _rand(gen, dtype, max(lda, m, 1) * n)
        x = _rand(gen, dtype, 3 * max(m, n) * max(incx, 1))
        y = _rand(gen, dtype, 3 * max(m, n) * max(abs(incy), 1))
        before = y.clone()
        call = lambda: blas.gemv(trans, m, n, 1.0, a, lda, x, incx, 0.0, y, incy)  # noqa: E731
        if error is not None:
            with pytest.raises(RuntimeError, match="^" + re.escape(f"at::cuda::blas::{GEMV_LABELS[dtype]} {error}")):
                call()
        else:
            call()
    if error is not None:
        assert interpreter.records == [] and torch.equal(y, before)
        return
    (record,) = [r for r in interpreter.records if r["call"] != "cublasSetMathMode"]
    assert {key: record[key] for key in expected_call} == expected_call


@pytest.mark.parametrize("dtype, handles", [(torch.float64, 1), (torch.complex64, 1), (torch.float16, 0),
                                            (torch.bfloat16, 0)])
def test_gemv_refuses_an_invalid_transpose_character(blas, settings, dtype, handles):  # noqa: F811
    # Half and BFloat16 refuse it before anything else, the handle included;
    # the others take the handle first.
    with interpreted(blas) as interpreter:
        a, x, y = (torch.ones(4, dtype=dtype) for _ in range(3))
        with pytest.raises(RuntimeError, match="_cublasOpFromChar input should be 't', 'n' or 'c' but got `q`"):
            blas.gemv("q", 2, 2, 1.0, a, 2, x, 1, 0.0, y, 1)
        assert interpreter.handles_taken == handles
    assert interpreter.records == []


def _gemv_call_text(dtype):
    if dtype in (torch.float64, torch.float32):
        letter = "D" if dtype == torch.float64 else "S"
        return f"cublas{letter}gemv(handle, op, m, n, &alpha, a, lda, x, incx, &beta, y, incy)"
    if dtype.is_complex:
        letter, cu = ("Z", "cuDoubleComplex") if dtype == torch.complex128 else ("C", "cuComplex")
        return (f"cublas{letter}gemv( handle, op, m, n, reinterpret_cast<const {cu}*>(&alpha), "
                f"reinterpret_cast<const {cu}*>(a), lda, reinterpret_cast<const {cu}*>(x), incx, "
                f"reinterpret_cast<const {cu}*>(&beta), reinterpret_cast<{cu}*>(y), incy)")
    data = "CUDA_R_16F" if dtype == torch.float16 else "CUDA_R_16BF"
    return (f"cublasGemmEx_( handle, opa, opb, m, n, k, &falpha, a, {data}, lda, b, {data}, ldb, &fbeta, c, {data}, "
            f"ldc, {'CUDA_R_16F' if dtype == torch.float16 else 'CUDA_R_32F'}, CUBLAS_GEMM_DEFAULT_TENSOR_OP)")


@pytest.mark.parametrize("dtype", GEMV_DTYPES)
def test_gemv_failures_name_the_call(blas, settings, dtype):  # noqa: F811
    # lda 2 passes the range check but is below A's 4 rows: cuBLAS refuses
    # the call, and y keeps its values.
    with bep.interpreted() as interpreter:
        a, x = torch.ones(8, dtype=dtype), torch.ones(4, dtype=dtype)
        y = torch.zeros(4, dtype=dtype)
        message = f"CUDA error: CUBLAS_STATUS_INVALID_VALUE when calling `{_gemv_call_text(dtype)}`"
        with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
            blas.gemv("t", 4, 2, 1.0, a, 2, x, 1, 0.0, y, 1)
    (refused,) = interpreter.refusals
    assert "below" in refused["refused"] and (y == 0).all()


@pytest.mark.parametrize("dtype", GEMV_DTYPES)
def test_gemv_with_beta_zero_does_not_read_y(blas, settings, dtype):  # noqa: F811
    # y may hold anything when beta is 0 (an output not yet written): NaN
    # there must not reach the result, nor the elements between y's.
    with interpreted(blas):
        gen = torch.Generator().manual_seed(10)
        a, x = _rand(gen, dtype, 3, 4), _rand(gen, dtype, 4)
        y = torch.full((6,), float("nan"), dtype=dtype)
        blas.gemv("n", 3, 4, 1.0, _buffer(a, 3, gen), 3, x, 1, 0.0, y, 2)
    w = _wide(dtype)
    _close(y[::2], a.to(w) @ x.to(w), dtype)
    assert y[1::2].isnan().all()


@pytest.mark.parametrize("dtype", [torch.float32, torch.complex64])
def test_single_precision_gemv_never_rounds_to_tf32(blas, settings, dtype):  # noqa: F811
    # 1 + 2^-12 is 1 in TF32: with TF32 allowed for GEMMs, a gemv still
    # sums sixteen of them to 16.0039 (its guard keeps the handle's math
    # mode at fp32).
    settings.allow_tf32 = True
    with interpreted(blas) as interpreter:
        a = torch.full((16 * 2,), 1 + 2**-12, dtype=dtype)  # 2 x 16, lda 2
        x, y = torch.ones(16, dtype=dtype), torch.zeros(2, dtype=dtype)
        blas.gemv("n", 2, 16, 1.0, a, 2, x, 1, 0.0, y, 1)
    assert (y == 16 * (1 + 2**-12)).all()
    assert interpreter.records[0]["math_mode"] == "DEFAULT"


# ---------------------------------------------------------------------------
# dot<T> and vdot<T> on their own (the operators reach vdot<T> only through
# conjugated views, which PyTorch resolves before they run): (dtype,
# conjugate x, n, incx, incy); a negative increment walks from the end.

DOT_CASES = [
    (torch.complex64, True, 5, 2, 3), (torch.complex128, True, 4, 3, 1), (torch.complex64, True, 4, 1, -2),
    (torch.complex128, False, 5, 2, 3), (torch.complex64, False, 4, 3, 1), (torch.float64, False, 5, 3, 2),
    (torch.float32, False, 4, 1, -3), (torch.float16, False, 6, 2, 1), (torch.bfloat16, False, 6, 1, 3),
]
DOT_CALLS = {
    (torch.complex64, True): "cublasCdotc", (torch.complex128, True): "cublasZdotc",
    (torch.complex64, False): "cublasCdotu", (torch.complex128, False): "cublasZdotu",
    (torch.float64, False): "cublasDdot", (torch.float32, False): "cublasSdot",
    (torch.float16, False): "cublasDotEx", (torch.bfloat16, False): "cublasDotEx",
}


@pytest.mark.parametrize("dtype, conjugate, n, incx, incy", DOT_CASES)
def test_dot_and_vdot(blas, settings, dtype, conjugate, n, incx, incy):  # noqa: F811
    with interpreted(blas) as interpreter:
        gen = torch.Generator().manual_seed(9)
        x, y = _rand(gen, dtype, n * abs(incx)), _rand(gen, dtype, n * abs(incy))
        got = blas.dot(x, incx, y, incy, n, conjugate)
    w = _wide(dtype)
    xs, ys = x[::abs(incx)].to(w), y[::abs(incy)].to(w)
    xs, ys = (xs.flip(0) if incx < 0 else xs), (ys.flip(0) if incy < 0 else ys)
    expected = ((xs.conj() if conjugate else xs) * ys).sum()
    assert got.dtype == dtype and got.shape == ()
    _close(got, expected, dtype)
    (call,) = [r for r in interpreter.records if r["call"] != "cublasSetPointerMode"]
    assert (call["call"], call["n"], call["incx"], call["incy"], call["pointer_mode"]) == (
        DOT_CALLS[dtype, conjugate], n, incx, incy, "DEVICE")


def test_pointer_mode_guards_nest(blas, settings):  # noqa: F811
    # An inner guard restores the mode it found, the device pointer mode of
    # an outer one: a dot after it, on the outer guard's mode alone, still
    # writes its result to device memory.  The outer guard restores host.
    with interpreted(blas) as interpreter:
        x = torch.tensor([1.0, 2.0, 3.0])
        got = blas.dot(x, 1, x, 1, 3, False, True)
    assert got.item() == 14
    assert [r["mode"] for r in interpreter.calls("cublasSetPointerMode")] == ["DEVICE", "DEVICE", "DEVICE", "HOST"]
    assert [r["pointer_mode"] for r in interpreter.calls("cublasSdot")] == ["DEVICE", "DEVICE"]


# ---------------------------------------------------------------------------
# trsm<T> and trsmBatched<T>: (side, uplo, trans, diag, m, n, lda, ldb,
# batch); batch 0 runs trsm on one matrix.

TRSM_CASES = [
    (LEFT, LOWER, N, NON_UNIT, 5, 3, 7, 6, 0),
    (RIGHT, UPPER, T, UNIT, 4, 5, 5, 4, 0),
    (LEFT, UPPER, C, NON_UNIT, 4, 2, 4, 6, 2),
    (RIGHT, LOWER, N, UNIT, 3, 4, 6, 3, 3),
    (LEFT, LOWER, T, UNIT, 4, 3, 4, 4, 2),
]


def _trsm_rows():
    return [pytest.param(dtype, *case, id=f"{dtype}-{i}") for dtype in SOLVER_DTYPES
            for i, case in enumerate(TRSM_CASES)]


@pytest.mark.parametrize("dtype, side, uplo, trans, diag, m, n, lda, ldb, batch", _trsm_rows())
def test_trsm(blas, settings, dtype, side, uplo, trans, diag, m, n, lda, ldb, batch):  # noqa: F811
    # op(A) X = alpha B (left) or X op(A) = alpha B (right), X over B.  The
    # triangle not named by uplo holds large values, and so does the
    # diagonal of a unit triangle: the solve must not read them.
    order = m if side == LEFT else n
    count = max(batch, 1)
    alpha = (1.5 - 0.5j) if dtype.is_complex else 1.5
    with interpreted(blas) as interpreter:
        gen = torch.Generator().manual_seed(3)
        wanted = _rand(gen, dtype, count, order, order) / order + 2 * torch.eye(order, dtype=dtype)
        keep = torch.ones(order, order, dtype=torch.bool)
        keep = keep.tril() if uplo == LOWER else keep.triu()
        if diag == UNIT:
            keep.fill_diagonal_(False)
        a = torch.where(keep, wanted, torch.full_like(wanted, GARBAGE))
        b = _rand(gen, dtype, count, m, n)
        a_buffer, b_buffer = _buffer(a, lda, gen), _buffer(b, ldb, gen)
        padding = b_buffer[..., m:].clone()
        args = (side, uplo, trans, diag, m, n, alpha)
        if batch:
            blas.trsm_batched(*args, a_buffer, lda, b_buffer, ldb)
        else:
            blas.trsm(*args, a_buffer[0], lda, b_buffer[0], ldb)
    w = _wide(dtype)
    triangle = torch.where(keep, wanted, torch.zeros_like(wanted)).to(w)
    if diag == UNIT:
        triangle = triangle + torch.eye(order, dtype=w)
    op_a = _op(triangle, trans)
    expected = torch.linalg.solve(op_a, alpha * b.to(w)) if side == LEFT else \
        torch.linalg.solve(op_a, alpha * b.to(w), left=False)
    _close(_matrix(b_buffer, m), expected, dtype)
    assert torch.equal(b_buffer[..., m:], padding)
    (call,) = interpreter.records
    name = f"cublas{SOLVER_LETTER[dtype]}trsm" + ("Batched" if batch else "")
    assert (call["call"], call["m"], call["n"], call["lda"], call["ldb"]) == (name, m, n, lda, ldb)
    assert call.get("batches", 0) == batch


# ---------------------------------------------------------------------------
# getrfBatched<T> then getrsBatched<T>: (pivoting, trans, n, nrhs, lda, ldb).

LU_CASES = [(True, N, 5, 3, 5, 5), (True, T, 4, 2, 6, 7), (True, C, 4, 1, 4, 5), (False, N, 4, 2, 5, 4),
            (False, C, 3, 2, 3, 3)]


def _lu_rows():
    return [pytest.param(dtype, *case, id=f"{dtype}-{i}") for dtype in SOLVER_DTYPES for i, case in enumerate(LU_CASES)]


@pytest.mark.parametrize("dtype, pivoting, trans, n, nrhs, lda, ldb", _lu_rows())
def test_getrf_and_getrs_batched(blas, settings, dtype, pivoting, trans, n, nrhs, lda, ldb):  # noqa: F811
    # LU of every matrix (LAPACK's factors and 1-based pivots; without a
    # pivot array, none), then op(A) X = B with those factors.
    batch = 3
    with interpreted(blas) as interpreter:
        gen = torch.Generator().manual_seed(4)
        a = _rand(gen, dtype, batch, n, n)
        if not pivoting:
            a = a / n + 3 * torch.eye(n, dtype=dtype)  # no interchanges needed
        b = _rand(gen, dtype, batch, n, nrhs)
        a_buffer, b_buffer = _buffer(a, lda, gen), _buffer(b, ldb, gen)
        ipiv = torch.zeros(batch, n, dtype=torch.int32) if pivoting else None
        info = torch.full((batch,), -7, dtype=torch.int32)
        blas.getrf_batched(n, a_buffer, lda, ipiv, info)
        factors = _matrix(a_buffer, n).clone()
        ipiv_used = ipiv if pivoting else torch.arange(1, n + 1, dtype=torch.int32).expand(batch, n).contiguous()
        assert blas.getrs_batched(trans, n, nrhs, a_buffer, lda, ipiv_used, b_buffer, ldb) == 0
    assert info.tolist() == [0] * batch
    w = _wide(dtype)
    if pivoting:
        expected_lu, expected_pivots = torch.linalg.lu_factor(a.to(w))
        assert torch.equal(ipiv, torch.linalg.lu_factor(a).pivots)
        _close(factors, expected_lu, dtype)
    else:
        lower = factors.to(w).tril(-1) + torch.eye(n, dtype=w)
        _close(lower @ factors.to(w).triu(), a.to(w), dtype)
    _close(_matrix(b_buffer, n), torch.linalg.solve(_op(a.to(w), trans), b.to(w)), dtype)
    getrf, getrs = interpreter.records
    letter = SOLVER_LETTER[dtype]
    assert (getrf["call"], getrf["n"], getrf["lda"], getrf["batches"], getrf["pivoting"]) == (
        f"cublas{letter}getrfBatched", n, lda, batch, "yes" if pivoting else "no")
    assert (getrs["call"], getrs["trans"], getrs["nrhs"], getrs["ldb"]) == (
        f"cublas{letter}getrsBatched", "NTC"[trans], nrhs, ldb)


@pytest.mark.parametrize("pivoting", [True, False])
def test_getrf_batched_reports_a_zero_pivot(blas, settings, pivoting):  # noqa: F811
    # A zero third column: U[2, 2] is exactly zero, info names it (1-based),
    # per matrix; the other matrices factor.
    with interpreted(blas):
        gen = torch.Generator().manual_seed(5)
        a = _rand(gen, torch.float64, 2, 4, 4) / 4 + 3 * torch.eye(4, dtype=torch.float64)
        a[1, :, 2] = 0
        a_buffer = _buffer(a, 4, gen)
        ipiv = torch.zeros(2, 4, dtype=torch.int32) if pivoting else None
        info = torch.full((2,), -7, dtype=torch.int32)
        blas.getrf_batched(4, a_buffer, 4, ipiv, info)
    assert info.tolist() == [0, 3]
    assert torch.linalg.lu_factor_ex(a[1]).info.item() == 3


# ---------------------------------------------------------------------------
# gelsBatched<T> and geqrfBatched<T>: (m, n, nrhs, lda, ldc).

QR_CASES = [(8, 5, 2, 8, 8), (6, 6, 1, 9, 7), (7, 3, 3, 7, 10)]


def _qr_rows():
    return [pytest.param(dtype, *case, id=f"{dtype}-{i}") for dtype in SOLVER_DTYPES for i, case in enumerate(QR_CASES)]


@pytest.mark.parametrize("dtype, m, n, nrhs, lda, ldc", _qr_rows())
def test_gels_batched_least_squares(blas, settings, dtype, m, n, nrhs, lda, ldc):  # noqa: F811
    # A := its QR factors (geqrf's form), the first n rows of C := the
    # least-squares solution; devInfo 0 for full rank.
    batch = 2
    with interpreted(blas) as interpreter:
        gen = torch.Generator().manual_seed(6)
        a = _rand(gen, dtype, batch, m, n) + 3 * torch.eye(m, n, dtype=dtype)
        c = _rand(gen, dtype, batch, m, nrhs)
        a_buffer, c_buffer = _buffer(a, lda, gen), _buffer(c, ldc, gen)
        dev_info = torch.full((batch,), -7, dtype=torch.int32)
        assert blas.gels_batched(N, m, n, nrhs, a_buffer, lda, c_buffer, ldc, dev_info) == 0
    assert dev_info.tolist() == [0] * batch
    w = _wide(dtype)
    _close(_matrix(c_buffer, m)[..., :n, :], torch.linalg.lstsq(a.to(w), c.to(w)).solution, dtype)
    _close(_matrix(a_buffer, m), torch.geqrf(a.to(w)).a, dtype)
    (call,) = interpreter.records
    assert (call["call"], call["m"], call["n"], call["nrhs"], call["lda"], call["ldc"], call["batches"]) == (
        f"cublas{SOLVER_LETTER[dtype]}gelsBatched", m, n, nrhs, lda, ldc, batch)


def test_gels_batched_reports_rank_deficiency(blas, settings):  # noqa: F811
    with interpreted(blas):
        gen = torch.Generator().manual_seed(7)
        a = _rand(gen, torch.float32, 2, 6, 3)
        a[0, :, 1] = 0
        c = _rand(gen, torch.float32, 2, 6, 1)
        dev_info = torch.full((2,), -7, dtype=torch.int32)
        assert blas.gels_batched(N, 6, 3, 1, _buffer(a, 6, gen), 6, _buffer(c, 6, gen), 6, dev_info) == 0
    assert dev_info.tolist() == [2, 0]


@pytest.mark.parametrize("dtype, m, n, nrhs, lda, ldc", _qr_rows())
def test_geqrf_batched_householder_form(blas, settings, dtype, m, n, nrhs, lda, ldc):  # noqa: F811
    # What LAPACK's geqrf leaves: R and the Householder vectors in A, their
    # scalars in tau; padding untouched.
    del nrhs, ldc
    batch = 3
    with interpreted(blas) as interpreter:
        gen = torch.Generator().manual_seed(8)
        a = _rand(gen, dtype, batch, m, n)
        a_buffer = _buffer(a, lda, gen)
        padding = a_buffer[..., m:].clone()
        tau = torch.zeros(batch, min(m, n), dtype=dtype)
        assert blas.geqrf_batched(m, n, a_buffer, lda, tau) == 0
    expected = torch.geqrf(a.to(_wide(dtype)))
    _close(_matrix(a_buffer, m), expected.a, dtype)
    _close(tau, expected.tau, dtype)
    assert torch.equal(a_buffer[..., m:], padding)
    (call,) = interpreter.records
    assert (call["call"], call["m"], call["n"], call["lda"], call["batches"]) == (
        f"cublas{SOLVER_LETTER[dtype]}geqrfBatched", m, n, lda, batch)


# ---------------------------------------------------------------------------
# Refusals: a failed status raises with the wrapper's call text.

def _cast(dtype, what, pointer_pointer=False):
    if not dtype.is_complex:
        return what
    star = "**" if pointer_pointer else "*"
    return f"reinterpret_cast<{CU_TYPE[dtype]}{star}>({what})"


def _call_text(family, dtype):
    """The call text each solver wrapper's failure names."""
    letter = SOLVER_LETTER[dtype]
    cplx = dtype.is_complex
    cu = CU_TYPE.get(dtype)
    if family == "trsm":
        if cplx:
            return (f"cublas{letter}trsm( handle, side, uplo, trans, diag, m, n, reinterpret_cast<const {cu}*>(alpha), "
                    f"reinterpret_cast<const {cu}*>(A), lda, reinterpret_cast<{cu}*>(B), ldb)")
        return f"cublas{letter}trsm( handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb)"
    if family == "trsm_batched":
        if cplx:
            return (f"cublas{letter}trsmBatched( handle, side, uplo, trans, diag, m, n, "
                    f"reinterpret_cast<const {cu}*>(alpha), reinterpret_cast<{cu}**>(A), lda, "
                    f"reinterpret_cast<{cu}**>(B), ldb, batchCount)")
        return f"cublas{letter}trsmBatched( handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, batchCount)"
    if family == "getrf_batched":
        return (f"cublas{letter}getrfBatched( handle, n, {_cast(dtype, 'dA_array', True)}, ldda, ipiv_array, "
                "info_array, batchsize)")
    if family == "getrs_batched":
        return (f"cublas{letter}getrsBatched( handle, trans, n, nrhs, {_cast(dtype, 'dA_array', True)}, lda, "
                f"ipiv_array, {_cast(dtype, 'dB_array', True)}, ldb, info_array, batchsize)")
    if family == "gels_batched":
        return (f"cublas{letter}gelsBatched( handle, trans, m, n, nrhs, {_cast(dtype, 'dA_array', True)}, ldda, "
                f"{_cast(dtype, 'dC_array', True)}, lddc, info, devInfoArray, batchSize)")
    return (f"cublas{letter}geqrfBatched( handle, m, n, {_cast(dtype, 'A_array', True)}, lda, "
            f"{_cast(dtype, 'tau_array', True)}, info, batchsize)")


def _invalid_call(blas, family, dtype):
    """A call whose leading dimension (lda 2) is below the 3 rows of A."""
    a = torch.ones(2, 3, 3, dtype=dtype)
    b = torch.ones(2, 3, 3, dtype=dtype)
    ints = torch.ones(2, 3, dtype=torch.int32)
    return {
        "trsm": lambda: blas.trsm(LEFT, LOWER, N, NON_UNIT, 3, 3, 1.0, a[0], 2, b[0], 3),
        "trsm_batched": lambda: blas.trsm_batched(LEFT, LOWER, N, NON_UNIT, 3, 3, 1.0, a, 2, b, 3),
        "getrf_batched": lambda: blas.getrf_batched(3, a, 2, ints, ints[0]),
        "getrs_batched": lambda: blas.getrs_batched(N, 3, 3, a, 2, ints, b, 3),
        "gels_batched": lambda: blas.gels_batched(N, 3, 3, 3, a, 2, b, 3, ints[0]),
        "geqrf_batched": lambda: blas.geqrf_batched(3, 3, a, 2, ints.to(dtype)),
    }[family]


SOLVER_FAMILIES = ["trsm", "trsm_batched", "getrf_batched", "getrs_batched", "gels_batched", "geqrf_batched"]


@pytest.mark.parametrize("family", SOLVER_FAMILIES)
@pytest.mark.parametrize("dtype", SOLVER_DTYPES)
def test_solver_failures_name_the_call(blas, settings, family, dtype):  # noqa: F811
    with bep.interpreted() as interpreter:
        call = _invalid_call(blas, family, dtype)
        message = f"CUDA error: CUBLAS_STATUS_INVALID_VALUE when calling `{_call_text(family, dtype)}`"
        with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
            call()
    (refused,) = interpreter.refusals
    assert "lda 2 is below" in refused["refused"]


def test_gels_batched_solves_only_the_untransposed_problem(blas, settings):  # noqa: F811
    with bep.interpreted() as interpreter:
        a, c = torch.ones(1, 2, 3), torch.ones(1, 1, 3)
        with pytest.raises(RuntimeError, match="^" + re.escape(
                f"CUDA error: CUBLAS_STATUS_NOT_SUPPORTED when calling `{_call_text('gels_batched', torch.float32)}`")):
            blas.gels_batched(T, 3, 2, 1, a, 3, c, 3, torch.zeros(1, dtype=torch.int32))
    assert [r["refused"] for r in interpreter.refusals] == ["only the non-transposed problem is supported"]


@pytest.mark.parametrize("trans, m, n, reason", [
    (T, 3, 2, "only the non-transposed problem is supported"),
    (N, 2, 3, "n 3 is not in 0..m (2): only overdetermined systems"),
])
def test_gels_batched_refuses_what_the_library_does_not_solve(blas, settings, trans, m, n, reason):  # noqa: F811
    # Transposed problems and more unknowns than equations are refused (the
    # status word aside); C keeps its values.
    with bep.interpreted() as interpreter:
        a, c = torch.ones(1, n, 3), torch.ones(1, 1, 3)
        with pytest.raises(RuntimeError, match="^CUDA error: CUBLAS_STATUS_[A-Z_]+ when calling `" + re.escape(
                f"{_call_text('gels_batched', torch.float32)}`")):
            blas.gels_batched(trans, m, n, 1, a, 3, c, 3, torch.zeros(1, dtype=torch.int32))
    assert [r["refused"] for r in interpreter.refusals] == [reason]
    assert (c == 1).all()


def test_getrs_batched_refuses_pivots_outside_the_matrix(blas, settings):  # noqa: F811
    # Pivots that getrf could not have written (0 is no row of 1..n).
    with bep.interpreted():
        a, b = torch.eye(3).expand(1, 3, 3).contiguous(), torch.ones(1, 1, 3)
        with pytest.raises(RuntimeError, match=re.escape("pivots[0][0] = 0 is not a row of 1..3")):
            blas.getrs_batched(N, 3, 1, a, 3, torch.zeros(1, 3, dtype=torch.int32), b, 3)
