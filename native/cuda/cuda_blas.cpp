// Typed cuBLAS / cuBLASLt call layer (see cuda_blas.h).
//
// The host-side rules (transpose characters, leading-dimension fix-ups,
// range checks, compute types, epilogues, workspace size, candidate choice)
// live in cuda_blas_utils.h; this unit turns them into cuBLAS calls on
// PyTorch's current handle and stream, with every status checked.  The
// GEMM, dot, gemv, solver and cuBLASLt matmul calls, the handles, the
// stream and the workspaces come from the calling thread's BlasCalls
// (blas_calls.h): the library on a GPU, a CPU interpreter in the tests.

#include "cuda/cuda_blas.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <ATen/cuda/CUDAContext.h>
#include <ATen/cuda/CUDADataType.h>
#include <ATen/cuda/Exceptions.h>
#include <c10/util/Exception.h>
#include <cublasLt.h>

#include "common/states.h"
#include "common/torch_compat.h"
#include "cuda/blas_calls.h"
#include "cuda/cuda_blas_utils.h"

namespace quorlin {
namespace cuda {
namespace blas {

namespace {

namespace bu = ::quorlin::cuda::blas::utils;

BlasCalls& calls() {
  return BlasCalls::current();
}

// Per-thread Python values read by the cuBLASLt GEMMs.
constexpr const char* kAlgoIdxKey = "quorlin_cublaslt_matmul_algo_idx";
constexpr const char* kDisallowFP16ComputeKey = "quorlin_disallow_fp16_compute_type_cublaslt";

// Raises "CUDA error: <status> when calling `<call>`" unless `status` is
// CUBLAS_STATUS_SUCCESS.  `call` is the text of the call as written.
void checkCublas(cublasStatus_t status, const char* call) {
  TORCH_CHECK(
      status == CUBLAS_STATUS_SUCCESS,
      "CUDA error: ",
      at::cuda::blas::_cublasGetErrorEnum(status),
      " when calling `",
      call,
      "`");
}

cublasOperation_t _cublasOpFromChar(char op) {
  const std::optional<cublasOperation_t> result = bu::cublasOpFromChar(op);
  TORCH_CHECK(result.has_value(), bu::cublasOpFromCharError(op));
  return *result;
}

// Leading-dimension fix-ups; the rules live in cuda_blas_utils.h.
constexpr auto& _cublasAdjustLdLevel3 = bu::adjustLdLevel3;
constexpr auto& _cublasAdjustLdLevel2 = bu::adjustLdLevel2;

void checkBlasArg(const char* label, const char* name, int64_t value, bu::BlasArgKind kind) {
  const std::optional<std::string> error = bu::blasArgRangeError(label, name, value, kind);
  TORCH_CHECK(!error.has_value(), *error);
}

void checkGemmArgs(const char* label, int64_t m, int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc) {
  checkBlasArg(label, "m", m, bu::BlasArgKind::Size);
  checkBlasArg(label, "n", n, bu::BlasArgKind::Size);
  checkBlasArg(label, "k", k, bu::BlasArgKind::Size);
  checkBlasArg(label, "lda", lda, bu::BlasArgKind::Positive);
  checkBlasArg(label, "ldb", ldb, bu::BlasArgKind::Positive);
  checkBlasArg(label, "ldc", ldc, bu::BlasArgKind::Positive);
}

void checkBgemmArgs(
    const char* label,
    int64_t m,
    int64_t n,
    int64_t k,
    int64_t lda,
    int64_t ldb,
    int64_t ldc,
    int64_t num_batches) {
  checkGemmArgs(label, m, n, k, lda, ldb, ldc);
  checkBlasArg(label, "num_batches", num_batches, bu::BlasArgKind::Size);
}

// What every GEMM wrapper does before its cuBLAS call: determinism alert,
// handle, transpose operations, leading-dimension fix-up and range checks.
// Sizes are narrowed to int only after they passed the checks.
struct GemmCall {
  cublasHandle_t handle;
  cublasOperation_t opa;
  cublasOperation_t opb;
  int m, n, k, lda, ldb, ldc;
  int num_batches;
};

GemmCall prepareGemm(
    const char* label,
    char transa,
    char transb,
    int64_t m,
    int64_t n,
    int64_t k,
    int64_t lda,
    int64_t ldb,
    int64_t ldc,
    std::optional<int64_t> num_batches = std::nullopt) {
  compat::alertCuBLASConfigNotDeterministic();
  GemmCall call{};
  call.handle = calls().handle();
  call.opa = _cublasOpFromChar(transa);
  call.opb = _cublasOpFromChar(transb);
  _cublasAdjustLdLevel3(transa, transb, m, n, k, &lda, &ldb, &ldc);
  if (num_batches.has_value()) {
    checkBgemmArgs(label, m, n, k, lda, ldb, ldc, *num_batches);
    call.num_batches = static_cast<int>(*num_batches);
  } else {
    checkGemmArgs(label, m, n, k, lda, ldb, ldc);
  }
  call.m = static_cast<int>(m);
  call.n = static_cast<int>(n);
  call.k = static_cast<int>(k);
  call.lda = static_cast<int>(lda);
  call.ldb = static_cast<int>(ldb);
  call.ldc = static_cast<int>(ldc);
  return call;
}

cublasStatus_t currentComputeType(cublasHandle_t handle, cudaDataType computeType, cublasComputeType_t* result) {
  cublasMath_t mode = CUBLAS_DEFAULT_MATH;
  const cublasStatus_t status = calls().getMathMode(handle, &mode);
  if (status != CUBLAS_STATUS_SUCCESS) {
    return status;
  }
  const std::optional<cublasComputeType_t> type = bu::computeTypeFromDataType(computeType, mode);
  if (!type.has_value()) {
    return CUBLAS_STATUS_NOT_SUPPORTED;
  }
  *result = *type;
  return CUBLAS_STATUS_SUCCESS;
}

// cublasGemmEx with the compute type given as a cudaDataType: cuBLAS's
// mapping (pedantic variants under the pedantic math mode), no TF32 upgrade.
cublasStatus_t cublasGemmExMigrated(
    cublasHandle_t handle,
    cublasOperation_t transa,
    cublasOperation_t transb,
    int m,
    int n,
    int k,
    const void* alpha,
    const void* A,
    cudaDataType Atype,
    int lda,
    const void* B,
    cudaDataType Btype,
    int ldb,
    const void* beta,
    void* C,
    cudaDataType Ctype,
    int ldc,
    cudaDataType computeType,
    cublasGemmAlgo_t algo) {
  cublasComputeType_t migrated = CUBLAS_COMPUTE_32F;
  const cublasStatus_t status = currentComputeType(handle, computeType, &migrated);
  if (status != CUBLAS_STATUS_SUCCESS) {
    return status;
  }
  return calls().gemmEx(
      handle, transa, transb, m, n, k, alpha, A, Atype, lda, B, Btype, ldb, beta, C, Ctype, ldc, migrated, algo);
}

// cublasGemmExMigrated plus PyTorch's TF32 rule, for 32-bit float operands
// only (cuda_blas_utils.h, gemmExComputeType).
cublasStatus_t cublasGemmEx_(
    cublasHandle_t handle,
    cublasOperation_t transa,
    cublasOperation_t transb,
    int m,
    int n,
    int k,
    const void* alpha,
    const void* A,
    cudaDataType Atype,
    int lda,
    const void* B,
    cudaDataType Btype,
    int ldb,
    const void* beta,
    void* C,
    cudaDataType Ctype,
    int ldc,
    cudaDataType computeType,
    cublasGemmAlgo_t algo) {
  cublasMath_t mode = CUBLAS_DEFAULT_MATH;
  const cublasStatus_t status = calls().getMathMode(handle, &mode);
  if (status != CUBLAS_STATUS_SUCCESS) {
    return status;
  }
  // The guard is asked first; the global flag only when it is not held.
  const bool disable_tf32 = compat::shouldDisableTF32();
  const bool allow_tf32 = !disable_tf32 && compat::allowTF32CuBLAS();
  const std::optional<cublasComputeType_t> type =
      bu::gemmExComputeType(Atype, Btype, Ctype, computeType, mode, disable_tf32, allow_tf32);
  if (!type.has_value()) {
    return CUBLAS_STATUS_NOT_SUPPORTED;
  }
  return calls().gemmEx(
      handle, transa, transb, m, n, k, alpha, A, Atype, lda, B, Btype, ldb, beta, C, Ctype, ldc, *type, algo);
}

// cublasGemmStridedBatchedEx with the compute type given as a cudaDataType
// (cuBLAS's mapping, no TF32 upgrade).
cublasStatus_t cublasGemmStridedBatchedExFix(
    cublasHandle_t handle,
    cublasOperation_t transa,
    cublasOperation_t transb,
    int m,
    int n,
    int k,
    const void* alpha,
    const void* A,
    cudaDataType Atype,
    int lda,
    long long int strideA,
    const void* B,
    cudaDataType Btype,
    int ldb,
    long long int strideB,
    const void* beta,
    void* C,
    cudaDataType Ctype,
    int ldc,
    long long int strideC,
    int batchCount,
    cudaDataType computeType,
    cublasGemmAlgo_t algo) {
  cublasComputeType_t migrated = CUBLAS_COMPUTE_32F;
  const cublasStatus_t status = currentComputeType(handle, computeType, &migrated);
  if (status != CUBLAS_STATUS_SUCCESS) {
    return status;
  }
  return calls().gemmStridedBatchedEx(
      handle,
      transa,
      transb,
      m,
      n,
      k,
      alpha,
      A,
      Atype,
      lda,
      strideA,
      B,
      Btype,
      ldb,
      strideB,
      beta,
      C,
      Ctype,
      ldc,
      strideC,
      batchCount,
      migrated,
      algo);
}

}  // namespace

// ===========================================================================
// GEMM

template <>
void gemm<double>(QUORLIN_CUDABLAS_GEMM_ARGTYPES(double)) {
  const GemmCall g = prepareGemm("gemm<double>", transa, transb, m, n, k, lda, ldb, ldc);
  checkCublas(
      calls().dgemm(g.handle, g.opa, g.opb, g.m, g.n, g.k, &alpha, a, g.lda, b, g.ldb, &beta, c, g.ldc),
      "cublasDgemm( handle, opa, opb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc)");
}

template <>
void gemm<float>(QUORLIN_CUDABLAS_GEMM_ARGTYPES(float)) {
  const GemmCall g = prepareGemm("gemm<float>", transa, transb, m, n, k, lda, ldb, ldc);
  checkCublas(
      calls().sgemm(g.handle, g.opa, g.opb, g.m, g.n, g.k, &alpha, a, g.lda, b, g.ldb, &beta, c, g.ldc),
      "cublasSgemm( handle, opa, opb, m, n, k, &alpha, a, lda, b, ldb, &beta, c, ldc)");
}

template <>
void gemm<c10::complex<double>>(QUORLIN_CUDABLAS_GEMM_ARGTYPES(c10::complex<double>)) {
  const GemmCall g = prepareGemm("gemm<c10::complex<double>>", transa, transb, m, n, k, lda, ldb, ldc);
  checkCublas(
      calls().zgemm(
          g.handle,
          g.opa,
          g.opb,
          g.m,
          g.n,
          g.k,
          reinterpret_cast<const cuDoubleComplex*>(&alpha),
          reinterpret_cast<const cuDoubleComplex*>(a),
          g.lda,
          reinterpret_cast<const cuDoubleComplex*>(b),
          g.ldb,
          reinterpret_cast<const cuDoubleComplex*>(&beta),
          reinterpret_cast<cuDoubleComplex*>(c),
          g.ldc),
      "cublasZgemm( handle, opa, opb, m, n, k, reinterpret_cast<const cuDoubleComplex*>(&alpha), "
      "reinterpret_cast<const cuDoubleComplex*>(a), lda, reinterpret_cast<const cuDoubleComplex*>(b), ldb, "
      "reinterpret_cast<const cuDoubleComplex*>(&beta), reinterpret_cast<cuDoubleComplex*>(c), ldc)");
}

template <>
void gemm<c10::complex<float>>(QUORLIN_CUDABLAS_GEMM_ARGTYPES(c10::complex<float>)) {
  const GemmCall g = prepareGemm("gemm<c10::complex<float>>", transa, transb, m, n, k, lda, ldb, ldc);
  checkCublas(
      calls().cgemm(
          g.handle,
          g.opa,
          g.opb,
          g.m,
          g.n,
          g.k,
          reinterpret_cast<const cuComplex*>(&alpha),
          reinterpret_cast<const cuComplex*>(a),
          g.lda,
          reinterpret_cast<const cuComplex*>(b),
          g.ldb,
          reinterpret_cast<const cuComplex*>(&beta),
          reinterpret_cast<cuComplex*>(c),
          g.ldc),
      "cublasCgemm( handle, opa, opb, m, n, k, reinterpret_cast<const cuComplex*>(&alpha), "
      "reinterpret_cast<const cuComplex*>(a), lda, reinterpret_cast<const cuComplex*>(b), ldb, "
      "reinterpret_cast<const cuComplex*>(&beta), reinterpret_cast<cuComplex*>(c), ldc)");
}

template <>
void gemm<c10::Half>(QUORLIN_CUDABLAS_GEMM_ARGTYPES(c10::Half)) {
  const GemmCall g = prepareGemm("gemm<at::Half>", transa, transb, m, n, k, lda, ldb, ldc);
  const float falpha = alpha;
  const float fbeta = beta;
  if (calls().computeCapability().first < 5) {
    checkCublas(
        calls().sgemmEx(
            g.handle,
            g.opa,
            g.opb,
            g.m,
            g.n,
            g.k,
            &falpha,
            a,
            CUDA_R_16F,
            g.lda,
            b,
            CUDA_R_16F,
            g.ldb,
            &fbeta,
            c,
            CUDA_R_16F,
            g.ldc),
        "cublasSgemmEx( handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16F, lda, b, CUDA_R_16F, ldb, &fbeta, c, "
        "CUDA_R_16F, ldc)");
    return;
  }
  const bool allow_fp16_reduction = compat::allowFP16ReductionCuBLAS();
  const cublasMath_t cublas_flags = bu::reducedPrecisionMathMode(allow_fp16_reduction);
  checkCublas(calls().setMathMode(g.handle, cublas_flags), "cublasSetMathMode(handle, cublas_flags)");
  if (allow_fp16_reduction) {
    // fp16 accumulation: the scalars go to cuBLAS as Half as well.
    const c10::Half halpha = falpha;
    const c10::Half hbeta = fbeta;
    checkCublas(
        cublasGemmEx_(
            g.handle,
            g.opa,
            g.opb,
            g.m,
            g.n,
            g.k,
            &halpha,
            a,
            CUDA_R_16F,
            g.lda,
            b,
            CUDA_R_16F,
            g.ldb,
            &hbeta,
            c,
            CUDA_R_16F,
            g.ldc,
            CUDA_R_16F,
            CUBLAS_GEMM_DEFAULT_TENSOR_OP),
        "cublasGemmEx_( handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16F, lda, b, CUDA_R_16F, ldb, &fbeta, c, "
        "CUDA_R_16F, ldc, CUDA_R_16F, CUBLAS_GEMM_DEFAULT_TENSOR_OP)");
  } else {
    checkCublas(
        cublasGemmExMigrated(
            g.handle,
            g.opa,
            g.opb,
            g.m,
            g.n,
            g.k,
            &falpha,
            a,
            CUDA_R_16F,
            g.lda,
            b,
            CUDA_R_16F,
            g.ldb,
            &fbeta,
            c,
            CUDA_R_16F,
            g.ldc,
            CUDA_R_32F,
            CUBLAS_GEMM_DEFAULT_TENSOR_OP),
        "cublasGemmEx( handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16F, lda, b, CUDA_R_16F, ldb, &fbeta, c, "
        "CUDA_R_16F, ldc, CUDA_R_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP)");
  }
  checkCublas(calls().setMathMode(g.handle, CUBLAS_DEFAULT_MATH), "cublasSetMathMode(handle, CUBLAS_DEFAULT_MATH)");
}

template <>
void gemm<c10::BFloat16>(QUORLIN_CUDABLAS_GEMM_ARGTYPES(c10::BFloat16)) {
  const GemmCall g = prepareGemm("gemm<at::BFloat16>", transa, transb, m, n, k, lda, ldb, ldc);
  const float falpha = alpha;
  const float fbeta = beta;
  const cublasMath_t cublas_flags = bu::reducedPrecisionMathMode(compat::allowBF16ReductionCuBLAS());
  checkCublas(calls().setMathMode(g.handle, cublas_flags), "cublasSetMathMode(handle, cublas_flags)");
  checkCublas(
      cublasGemmEx_(
          g.handle,
          g.opa,
          g.opb,
          g.m,
          g.n,
          g.k,
          &falpha,
          a,
          CUDA_R_16BF,
          g.lda,
          b,
          CUDA_R_16BF,
          g.ldb,
          &fbeta,
          c,
          CUDA_R_16BF,
          g.ldc,
          CUDA_R_32F,
          CUBLAS_GEMM_DEFAULT_TENSOR_OP),
      "cublasGemmEx_( handle, opa, opb, m, n, k, &falpha, a, CUDA_R_16BF, lda, b, CUDA_R_16BF, ldb, &fbeta, c, "
      "CUDA_R_16BF, ldc, CUDA_R_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP)");
}

// ===========================================================================
// Strided-batched GEMM

template <>
void bgemm<double>(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(double)) {
  const GemmCall g = prepareGemm("bgemm<double>", transa, transb, m, n, k, lda, ldb, ldc, num_batches);
  checkCublas(
      calls().dgemmStridedBatched(
          g.handle,
          g.opa,
          g.opb,
          g.m,
          g.n,
          g.k,
          &alpha,
          a,
          g.lda,
          stridea,
          b,
          g.ldb,
          strideb,
          &beta,
          c,
          g.ldc,
          stridec,
          g.num_batches),
      "cublasDgemmStridedBatched( handle, opa, opb, m, n, k, &alpha, a, lda, stridea, b, ldb, strideb, &beta, c, "
      "ldc, stridec, num_batches)");
}

template <>
void bgemm<float>(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(float)) {
  const GemmCall g = prepareGemm("bgemm<float>", transa, transb, m, n, k, lda, ldb, ldc, num_batches);
  checkCublas(
      calls().sgemmStridedBatched(
          g.handle,
          g.opa,
          g.opb,
          g.m,
          g.n,
          g.k,
          &alpha,
          a,
          g.lda,
          stridea,
          b,
          g.ldb,
          strideb,
          &beta,
          c,
          g.ldc,
          stridec,
          g.num_batches),
      "cublasSgemmStridedBatched( handle, opa, opb, m, n, k, &alpha, a, lda, stridea, b, ldb, strideb, &beta, c, "
      "ldc, stridec, num_batches)");
}

template <>
void bgemm<c10::complex<double>>(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(c10::complex<double>)) {
  const GemmCall g =
      prepareGemm("bgemm<c10::complex<double>>", transa, transb, m, n, k, lda, ldb, ldc, num_batches);
  checkCublas(
      calls().zgemmStridedBatched(
          g.handle,
          g.opa,
          g.opb,
          g.m,
          g.n,
          g.k,
          reinterpret_cast<const cuDoubleComplex*>(&alpha),
          reinterpret_cast<const cuDoubleComplex*>(a),
          g.lda,
          stridea,
          reinterpret_cast<const cuDoubleComplex*>(b),
          g.ldb,
          strideb,
          reinterpret_cast<const cuDoubleComplex*>(&beta),
          reinterpret_cast<cuDoubleComplex*>(c),
          g.ldc,
          stridec,
          g.num_batches),
      "cublasZgemmStridedBatched( handle, opa, opb, m, n, k, reinterpret_cast<const cuDoubleComplex*>(&alpha), "
      "reinterpret_cast<const cuDoubleComplex*>(a), lda, stridea, reinterpret_cast<const cuDoubleComplex*>(b), ldb, "
      "strideb, reinterpret_cast<const cuDoubleComplex*>(&beta), reinterpret_cast<cuDoubleComplex*>(c), ldc, "
      "stridec, num_batches)");
}

template <>
void bgemm<c10::complex<float>>(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(c10::complex<float>)) {
  const GemmCall g = prepareGemm("bgemm<c10::complex<float>>", transa, transb, m, n, k, lda, ldb, ldc, num_batches);
  checkCublas(
      calls().cgemmStridedBatched(
          g.handle,
          g.opa,
          g.opb,
          g.m,
          g.n,
          g.k,
          reinterpret_cast<const cuComplex*>(&alpha),
          reinterpret_cast<const cuComplex*>(a),
          g.lda,
          stridea,
          reinterpret_cast<const cuComplex*>(b),
          g.ldb,
          strideb,
          reinterpret_cast<const cuComplex*>(&beta),
          reinterpret_cast<cuComplex*>(c),
          g.ldc,
          stridec,
          g.num_batches),
      "cublasCgemmStridedBatched( handle, opa, opb, m, n, k, reinterpret_cast<const cuComplex*>(&alpha), "
      "reinterpret_cast<const cuComplex*>(a), lda, stridea, reinterpret_cast<const cuComplex*>(b), ldb, strideb, "
      "reinterpret_cast<const cuComplex*>(&beta), reinterpret_cast<cuComplex*>(c), ldc, stridec, num_batches)");
}

template <>
void bgemm<c10::Half>(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(c10::Half)) {
  const GemmCall g = prepareGemm("bgemm<at::Half>", transa, transb, m, n, k, lda, ldb, ldc, num_batches);
  const float falpha = alpha;
  const float fbeta = beta;
  if (calls().computeCapability().first < 5) {
    // No strided-batched Ex routine below compute capability 5: one GEMM per
    // matrix, with the leading dimensions already fixed up.
    for (int64_t i = 0; i < num_batches; ++i) {
      gemm<c10::Half>(
          transa,
          transb,
          m,
          n,
          k,
          alpha,
          a + i * stridea,
          g.lda,
          b + i * strideb,
          g.ldb,
          beta,
          c + i * stridec,
          g.ldc);
    }
    return;
  }
  // As in gemm<c10::Half>: reduced-precision reductions only while PyTorch
  // allows them, and fp16 accumulation takes the scalars as Half as well.
  const bool fp16_accumulation = compat::allowFP16ReductionCuBLAS();
  const cublasMath_t cublas_flags = bu::reducedPrecisionMathMode(fp16_accumulation);
  checkCublas(calls().setMathMode(g.handle, cublas_flags), "cublasSetMathMode(handle, cublas_flags)");
  const c10::Half halpha = falpha;
  const c10::Half hbeta = fbeta;
  checkCublas(
      cublasGemmStridedBatchedExFix(
          g.handle,
          g.opa,
          g.opb,
          g.m,
          g.n,
          g.k,
          fp16_accumulation ? static_cast<const void*>(&halpha) : static_cast<const void*>(&falpha),
          a,
          CUDA_R_16F,
          g.lda,
          stridea,
          b,
          CUDA_R_16F,
          g.ldb,
          strideb,
          fp16_accumulation ? static_cast<const void*>(&hbeta) : static_cast<const void*>(&fbeta),
          c,
          CUDA_R_16F,
          g.ldc,
          stridec,
          g.num_batches,
          fp16_accumulation ? CUDA_R_16F : CUDA_R_32F,
          CUBLAS_GEMM_DEFAULT_TENSOR_OP),
      fp16_accumulation
          ? "cublasGemmStridedBatchedExFix( handle, opa, opb, m, n, k, (void*)(&falpha), a, CUDA_R_16F, lda, stridea, "
            "b, CUDA_R_16F, ldb, strideb, (void*)(&fbeta), c, CUDA_R_16F, ldc, stridec, num_batches, CUDA_R_16F, "
            "CUBLAS_GEMM_DEFAULT_TENSOR_OP)"
          : "cublasGemmStridedBatchedExFix( handle, opa, opb, m, n, k, (void*)(&falpha), a, CUDA_R_16F, lda, stridea, "
            "b, CUDA_R_16F, ldb, strideb, (void*)(&fbeta), c, CUDA_R_16F, ldc, stridec, num_batches, CUDA_R_32F, "
            "CUBLAS_GEMM_DEFAULT_TENSOR_OP)");
  checkCublas(calls().setMathMode(g.handle, CUBLAS_DEFAULT_MATH), "cublasSetMathMode(handle, CUBLAS_DEFAULT_MATH)");
}

template <>
void bgemm<c10::BFloat16>(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(c10::BFloat16)) {
  // Unlike the other types, the range checks run on the values as passed,
  // before the handle is taken and before the leading-dimension fix-up.
  compat::alertCuBLASConfigNotDeterministic();
  checkBgemmArgs("bgemm<at::BFloat16>", m, n, k, lda, ldb, ldc, num_batches);
  cublasHandle_t handle = calls().handle();
  const cublasOperation_t opa = _cublasOpFromChar(transa);
  const cublasOperation_t opb = _cublasOpFromChar(transb);
  const float falpha = alpha;
  const float fbeta = beta;
  _cublasAdjustLdLevel3(transa, transb, m, n, k, &lda, &ldb, &ldc);
  checkCublas(
      cublasGemmStridedBatchedExFix(
          handle,
          opa,
          opb,
          (int)m,
          (int)n,
          (int)k,
          (void*)&falpha,
          a,
          CUDA_R_16BF,
          (int)lda,
          stridea,
          b,
          CUDA_R_16BF,
          (int)ldb,
          strideb,
          (void*)&fbeta,
          c,
          CUDA_R_16BF,
          (int)ldc,
          stridec,
          (int)num_batches,
          CUDA_R_32F,
          CUBLAS_GEMM_DEFAULT_TENSOR_OP),
      "cublasGemmStridedBatchedExFix( handle, opa, opb, (int)m, (int)n, (int)k, (void*)&falpha, a, CUDA_R_16BF, "
      "(int)lda, stridea, b, CUDA_R_16BF, (int)ldb, strideb, (void*)&fbeta, c, CUDA_R_16BF, (int)ldc, stridec, "
      "(int)num_batches, CUDA_R_32F, CUBLAS_GEMM_DEFAULT_TENSOR_OP)");
}

// ===========================================================================
// cuBLASLt

namespace {

// Destroys a cuBLASLt object.  A failing destroy cannot raise from inside a
// destructor, so it is reported as a warning with the usual error text.
template <typename T, cublasStatus_t (*destructor)(T*)>
struct CuBlasLtDeleter {
  void operator()(T* x) const noexcept {
    if (x == nullptr) {
      return;
    }
    const cublasStatus_t status = destructor(x);
    if (status != CUBLAS_STATUS_SUCCESS) {
      TORCH_WARN(
          "CUDA error: ", at::cuda::blas::_cublasGetErrorEnum(status), " when calling `destructor(x)`");
    }
  }
};

template <typename T, cublasStatus_t (*destructor)(T*)>
class CuBlasLtDescriptor {
 public:
  T* descriptor() const {
    return descriptor_.get();
  }
  T* descriptor() {
    return descriptor_.get();
  }

