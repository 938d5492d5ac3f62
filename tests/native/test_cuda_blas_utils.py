"""Host-side rules of the cuBLAS / cuBLASLt call layer (no GPU needed).

The rules live as pure functions in native/cuda/cuda_blas_utils.h; a small
driver program built with g++ against cuBLAS's headers prints their results.
"""

import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NATIVE = os.path.join(ROOT, "native")
DRIVER_SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_cuda_blas_utils_driver.cpp")
CUDA_HOME = os.environ.get("CUDA_HOME", "/usr/local/cuda")
INT_MAX = 2147483647


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    cxx = shutil.which("g++")
    if cxx is None or not os.path.isfile(os.path.join(CUDA_HOME, "include", "cublasLt.h")):
        pytest.skip("needs g++ and the CUDA toolkit headers")
    exe = str(tmp_path_factory.mktemp("cuda_blas_utils") / "driver")
    subprocess.run(
        [cxx, "-std=c++20", "-O0", "-Wall", "-Werror", "-I", NATIVE, "-I", os.path.join(CUDA_HOME, "include"),
         DRIVER_SRC, "-o", exe],
        check=True,
    )

    def run(*args, stdin=None):
        out = subprocess.run([exe, *map(str, args)], input=stdin, check=True, capture_output=True, text=True)
        return out.stdout.rstrip("\n")

    return run


@pytest.mark.parametrize(
    "char, expected",
    [("n", "N"), ("N", "N"), ("t", "T"), ("T", "T"), ("c", "C"), ("C", "C")],
)
def test_transpose_characters(driver, char, expected):
    assert driver("op", char) == expected


@pytest.mark.parametrize("char", ["x", "q", "1"])
def test_invalid_transpose_character(driver, char):
    assert driver("op", char) == f"_cublasOpFromChar input should be 't', 'n' or 'c' but got `{char}`"


@pytest.mark.parametrize(
    "transa, transb, m, n, k, lds, expected",
    [
        # transposed A with one row: lda becomes k
        ("t", "n", 1, 4, 5, (0, 5, 1), (5, 5, 1)),
        # one column: ldc is rewritten to m, lowering it as well
        ("n", "n", 3, 1, 4, (3, 4, 10), (3, 4, 3)),
        # m = 0, n = 1: ldc becomes 1 so that 0 passes
        ("n", "n", 0, 1, 4, (1, 4, 0), (1, 4, 1)),
        # A not transposed, k <= 1: lda := max1(m)
        ("n", "n", 7, 3, 1, (0, 1, 7), (7, 1, 7)),
        # B not transposed, n <= 1: ldb := max1(k)
        ("n", "N", 2, 1, 6, (2, 0, 2), (2, 6, 2)),
        # B transposed, k <= 1: ldb := max1(n)
        ("n", "t", 2, 9, 1, (2, 0, 2), (2, 9, 2)),
        # 'c' counts as transposed
        ("c", "c", 1, 5, 1, (0, 0, 1), (1, 5, 1)),
        # no rule fires: values untouched, even when invalid
        ("n", "n", 4, 4, 4, (0, -3, 2), (0, -3, 2)),
    ],
)
def test_leading_dimension_fixup_level3(driver, transa, transb, m, n, k, lds, expected):
    out = driver("ld3", transa, transb, m, n, k, *lds)
    assert tuple(int(v) for v in out.split()) == expected


@pytest.mark.parametrize(
    "m, n, lda, expected",
    [(4, 1, 0, 4), (0, 1, 0, 1), (-2, 0, 7, 1), (4, 2, 0, 0), (4, 2, 9, 9)],
)
def test_leading_dimension_fixup_level2(driver, m, n, lda, expected):
    assert int(driver("ld2", m, n, lda)) == expected


SIZE_TAIL = " must be non-negative and less than 2147483647 but got "
POSITIVE_TAIL = " must be positive and less than 2147483647 but got "


