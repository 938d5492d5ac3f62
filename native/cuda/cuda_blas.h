#pragma once

// Typed cuBLAS / cuBLASLt call layer of the quorlin_cuda operators.
//
// Every wrapper runs on PyTorch's current cuBLAS(Lt) handle and current CUDA
// stream, and reports a failing status as a c10::Error reading
//   "CUDA error: <status> when calling `<call>`".
//
// All matrices are column-major as cuBLAS sees them.  The GEMM wrappers take
// alpha and beta as at::opmath_type<T> (float for Half and BFloat16), so the
// element type cannot be deduced: call them as gemm<T>(...).

#include <cstdint>

#include <ATen/OpMathType.h>
#include <c10/core/ScalarType.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <c10/util/complex.h>
#include <cublas_v2.h>

#include "cuda/cuda_blas_utils.h"

namespace quorlin {
namespace cuda {
namespace blas {

// Gives a readable compile error for element types the layer does not cover.
template <typename T>
inline constexpr bool kUnsupportedBlasType = false;

// ---------------------------------------------------------------------------
// GEMM: C := alpha * op(A) * op(B) + beta * C
// T: double, float, c10::complex<double>, c10::complex<float>, c10::Half,
// c10::BFloat16.

#define QUORLIN_CUDABLAS_GEMM_ARGTYPES(Dtype)                                           \
  char transa, char transb, int64_t m, int64_t n, int64_t k, at::opmath_type<Dtype> alpha, \
      const Dtype *a, int64_t lda, const Dtype *b, int64_t ldb, at::opmath_type<Dtype> beta, \
      Dtype *c, int64_t ldc

template <typename Dtype>
inline void gemm(QUORLIN_CUDABLAS_GEMM_ARGTYPES(Dtype)) {
  static_assert(kUnsupportedBlasType<Dtype>, "quorlin::cuda::blas::gemm: unsupported element type");
}

template <>
void gemm<double>(QUORLIN_CUDABLAS_GEMM_ARGTYPES(double));
template <>
void gemm<float>(QUORLIN_CUDABLAS_GEMM_ARGTYPES(float));
template <>
void gemm<c10::complex<double>>(QUORLIN_CUDABLAS_GEMM_ARGTYPES(c10::complex<double>));
template <>
void gemm<c10::complex<float>>(QUORLIN_CUDABLAS_GEMM_ARGTYPES(c10::complex<float>));
template <>
void gemm<c10::Half>(QUORLIN_CUDABLAS_GEMM_ARGTYPES(c10::Half));
template <>
void gemm<c10::BFloat16>(QUORLIN_CUDABLAS_GEMM_ARGTYPES(c10::BFloat16));

// ---------------------------------------------------------------------------
// Strided-batched GEMM: for i in [0, num_batches),
// C_i := alpha * op(A_i) * op(B_i) + beta * C_i with X_i = x + i * stridex.

#define QUORLIN_CUDABLAS_BGEMM_ARGTYPES(Dtype)                                               \
  char transa, char transb, int64_t m, int64_t n, int64_t k, at::opmath_type<Dtype> alpha,     \
      const Dtype *a, int64_t lda, int64_t stridea, const Dtype *b, int64_t ldb,               \
      int64_t strideb, at::opmath_type<Dtype> beta, Dtype *c, int64_t ldc, int64_t stridec,     \
      int64_t num_batches

template <typename Dtype>
inline void bgemm(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(Dtype)) {
  static_assert(kUnsupportedBlasType<Dtype>, "quorlin::cuda::blas::bgemm: unsupported element type");
}

template <>
void bgemm<double>(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(double));
template <>
void bgemm<float>(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(float));
template <>
void bgemm<c10::complex<double>>(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(c10::complex<double>));
template <>
void bgemm<c10::complex<float>>(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(c10::complex<float>));
template <>
void bgemm<c10::Half>(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(c10::Half));
template <>
void bgemm<c10::BFloat16>(QUORLIN_CUDABLAS_BGEMM_ARGTYPES(c10::BFloat16));

// ---------------------------------------------------------------------------
// cuBLASLt GEMM with a fused epilogue:
//   D := epilogue(alpha_val * op(mat1) * op(mat2) + beta_val * C + bias)
// op(mat1) is m x k, op(mat2) is k x n, D (result) is m x n.  `bias` (m
// elements, added to every column) may be null.  C is mat3 when mat3_ptr is
// not null and beta_val != 0, else the result buffer itself.
// GEMMAndBiasActivationEpilogue is defined in cuda/cuda_blas_utils.h.
// T: double, float, c10::BFloat16, c10::Half.  Leading dimensions of
// operands with a single row or column are fixed up as for gemm<T>.
//
// gemm_and_bias raises on every cuBLASLt failure ("CUDA error: <status>
// when calling `<call>`"; an empty heuristic answer reports
// CUBLAS_STATUS_NOT_SUPPORTED with the call text "CUBLAS_STATUS_NOT_SUPPORTED").
//
// try_gemm_and_bias is the same GEMM for callers that can compute it
// another way: when cuBLASLt's heuristic finds no algorithm or
// cublasLtMatmul fails, it warns once and returns false instead of raising
// (the result may then hold anything); every other failure raises.  True
// when the GEMM ran.

#define QUORLIN_GEMM_AND_BIAS_ARGTYPES(Dtype)                                                    \
  bool transpose_mat1, bool transpose_mat2, int64_t m, int64_t n, int64_t k,                     \
      at::opmath_type<Dtype> alpha_val, const Dtype *mat1_ptr, int64_t mat1_ld,                   \
      const Dtype *mat2_ptr, int64_t mat2_ld, const Dtype *bias, Dtype *result_ptr,              \
      int64_t result_ld, GEMMAndBiasActivationEpilogue activation, at::opmath_type<Dtype> beta_val, \
      const Dtype *mat3_ptr, int64_t mat3_ld

template <typename Dtype>
inline void gemm_and_bias(QUORLIN_GEMM_AND_BIAS_ARGTYPES(Dtype)) {
  static_assert(kUnsupportedBlasType<Dtype>, "quorlin::cuda::blas::gemm_and_bias: unsupported element type");
}

template <typename Dtype>
inline bool try_gemm_and_bias(QUORLIN_GEMM_AND_BIAS_ARGTYPES(Dtype)) {
  static_assert(kUnsupportedBlasType<Dtype>, "quorlin::cuda::blas::try_gemm_and_bias: unsupported element type");
  return false;
}

#define QUORLIN_GEMM_AND_BIAS_DECL(Dtype)                           \
  template <>                                                       \
  void gemm_and_bias<Dtype>(QUORLIN_GEMM_AND_BIAS_ARGTYPES(Dtype)); \
  template <>                                                       \
  bool try_gemm_and_bias<Dtype>(QUORLIN_GEMM_AND_BIAS_ARGTYPES(Dtype));

QUORLIN_GEMM_AND_BIAS_DECL(double)
QUORLIN_GEMM_AND_BIAS_DECL(float)
QUORLIN_GEMM_AND_BIAS_DECL(c10::BFloat16)
QUORLIN_GEMM_AND_BIAS_DECL(c10::Half)
#undef QUORLIN_GEMM_AND_BIAS_DECL

// ---------------------------------------------------------------------------
// cuBLASLt FP8 GEMM: D := epilogue(scale_a * scale_b * op(mat1) * op(mat2)
// (+ mat3) + bias), scaled by the result scale, amax written when the
// result is Float8.  Null scale pointers, mat3_ptr or bias_ptr mean absent.
// Device pointers only (scale factors included).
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
    bool use_fast_accum);

// ---------------------------------------------------------------------------
// Switches a handle's pointer mode for one scope and restores the previous
// mode on every exit (the restore's status is ignored), through the
// BlasCalls in place when the guard was made.
class BlasCalls;

class PointerModeGuard {
 public:
  PointerModeGuard(cublasHandle_t handle, cublasPointerMode_t mode);
  ~PointerModeGuard();
  PointerModeGuard(const PointerModeGuard&) = delete;
  PointerModeGuard& operator=(const PointerModeGuard&) = delete;