 protected:
  std::unique_ptr<T, CuBlasLtDeleter<T, destructor>> descriptor_;
};

class CuBlasLtMatmulDescriptor : public CuBlasLtDescriptor<cublasLtMatmulDescOpaque_t, &cublasLtMatmulDescDestroy> {
 public:
  CuBlasLtMatmulDescriptor(cublasComputeType_t compute_type, cudaDataType_t scale_type) {
    cublasLtMatmulDesc_t raw_descriptor = nullptr;
    checkCublas(
        cublasLtMatmulDescCreate(&raw_descriptor, compute_type, scale_type),
        "cublasLtMatmulDescCreate(&raw_descriptor, compute_type, scale_type)");
    descriptor_.reset(raw_descriptor);
  }

  template <typename T>
  void setAttribute(cublasLtMatmulDescAttributes_t attr, const T value) {
    checkCublas(
        ::cublasLtMatmulDescSetAttribute(descriptor(), attr, &value, sizeof(T)),
        "::cublasLtMatmulDescSetAttribute( descriptor(), attr, &value, sizeof(T))");
  }
};

class CuBlasLtMatrixLayout : public CuBlasLtDescriptor<cublasLtMatrixLayoutOpaque_t, &cublasLtMatrixLayoutDestroy> {
 public:
  CuBlasLtMatrixLayout(cudaDataType_t type, uint64_t rows, uint64_t cols, int64_t ld, bool t = false) {
    cublasLtMatrixLayout_t raw_descriptor = nullptr;
    checkCublas(
        cublasLtMatrixLayoutCreate(&raw_descriptor, type, t ? cols : rows, t ? rows : cols, ld),
        "cublasLtMatrixLayoutCreate( &raw_descriptor, type, t ? cols : rows, t ? rows : cols, ld)");
    descriptor_.reset(raw_descriptor);
  }
};

class CuBlasLtMatmulPreference
    : public CuBlasLtDescriptor<cublasLtMatmulPreferenceOpaque_t, &cublasLtMatmulPreferenceDestroy> {
 public:
  CuBlasLtMatmulPreference() {
    cublasLtMatmulPreference_t raw_descriptor = nullptr;
    checkCublas(cublasLtMatmulPreferenceCreate(&raw_descriptor), "cublasLtMatmulPreferenceCreate(&raw_descriptor)");
    descriptor_.reset(raw_descriptor);
  }

  template <typename T>
  void setAttribute(cublasLtMatmulPreferenceAttributes_t attr, const T value) {
    checkCublas(
        ::cublasLtMatmulPreferenceSetAttribute(descriptor(), attr, &value, sizeof(T)),
        "::cublasLtMatmulPreferenceSetAttribute( descriptor(), attr, &value, sizeof(T))");
  }
};

// Tells the heuristic how the four matrices are really aligned, so that it
// proposes only kernels that run on them (views may start mid-allocation).
void setAlignmentPreferences(
    CuBlasLtMatmulPreference& preference,
    const void* a,
    const void* b,
    const void* c,
    const void* d) {
  const auto alignment = [](const void* ptr) { return bu::bufferAlignment(reinterpret_cast<uintptr_t>(ptr)); };
  preference.setAttribute(CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES, alignment(a));
  preference.setAttribute(CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES, alignment(b));
  preference.setAttribute(CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES, alignment(c));
  preference.setAttribute(CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES, alignment(d));
}

// Workspace size in bytes for every cuBLASLt GEMM, from CUBLASLT_WORKSPACE_SIZE
// (KiB) at the first call; a bad value warns once and the default is used.
size_t _getWorkspaceSize() {
  static const size_t workspace_size = [] {
    const char* text = std::getenv("CUBLASLT_WORKSPACE_SIZE");
    const bu::WorkspaceSize parsed = bu::parseWorkspaceSize(text);
    if (!parsed.problem.empty()) {
      TORCH_WARN(
          "CUBLASLT_WORKSPACE_SIZE=\"",
          text,
          "\" ",
          parsed.problem,
          " (expected a count of KiB between 0 and ",
          bu::kBlasIntMax,
          "); using the default of ",
          bu::kDefaultWorkspaceKiB,
          " KiB");
    }
    return parsed.bytes;
  }();
  return workspace_size;
}

// The calling thread's cuBLASLt candidate index (0 when none is stored).
int currentAlgoIndex() {
  return ::quorlin::utils::getTLSPythonValue<int>(kAlgoIdxKey, 0, false).value();
}

// What the heuristic proposed: the candidate to run, or (no algorithm) the
// status and call text to report.
struct LtAlgorithm {
  std::optional<cublasLtMatmulAlgo_t> algo;
  cublasStatus_t status = CUBLAS_STATUS_SUCCESS;
  const char* call = "";
};

// The call text of an empty heuristic answer.
constexpr const char* kNoAlgorithmCall = "CUBLAS_STATUS_NOT_SUPPORTED";

// Asks cuBLASLt's heuristic for enough candidates to honour the per-thread
// algorithm index and returns the one to run, or no algorithm when the
// heuristic has none (an empty answer, or CUBLAS_STATUS_NOT_SUPPORTED from
// the query); any other failure of the query raises.  `query_call` is the
// call text of the heuristic query.
LtAlgorithm selectAlgorithm(
    cublasLtHandle_t ltHandle,
    const CuBlasLtMatmulDescriptor& computeDesc,
    const CuBlasLtMatrixLayout& Adesc,
    const CuBlasLtMatrixLayout& Bdesc,
    const CuBlasLtMatrixLayout& Cdesc,
    const CuBlasLtMatrixLayout& Ddesc,
    const CuBlasLtMatmulPreference& preference,
    const char* query_call) {
  const int algoIdx = currentAlgoIndex();
  // Value-initialised: every field zero before the query.
  std::vector<cublasLtMatmulHeuristicResult_t> heuristicResults(
      static_cast<size_t>(bu::heuristicRequestCount(algoIdx)));
  int returnedResult = 0;
  const cublasStatus_t status = calls().ltMatmulAlgoGetHeuristic(
      ltHandle,
      computeDesc.descriptor(),
      Adesc.descriptor(),
      Bdesc.descriptor(),
      Cdesc.descriptor(),
      Ddesc.descriptor(),
      preference.descriptor(),
      static_cast<int>(heuristicResults.size()),
      heuristicResults.data(),
      &returnedResult);
  switch (bu::classifyHeuristicAnswer(status, returnedResult)) {
    case bu::HeuristicAnswer::Failed:
      checkCublas(status, query_call);
      break;
    case bu::HeuristicAnswer::NoAlgorithm:
      if (status != CUBLAS_STATUS_SUCCESS) {
        return {std::nullopt, status, query_call};
      }
      return {std::nullopt, CUBLAS_STATUS_NOT_SUPPORTED, kNoAlgorithmCall};
    case bu::HeuristicAnswer::Candidates:
      break;
  }
  const int chosen = bu::selectHeuristicCandidate(algoIdx, returnedResult).value();
  return {heuristicResults[static_cast<size_t>(chosen)].algo};
}

// Per-type settings of try_gemm_and_bias<T>.
template <typename Dtype>
struct LtGemmConfig;

template <>
struct LtGemmConfig<double> {
  static constexpr cudaDataType_t data_type = CUDA_R_64F;
  static bu::LtGemmTypes types() {
    return bu::ltGemmTypesDouble();
  }
};

template <>
struct LtGemmConfig<float> {
  static constexpr cudaDataType_t data_type = CUDA_R_32F;
  static bu::LtGemmTypes types() {
    // As on the classic route: the guard is asked first, the global flag
    // only when it is not held.
    return bu::ltGemmTypesFloat(!compat::shouldDisableTF32() && compat::allowTF32CuBLAS());
  }
};

template <>
struct LtGemmConfig<c10::BFloat16> {
  static constexpr cudaDataType_t data_type = CUDA_R_16BF;
  static bu::LtGemmTypes types() {
    return bu::ltGemmTypesBFloat16();
  }
};

template <>
struct LtGemmConfig<c10::Half> {
  static constexpr cudaDataType_t data_type = CUDA_R_16F;
  static bu::LtGemmTypes types() {
    const bool allow_fp16_reduction = compat::allowFP16ReductionCuBLAS();
    // The per-thread veto is read only when fp16 compute is on the table.
    const bool veto =
        allow_fp16_reduction && ::quorlin::utils::getTLSPythonValue<bool>(kDisallowFP16ComputeKey, false, false).value();
    return bu::ltGemmTypesHalf(allow_fp16_reduction, veto);
  }
};

constexpr const char* kGemmAndBiasHeuristicCall =
    "cublasLtMatmulAlgoGetHeuristic( ltHandle, computeDesc.descriptor(), Adesc.descriptor(), Bdesc.descriptor(), "
    "c_desc->descriptor(), Cdesc.descriptor(), preference.descriptor(), heuristicResults.size(), "
    "heuristicResults.data(), &returnedResult)";

constexpr const char* kMatmulCallResult =
    "cublasLtMatmul( ltHandle, computeDesc.descriptor(), &alpha_val, mat1_ptr, Adesc.descriptor(), mat2_ptr, "
    "Bdesc.descriptor(), &beta_val, result_ptr, Cdesc.descriptor(), result_ptr, Cdesc.descriptor(), "
    "&heuristicResult.algo, workspace.data_ptr(), workspaceSize, at::cuda::getCurrentCUDAStream())";
constexpr const char* kMatmulCallMat3 =
    "cublasLtMatmul( ltHandle, computeDesc.descriptor(), &alpha_val, mat1_ptr, Adesc.descriptor(), mat2_ptr, "
    "Bdesc.descriptor(), &beta_val, mat3_ptr, Ddesc.descriptor(), result_ptr, Cdesc.descriptor(), "
    "&heuristicResult.algo, workspace.data_ptr(), workspaceSize, at::cuda::getCurrentCUDAStream())";
constexpr const char* kMatmulCallHalfResult =
    "cublasLtMatmul( ltHandle, computeDesc.descriptor(), &falpha_val, mat1_ptr, Adesc.descriptor(), mat2_ptr, "
    "Bdesc.descriptor(), &fbeta_val, result_ptr, Cdesc.descriptor(), result_ptr, Cdesc.descriptor(), "
    "&heuristicResult.algo, workspace.data_ptr(), workspaceSize, at::cuda::getCurrentCUDAStream())";
constexpr const char* kMatmulCallHalfMat3 =
    "cublasLtMatmul( ltHandle, computeDesc.descriptor(), &falpha_val, mat1_ptr, Adesc.descriptor(), mat2_ptr, "
    "Bdesc.descriptor(), &fbeta_val, mat3_ptr, Ddesc.descriptor(), result_ptr, Cdesc.descriptor(), "
    "&heuristicResult.algo, workspace.data_ptr(), workspaceSize, at::cuda::getCurrentCUDAStream())";

// How a cuBLASLt epilogue GEMM ended: success, or the status and call text
// when the heuristic had no algorithm or cublasLtMatmul failed.  Any other
// failure (descriptors, attributes, a heuristic query failing otherwise)
// raises.
struct LtGemmOutcome {
  cublasStatus_t status = CUBLAS_STATUS_SUCCESS;
  const char* call = "";
};

template <typename Dtype>
LtGemmOutcome gemmAndBiasImpl(QUORLIN_GEMM_AND_BIAS_ARGTYPES(Dtype)) {
  using opmath_t = at::opmath_type<Dtype>;
  constexpr cudaDataType_t data_type = LtGemmConfig<Dtype>::data_type;
  const bu::LtGemmTypes types = LtGemmConfig<Dtype>::types();

  CuBlasLtMatmulDescriptor computeDesc(types.compute, types.scale);
  const cublasOperation_t transa = transpose_mat1 ? CUBLAS_OP_T : CUBLAS_OP_N;
  checkCublas(
      cublasLtMatmulDescSetAttribute(
          computeDesc.descriptor(), CUBLASLT_MATMUL_DESC_TRANSA, &transa, sizeof(transa)),
      "cublasLtMatmulDescSetAttribute( computeDesc.descriptor(), CUBLASLT_MATMUL_DESC_TRANSA, &transa, "
      "sizeof(transa))");
  const cublasOperation_t transb = transpose_mat2 ? CUBLAS_OP_T : CUBLAS_OP_N;
  checkCublas(
      cublasLtMatmulDescSetAttribute(
          computeDesc.descriptor(), CUBLASLT_MATMUL_DESC_TRANSB, &transb, sizeof(transb)),
      "cublasLtMatmulDescSetAttribute( computeDesc.descriptor(), CUBLASLT_MATMUL_DESC_TRANSB, &transb, "
      "sizeof(transb))");

  const cublasLtEpilogue_t epilogue = bu::epilogueFor(activation, bias != nullptr);
  if (bias != nullptr) {
    checkCublas(
        cublasLtMatmulDescSetAttribute(
            computeDesc.descriptor(), CUBLASLT_MATMUL_DESC_BIAS_POINTER, &bias, sizeof(Dtype*)),
        "cublasLtMatmulDescSetAttribute( computeDesc.descriptor(), CUBLASLT_MATMUL_DESC_BIAS_POINTER, &bias, "
        "sizeof(Dtype*))");
  }
  checkCublas(
      cublasLtMatmulDescSetAttribute(
          computeDesc.descriptor(), CUBLASLT_MATMUL_DESC_EPILOGUE, &epilogue, sizeof(epilogue)),
      "cublasLtMatmulDescSetAttribute( computeDesc.descriptor(), CUBLASLT_MATMUL_DESC_EPILOGUE, &epilogue, "
      "sizeof(epilogue))");

  // The classic GEMM's leading-dimension fix-up: an operand with a single
  // row or column may come with any stride (a transposed column, say), and
  // cuBLASLt refuses a leading dimension below the rows as cuBLAS does.
  // mat3 has the result's shape.
  _cublasAdjustLdLevel3(
      transpose_mat1 ? 't' : 'n', transpose_mat2 ? 't' : 'n', m, n, k, &mat1_ld, &mat2_ld, &result_ld);
  if (n <= 1) {
    mat3_ld = std::max<int64_t>(m, 1);
  }
  CuBlasLtMatrixLayout Adesc(data_type, transpose_mat1 ? k : m, transpose_mat1 ? m : k, mat1_ld);
  CuBlasLtMatrixLayout Bdesc(data_type, transpose_mat2 ? n : k, transpose_mat2 ? k : n, mat2_ld);
  CuBlasLtMatrixLayout Cdesc(data_type, m, n, result_ld);

  CuBlasLtMatmulPreference preference;
  size_t workspaceSize = _getWorkspaceSize();
  checkCublas(
      cublasLtMatmulPreferenceSetAttribute(
          preference.descriptor(),
          CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES,
          &workspaceSize,
          sizeof(workspaceSize)),
      "cublasLtMatmulPreferenceSetAttribute( preference.descriptor(), CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, "
      "&workspaceSize, sizeof(workspaceSize))");
  const bool use_mat3 = mat3_ptr != nullptr && !(beta_val == opmath_t(0));
  setAlignmentPreferences(preference, mat1_ptr, mat2_ptr, use_mat3 ? mat3_ptr : result_ptr, result_ptr);

  // From PyTorch's caching allocator, ordered on the current stream.
  const c10::DataPtr workspace = calls().allocateWorkspace(workspaceSize);

  // C is mat3 (with its own layout) or the result buffer itself.  The
  // heuristic is asked about the C layout the matmul reads: a kernel chosen
  // for another leading dimension may read C in vectors that it does not
  // allow.
  const bool half_scalars = types.scale == CUDA_R_16F;
  std::optional<CuBlasLtMatrixLayout> Ddesc;
  const void* c_ptr = result_ptr;
  const CuBlasLtMatrixLayout* c_desc = &Cdesc;
  const char* call = half_scalars ? kMatmulCallHalfResult : kMatmulCallResult;
  if (use_mat3) {
    Ddesc.emplace(data_type, m, n, mat3_ld);
    c_ptr = mat3_ptr;
    c_desc = &*Ddesc;
    call = half_scalars ? kMatmulCallHalfMat3 : kMatmulCallMat3;
  }

  cublasLtHandle_t ltHandle = calls().ltHandle();
  const LtAlgorithm chosen = selectAlgorithm(
      ltHandle, computeDesc, Adesc, Bdesc, *c_desc, Cdesc, preference, kGemmAndBiasHeuristicCall);
  if (!chosen.algo.has_value()) {
    return {chosen.status, chosen.call};
  }
  const cublasLtMatmulAlgo_t algo = *chosen.algo;

  const c10::Half falpha_val = half_scalars ? c10::Half(static_cast<float>(alpha_val)) : c10::Half(0.0f);
  const c10::Half fbeta_val = half_scalars ? c10::Half(static_cast<float>(beta_val)) : c10::Half(0.0f);
  const void* alpha_ptr = half_scalars ? static_cast<const void*>(&falpha_val) : static_cast<const void*>(&alpha_val);
  const void* beta_ptr = half_scalars ? static_cast<const void*>(&fbeta_val) : static_cast<const void*>(&beta_val);
  cudaStream_t stream = calls().stream();
  return {
      calls().ltMatmul(
          ltHandle,
          computeDesc.descriptor(),
          alpha_ptr,
          mat1_ptr,
          Adesc.descriptor(),
          mat2_ptr,
          Bdesc.descriptor(),
          beta_ptr,
          c_ptr,
          c_desc->descriptor(),
          result_ptr,
          Cdesc.descriptor(),
          &algo,
          workspace.get(),
          workspaceSize,
          stream),
      call};
}

// True on success; otherwise warns (once per process) that the classic
// cuBLAS path takes over.
bool ltGemmSucceeded(const LtGemmOutcome& outcome) {
  if (outcome.status == CUBLAS_STATUS_SUCCESS) {
    return true;
  }
  TORCH_WARN_ONCE(
      "cuBLASLt could not run a GEMM (CUDA error: ",
      at::cuda::blas::_cublasGetErrorEnum(outcome.status),
      " when calling `",
      outcome.call,
      "`); the classic cuBLAS GEMM computes it instead");
  return false;
}

}  // namespace

// Both entry points run the one implementation and differ only in what a
// missing algorithm or a failed matmul does: gemm_and_bias raises,
// try_gemm_and_bias warns and returns false.
#define QUORLIN_GEMM_AND_BIAS_DEFINE(Dtype)                                                         \
  template <>                                                                                       \
  void gemm_and_bias<Dtype>(QUORLIN_GEMM_AND_BIAS_ARGTYPES(Dtype)) {                                \
    const LtGemmOutcome outcome = gemmAndBiasImpl<Dtype>(                                           \
        transpose_mat1, transpose_mat2, m, n, k, alpha_val, mat1_ptr, mat1_ld, mat2_ptr, mat2_ld,   \
        bias, result_ptr, result_ld, activation, beta_val, mat3_ptr, mat3_ld);                      \
    checkCublas(outcome.status, outcome.call);                                                      \
  }                                                                                                 \
  template <>                                                                                       \
  bool try_gemm_and_bias<Dtype>(QUORLIN_GEMM_AND_BIAS_ARGTYPES(Dtype)) {                            \
    return ltGemmSucceeded(gemmAndBiasImpl<Dtype>(                                                  \
        transpose_mat1, transpose_mat2, m, n, k, alpha_val, mat1_ptr, mat1_ld, mat2_ptr, mat2_ld,   \
        bias, result_ptr, result_ld, activation, beta_val, mat3_ptr, mat3_ld));                     \
  }

QUORLIN_GEMM_AND_BIAS_DEFINE(double)
QUORLIN_GEMM_AND_BIAS_DEFINE(float)
QUORLIN_GEMM_AND_BIAS_DEFINE(c10::BFloat16)
QUORLIN_GEMM_AND_BIAS_DEFINE(c10::Half)
#undef QUORLIN_GEMM_AND_BIAS_DEFINE

// ===========================================================================
// cuBLASLt FP8 GEMM

void scaled_gemm(
    char transa,
    char transb,
    int64_t m,
    int64_t n,
    int64_t k,
    const void* mat1_ptr,
    const void* mat1_scale_ptr,
    int64_t mat1_ld,
    c10::ScalarType mat1_dtype,
    const void* mat2_ptr,
    const void* mat2_scale_ptr,
    int64_t mat2_ld,
    c10::ScalarType mat2_dtype,
    const void* mat3_ptr,
    int64_t mat3_ld,
    c10::ScalarType mat3_dtype,
    const void* bias_ptr,
    c10::ScalarType bias_dtype,
    GEMMAndBiasActivationEpilogue activation,
    void* result_ptr,
    const void* result_scale_ptr,
    int64_t result_ld,
    c10::ScalarType result_dtype,
    void* amax_ptr,
    bool use_fast_accum) {
  // Which types, scales and operands cuBLASLt is told about: a pure rule
  // (cuda_blas_utils.h), checked against cuBLASLt's FP8 support table.  The
  // operator has refused every dtype the rule does not know before this.
  const auto dataType = [](c10::ScalarType t) { return at::cuda::ScalarTypeToCudaDataType(t); };
  bu::ScaledGemmRequest request{dataType(mat1_dtype), dataType(mat2_dtype), dataType(result_dtype)};
  if (mat3_ptr != nullptr) {
    request.residual_type = dataType(mat3_dtype);
  }
  if (bias_ptr != nullptr) {
    request.bias_type = dataType(bias_dtype);
  }
  request.scale_a = mat1_scale_ptr != nullptr;
  request.scale_b = mat2_scale_ptr != nullptr;
  request.scale_result = result_scale_ptr != nullptr;
  const bu::ScaledGemmPlanResult planned = bu::planScaledGemm(request);
  TORCH_CHECK(planned.plan.has_value(), "scaled_gemm: ", planned.error);
  const bu::ScaledGemmPlan& plan = *planned.plan;

  const cublasComputeType_t computeType = plan.compute_type;
  const cudaDataType_t scaleType = plan.scale_type;
  const float alpha_val = 1.0f;
  const float beta_val = plan.pass_c ? 1.0f : 0.0f;
  const int8_t fastAccuMode = use_fast_accum ? 1 : 0;

  CuBlasLtMatmulDescriptor computeDesc(computeType, scaleType);
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_TRANSA, _cublasOpFromChar(transa));
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_TRANSB, _cublasOpFromChar(transb));
  if (plan.set_a_scale) {
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_A_SCALE_POINTER, mat1_scale_ptr);
  }
  if (plan.set_b_scale) {
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_B_SCALE_POINTER, mat2_scale_ptr);
  }
  if (plan.set_d_scale) {
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_D_SCALE_POINTER, result_scale_ptr);
  }
  if (plan.set_amax_d) {
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_AMAX_D_POINTER, static_cast<const void*>(amax_ptr));
  }
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_FAST_ACCUM, fastAccuMode);

  CuBlasLtMatrixLayout Adesc(plan.a_type, m, k, mat1_ld, transa == 't');
  CuBlasLtMatrixLayout Bdesc(plan.b_type, k, n, mat2_ld, transb == 't');
  CuBlasLtMatrixLayout Ddesc(plan.d_type, m, n, result_ld);
  // Without a residual C is not read (beta 0), but cuBLASLt needs a valid
  // device pointer other than D for it (scaledGemmCPointer), and its layout
  // still selects the kernel: cuBLASLt has no Float8 C.
  const void* c_ptr = bu::scaledGemmCPointer(plan.pass_c, mat3_ptr, mat1_ptr, mat2_ptr, result_ptr);
  TORCH_INTERNAL_ASSERT(c_ptr != nullptr, "scaled_gemm: no device pointer to pass as C");
  CuBlasLtMatrixLayout Cdesc(plan.c_type, m, n, plan.pass_c ? mat3_ld : result_ld);

  const cublasLtEpilogue_t epilogue = bu::epilogueFor(activation, bias_ptr != nullptr);
  if (bias_ptr != nullptr) {
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_BIAS_POINTER, bias_ptr);
    computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE, *plan.bias_type);
  }
  computeDesc.setAttribute(CUBLASLT_MATMUL_DESC_EPILOGUE, epilogue);

  // Straight from PyTorch's caching allocator; returned when `workspace`
  // goes out of scope.  A zero-byte workspace is a valid setting and comes
  // back as a null pointer.
  const size_t workspaceSize = _getWorkspaceSize();
  c10::DataPtr workspace = calls().allocateWorkspace(workspaceSize);
  TORCH_CHECK(workspaceSize == 0 || workspace.get() != nullptr, "OOM trying to allocate workspace for cublaslt");

  CuBlasLtMatmulPreference preference;
  preference.setAttribute(CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, workspaceSize);
  setAlignmentPreferences(preference, mat1_ptr, mat2_ptr, c_ptr, result_ptr);

  cublasLtHandle_t ltHandle = calls().ltHandle();
  const LtAlgorithm chosen = selectAlgorithm(
      ltHandle,
      computeDesc,
      Adesc,
      Bdesc,
      Cdesc,
      Ddesc,
      preference,
      "cublasLtMatmulAlgoGetHeuristic( ltHandle, computeDesc.descriptor(), Adesc.descriptor(), Bdesc.descriptor(), "
      "Cdesc.descriptor(), Ddesc.descriptor(), preference.descriptor(), heuristicResults.size(), "
      "heuristicResults.data(), &returnedResult)");
  if (!chosen.algo.has_value()) {
    checkCublas(chosen.status, chosen.call);
  }

  const cublasStatus_t status = calls().ltMatmul(
      ltHandle,
      computeDesc.descriptor(),
      &alpha_val,
      mat1_ptr,
      Adesc.descriptor(),
      mat2_ptr,
      Bdesc.descriptor(),
      &beta_val,
      c_ptr,
      Cdesc.descriptor(),
      result_ptr,
      Ddesc.descriptor(),
      &*chosen.algo,
      workspace.get(),
      workspaceSize,
      calls().stream());
  TORCH_CHECK(
      status == CUBLAS_STATUS_SUCCESS,
      "CUDA error: ",
      at::cuda::blas::_cublasGetErrorEnum(status),
      " when calling cublasLtMatmul with transpose_mat1 ",
      transa,
      " transpose_mat2 ",
      transb,
      " m ",
      m,
      " n ",
      n,
      " k ",
      k,
      " mat1_ld ",
      mat1_ld,
      " mat2_ld ",
      mat2_ld,
      " mat3_ld ",
      mat3_ld,
      " result_ld ",
      result_ld,
      " computeType ",
      static_cast<int>(computeType),
      " scaleType ",
      static_cast<int>(scaleType));
}

