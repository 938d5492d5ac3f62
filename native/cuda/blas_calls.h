#pragma once

// The cuBLAS / cuBLASLt calls of the GEMM operators, and the few facts of
// the GPU they run on, behind one interface (common/library_calls.h).  The
// GEMM code (cuda_blas.cpp, cublas_gemm.cpp) reaches the library only
// through `BlasCalls::current()`: on a GPU that is `BlasCalls::library()`,
// which forwards every call unchanged (blas_calls.cpp); the tests install a
// CPU interpreter in its place, for which CPU tensors stand for device
// memory.
//
// Each library call keeps its library signature and returns its status.
// cuBLASLt descriptors, layouts and preferences are not part of the
// interface: they are created and set through cuBLASLt itself, which needs
// no GPU for that, so an implementation reads back what was set with
// cuBLASLt's getters.
//
// Besides the library calls, the interface answers what only a GPU can:
// whether a tensor is device memory (the operators take their cuBLAS path
// for such tensors) and on which device, the device guard, the device checks of ATen that insist on CUDA tensors,
// the current device's compute capability, the current handles and stream,
// and workspace memory.

#include <cstddef>
#include <memory>
#include <utility>

#include <ATen/TensorUtils.h>
#include <ATen/core/Tensor.h>
#include <c10/core/Allocator.h>
#include <c10/core/Device.h>
#include <cublasLt.h>
#include <cublas_v2.h>

#include "common/library_calls.h"

namespace quorlin {
namespace cuda {
namespace blas {
class BlasCalls;
}  // namespace blas
}  // namespace cuda

namespace utils {
// The thread's installed implementation; defined once, in blas_calls.cpp.
template <>
cuda::blas::BlasCalls*& InstalledCalls<cuda::blas::BlasCalls>::slot();
}  // namespace utils

namespace cuda {
namespace blas {

class BlasCalls {
 public:
  virtual ~BlasCalls() = default;

  // The implementation that calls the library (blas_calls.cpp).
  static BlasCalls& library();

  // The calling thread's implementation.
  static BlasCalls& current() {
    return ::quorlin::utils::InstalledCalls<BlasCalls>::current();
  }

  // ---- The device -------------------------------------------------------

  // Whether `t` lives in the memory the library works on.  The operators
  // take their cuBLAS path for such tensors and ATen's for the others.
  virtual bool isDeviceTensor(const at::Tensor& t) = 0;
  // at::checkAllSameGPU: every defined tensor in device memory, on one device.
  virtual void checkAllSameGPU(at::CheckedFrom c, at::ArrayRef<at::TensorArg> tensors) = 0;
  // The device whose memory holds `t` (a CPU device for host memory).
  virtual c10::Device deviceOf(const at::Tensor& t) = 0;

  // Held while a device is current.
  struct DeviceScope {
    virtual ~DeviceScope() = default;
  };
  // Makes `device` current until the returned scope ends (the previous
  // device is restored then): the handles, stream, workspace and compute
  // capability below are the current device's, and so is the memory that
  // tensors made with the device's options get.
  virtual std::unique_ptr<DeviceScope> useDevice(c10::Device device) = 0;
  // A new tensor of `sizes` and `options` (their device aside) in the
  // memory of `device`, whichever device is current.
  virtual at::Tensor emptyOnDevice(c10::Device device, at::IntArrayRef sizes, const at::TensorOptions& options) = 0;
  // (major, minor) compute capability of the current device.
  virtual std::pair<int, int> computeCapability() = 0;
  // PyTorch's current handles and stream for the current device.
  virtual cublasHandle_t handle() = 0;
  virtual cublasLtHandle_t ltHandle() = 0;
  virtual cudaStream_t stream() = 0;
  // Whether the current stream is being captured into a CUDA graph.
  virtual bool streamCapturing() = 0;
  // `bytes` of device memory from PyTorch's caching allocator, ordered on
  // the current stream; null for zero bytes.
  virtual c10::DataPtr allocateWorkspace(size_t bytes) = 0;