 private:
  BlasCalls& calls_;
  cublasHandle_t handle;
  cublasPointerMode_t previous_mode;
};

// ---------------------------------------------------------------------------
// Dot products on a caller-supplied handle; `result` is a host or device
// pointer according to the handle's pointer mode.
// dot: T one of the six GEMM types; vdot (conjugates x): the complex types.

#define QUORLIN_CUDABLAS_DOT_ARGTYPES(Dtype) \
  cublasHandle_t handle, int n, const Dtype *x, int incx, const Dtype *y, int incy, Dtype *result

template <typename Dtype>
inline void dot(QUORLIN_CUDABLAS_DOT_ARGTYPES(Dtype)) {
  static_assert(kUnsupportedBlasType<Dtype>, "quorlin::cuda::blas::dot: unsupported element type");
}

template <>
void dot<double>(QUORLIN_CUDABLAS_DOT_ARGTYPES(double));
template <>
void dot<float>(QUORLIN_CUDABLAS_DOT_ARGTYPES(float));
template <>
void dot<c10::complex<double>>(QUORLIN_CUDABLAS_DOT_ARGTYPES(c10::complex<double>));
template <>
void dot<c10::complex<float>>(QUORLIN_CUDABLAS_DOT_ARGTYPES(c10::complex<float>));
template <>
void dot<c10::Half>(QUORLIN_CUDABLAS_DOT_ARGTYPES(c10::Half));
template <>
void dot<c10::BFloat16>(QUORLIN_CUDABLAS_DOT_ARGTYPES(c10::BFloat16));

template <typename Dtype>
inline void vdot(QUORLIN_CUDABLAS_DOT_ARGTYPES(Dtype)) {
  static_assert(kUnsupportedBlasType<Dtype>, "quorlin::cuda::blas::vdot: unsupported element type");
}

template <>
void vdot<c10::complex<float>>(QUORLIN_CUDABLAS_DOT_ARGTYPES(c10::complex<float>));
template <>
void vdot<c10::complex<double>>(QUORLIN_CUDABLAS_DOT_ARGTYPES(c10::complex<double>));

// ---------------------------------------------------------------------------
// Matrix-vector product y := alpha * op(A) * x + beta * y, A m x n.
// alpha and beta have the element type itself.

#define QUORLIN_CUDABLAS_GEMV_ARGTYPES(Dtype)                                                 \
  char trans, int64_t m, int64_t n, Dtype alpha, const Dtype *a, int64_t lda, const Dtype *x, \
      int64_t incx, Dtype beta, Dtype *y, int64_t incy

template <typename Dtype>
inline void gemv(QUORLIN_CUDABLAS_GEMV_ARGTYPES(Dtype)) {
  static_assert(kUnsupportedBlasType<Dtype>, "quorlin::cuda::blas::gemv: unsupported element type");
}

template <>
void gemv<double>(QUORLIN_CUDABLAS_GEMV_ARGTYPES(double));
template <>
void gemv<float>(QUORLIN_CUDABLAS_GEMV_ARGTYPES(float));
template <>
void gemv<c10::complex<double>>(QUORLIN_CUDABLAS_GEMV_ARGTYPES(c10::complex<double>));
template <>
void gemv<c10::complex<float>>(QUORLIN_CUDABLAS_GEMV_ARGTYPES(c10::complex<float>));
template <>
void gemv<c10::Half>(QUORLIN_CUDABLAS_GEMV_ARGTYPES(c10::Half));
template <>
void gemv<c10::BFloat16>(QUORLIN_CUDABLAS_GEMV_ARGTYPES(c10::BFloat16));

// ---------------------------------------------------------------------------
// Triangular solve and batched LU / QR / least-squares wrappers.
// T: float, double, c10::complex<float>, c10::complex<double>.

#define QUORLIN_CUDABLAS_TRSM_ARGTYPES(Dtype)                                               \
  cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,                      \
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const Dtype *alpha,     \
      const Dtype *A, int lda, Dtype *B, int ldb

#define QUORLIN_CUDABLAS_TRSM_BATCHED_ARGTYPES(Dtype)                                       \
  cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,                      \
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const Dtype *alpha,     \
      Dtype **A, int lda, Dtype **B, int ldb, int batchCount

#define QUORLIN_CUDABLAS_GETRS_BATCHED_ARGTYPES(Dtype)                                      \
  cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs, Dtype **dA_array,        \
      int lda, int *ipiv_array, Dtype **dB_array, int ldb, int *info_array, int batchsize

#define QUORLIN_CUDABLAS_GELS_BATCHED_ARGTYPES(Dtype)                                       \
  cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs, Dtype **dA_array, \
      int ldda, Dtype **dC_array, int lddc, int *info, int *devInfoArray, int batchSize

#define QUORLIN_CUDABLAS_GEQRF_BATCHED_ARGTYPES(Dtype)                                      \
  cublasHandle_t handle, int m, int n, Dtype **A_array, int lda, Dtype **tau_array,         \
      int *info, int batchsize

#define QUORLIN_CUDABLAS_GETRF_BATCHED_ARGTYPES(Dtype) \
  int n, Dtype **dA_array, int ldda, int *ipiv_array, int *info_array, int batchsize

#define QUORLIN_CUDABLAS_DECLARE_SOLVER(name, ARGTYPES)                                      \
  template <typename Dtype>                                                                  \
  inline void name(ARGTYPES(Dtype)) {                                                        \
    static_assert(kUnsupportedBlasType<Dtype>, "quorlin::cuda::blas::" #name ": unsupported element type"); \
  }                                                                                          \
  template <>                                                                                \
  void name<float>(ARGTYPES(float));                                                         \
  template <>                                                                                \
  void name<double>(ARGTYPES(double));                                                       \
  template <>                                                                                \
  void name<c10::complex<float>>(ARGTYPES(c10::complex<float>));                             \
  template <>                                                                                \
  void name<c10::complex<double>>(ARGTYPES(c10::complex<double>));

QUORLIN_CUDABLAS_DECLARE_SOLVER(trsm, QUORLIN_CUDABLAS_TRSM_ARGTYPES)
QUORLIN_CUDABLAS_DECLARE_SOLVER(trsmBatched, QUORLIN_CUDABLAS_TRSM_BATCHED_ARGTYPES)
QUORLIN_CUDABLAS_DECLARE_SOLVER(getrsBatched, QUORLIN_CUDABLAS_GETRS_BATCHED_ARGTYPES)
QUORLIN_CUDABLAS_DECLARE_SOLVER(gelsBatched, QUORLIN_CUDABLAS_GELS_BATCHED_ARGTYPES)
QUORLIN_CUDABLAS_DECLARE_SOLVER(geqrfBatched, QUORLIN_CUDABLAS_GEQRF_BATCHED_ARGTYPES)
QUORLIN_CUDABLAS_DECLARE_SOLVER(getrfBatched, QUORLIN_CUDABLAS_GETRF_BATCHED_ARGTYPES)
#undef QUORLIN_CUDABLAS_DECLARE_SOLVER

}  // namespace blas
}  // namespace cuda
}  // namespace quorlin