// ===========================================================================
// Pointer mode

PointerModeGuard::PointerModeGuard(cublasHandle_t handle, cublasPointerMode_t mode)
    : calls_(calls()), handle(handle), previous_mode(CUBLAS_POINTER_MODE_HOST) {
  checkCublas(calls_.getPointerMode(handle, &previous_mode), "cublasGetPointerMode(handle, &previous_mode)");
  checkCublas(calls_.setPointerMode(handle, mode), "cublasSetPointerMode(handle, mode)");
}

PointerModeGuard::~PointerModeGuard() {
  // Nothing can be reported from here; the restore's status is ignored.
  (void)calls_.setPointerMode(handle, previous_mode);
}

// ===========================================================================
// Dot products

template <>
void dot<double>(QUORLIN_CUDABLAS_DOT_ARGTYPES(double)) {
  checkCublas(calls().ddot(handle, n, x, incx, y, incy, result), "cublasDdot(handle, n, x, incx, y, incy, result)");
}

template <>
void dot<float>(QUORLIN_CUDABLAS_DOT_ARGTYPES(float)) {
  checkCublas(calls().sdot(handle, n, x, incx, y, incy, result), "cublasSdot(handle, n, x, incx, y, incy, result)");
}

template <>
void dot<c10::complex<double>>(QUORLIN_CUDABLAS_DOT_ARGTYPES(c10::complex<double>)) {
  checkCublas(
      calls().zdotu(
          handle,
          n,
          reinterpret_cast<const cuDoubleComplex*>(x),
          incx,
          reinterpret_cast<const cuDoubleComplex*>(y),
          incy,
          reinterpret_cast<cuDoubleComplex*>(result)),
      "cublasZdotu( handle, n, reinterpret_cast<const cuDoubleComplex*>(x), incx, "
      "reinterpret_cast<const cuDoubleComplex*>(y), incy, reinterpret_cast<cuDoubleComplex*>(result))");
}