@pytest.mark.parametrize(
    "label, name, value, kind, expected",
    [
        ("gemm<double>", "m", 0, "size", "ok"),
        ("gemm<double>", "m", INT_MAX, "size", "ok"),
        ("gemm<double>", "m", INT_MAX + 1, "size", "at::cuda::blas::gemm<double> argument m" + SIZE_TAIL + "2147483648"),
        ("gemm<double>", "k", -1, "size", "at::cuda::blas::gemm<double> argument k" + SIZE_TAIL + "-1"),
        ("bgemm<at::Half>", "num_batches", -5, "size",
         "at::cuda::blas::bgemm<at::Half> argument num_batches" + SIZE_TAIL + "-5"),
        ("bgemm<at::BFloat16>", "lda", 0, "positive",
         "at::cuda::blas::bgemm<at::BFloat16> argument lda" + POSITIVE_TAIL + "0"),
        ("gemv<double>", "incx", 0, "positive", "at::cuda::blas::gemv<double> argument incx" + POSITIVE_TAIL + "0"),
        ("gemv<float>", "lda", 1, "positive", "ok"),
        ("gemm<c10::complex<float>>", "ldc", INT_MAX, "positive", "ok"),
        ("gemm<c10::complex<float>>", "ldc", 1 << 40, "positive",
         "at::cuda::blas::gemm<c10::complex<float>> argument ldc" + POSITIVE_TAIL + str(1 << 40)),
    ],
)
def test_range_checks(driver, label, name, value, kind, expected):
    assert driver("range", label, name, value, kind) == expected


@pytest.mark.parametrize(
    "data_type, mode, expected",
    [
        ("R_16F", "default", "16F"),
        ("R_16F", "pedantic", "16F_PEDANTIC"),
        ("R_32F", "default", "32F"),
        ("R_32F", "disallow", "32F"),
        ("R_32F", "tf32", "32F"),
        ("R_32F", "pedantic", "32F_PEDANTIC"),
        # the pedantic test looks at the low four bits only
        ("R_32F", "pedantic_disallow", "32F_PEDANTIC"),
        ("C_32F", "default", "32F"),
        ("R_64F", "default", "64F"),
        ("R_16BF", "default", "unsupported"),
    ],
)
def test_compute_type_from_data_type(driver, data_type, mode, expected):
    assert driver("compute", data_type, mode) == expected


# cuBLAS's documented cublasGemmEx combinations: (compute types, A/B type, C type).
GEMM_EX_TABLE = {
    (compute, ab, c)
    for computes, ab, c in [
        (("16F", "16F_PEDANTIC"), "R_16F", "R_16F"),
        (("32I", "32I_PEDANTIC"), "R_8I", "R_32I"),
        (("32F", "32F_PEDANTIC"), "R_16BF", "R_16BF"),
        (("32F", "32F_PEDANTIC"), "R_16F", "R_16F"),
        (("32F", "32F_PEDANTIC"), "R_8I", "R_32F"),
        (("32F", "32F_PEDANTIC"), "R_16BF", "R_32F"),
        (("32F", "32F_PEDANTIC"), "R_16F", "R_32F"),
        (("32F", "32F_PEDANTIC"), "R_32F", "R_32F"),
        (("32F", "32F_PEDANTIC"), "C_8I", "C_32F"),
        (("32F", "32F_PEDANTIC"), "C_32F", "C_32F"),
        (("32F_FAST_16F", "32F_FAST_16BF", "32F_FAST_TF32"), "R_32F", "R_32F"),
        (("32F_FAST_16F", "32F_FAST_16BF", "32F_FAST_TF32"), "C_32F", "C_32F"),
        (("64F", "64F_PEDANTIC"), "R_64F", "R_64F"),
        (("64F", "64F_PEDANTIC"), "C_64F", "C_64F"),
    ]
    for compute in computes
}


def test_gemm_ex_support_table(driver):
    assert {tuple(line.split()) for line in driver("gemmex_table").splitlines()} == GEMM_EX_TABLE


# The classic GEMMs' cublasGemmEx calls: (A/B/C type, requested compute
# type), under every math mode, TF32 guard and TF32 flag.
GEMM_EX_CALLS = [("R_16F", "R_16F"), ("R_16F", "R_32F"), ("R_16BF", "R_32F"), ("R_32F", "R_32F"), ("C_32F", "R_32F")]


@pytest.mark.parametrize("types, requested", GEMM_EX_CALLS)
def test_gemm_ex_compute_type_is_documented_for_its_operands(driver, types, requested):
    rows = [f"{types} {types} {types} {requested} {mode} {disable} {allow}"
            for mode in ("default", "pedantic", "disallow", "tf32") for disable in (0, 1) for allow in (0, 1)]
    for row, compute in zip(rows, driver("gemmex", stdin="\n".join(rows)).splitlines()):
        assert (compute, types, types) in GEMM_EX_TABLE, row