  // ---- cuBLAS: handle state ---------------------------------------------

  virtual cublasStatus_t getMathMode(cublasHandle_t handle, cublasMath_t* mode) = 0;
  virtual cublasStatus_t setMathMode(cublasHandle_t handle, cublasMath_t mode) = 0;
  virtual cublasStatus_t getPointerMode(cublasHandle_t handle, cublasPointerMode_t* mode) = 0;
  virtual cublasStatus_t setPointerMode(cublasHandle_t handle, cublasPointerMode_t mode) = 0;

  // ---- cuBLAS: GEMM -----------------------------------------------------

  virtual cublasStatus_t dgemm(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const double* alpha, const double* A, int lda, const double* B, int ldb, const double* beta, double* C,
      int ldc) = 0;
  virtual cublasStatus_t sgemm(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const float* alpha, const float* A, int lda, const float* B, int ldb, const float* beta, float* C,
      int ldc) = 0;
  virtual cublasStatus_t zgemm(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda, const cuDoubleComplex* B, int ldb,
      const cuDoubleComplex* beta, cuDoubleComplex* C, int ldc) = 0;
  virtual cublasStatus_t cgemm(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const cuComplex* alpha, const cuComplex* A, int lda, const cuComplex* B, int ldb, const cuComplex* beta,
      cuComplex* C, int ldc) = 0;
  virtual cublasStatus_t sgemmEx(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const float* alpha, const void* A, cudaDataType Atype, int lda, const void* B, cudaDataType Btype, int ldb,
      const float* beta, void* C, cudaDataType Ctype, int ldc) = 0;
  virtual cublasStatus_t gemmEx(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const void* alpha, const void* A, cudaDataType Atype, int lda, const void* B, cudaDataType Btype, int ldb,
      const void* beta, void* C, cudaDataType Ctype, int ldc, cublasComputeType_t computeType,
      cublasGemmAlgo_t algo) = 0;

  // ---- cuBLAS: strided-batched GEMM -------------------------------------

  virtual cublasStatus_t dgemmStridedBatched(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const double* alpha, const double* A, int lda, long long strideA, const double* B, int ldb, long long strideB,
      const double* beta, double* C, int ldc, long long strideC, int batchCount) = 0;
  virtual cublasStatus_t sgemmStridedBatched(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const float* alpha, const float* A, int lda, long long strideA, const float* B, int ldb, long long strideB,
      const float* beta, float* C, int ldc, long long strideC, int batchCount) = 0;
  virtual cublasStatus_t zgemmStridedBatched(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda, long long strideA, const cuDoubleComplex* B,
      int ldb, long long strideB, const cuDoubleComplex* beta, cuDoubleComplex* C, int ldc, long long strideC,
      int batchCount) = 0;
  virtual cublasStatus_t cgemmStridedBatched(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const cuComplex* alpha, const cuComplex* A, int lda, long long strideA, const cuComplex* B, int ldb,
      long long strideB, const cuComplex* beta, cuComplex* C, int ldc, long long strideC, int batchCount) = 0;
  virtual cublasStatus_t gemmStridedBatchedEx(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const void* alpha, const void* A, cudaDataType Atype, int lda, long long strideA, const void* B,
      cudaDataType Btype, int ldb, long long strideB, const void* beta, void* C, cudaDataType Ctype, int ldc,
      long long strideC, int batchCount, cublasComputeType_t computeType, cublasGemmAlgo_t algo) = 0;

  // ---- cuBLAS: dot products ---------------------------------------------

