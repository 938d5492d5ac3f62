// The cuBLAS / cuBLASLt calls of the GEMM operators as the library makes
// them (blas_calls.h): every member forwards its arguments unchanged.

#include "cuda/blas_calls.h"

#include <ATen/ATen.h>
#include <ATen/cuda/CUDAContext.h>
#include <c10/core/DeviceGuard.h>
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/cuda/CUDAGraphsC10Utils.h>

namespace quorlin {
namespace cuda {
namespace blas {

namespace {

// Implements BlasCalls by calling ATen and cuBLAS directly. It keeps no state of its own: every
// answer comes from the calling thread's current CUDA device and stream at the moment of the call.
// Because it sits in an anonymous namespace, code outside this file reaches it only through
// BlasCalls::library().
class LibraryBlasCalls final : public BlasCalls {
 public:
  // True only for CUDA tensors. CPU and meta tensors give false, so a check built on this rejects
  // them as GEMM operands.
  bool isDeviceTensor(const at::Tensor& t) override {
    return t.is_cuda();
  }
  // at::checkAllSameGPU raises unless each listed tensor is a CUDA tensor on the same GPU as the
  // first. The error names the checked function `c` and the offending arguments.
  void checkAllSameGPU(at::CheckedFrom c, at::ArrayRef<at::TensorArg> tensors) override {
    at::checkAllSameGPU(c, tensors);
  }
  // The device the tensor reports, including its index. This is the same answer the default
  // utils::checkSameDevice overload uses.
  c10::Device deviceOf(const at::Tensor& t) override {
    return t.device();
  }
  // The returned scope owns a c10::DeviceGuard. It makes `device` current when constructed and
  // restores the previous device when the unique_ptr is destroyed. Callers must keep the pointer
  // alive across every call that should run on that device. Letting it go early switches later
  // handle, stream and property queries back to the old device.
  std::unique_ptr<DeviceScope> useDevice(c10::Device device) override {
    struct Scope final : DeviceScope {
      // Explicit, so a bare c10::Device never turns into a scope by accident.
      explicit Scope(c10::Device device) : guard(device) {}
      c10::DeviceGuard guard;
    };
    return std::make_unique<Scope>(device);
  }
  // options.device(device) returns a copy with the device replaced, so any device already in
  // `options` is ignored. The tensor's memory is left uninitialized, as at::empty leaves it.
  at::Tensor emptyOnDevice(c10::Device device, at::IntArrayRef sizes, const at::TensorOptions& options) override {
    return at::empty(sizes, options.device(device));
  }
  // Reads the properties of the current device, not of any operand. Call it inside a useDevice
  // scope to get the capability of the intended GPU. The result is {major, minor}, so an sm_80
  // device gives {8, 0}.
  std::pair<int, int> computeCapability() override {
    const cudaDeviceProp* prop = at::cuda::getCurrentDeviceProperties();
    return {prop->major, prop->minor};
  }
  // This is ATen's own handle for the current device, which ATen binds to the current stream. Any
  // state changed on it, such as math or pointer mode, is also seen by ATen's GEMMs that use the
  // same handle.
  cublasHandle_t handle() override {
    return at::cuda::getCurrentCUDABlasHandle();
  }
  // ATen's cuBLASLt handle for the current device. Unlike the cuBLAS handle, the stream is not
  // taken from it: ltMatmul is given the stream explicitly.
  cublasLtHandle_t ltHandle() override {
    return at::cuda::getCurrentCUDABlasLtHandle();
  }
  // The current stream of the current device. Kernels queued here are ordered with PyTorch's own
  // work on that stream.
  cudaStream_t stream() override {
    return at::cuda::getCurrentCUDAStream();
  }
  // True for any capture mode, not just global capture. The MayInitCtx query may create a CUDA
  // context on the current device if none exists yet.
  bool streamCapturing() override {
    return c10::cuda::currentStreamCaptureStatusMayInitCtx() != c10::cuda::CaptureStatus::None;
  }
  // The block comes from PyTorch's caching allocator on the current device and is tied to the
  // current stream. It goes back to the allocator when the returned DataPtr is destroyed, so the
  // DataPtr must outlive the enqueue of the kernel that uses it.
  c10::DataPtr allocateWorkspace(size_t bytes) override {
    return c10::cuda::CUDACachingAllocator::get()->allocate(bytes);
  }