template <>
void dot<c10::complex<float>>(QUORLIN_CUDABLAS_DOT_ARGTYPES(c10::complex<float>)) {
  checkCublas(
      calls().cdotu(
          handle,
          n,
          reinterpret_cast<const cuComplex*>(x),
          incx,
          reinterpret_cast<const cuComplex*>(y),
          incy,
          reinterpret_cast<cuComplex*>(result)),
      "cublasCdotu( handle, n, reinterpret_cast<const cuComplex*>(x), incx, reinterpret_cast<const cuComplex*>(y), "
      "incy, reinterpret_cast<cuComplex*>(result))");
}

template <>
void dot<c10::Half>(QUORLIN_CUDABLAS_DOT_ARGTYPES(c10::Half)) {
  checkCublas(
      calls().dotEx(handle, n, x, CUDA_R_16F, incx, y, CUDA_R_16F, incy, result, CUDA_R_16F, CUDA_R_32F),
      "cublasDotEx( handle, n, x, CUDA_R_16F, incx, y, CUDA_R_16F, incy, result, CUDA_R_16F, CUDA_R_32F)");
}

template <>
void dot<c10::BFloat16>(QUORLIN_CUDABLAS_DOT_ARGTYPES(c10::BFloat16)) {
  checkCublas(
      calls().dotEx(handle, n, x, CUDA_R_16BF, incx, y, CUDA_R_16BF, incy, result, CUDA_R_16BF, CUDA_R_32F),
      "cublasDotEx( handle, n, x, CUDA_R_16BF, incx, y, CUDA_R_16BF, incy, result, CUDA_R_16BF, CUDA_R_32F)");
}