  virtual cublasStatus_t ddot(
      cublasHandle_t handle, int n, const double* x, int incx, const double* y, int incy, double* result) = 0;
  virtual cublasStatus_t sdot(
      cublasHandle_t handle, int n, const float* x, int incx, const float* y, int incy, float* result) = 0;
  virtual cublasStatus_t zdotu(
      cublasHandle_t handle, int n, const cuDoubleComplex* x, int incx, const cuDoubleComplex* y, int incy,
      cuDoubleComplex* result) = 0;
  virtual cublasStatus_t cdotu(
      cublasHandle_t handle, int n, const cuComplex* x, int incx, const cuComplex* y, int incy,
      cuComplex* result) = 0;
  virtual cublasStatus_t zdotc(
      cublasHandle_t handle, int n, const cuDoubleComplex* x, int incx, const cuDoubleComplex* y, int incy,
      cuDoubleComplex* result) = 0;
  virtual cublasStatus_t cdotc(
      cublasHandle_t handle, int n, const cuComplex* x, int incx, const cuComplex* y, int incy,
      cuComplex* result) = 0;
  virtual cublasStatus_t dotEx(
      cublasHandle_t handle, int n, const void* x, cudaDataType xType, int incx, const void* y, cudaDataType yType,
      int incy, void* result, cudaDataType resultType, cudaDataType executionType) = 0;