  // Reads the math mode of `handle` into `mode`. Pair it with setMathMode to restore the shared
  // handle's mode after a temporary change.
  cublasStatus_t getMathMode(cublasHandle_t handle, cublasMath_t* mode) override {
    return cublasGetMathMode(handle, mode);
  }
  // Changes the mode on the handle itself, not per call. With ATen's shared handle, a mode left
  // set here also affects ATen's later calls on this device and stream.
  cublasStatus_t setMathMode(cublasHandle_t handle, cublasMath_t mode) override {
    return cublasSetMathMode(handle, mode);
  }
  // The pointer mode decides whether alpha, beta and result pointers are read or written as host
  // or device memory.
  cublasStatus_t getPointerMode(cublasHandle_t handle, cublasPointerMode_t* mode) override {
    return cublasGetPointerMode(handle, mode);
  }
  // Like setMathMode, this persists on the handle. A caller that switches to device pointers must
  // switch back before any host-pointer call.
  cublasStatus_t setPointerMode(cublasHandle_t handle, cublasPointerMode_t mode) override {
    return cublasSetPointerMode(handle, mode);
  }

  // Column-major GEMM, C = alpha*op(A)*op(B) + beta*C. The cuBLAS status is returned unchecked, so
  // the caller decides how a failure is reported.
  cublasStatus_t dgemm(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const double* alpha, const double* A, int lda, const double* B, int ldb, const double* beta, double* C,
      int ldc) override {
    return cublasDgemm(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
  }
  cublasStatus_t sgemm(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const float* alpha, const float* A, int lda, const float* B, int ldb, const float* beta, float* C,
      int ldc) override {
    return cublasSgemm(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
  }
  cublasStatus_t zgemm(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda, const cuDoubleComplex* B, int ldb,
      const cuDoubleComplex* beta, cuDoubleComplex* C, int ldc) override {
    return cublasZgemm(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
  }
  cublasStatus_t cgemm(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const cuComplex* alpha, const cuComplex* A, int lda, const cuComplex* B, int ldb, const cuComplex* beta,
      cuComplex* C, int ldc) override {
    return cublasCgemm(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
  }
  // Mixed-type GEMM whose alpha and beta are always float, whatever the storage types Atype, Btype
  // and Ctype are.
  cublasStatus_t sgemmEx(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const float* alpha, const void* A, cudaDataType Atype, int lda, const void* B, cudaDataType Btype, int ldb,
      const float* beta, void* C, cudaDataType Ctype, int ldc) override {
    return cublasSgemmEx(handle, transa, transb, m, n, k, alpha, A, Atype, lda, B, Btype, ldb, beta, C, Ctype, ldc);
  }
  // Here alpha and beta are untyped: their type must match what computeType expects, for example
  // float for CUBLAS_COMPUTE_32F.
  cublasStatus_t gemmEx(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const void* alpha, const void* A, cudaDataType Atype, int lda, const void* B, cudaDataType Btype, int ldb,
      const void* beta, void* C, cudaDataType Ctype, int ldc, cublasComputeType_t computeType,
      cublasGemmAlgo_t algo) override {
    return cublasGemmEx(
        handle, transa, transb, m, n, k, alpha, A, Atype, lda, B, Btype, ldb, beta, C, Ctype, ldc, computeType, algo);
  }

  // The batch strides are in elements, not bytes, and are 64-bit even though m, n and k are int.
  // batchCount matrices are read at A + i*strideA, and likewise for B and C.
  cublasStatus_t dgemmStridedBatched(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const double* alpha, const double* A, int lda, long long strideA, const double* B, int ldb, long long strideB,
      const double* beta, double* C, int ldc, long long strideC, int batchCount) override {
    return cublasDgemmStridedBatched(
        handle, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb, strideB, beta, C, ldc, strideC, batchCount);
  }
  cublasStatus_t sgemmStridedBatched(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const float* alpha, const float* A, int lda, long long strideA, const float* B, int ldb, long long strideB,
      const float* beta, float* C, int ldc, long long strideC, int batchCount) override {
    return cublasSgemmStridedBatched(
        handle, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb, strideB, beta, C, ldc, strideC, batchCount);
  }
  cublasStatus_t zgemmStridedBatched(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda, long long strideA, const cuDoubleComplex* B,
      int ldb, long long strideB, const cuDoubleComplex* beta, cuDoubleComplex* C, int ldc, long long strideC,
      int batchCount) override {
    return cublasZgemmStridedBatched(
        handle, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb, strideB, beta, C, ldc, strideC, batchCount);
  }
  cublasStatus_t cgemmStridedBatched(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const cuComplex* alpha, const cuComplex* A, int lda, long long strideA, const cuComplex* B, int ldb,
      long long strideB, const cuComplex* beta, cuComplex* C, int ldc, long long strideC, int batchCount) override {
    return cublasCgemmStridedBatched(
        handle, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb, strideB, beta, C, ldc, strideC, batchCount);
  }
  // Combines the typed-pointer rules of gemmEx with the element strides of the strided batched
  // calls.
  cublasStatus_t gemmStridedBatchedEx(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const void* alpha, const void* A, cudaDataType Atype, int lda, long long strideA, const void* B,
      cudaDataType Btype, int ldb, long long strideB, const void* beta, void* C, cudaDataType Ctype, int ldc,
      long long strideC, int batchCount, cublasComputeType_t computeType, cublasGemmAlgo_t algo) override {
    return cublasGemmStridedBatchedEx(
        handle, transa, transb, m, n, k, alpha, A, Atype, lda, strideA, B, Btype, ldb, strideB, beta, C, Ctype, ldc,
        strideC, batchCount, computeType, algo);
  }

  // `result` is host or device memory depending on the handle's pointer mode. With host mode the
  // call returns only after the result is written.
  cublasStatus_t ddot(
      cublasHandle_t handle, int n, const double* x, int incx, const double* y, int incy, double* result) override {
    return cublasDdot(handle, n, x, incx, y, incy, result);
  }
  cublasStatus_t sdot(
      cublasHandle_t handle, int n, const float* x, int incx, const float* y, int incy, float* result) override {
    return cublasSdot(handle, n, x, incx, y, incy, result);
  }
  // The u form multiplies without conjugating, so the sum is x[i]*y[i].
  cublasStatus_t zdotu(
      cublasHandle_t handle, int n, const cuDoubleComplex* x, int incx, const cuDoubleComplex* y, int incy,
      cuDoubleComplex* result) override {
    return cublasZdotu(handle, n, x, incx, y, incy, result);
  }
  cublasStatus_t cdotu(
      cublasHandle_t handle, int n, const cuComplex* x, int incx, const cuComplex* y, int incy,
      cuComplex* result) override {
    return cublasCdotu(handle, n, x, incx, y, incy, result);
  }
  // The c form conjugates x, so the sum is conj(x[i])*y[i]. The cdotc form below does the same for
  // single precision.
  cublasStatus_t zdotc(
      cublasHandle_t handle, int n, const cuDoubleComplex* x, int incx, const cuDoubleComplex* y, int incy,
      cuDoubleComplex* result) override {
    return cublasZdotc(handle, n, x, incx, y, incy, result);
  }
  cublasStatus_t cdotc(
      cublasHandle_t handle, int n, const cuComplex* x, int incx, const cuComplex* y, int incy,
      cuComplex* result) override {
    return cublasCdotc(handle, n, x, incx, y, incy, result);
  }
  // The element types and the execution type are chosen independently. The result is written in
  // resultType, into host or device memory depending on the pointer mode.
  cublasStatus_t dotEx(
      cublasHandle_t handle, int n, const void* x, cudaDataType xType, int incx, const void* y, cudaDataType yType,
      int incy, void* result, cudaDataType resultType, cudaDataType executionType) override {
    return cublasDotEx(handle, n, x, xType, incx, y, yType, incy, result, resultType, executionType);
  }

  // The _v2 entry points are the handle-based cuBLAS API. y is overwritten with alpha*op(A)*x +
  // beta*y.
  cublasStatus_t dgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const double* alpha,
      const double* A, int lda, const double* x, int incx, const double* beta, double* y, int incy) override {
    return cublasDgemv_v2(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
  }
  cublasStatus_t sgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const float* alpha,
      const float* A, int lda, const float* x, int incx, const float* beta, float* y, int incy) override {
    return cublasSgemv_v2(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
  }
  cublasStatus_t zgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const cuDoubleComplex* alpha,
      const cuDoubleComplex* A, int lda, const cuDoubleComplex* x, int incx, const cuDoubleComplex* beta,
      cuDoubleComplex* y, int incy) override {
    return cublasZgemv_v2(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
  }
  cublasStatus_t cgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const cuComplex* alpha,
      const cuComplex* A, int lda, const cuComplex* x, int incx, const cuComplex* beta, cuComplex* y,
      int incy) override {
    return cublasCgemv_v2(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
  }

  // Triangular solve in place: B is overwritten with the solution X of op(A)*X = alpha*B, or
  // X*op(A) = alpha*B when `side` is right.
  cublasStatus_t strsm(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans,
      cublasDiagType_t diag, int m, int n, const float* alpha, const float* A, int lda, float* B, int ldb) override {
    return cublasStrsm_v2(handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb);
  }
  cublasStatus_t dtrsm(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans,
      cublasDiagType_t diag, int m, int n, const double* alpha, const double* A, int lda, double* B,
      int ldb) override {
    return cublasDtrsm_v2(handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb);
  }
  cublasStatus_t ctrsm(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans,
      cublasDiagType_t diag, int m, int n, const cuComplex* alpha, const cuComplex* A, int lda, cuComplex* B,
      int ldb) override {
    return cublasCtrsm_v2(handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb);
  }
  cublasStatus_t ztrsm(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans,
      cublasDiagType_t diag, int m, int n, const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda,
      cuDoubleComplex* B, int ldb) override {
    return cublasZtrsm_v2(handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb);
  }
  // The batched forms take arrays of per-matrix pointers, and those arrays must themselves live in
  // device memory, as cuBLAS requires.
  cublasStatus_t strsmBatched(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const float* alpha, const float* const A[],
      int lda, float* const B[], int ldb, int batchCount) override {
    return cublasStrsmBatched(handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, batchCount);
  }
  cublasStatus_t dtrsmBatched(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const double* alpha, const double* const A[],
      int lda, double* const B[], int ldb, int batchCount) override {
    return cublasDtrsmBatched(handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, batchCount);
  }
  cublasStatus_t ctrsmBatched(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const cuComplex* alpha,
      const cuComplex* const A[], int lda, cuComplex* const B[], int ldb, int batchCount) override {
    return cublasCtrsmBatched(handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, batchCount);
  }
  cublasStatus_t ztrsmBatched(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const cuDoubleComplex* alpha,
      const cuDoubleComplex* const A[], int lda, cuDoubleComplex* const B[], int ldb, int batchCount) override {
    return cublasZtrsmBatched(handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, batchCount);
  }

  // LU factorization in place for each n-by-n matrix. P receives n pivots per matrix, and info
  // receives one status per matrix in device memory. With a null P, cuBLAS factors without
  // pivoting.
  cublasStatus_t sgetrfBatched(cublasHandle_t handle, int n, float* const A[], int lda, int* P, int* info,
      int batchSize) override {
    return cublasSgetrfBatched(handle, n, A, lda, P, info, batchSize);
  }
  cublasStatus_t dgetrfBatched(cublasHandle_t handle, int n, double* const A[], int lda, int* P, int* info,
      int batchSize) override {
    return cublasDgetrfBatched(handle, n, A, lda, P, info, batchSize);
  }
  cublasStatus_t cgetrfBatched(cublasHandle_t handle, int n, cuComplex* const A[], int lda, int* P, int* info,
      int batchSize) override {
    return cublasCgetrfBatched(handle, n, A, lda, P, info, batchSize);
  }
  cublasStatus_t zgetrfBatched(cublasHandle_t handle, int n, cuDoubleComplex* const A[], int lda, int* P, int* info,
      int batchSize) override {
    return cublasZgetrfBatched(handle, n, A, lda, P, info, batchSize);
  }
  // Solves using the LU factors and pivots that getrfBatched produced. Here `info` is a single
  // host value reporting whether the parameters were valid, not a per-matrix status.
  cublasStatus_t sgetrsBatched(cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs,
      const float* const Aarray[], int lda, const int* devIpiv, float* const Barray[], int ldb, int* info,
      int batchSize) override {
    return cublasSgetrsBatched(handle, trans, n, nrhs, Aarray, lda, devIpiv, Barray, ldb, info, batchSize);
  }
  cublasStatus_t dgetrsBatched(cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs,
      const double* const Aarray[], int lda, const int* devIpiv, double* const Barray[], int ldb, int* info,
      int batchSize) override {
    return cublasDgetrsBatched(handle, trans, n, nrhs, Aarray, lda, devIpiv, Barray, ldb, info, batchSize);
  }
  cublasStatus_t cgetrsBatched(cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs,
      const cuComplex* const Aarray[], int lda, const int* devIpiv, cuComplex* const Barray[], int ldb, int* info,
      int batchSize) override {
    return cublasCgetrsBatched(handle, trans, n, nrhs, Aarray, lda, devIpiv, Barray, ldb, info, batchSize);
  }
  cublasStatus_t zgetrsBatched(cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs,
      const cuDoubleComplex* const Aarray[], int lda, const int* devIpiv, cuDoubleComplex* const Barray[], int ldb,
      int* info, int batchSize) override {
    return cublasZgetrsBatched(handle, trans, n, nrhs, Aarray, lda, devIpiv, Barray, ldb, info, batchSize);
  }
  // Least squares for full-rank, tall matrices. `info` is a host parameter check, while
  // devInfoArray holds one device-side status per matrix. Both A and C are overwritten.
  cublasStatus_t sgelsBatched(cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs,
      float* const Aarray[], int lda, float* const Carray[], int ldc, int* info, int* devInfoArray,
      int batchSize) override {
    return cublasSgelsBatched(handle, trans, m, n, nrhs, Aarray, lda, Carray, ldc, info, devInfoArray, batchSize);
  }
  cublasStatus_t dgelsBatched(cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs,
      double* const Aarray[], int lda, double* const Carray[], int ldc, int* info, int* devInfoArray,
      int batchSize) override {
    return cublasDgelsBatched(handle, trans, m, n, nrhs, Aarray, lda, Carray, ldc, info, devInfoArray, batchSize);
  }
  cublasStatus_t cgelsBatched(cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs,
      cuComplex* const Aarray[], int lda, cuComplex* const Carray[], int ldc, int* info, int* devInfoArray,
      int batchSize) override {
    return cublasCgelsBatched(handle, trans, m, n, nrhs, Aarray, lda, Carray, ldc, info, devInfoArray, batchSize);
  }
  cublasStatus_t zgelsBatched(cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs,
      cuDoubleComplex* const Aarray[], int lda, cuDoubleComplex* const Carray[], int ldc, int* info,
      int* devInfoArray, int batchSize) override {
    return cublasZgelsBatched(handle, trans, m, n, nrhs, Aarray, lda, Carray, ldc, info, devInfoArray, batchSize);
  }
  // QR factorization in place. TauArray gives each matrix its own device buffer for the
  // Householder scalars, and info reports parameter validity on the host.
  cublasStatus_t sgeqrfBatched(cublasHandle_t handle, int m, int n, float* const Aarray[], int lda,
      float* const TauArray[], int* info, int batchSize) override {
    return cublasSgeqrfBatched(handle, m, n, Aarray, lda, TauArray, info, batchSize);
  }
  cublasStatus_t dgeqrfBatched(cublasHandle_t handle, int m, int n, double* const Aarray[], int lda,
      double* const TauArray[], int* info, int batchSize) override {
    return cublasDgeqrfBatched(handle, m, n, Aarray, lda, TauArray, info, batchSize);
  }
  cublasStatus_t cgeqrfBatched(cublasHandle_t handle, int m, int n, cuComplex* const Aarray[], int lda,
      cuComplex* const TauArray[], int* info, int batchSize) override {
    return cublasCgeqrfBatched(handle, m, n, Aarray, lda, TauArray, info, batchSize);
  }
  cublasStatus_t zgeqrfBatched(cublasHandle_t handle, int m, int n, cuDoubleComplex* const Aarray[], int lda,
      cuDoubleComplex* const TauArray[], int* info, int batchSize) override {
    return cublasZgeqrfBatched(handle, m, n, Aarray, lda, TauArray, info, batchSize);
  }

  // Fills at most requestedAlgoCount entries of heuristicResultsArray and stores how many were
  // found in returnAlgoCount. A count of zero means no algorithm fits the descriptors.
  cublasStatus_t ltMatmulAlgoGetHeuristic(
      cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t operationDesc, cublasLtMatrixLayout_t Adesc,
      cublasLtMatrixLayout_t Bdesc, cublasLtMatrixLayout_t Cdesc, cublasLtMatrixLayout_t Ddesc,
      cublasLtMatmulPreference_t preference, int requestedAlgoCount,
      cublasLtMatmulHeuristicResult_t heuristicResultsArray[], int* returnAlgoCount) override {
    return cublasLtMatmulAlgoGetHeuristic(
        lightHandle, operationDesc, Adesc, Bdesc, Cdesc, Ddesc, preference, requestedAlgoCount,
        heuristicResultsArray, returnAlgoCount);
  }
  // The stream is passed explicitly, and the workspace must hold at least workspaceSizeInBytes on
  // the same device. allocateWorkspace is the member that supplies it. A null algo lets cuBLASLt
  // choose one itself.
  cublasStatus_t ltMatmul(
      cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t computeDesc, const void* alpha, const void* A,
      cublasLtMatrixLayout_t Adesc, const void* B, cublasLtMatrixLayout_t Bdesc, const void* beta, const void* C,
      cublasLtMatrixLayout_t Cdesc, void* D, cublasLtMatrixLayout_t Ddesc, const cublasLtMatmulAlgo_t* algo,
      void* workspace, size_t workspaceSizeInBytes, cudaStream_t stream) override {
    return cublasLtMatmul(
        lightHandle, computeDesc, alpha, A, Adesc, B, Bdesc, beta, C, Cdesc, D, Ddesc, algo, workspace,
        workspaceSizeInBytes, stream);
  }
};

}  // namespace

// A function-local static, so it is built once, on first use, with initialization that is
// thread-safe, and it lives until the program exits. Every caller gets the same object, which is
// sound because the object holds no state.
BlasCalls& BlasCalls::library() {
  static LibraryBlasCalls calls;
  return calls;
}

}  // namespace blas
}  // namespace cuda

namespace utils {
// Each thread has its own slot, which starts null. A pointer stored through the returned reference
// is seen only by the thread that stored it.
template <>
cuda::blas::BlasCalls*& InstalledCalls<cuda::blas::BlasCalls>::slot() {
  thread_local cuda::blas::BlasCalls* installed = nullptr;
  return installed;
}
}  // namespace utils

}  // namespace quorlin