template <>
void vdot<c10::complex<float>>(QUORLIN_CUDABLAS_DOT_ARGTYPES(c10::complex<float>)) {
  checkCublas(
      calls().cdotc(
          handle,
          n,
          reinterpret_cast<const cuComplex*>(x),
          incx,
          reinterpret_cast<const cuComplex*>(y),
          incy,
          reinterpret_cast<cuComplex*>(result)),
      "cublasCdotc( handle, n, reinterpret_cast<const cuComplex*>(x), incx, reinterpret_cast<const cuComplex*>(y), "
      "incy, reinterpret_cast<cuComplex*>(result))");
}

template <>
void vdot<c10::complex<double>>(QUORLIN_CUDABLAS_DOT_ARGTYPES(c10::complex<double>)) {
  checkCublas(
      calls().zdotc(
          handle,
          n,
          reinterpret_cast<const cuDoubleComplex*>(x),
          incx,
          reinterpret_cast<const cuDoubleComplex*>(y),
          incy,
          reinterpret_cast<cuDoubleComplex*>(result)),
      "cublasZdotc( handle, n, reinterpret_cast<const cuDoubleComplex*>(x), incx, "
      "reinterpret_cast<const cuDoubleComplex*>(y), incy, reinterpret_cast<cuDoubleComplex*>(result))");
}