  // ---- cuBLAS: matrix-vector products ---------------------------------------
  virtual cublasStatus_t dgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const double* alpha,
      const double* A, int lda, const double* x, int incx, const double* beta, double* y, int incy) = 0;
  virtual cublasStatus_t sgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const float* alpha,
      const float* A, int lda, const float* x, int incx, const float* beta, float* y, int incy) = 0;
  virtual cublasStatus_t zgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
      const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda, const cuDoubleComplex* x, int incx,
      const cuDoubleComplex* beta, cuDoubleComplex* y, int incy) = 0;
  virtual cublasStatus_t cgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const cuComplex* alpha,
      const cuComplex* A, int lda, const cuComplex* x, int incx, const cuComplex* beta, cuComplex* y, int incy) = 0;

  // ---- cuBLAS: triangular solves --------------------------------------------
  virtual cublasStatus_t strsm(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const float* alpha, const float* A, int lda,
      float* B, int ldb) = 0;
  virtual cublasStatus_t dtrsm(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const double* alpha, const double* A, int lda,
      double* B, int ldb) = 0;
  virtual cublasStatus_t ctrsm(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const cuComplex* alpha, const cuComplex* A,
      int lda, cuComplex* B, int ldb) = 0;
  virtual cublasStatus_t ztrsm(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const cuDoubleComplex* alpha,
      const cuDoubleComplex* A, int lda, cuDoubleComplex* B, int ldb) = 0;

  virtual cublasStatus_t strsmBatched(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const float* alpha, const float* const A[],
      int lda, float* const B[], int ldb, int batchCount) = 0;
  virtual cublasStatus_t dtrsmBatched(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const double* alpha, const double* const A[],
      int lda, double* const B[], int ldb, int batchCount) = 0;
  virtual cublasStatus_t ctrsmBatched(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const cuComplex* alpha,
      const cuComplex* const A[], int lda, cuComplex* const B[], int ldb, int batchCount) = 0;
  virtual cublasStatus_t ztrsmBatched(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const cuDoubleComplex* alpha,
      const cuDoubleComplex* const A[], int lda, cuDoubleComplex* const B[], int ldb, int batchCount) = 0;

  // ---- cuBLAS: batched LU, QR and least squares -----------------------------
  virtual cublasStatus_t sgetrfBatched(cublasHandle_t handle, int n, float* const A[], int lda, int* P, int* info,
      int batchSize) = 0;
  virtual cublasStatus_t dgetrfBatched(cublasHandle_t handle, int n, double* const A[], int lda, int* P, int* info,
      int batchSize) = 0;
  virtual cublasStatus_t cgetrfBatched(cublasHandle_t handle, int n, cuComplex* const A[], int lda, int* P, int* info,
      int batchSize) = 0;
  virtual cublasStatus_t zgetrfBatched(cublasHandle_t handle, int n, cuDoubleComplex* const A[], int lda, int* P,
      int* info, int batchSize) = 0;

  virtual cublasStatus_t sgetrsBatched(cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs,
      const float* const Aarray[], int lda, const int* devIpiv, float* const Barray[], int ldb, int* info,
      int batchSize) = 0;
  virtual cublasStatus_t dgetrsBatched(cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs,
      const double* const Aarray[], int lda, const int* devIpiv, double* const Barray[], int ldb, int* info,
      int batchSize) = 0;
  virtual cublasStatus_t cgetrsBatched(cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs,
      const cuComplex* const Aarray[], int lda, const int* devIpiv, cuComplex* const Barray[], int ldb, int* info,
      int batchSize) = 0;
  virtual cublasStatus_t zgetrsBatched(cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs,
      const cuDoubleComplex* const Aarray[], int lda, const int* devIpiv, cuDoubleComplex* const Barray[], int ldb,
      int* info, int batchSize) = 0;

  virtual cublasStatus_t sgelsBatched(cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs,
      float* const Aarray[], int lda, float* const Carray[], int ldc, int* info, int* devInfoArray,
      int batchSize) = 0;
  virtual cublasStatus_t dgelsBatched(cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs,
      double* const Aarray[], int lda, double* const Carray[], int ldc, int* info, int* devInfoArray,
      int batchSize) = 0;
  virtual cublasStatus_t cgelsBatched(cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs,
      cuComplex* const Aarray[], int lda, cuComplex* const Carray[], int ldc, int* info, int* devInfoArray,
      int batchSize) = 0;
  virtual cublasStatus_t zgelsBatched(cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs,
      cuDoubleComplex* const Aarray[], int lda, cuDoubleComplex* const Carray[], int ldc, int* info,
      int* devInfoArray, int batchSize) = 0;

  virtual cublasStatus_t sgeqrfBatched(cublasHandle_t handle, int m, int n, float* const Aarray[], int lda,
      float* const TauArray[], int* info, int batchSize) = 0;
  virtual cublasStatus_t dgeqrfBatched(cublasHandle_t handle, int m, int n, double* const Aarray[], int lda,
      double* const TauArray[], int* info, int batchSize) = 0;
  virtual cublasStatus_t cgeqrfBatched(cublasHandle_t handle, int m, int n, cuComplex* const Aarray[], int lda,
      cuComplex* const TauArray[], int* info, int batchSize) = 0;
  virtual cublasStatus_t zgeqrfBatched(cublasHandle_t handle, int m, int n, cuDoubleComplex* const Aarray[], int lda,
      cuDoubleComplex* const TauArray[], int* info, int batchSize) = 0;

  // ---- cuBLASLt ---------------------------------------------------------

  virtual cublasStatus_t ltMatmulAlgoGetHeuristic(
      cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t operationDesc, cublasLtMatrixLayout_t Adesc,
      cublasLtMatrixLayout_t Bdesc, cublasLtMatrixLayout_t Cdesc, cublasLtMatrixLayout_t Ddesc,
      cublasLtMatmulPreference_t preference, int requestedAlgoCount,
      cublasLtMatmulHeuristicResult_t heuristicResultsArray[], int* returnAlgoCount) = 0;
  virtual cublasStatus_t ltMatmul(
      cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t computeDesc, const void* alpha, const void* A,
      cublasLtMatrixLayout_t Adesc, const void* B, cublasLtMatrixLayout_t Bdesc, const void* beta, const void* C,
      cublasLtMatrixLayout_t Cdesc, void* D, cublasLtMatrixLayout_t Ddesc, const cublasLtMatmulAlgo_t* algo,
      void* workspace, size_t workspaceSizeInBytes, cudaStream_t stream) = 0;
};

}  // namespace blas
}  // namespace cuda
}  // namespace quorlin