@pytest.mark.parametrize(
    "row, expected",
    [
        ("R_32F R_32F R_32F R_32F default 0 1", "32F_FAST_TF32"),
        ("R_32F R_32F R_32F R_32F default 1 1", "32F"),  # NoTF32Guard held
        ("R_32F R_32F R_32F R_32F default 0 0", "32F"),
        ("R_32F R_32F R_32F R_32F pedantic 0 1", "32F_PEDANTIC"),
        ("C_32F C_32F C_32F R_32F default 0 1", "32F_FAST_TF32"),
        # BF16 and Half operands keep plain fp32 compute with TF32 allowed:
        # the fast compute types take 32-bit float operands only.
        ("R_16BF R_16BF R_16BF R_32F default 0 1", "32F"),
        ("R_16BF R_16BF R_16BF R_32F disallow 0 1", "32F"),
        ("R_16F R_16F R_16F R_32F default 0 1", "32F"),
        ("R_16F R_16F R_16F R_16F default 0 1", "16F"),
        ("R_16F R_16F R_16F R_16F pedantic 0 1", "16F_PEDANTIC"),
        ("R_16BF R_16BF R_16BF R_16BF default 0 1", "unsupported"),
    ],
)
def test_gemm_ex_compute_type(driver, row, expected):
    assert driver("gemmex", stdin=row) == expected


# cuBLASLt's documented FP8 matmul combinations (compute 32F, scale 32F):
# (A, B, C, D, bias type).
E4M3, E5M2 = "R_8F_E4M3", "R_8F_E5M2"
FP8_TABLE = set()
for _a, _b in [(E4M3, E4M3), (E4M3, E5M2), (E5M2, E4M3)]:
    _fp8_outputs = [E4M3, E5M2] if E5M2 in (_a, _b) else [E4M3]
    for _c in ("R_16BF", "R_16F"):
        for _d in [_c, *_fp8_outputs]:
            FP8_TABLE.add((_a, _b, _c, _d, _c))
    FP8_TABLE.add((_a, _b, "R_32F", "R_32F", "R_16BF"))

FP8_OPERANDS = [E4M3, E5M2]
FP8_OUTPUTS = [E4M3, E5M2, "R_16F", "R_16BF", "R_32F", "R_64F"]
FP8_EXTRAS = ["-", "R_16F", "R_16BF", "R_32F", E4M3]


def _fp8_requests():
    for a in FP8_OPERANDS:
        for b in FP8_OPERANDS:
            for d in FP8_OUTPUTS:
                for residual in FP8_EXTRAS:
                    for bias in FP8_EXTRAS:
                        for scale_result in (0, 1):
                            yield a, b, d, residual, bias, scale_result


@pytest.fixture(scope="module")
def fp8_plans(driver):
    """Every request over the types above, with the plan or the error."""
    requests = list(_fp8_requests())
    stdin = "\n".join(f"{a} {b} {d} {r} {bias} 1 0 {sr}" for a, b, d, r, bias, sr in requests)
    return list(zip(requests, driver("fp8plan", stdin=stdin).splitlines()))


def _documented(a, b, d, residual, bias):
    """Table rows that describe the request: C is the residual when one is
    given; a bias must have the row's bias type."""
    return [row for row in FP8_TABLE
            if row[:2] == (a, b) and row[3] == d
            and (residual == "-" or row[2] == residual) and (bias == "-" or row[4] == bias)]


def test_fp8_plan_follows_the_documented_table(fp8_plans):
    for (a, b, d, residual, bias, scale_result), plan in fp8_plans:
        request = (a, b, d, residual, bias, scale_result)
        float8_out = d in (E4M3, E5M2)
        can_run = bool(_documented(a, b, d, residual, bias)) and (float8_out or not scale_result)
        assert plan.startswith("error: ") != can_run, (request, plan)
        if not can_run:
            continue
        compute, scale, pa, pb, c, pd, bias_type, flags = plan.split()
        assert (compute, scale, pa, pb, pd) == ("32F", "R_32F", a, b, d), request
        # Without a bias the C type alone must be documented (with any bias type).
        assert any(row[2] == c and (bias == "-" or row[4] == bias) for row in _documented(a, b, d, residual, bias)), (
            request, plan)
        assert bias_type == bias, request
        expected_flags = ("1", "0", str(scale_result), "1" if float8_out else "0", "0" if residual == "-" else "1")
        assert tuple(flags) == expected_flags, (request, plan)