// ===========================================================================
// Matrix-vector products

namespace {

struct GemvCall {
  cublasHandle_t handle;
  cublasOperation_t op;
  int m, n, lda, incx, incy;
};

GemvCall prepareGemv(
    const char* label,
    char trans,
    int64_t m,
    int64_t n,
    int64_t lda,
    int64_t incx,
    int64_t incy) {
  compat::alertCuBLASConfigNotDeterministic();
  GemvCall call{};
  call.handle = calls().handle();
  call.op = _cublasOpFromChar(trans);
  _cublasAdjustLdLevel2(m, n, &lda);
  checkBlasArg(label, "m", m, bu::BlasArgKind::Size);
  checkBlasArg(label, "n", n, bu::BlasArgKind::Size);
  checkBlasArg(label, "lda", lda, bu::BlasArgKind::Positive);
  checkBlasArg(label, "incx", incx, bu::BlasArgKind::Positive);
  checkBlasArg(label, "incy", incy, bu::BlasArgKind::Positive);
  call.m = static_cast<int>(m);
  call.n = static_cast<int>(n);
  call.lda = static_cast<int>(lda);
  call.incx = static_cast<int>(incx);
  call.incy = static_cast<int>(incy);
  return call;
}

// Half and BFloat16 have no cuBLAS gemv: run a one-row GEMM,
// y^T := alpha * x^T * op(A)^T + beta * y^T.
template <typename Dtype>
void gemvAsGemm(QUORLIN_CUDABLAS_GEMV_ARGTYPES(Dtype)) {
  const bool transposed = _cublasOpFromChar(trans) != CUBLAS_OP_N;
  if (transposed) {
    std::swap(m, n);
  }
  gemm<Dtype>(
      'n',
      transposed ? 'n' : 't',
      1,
      m,
      n,
      static_cast<float>(alpha),
      x,
      incx,
      a,
      lda,
      static_cast<float>(beta),
      y,
      incy);
}

}  // namespace