@pytest.mark.parametrize(
    "request_text, expected",
    [
        # A Float8 output without a residual: C is not Float8 (cuBLASLt has no
        # Float8 C) but the bias type, Half without a bias; C is not read.
        (f"{E4M3} {E4M3} {E4M3} - - 1 1 0", "R_16F R_8F_E4M3 - 11010"),
        (f"{E4M3} {E4M3} {E4M3} - R_16BF 1 1 1", "R_16BF R_8F_E4M3 R_16BF 11110"),
        (f"{E4M3} {E5M2} {E5M2} R_16F R_16F 0 0 0", "R_16F R_8F_E5M2 R_16F 00011"),
        # Non-Float8 outputs: C has D's type; no D scale, no amax.
        (f"{E4M3} {E4M3} R_16BF - R_16BF 1 1 0", "R_16BF R_16BF R_16BF 11000"),
        (f"{E4M3} {E4M3} R_32F R_32F R_16BF 1 1 0", "R_32F R_32F R_16BF 11001"),
    ],
)
def test_fp8_plan_rows(driver, request_text, expected):
    compute, scale, a, b, *rest = driver("fp8plan", stdin=request_text).split()
    assert (compute, scale) == ("32F", "R_32F")
    assert " ".join(rest) == expected


@pytest.mark.parametrize(
    "request_text, message",
    [
        (f"{E4M3} {E4M3} {E4M3} R_16F R_16BF 1 1 0", "the bias and the residual share C's type and must have one dtype, "
                                                     "got a bias of BFloat16 and a residual of Half"),
        (f"{E4M3} {E4M3} R_16BF - - 1 1 1", "scale_result scales a Float8 output only, got an output of BFloat16"),
        (f"{E4M3} {E4M3} R_16BF R_16F - 1 1 0", "expected a residual of BFloat16, got Half"),
        (f"{E4M3} {E4M3} {E5M2} - - 1 1 0", "a Float8_e5m2 output needs a Float8_e5m2 operand"),
        (f"{E5M2} {E5M2} R_16BF - - 1 1 0", "Multiplication of two Float8_e5m2 matrices is not supported"),
        (f"{E4M3} {E4M3} {E4M3} {E4M3} - 1 1 0", "expected a residual of Half or BFloat16 with a Float8 output, "
                                                 "got Float8_e4m3fn"),
        (f"{E4M3} {E4M3} R_64F - - 1 1 0", "expected an output of Float8_e4m3fn, Float8_e5m2, Half, BFloat16 or "
                                           "Float, got cudaDataType 1"),
        ("R_16F R_16F R_16F - - 1 1 0", "expected mat1 and mat2 of Float8_e4m3fn or Float8_e5m2, got Half and Half"),
    ],
)
def test_fp8_plan_errors(driver, request_text, message):
    out = driver("fp8plan", stdin=request_text)
    assert out.startswith("error: ") and message in out


@pytest.mark.parametrize(
    "allow, expected", [(1, "DEFAULT"), (0, "DISALLOW_REDUCED_PRECISION_REDUCTION")]
)
def test_reduced_precision_math_mode(driver, allow, expected):
    assert driver("mathmode", allow) == expected


@pytest.mark.parametrize(
    "dtype, allow_tf32, allow_fp16, veto, expected",
    [
        ("double", 1, 1, 0, "64F R_64F"),
        ("float", 1, 0, 0, "32F_FAST_TF32 R_32F"),
        ("float", 0, 1, 0, "32F R_32F"),
        ("bfloat16", 1, 1, 0, "32F R_32F"),
        ("half", 0, 1, 0, "16F R_16F"),
        ("half", 0, 1, 1, "32F R_32F"),  # per-thread veto
        ("half", 0, 0, 0, "32F R_32F"),
        ("half", 0, 0, 1, "32F R_32F"),
    ],
)
def test_cublaslt_compute_and_scale_types(driver, dtype, allow_tf32, allow_fp16, veto, expected):
    assert driver("lt", dtype, allow_tf32, allow_fp16, veto) == expected


@pytest.mark.parametrize(
    "activation, has_bias, expected",
    [
        (1, 1, 6),  # RELU_BIAS
        (1, 0, 2),  # RELU
        (2, 1, 36),  # GELU_BIAS
        (2, 0, 32),  # GELU
        (0, 1, 4),  # BIAS
        (0, 0, 1),  # DEFAULT
        (7, 1, 4),  # unknown values act as None
        (7, 0, 1),
    ],
)
def test_epilogue_selection(driver, activation, has_bias, expected):
    assert int(driver("epilogue", activation, has_bias)) == expected


DEFAULT_WORKSPACE = 1048576


@pytest.mark.parametrize(
    "text, expected_bytes, problem",
    [
        (None, DEFAULT_WORKSPACE, ""),
        ("512", 524288, ""),
        ("64kb", 65536, ""),  # trailing letters ignored
        ("  +8", 8192, ""),
        ("0", 0, ""),
        ("-0", 0, ""),
        (str(INT_MAX), INT_MAX * 1024, ""),  # computed in size_t: no 32-bit wrap
        ("abc", DEFAULT_WORKSPACE, "is not a number"),
        ("", DEFAULT_WORKSPACE, "is not a number"),
        ("-", DEFAULT_WORKSPACE, "is not a number"),
        ("-1", DEFAULT_WORKSPACE, "is negative"),
        ("-4096", DEFAULT_WORKSPACE, "is negative"),
        (str(INT_MAX + 1), DEFAULT_WORKSPACE, "is out of range"),
        ("9" * 40, DEFAULT_WORKSPACE, "is out of range"),
        ("-" + "9" * 40, DEFAULT_WORKSPACE, "is negative"),
    ],
)
def test_workspace_size_parsing(driver, text, expected_bytes, problem):
    out = driver("workspace") if text is None else driver("workspace", text)
    size, reason = out.split("|")
    assert int(size) == expected_bytes
    assert reason == problem


@pytest.mark.parametrize(
    "algo_idx, returned, expected",
    [
        (0, 1, "1 0"),
        (0, 0, "1 none"),  # empty answer: the caller raises NOT_SUPPORTED
        (3, 4, "4 3"),
        (3, 2, "4 0"),  # fewer results than asked: first candidate
        (3, 3, "4 0"),  # as many results as the index: it did not come back
        (255, 256, "256 255"),
        # out of range: one candidate requested, the first one runs
        (256, 256, "1 0"),
        (INT_MAX, 5, "1 0"),  # no int overflow, no huge request
        (-1, 3, "1 0"),
        (-(2**31), 3, "1 0"),
    ],
)
def test_algorithm_index_selection(driver, algo_idx, returned, expected):
    assert driver("algo", algo_idx, returned) == expected


@pytest.mark.parametrize(
    "status, returned, expected",
    [
        ("SUCCESS", 3, "candidates"),
        ("SUCCESS", 0, "no algorithm"),  # an empty answer
        # cuBLASLt's documented answer for a configuration it has no
        # heuristic for: no algorithm either, so the addmm core falls back
        # to the classic GEMM instead of raising.
        ("NOT_SUPPORTED", 0, "no algorithm"),
        ("INVALID_VALUE", 0, "failed"),
        ("NOT_INITIALIZED", 0, "failed"),
        ("ALLOC_FAILED", 2, "failed"),
    ],
)
def test_heuristic_answer(driver, status, returned, expected):
    assert driver("heuristic", status, returned) == expected


@pytest.mark.parametrize(
    "address, expected",
    [
        (0, 256),  # null: nothing to restrict
        (512, 256),  # caching-allocator blocks: cuBLASLt's default assumption
        (256, 256),
        (0x7F0000000000 + 2, 2),  # a Half view one element into a block
        (1024 + 16, 16),
        (4096 + 128, 128),
        (7, 1),
    ],
)
def test_buffer_alignment_for_heuristic(driver, address, expected):
    assert int(driver("align", address)) == expected


@pytest.mark.parametrize(
    "pass_c, mat3, mat1, mat2, result, expected",
    [
        # A residual is C.
        (1, 4096 + 32, 8192, 12288, 16384, "mat3 32"),
        # Beta 0: a valid operand stands in for C, never null, never D; the
        # heuristic gets that operand's alignment (a view 16 bytes in), not
        # the 256 bytes it would assume for null.
        (0, 0, 8192 + 16, 12288, 16384, "mat1 16"),
        (0, 0, 8192, 12288, 16384, "mat1 256"),
        (0, 4096, 8192 + 8, 12288, 16384, "mat1 8"),
        # A that is D (not something the operator passes) gives way to B.
        (0, 0, 16384, 12288 + 64, 16384, "mat2 64"),
        (0, 0, 0, 12288, 16384, "mat2 256"),
        (0, 0, 16384, 16384, 16384, "none 256"),
    ],
)
def test_fp8_gemm_c_pointer(driver, pass_c, mat3, mat1, mat2, result, expected):
    assert driver("cptr", pass_c, mat3, mat1, mat2, result) == expected