template <>
void gemv<double>(QUORLIN_CUDABLAS_GEMV_ARGTYPES(double)) {
  const GemvCall g = prepareGemv("gemv<double>", trans, m, n, lda, incx, incy);
  checkCublas(
      calls().dgemv(g.handle, g.op, g.m, g.n, &alpha, a, g.lda, x, g.incx, &beta, y, g.incy),
      "cublasDgemv(handle, op, m, n, &alpha, a, lda, x, incx, &beta, y, incy)");
}

template <>
void gemv<float>(QUORLIN_CUDABLAS_GEMV_ARGTYPES(float)) {
  at::NoTF32Guard disable_tf32;
  const GemvCall g = prepareGemv("gemv<float>", trans, m, n, lda, incx, incy);
  checkCublas(
      calls().sgemv(g.handle, g.op, g.m, g.n, &alpha, a, g.lda, x, g.incx, &beta, y, g.incy),
      "cublasSgemv(handle, op, m, n, &alpha, a, lda, x, incx, &beta, y, incy)");
}

template <>
void gemv<c10::complex<double>>(QUORLIN_CUDABLAS_GEMV_ARGTYPES(c10::complex<double>)) {
  const GemvCall g = prepareGemv("gemv<c10::complex<double>>", trans, m, n, lda, incx, incy);
  checkCublas(
      calls().zgemv(
          g.handle,
          g.op,
          g.m,
          g.n,
          reinterpret_cast<const cuDoubleComplex*>(&alpha),
          reinterpret_cast<const cuDoubleComplex*>(a),
          g.lda,
          reinterpret_cast<const cuDoubleComplex*>(x),
          g.incx,
          reinterpret_cast<const cuDoubleComplex*>(&beta),
          reinterpret_cast<cuDoubleComplex*>(y),
          g.incy),
      "cublasZgemv( handle, op, m, n, reinterpret_cast<const cuDoubleComplex*>(&alpha), "
      "reinterpret_cast<const cuDoubleComplex*>(a), lda, reinterpret_cast<const cuDoubleComplex*>(x), incx, "
      "reinterpret_cast<const cuDoubleComplex*>(&beta), reinterpret_cast<cuDoubleComplex*>(y), incy)");
}

template <>
void gemv<c10::complex<float>>(QUORLIN_CUDABLAS_GEMV_ARGTYPES(c10::complex<float>)) {
  at::NoTF32Guard disable_tf32;
  const GemvCall g = prepareGemv("gemv<c10::complex<float>>", trans, m, n, lda, incx, incy);
  checkCublas(
      calls().cgemv(
          g.handle,
          g.op,
          g.m,
          g.n,
          reinterpret_cast<const cuComplex*>(&alpha),
          reinterpret_cast<const cuComplex*>(a),
          g.lda,
          reinterpret_cast<const cuComplex*>(x),
          g.incx,
          reinterpret_cast<const cuComplex*>(&beta),
          reinterpret_cast<cuComplex*>(y),
          g.incy),
      "cublasCgemv( handle, op, m, n, reinterpret_cast<const cuComplex*>(&alpha), "
      "reinterpret_cast<const cuComplex*>(a), lda, reinterpret_cast<const cuComplex*>(x), incx, "
      "reinterpret_cast<const cuComplex*>(&beta), reinterpret_cast<cuComplex*>(y), incy)");
}

template <>
void gemv<c10::Half>(QUORLIN_CUDABLAS_GEMV_ARGTYPES(c10::Half)) {
  gemvAsGemm<c10::Half>(trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
}

template <>
void gemv<c10::BFloat16>(QUORLIN_CUDABLAS_GEMV_ARGTYPES(c10::BFloat16)) {
  gemvAsGemm<c10::BFloat16>(trans, m, n, alpha, a, lda, x, incx, beta, y, incy);
}

// ===========================================================================
// Triangular solve and batched solvers (no range checks; the caller's sizes
// go to cuBLAS unchanged).

template <>
void trsm<float>(QUORLIN_CUDABLAS_TRSM_ARGTYPES(float)) {
  checkCublas(
      calls().strsm(handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb),
      "cublasStrsm( handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb)");
}

template <>
void trsm<double>(QUORLIN_CUDABLAS_TRSM_ARGTYPES(double)) {
  checkCublas(
      calls().dtrsm(handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb),
      "cublasDtrsm( handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb)");
}

template <>
void trsm<c10::complex<float>>(QUORLIN_CUDABLAS_TRSM_ARGTYPES(c10::complex<float>)) {
  checkCublas(
      calls().ctrsm(
          handle,
          side,
          uplo,
          trans,
          diag,
          m,
          n,
          reinterpret_cast<const cuComplex*>(alpha),
          reinterpret_cast<const cuComplex*>(A),
          lda,
          reinterpret_cast<cuComplex*>(B),
          ldb),
      "cublasCtrsm( handle, side, uplo, trans, diag, m, n, reinterpret_cast<const cuComplex*>(alpha), "
      "reinterpret_cast<const cuComplex*>(A), lda, reinterpret_cast<cuComplex*>(B), ldb)");
}

template <>
void trsm<c10::complex<double>>(QUORLIN_CUDABLAS_TRSM_ARGTYPES(c10::complex<double>)) {
  checkCublas(
      calls().ztrsm(
          handle,
          side,
          uplo,
          trans,
          diag,
          m,
          n,
          reinterpret_cast<const cuDoubleComplex*>(alpha),
          reinterpret_cast<const cuDoubleComplex*>(A),
          lda,
          reinterpret_cast<cuDoubleComplex*>(B),
          ldb),
      "cublasZtrsm( handle, side, uplo, trans, diag, m, n, reinterpret_cast<const cuDoubleComplex*>(alpha), "
      "reinterpret_cast<const cuDoubleComplex*>(A), lda, reinterpret_cast<cuDoubleComplex*>(B), ldb)");
}

template <>
void trsmBatched<float>(QUORLIN_CUDABLAS_TRSM_BATCHED_ARGTYPES(float)) {
  checkCublas(
      calls().strsmBatched(handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, batchCount),
      "cublasStrsmBatched( handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, batchCount)");
}

template <>
void trsmBatched<double>(QUORLIN_CUDABLAS_TRSM_BATCHED_ARGTYPES(double)) {
  checkCublas(
      calls().dtrsmBatched(handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, batchCount),
      "cublasDtrsmBatched( handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, batchCount)");
}

template <>
void trsmBatched<c10::complex<float>>(QUORLIN_CUDABLAS_TRSM_BATCHED_ARGTYPES(c10::complex<float>)) {
  checkCublas(
      calls().ctrsmBatched(
          handle,
          side,
          uplo,
          trans,
          diag,
          m,
          n,
          reinterpret_cast<const cuComplex*>(alpha),
          reinterpret_cast<cuComplex**>(A),
          lda,
          reinterpret_cast<cuComplex**>(B),
          ldb,
          batchCount),
      "cublasCtrsmBatched( handle, side, uplo, trans, diag, m, n, reinterpret_cast<const cuComplex*>(alpha), "
      "reinterpret_cast<cuComplex**>(A), lda, reinterpret_cast<cuComplex**>(B), ldb, batchCount)");
}

template <>
void trsmBatched<c10::complex<double>>(QUORLIN_CUDABLAS_TRSM_BATCHED_ARGTYPES(c10::complex<double>)) {
  checkCublas(
      calls().ztrsmBatched(
          handle,
          side,
          uplo,
          trans,
          diag,
          m,
          n,
          reinterpret_cast<const cuDoubleComplex*>(alpha),
          reinterpret_cast<cuDoubleComplex**>(A),
          lda,
          reinterpret_cast<cuDoubleComplex**>(B),
          ldb,
          batchCount),
      "cublasZtrsmBatched( handle, side, uplo, trans, diag, m, n, reinterpret_cast<const cuDoubleComplex*>(alpha), "
      "reinterpret_cast<cuDoubleComplex**>(A), lda, reinterpret_cast<cuDoubleComplex**>(B), ldb, batchCount)");
}

template <>
void getrsBatched<float>(QUORLIN_CUDABLAS_GETRS_BATCHED_ARGTYPES(float)) {
  checkCublas(
      calls().sgetrsBatched(
          handle, trans, n, nrhs, dA_array, lda, ipiv_array, dB_array, ldb, info_array, batchsize),
      "cublasSgetrsBatched( handle, trans, n, nrhs, dA_array, lda, ipiv_array, dB_array, ldb, info_array, "
      "batchsize)");
}

template <>
void getrsBatched<double>(QUORLIN_CUDABLAS_GETRS_BATCHED_ARGTYPES(double)) {
  checkCublas(
      calls().dgetrsBatched(
          handle, trans, n, nrhs, dA_array, lda, ipiv_array, dB_array, ldb, info_array, batchsize),
      "cublasDgetrsBatched( handle, trans, n, nrhs, dA_array, lda, ipiv_array, dB_array, ldb, info_array, "
      "batchsize)");
}

template <>
void getrsBatched<c10::complex<float>>(QUORLIN_CUDABLAS_GETRS_BATCHED_ARGTYPES(c10::complex<float>)) {
  checkCublas(
      calls().cgetrsBatched(
          handle,
          trans,
          n,
          nrhs,
          reinterpret_cast<cuComplex**>(dA_array),
          lda,
          ipiv_array,
          reinterpret_cast<cuComplex**>(dB_array),
          ldb,
          info_array,
          batchsize),
      "cublasCgetrsBatched( handle, trans, n, nrhs, reinterpret_cast<cuComplex**>(dA_array), lda, ipiv_array, "
      "reinterpret_cast<cuComplex**>(dB_array), ldb, info_array, batchsize)");
}

template <>
void getrsBatched<c10::complex<double>>(QUORLIN_CUDABLAS_GETRS_BATCHED_ARGTYPES(c10::complex<double>)) {
  checkCublas(
      calls().zgetrsBatched(
          handle,
          trans,
          n,
          nrhs,
          reinterpret_cast<cuDoubleComplex**>(dA_array),
          lda,
          ipiv_array,
          reinterpret_cast<cuDoubleComplex**>(dB_array),
          ldb,
          info_array,
          batchsize),
      "cublasZgetrsBatched( handle, trans, n, nrhs, reinterpret_cast<cuDoubleComplex**>(dA_array), lda, "
      "ipiv_array, reinterpret_cast<cuDoubleComplex**>(dB_array), ldb, info_array, batchsize)");
}

template <>
void gelsBatched<float>(QUORLIN_CUDABLAS_GELS_BATCHED_ARGTYPES(float)) {
  checkCublas(
      calls().sgelsBatched(handle, trans, m, n, nrhs, dA_array, ldda, dC_array, lddc, info, devInfoArray, batchSize),
      "cublasSgelsBatched( handle, trans, m, n, nrhs, dA_array, ldda, dC_array, lddc, info, devInfoArray, "
      "batchSize)");
}

template <>
void gelsBatched<double>(QUORLIN_CUDABLAS_GELS_BATCHED_ARGTYPES(double)) {
  checkCublas(
      calls().dgelsBatched(handle, trans, m, n, nrhs, dA_array, ldda, dC_array, lddc, info, devInfoArray, batchSize),
      "cublasDgelsBatched( handle, trans, m, n, nrhs, dA_array, ldda, dC_array, lddc, info, devInfoArray, "
      "batchSize)");
}

template <>
void gelsBatched<c10::complex<float>>(QUORLIN_CUDABLAS_GELS_BATCHED_ARGTYPES(c10::complex<float>)) {
  checkCublas(
      calls().cgelsBatched(
          handle,
          trans,
          m,
          n,
          nrhs,
          reinterpret_cast<cuComplex**>(dA_array),
          ldda,
          reinterpret_cast<cuComplex**>(dC_array),
          lddc,
          info,
          devInfoArray,
          batchSize),
      "cublasCgelsBatched( handle, trans, m, n, nrhs, reinterpret_cast<cuComplex**>(dA_array), ldda, "
      "reinterpret_cast<cuComplex**>(dC_array), lddc, info, devInfoArray, batchSize)");
}

template <>
void gelsBatched<c10::complex<double>>(QUORLIN_CUDABLAS_GELS_BATCHED_ARGTYPES(c10::complex<double>)) {
  checkCublas(
      calls().zgelsBatched(
          handle,
          trans,
          m,
          n,
          nrhs,
          reinterpret_cast<cuDoubleComplex**>(dA_array),
          ldda,
          reinterpret_cast<cuDoubleComplex**>(dC_array),
          lddc,
          info,
          devInfoArray,
          batchSize),
      "cublasZgelsBatched( handle, trans, m, n, nrhs, reinterpret_cast<cuDoubleComplex**>(dA_array), ldda, "
      "reinterpret_cast<cuDoubleComplex**>(dC_array), lddc, info, devInfoArray, batchSize)");
}

template <>
void geqrfBatched<float>(QUORLIN_CUDABLAS_GEQRF_BATCHED_ARGTYPES(float)) {
  checkCublas(
      calls().sgeqrfBatched(handle, m, n, A_array, lda, tau_array, info, batchsize),
      "cublasSgeqrfBatched( handle, m, n, A_array, lda, tau_array, info, batchsize)");
}

template <>
void geqrfBatched<double>(QUORLIN_CUDABLAS_GEQRF_BATCHED_ARGTYPES(double)) {
  checkCublas(
      calls().dgeqrfBatched(handle, m, n, A_array, lda, tau_array, info, batchsize),
      "cublasDgeqrfBatched( handle, m, n, A_array, lda, tau_array, info, batchsize)");
}

template <>
void geqrfBatched<c10::complex<float>>(QUORLIN_CUDABLAS_GEQRF_BATCHED_ARGTYPES(c10::complex<float>)) {
  checkCublas(
      calls().cgeqrfBatched(
          handle,
          m,
          n,
          reinterpret_cast<cuComplex**>(A_array),
          lda,
          reinterpret_cast<cuComplex**>(tau_array),
          info,
          batchsize),
      "cublasCgeqrfBatched( handle, m, n, reinterpret_cast<cuComplex**>(A_array), lda, "
      "reinterpret_cast<cuComplex**>(tau_array), info, batchsize)");
}

template <>
void geqrfBatched<c10::complex<double>>(QUORLIN_CUDABLAS_GEQRF_BATCHED_ARGTYPES(c10::complex<double>)) {
  checkCublas(
      calls().zgeqrfBatched(
          handle,
          m,
          n,
          reinterpret_cast<cuDoubleComplex**>(A_array),
          lda,
          reinterpret_cast<cuDoubleComplex**>(tau_array),
          info,
          batchsize),
      "cublasZgeqrfBatched( handle, m, n, reinterpret_cast<cuDoubleComplex**>(A_array), lda, "
      "reinterpret_cast<cuDoubleComplex**>(tau_array), info, batchsize)");
}

template <>
void getrfBatched<float>(QUORLIN_CUDABLAS_GETRF_BATCHED_ARGTYPES(float)) {
  cublasHandle_t handle = calls().handle();
  checkCublas(
      calls().sgetrfBatched(handle, n, dA_array, ldda, ipiv_array, info_array, batchsize),
      "cublasSgetrfBatched( handle, n, dA_array, ldda, ipiv_array, info_array, batchsize)");
}

template <>
void getrfBatched<double>(QUORLIN_CUDABLAS_GETRF_BATCHED_ARGTYPES(double)) {
  cublasHandle_t handle = calls().handle();
  checkCublas(
      calls().dgetrfBatched(handle, n, dA_array, ldda, ipiv_array, info_array, batchsize),
      "cublasDgetrfBatched( handle, n, dA_array, ldda, ipiv_array, info_array, batchsize)");
}

template <>
void getrfBatched<c10::complex<float>>(QUORLIN_CUDABLAS_GETRF_BATCHED_ARGTYPES(c10::complex<float>)) {
  cublasHandle_t handle = calls().handle();
  checkCublas(
      calls().cgetrfBatched(
          handle, n, reinterpret_cast<cuComplex**>(dA_array), ldda, ipiv_array, info_array, batchsize),
      "cublasCgetrfBatched( handle, n, reinterpret_cast<cuComplex**>(dA_array), ldda, ipiv_array, info_array, "
      "batchsize)");
}

template <>
void getrfBatched<c10::complex<double>>(QUORLIN_CUDABLAS_GETRF_BATCHED_ARGTYPES(c10::complex<double>)) {
  cublasHandle_t handle = calls().handle();
  checkCublas(
      calls().zgetrfBatched(
          handle, n, reinterpret_cast<cuDoubleComplex**>(dA_array), ldda, ipiv_array, info_array, batchsize),
      "cublasZgetrfBatched( handle, n, reinterpret_cast<cuDoubleComplex**>(dA_array), ldda, ipiv_array, "
      "info_array, batchsize)");
}

}  // namespace blas
}  // namespace cuda
}  // namespace quorlin
