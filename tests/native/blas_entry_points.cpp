// Test-only operators over entry points of the cuBLAS / cuBLASLt call
// layer: the typed GEMMs gemm<T> and bgemm<T>, and those that no quorlin
// operator calls: gemm_and_bias<T> beside try_gemm_and_bias<T>, gemv<T>,
// dot<T> and vdot<T> on their own, and the triangular-solve and batched LU / QR / least-squares wrappers.
// _ext_cuda exports them as plain functions (see blas_entry_points.py).
// Each operator hands its tensors' data to the wrapper as they are: sizes,
// leading dimensions and increments come from the caller, in cuBLAS's
// column-major terms.  The tensors must be device memory for the calling
// thread's BlasCalls: CUDA tensors, or CPU tensors under the CPU
// interpreter (blas_interpreter.cpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <ATen/Dispatch.h>
#include <ATen/cuda/CUDAContext.h>
#include <torch/library.h>

#include "cuda/blas_calls.h"
#include "cuda/cuda_blas.h"

namespace {

namespace blas = quorlin::cuda::blas;

void checkOperands(const char* op, const at::Tensor& like, std::initializer_list<const at::Tensor*> tensors) {
  for (const at::Tensor* t : tensors) {
    TORCH_CHECK(
        quorlin::cuda::blas::BlasCalls::current().isDeviceTensor(*t) && t->device() == like.device(), op,
        ": expected every tensor in device memory on ", like.device());
    TORCH_CHECK(t->scalar_type() == like.scalar_type(), op, ": expected every tensor of ", like.scalar_type());
  }
}

template <typename T>
T* dataOrNull(const std::optional<at::Tensor>& t) {
  return t.has_value() ? t->data_ptr<T>() : nullptr;
}

// y := alpha * op(mat1) * op(mat2) + beta * C + bias through one of the two
// entry points: try_gemm_and_bias (`fallible`), whose answer is returned, or
// gemm_and_bias, which raises on failure (then true).
bool gemmAndBias(
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const std::optional<at::Tensor>& bias,
    const at::Tensor& result,
    const std::optional<at::Tensor>& mat3,
    bool transpose_mat1,
    bool transpose_mat2,
    int64_t m,
    int64_t n,
    int64_t k,
    int64_t mat1_ld,
    int64_t mat2_ld,
    int64_t result_ld,
    int64_t mat3_ld,
    double alpha,
    double beta,
    int64_t activation,
    bool fallible) {
  checkOperands("gemm_and_bias", result, {&mat1, &mat2});
  for (const auto* t : {&bias, &mat3}) {
    if (t->has_value()) {
      checkOperands("gemm_and_bias", result, {&**t});
    }
  }
  const auto epilogue = static_cast<blas::GEMMAndBiasActivationEpilogue>(activation);
  bool ran = true;
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, result.scalar_type(), "gemm_and_bias", [&] {
    using opmath_t = at::opmath_type<scalar_t>;
    const auto run = [&](auto entry) {
      return entry(
          transpose_mat1, transpose_mat2, m, n, k, static_cast<opmath_t>(alpha), mat1.data_ptr<scalar_t>(), mat1_ld,
          mat2.data_ptr<scalar_t>(), mat2_ld, dataOrNull<scalar_t>(bias), result.data_ptr<scalar_t>(), result_ld,
          epilogue, static_cast<opmath_t>(beta), dataOrNull<scalar_t>(mat3), mat3_ld);
    };
    if (fallible) {
      ran = run(blas::try_gemm_and_bias<scalar_t>);
    } else {
      run(blas::gemm_and_bias<scalar_t>);
    }
  });
  return ran;
}

char transposeCharacter(const char* op, c10::string_view text) {
  TORCH_CHECK(text.size() == 1, op, ": expected one transpose character, got '", text, "'");
  return text[0];
}

// C := alpha * op(A) * op(B) + beta * C through gemm<T>, T from c's dtype;
// with `num_batches`, the strided-batched form through bgemm<T> (the
// strides are used only then).
void gemm(
    c10::string_view transa,
    c10::string_view transb,
    int64_t m,
    int64_t n,
    int64_t k,
    const at::Scalar& alpha,
    const at::Tensor& a,
    int64_t lda,
    int64_t stridea,
    const at::Tensor& b,
    int64_t ldb,
    int64_t strideb,
    const at::Scalar& beta,
    const at::Tensor& c,
    int64_t ldc,
    int64_t stridec,
    std::optional<int64_t> num_batches) {
  checkOperands("gemm", c, {&a, &b});
  const char ta = transposeCharacter("gemm", transa);
  const char tb = transposeCharacter("gemm", transb);
  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES_AND2(at::kHalf, at::kBFloat16, c.scalar_type(), "gemm", [&] {
    using opmath_t = at::opmath_type<scalar_t>;
    if (num_batches.has_value()) {
      blas::bgemm<scalar_t>(
          ta, tb, m, n, k, alpha.to<opmath_t>(), a.data_ptr<scalar_t>(), lda, stridea, b.data_ptr<scalar_t>(), ldb,
          strideb, beta.to<opmath_t>(), c.data_ptr<scalar_t>(), ldc, stridec, *num_batches);
    } else {
      blas::gemm<scalar_t>(
          ta, tb, m, n, k, alpha.to<opmath_t>(), a.data_ptr<scalar_t>(), lda, b.data_ptr<scalar_t>(), ldb,
          beta.to<opmath_t>(), c.data_ptr<scalar_t>(), ldc);
    }
  });
}

void gemv(
    c10::string_view trans,
    int64_t m,
    int64_t n,
    const at::Scalar& alpha,
    const at::Tensor& a,
    int64_t lda,
    const at::Tensor& x,
    int64_t incx,
    const at::Scalar& beta,
    const at::Tensor& y,
    int64_t incy) {
  checkOperands("gemv", a, {&x, &y});
  const char t = transposeCharacter("gemv", trans);
  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES_AND2(at::kHalf, at::kBFloat16, a.scalar_type(), "gemv", [&] {
    blas::gemv<scalar_t>(
        t, m, n, alpha.to<scalar_t>(), a.data_ptr<scalar_t>(), lda, x.data_ptr<scalar_t>(), incx,
        beta.to<scalar_t>(), y.data_ptr<scalar_t>(), incy);
  });
}

// sum x[i] * y[i] (`conjugate_x`: conj(x[i]) * y[i]) over n elements incx
// and incy apart, through dot<T> or vdot<T> (complex types only), T from
// x's dtype.  The result is written to device memory in device pointer
// mode, as the dot operators do.  `nested`: inside a second, outer guard
// for device pointer mode, the dot runs under its own guard and then once
// more on the outer guard's mode alone, writing the same result.
at::Tensor dot(
    const at::Tensor& x,
    int64_t incx,
    const at::Tensor& y,
    int64_t incy,
    int64_t n,
    bool conjugate_x,
    bool nested) {
  checkOperands("dot", x, {&y});
  at::Tensor result = at::empty({}, x.options());
  const auto run = [&](auto entry, auto* data) {
    using scalar_t = std::remove_pointer_t<decltype(data)>;
    cublasHandle_t handle = blas::BlasCalls::current().handle();
    const auto call = [&] {
      entry(handle, static_cast<int>(n), x.const_data_ptr<scalar_t>(), static_cast<int>(incx),
            y.const_data_ptr<scalar_t>(), static_cast<int>(incy), result.mutable_data_ptr<scalar_t>());
    };
    std::optional<blas::PointerModeGuard> outer;
    if (nested) {
      outer.emplace(handle, CUBLAS_POINTER_MODE_DEVICE);
    }
    {
      blas::PointerModeGuard pointer_mode_guard(handle, CUBLAS_POINTER_MODE_DEVICE);
      call();
    }
    if (nested) {
      call();
    }
  };
  if (conjugate_x) {
    AT_DISPATCH_COMPLEX_TYPES(x.scalar_type(), "vdot", [&] {
      run(blas::vdot<scalar_t>, static_cast<scalar_t*>(nullptr));
    });
  } else {
    AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES_AND2(at::kHalf, at::kBFloat16, x.scalar_type(), "dot", [&] {
      run(blas::dot<scalar_t>, static_cast<scalar_t*>(nullptr));
    });
  }
  return result;
}

// Device array of pointers to the matrices t[0], t[1], ... of a contiguous
// batch.  The array is freed in stream order after the call that reads it.
template <typename T>
at::Tensor matrixPointers(const at::Tensor& t) {
  TORCH_CHECK(t.dim() >= 2 && t.is_contiguous(), "expected a contiguous batch of matrices");
  const int64_t stride = t.numel() / t.size(0);
  std::vector<int64_t> pointers;
  for (int64_t i = 0; i < t.size(0); ++i) {
    pointers.push_back(reinterpret_cast<int64_t>(t.data_ptr<T>() + i * stride));
  }
  return at::tensor(pointers, at::kLong).to(t.device());
}

template <typename T>
T** asArray(const at::Tensor& pointers) {
  return reinterpret_cast<T**>(pointers.data_ptr<int64_t>());
}

void checkSolverType(const char* op, const at::Tensor& t) {
  const auto type = t.scalar_type();
  TORCH_CHECK(
      type == at::kFloat || type == at::kDouble || type == at::kComplexFloat || type == at::kComplexDouble, op,
      ": expected float, double, complex64 or complex128, got ", type);
}

#define SOLVER_DISPATCH(name, t, ...) AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES(t.scalar_type(), name, __VA_ARGS__)

void trsm(
    int64_t side,
    int64_t uplo,
    int64_t trans,
    int64_t diag,
    int64_t m,
    int64_t n,
    const at::Scalar& alpha,
    const at::Tensor& A,
    int64_t lda,
    const at::Tensor& B,
    int64_t ldb) {
  checkOperands("trsm", A, {&B});
  checkSolverType("trsm", A);
  SOLVER_DISPATCH("trsm", A, [&] {
    const scalar_t alpha_value = alpha.to<scalar_t>();
    blas::trsm<scalar_t>(
        blas::BlasCalls::current().handle(), static_cast<cublasSideMode_t>(side), static_cast<cublasFillMode_t>(uplo),
        static_cast<cublasOperation_t>(trans), static_cast<cublasDiagType_t>(diag), static_cast<int>(m),
        static_cast<int>(n), &alpha_value, A.data_ptr<scalar_t>(), static_cast<int>(lda), B.data_ptr<scalar_t>(),
        static_cast<int>(ldb));
  });
}

void trsmBatched(
    int64_t side,
    int64_t uplo,
    int64_t trans,
    int64_t diag,
    int64_t m,
    int64_t n,
    const at::Scalar& alpha,
    const at::Tensor& A,
    int64_t lda,
    const at::Tensor& B,
    int64_t ldb) {
  checkOperands("trsm_batched", A, {&B});
  checkSolverType("trsm_batched", A);
  SOLVER_DISPATCH("trsm_batched", A, [&] {
    const scalar_t alpha_value = alpha.to<scalar_t>();
    const at::Tensor a_ptrs = matrixPointers<scalar_t>(A);
    const at::Tensor b_ptrs = matrixPointers<scalar_t>(B);
    blas::trsmBatched<scalar_t>(
        blas::BlasCalls::current().handle(), static_cast<cublasSideMode_t>(side), static_cast<cublasFillMode_t>(uplo),
        static_cast<cublasOperation_t>(trans), static_cast<cublasDiagType_t>(diag), static_cast<int>(m),
        static_cast<int>(n), &alpha_value, asArray<scalar_t>(a_ptrs), static_cast<int>(lda),
        asArray<scalar_t>(b_ptrs), static_cast<int>(ldb), static_cast<int>(A.size(0)));
  });
}

// LU factorisation of every matrix of A in place; pivots (none: no row
// interchanges) and per-matrix status go to device int32 tensors.  No handle
// argument: the wrapper takes the calling thread's own.
void getrfBatched(
    int64_t n,
    const at::Tensor& A,
    int64_t lda,
    const std::optional<at::Tensor>& ipiv,
    const at::Tensor& info) {
  checkSolverType("getrf_batched", A);
  for (const at::Tensor* t : {ipiv.has_value() ? &*ipiv : &info, &info}) {
    TORCH_CHECK(
        blas::BlasCalls::current().isDeviceTensor(*t) && t->scalar_type() == at::kInt,
        "getrf_batched: expected int32 pivots and info in device memory");
  }
  SOLVER_DISPATCH("getrf_batched", A, [&] {
    const at::Tensor a_ptrs = matrixPointers<scalar_t>(A);
    blas::getrfBatched<scalar_t>(
        static_cast<int>(n), asArray<scalar_t>(a_ptrs), static_cast<int>(lda),
        ipiv.has_value() ? ipiv->data_ptr<int>() : nullptr, info.data_ptr<int>(), static_cast<int>(A.size(0)));
  });
}

// Solves with the factors of getrf_batched; returns cuBLAS's host status
// (0, or -j for an invalid j-th argument).
int64_t getrsBatched(
    int64_t trans,
    int64_t n,
    int64_t nrhs,
    const at::Tensor& A,
    int64_t lda,
    const at::Tensor& ipiv,
    const at::Tensor& B,
    int64_t ldb) {
  checkOperands("getrs_batched", A, {&B});
  checkSolverType("getrs_batched", A);
  int info = 0;
  SOLVER_DISPATCH("getrs_batched", A, [&] {
    const at::Tensor a_ptrs = matrixPointers<scalar_t>(A);
    const at::Tensor b_ptrs = matrixPointers<scalar_t>(B);
    blas::getrsBatched<scalar_t>(
        blas::BlasCalls::current().handle(), static_cast<cublasOperation_t>(trans), static_cast<int>(n),
        static_cast<int>(nrhs), asArray<scalar_t>(a_ptrs), static_cast<int>(lda), ipiv.data_ptr<int>(),
        asArray<scalar_t>(b_ptrs), static_cast<int>(ldb), &info, static_cast<int>(A.size(0)));
  });
  return info;
}

// Least squares min |A X - C| for every matrix (A overwritten with its QR
// factors, C with X in its first n rows); returns the host status.
int64_t gelsBatched(
    int64_t trans,
    int64_t m,
    int64_t n,
    int64_t nrhs,
    const at::Tensor& A,
    int64_t lda,
    const at::Tensor& C,
    int64_t ldc,
    const at::Tensor& dev_info) {
  checkOperands("gels_batched", A, {&C});
  checkSolverType("gels_batched", A);
  int info = 0;
  SOLVER_DISPATCH("gels_batched", A, [&] {
    const at::Tensor a_ptrs = matrixPointers<scalar_t>(A);
    const at::Tensor c_ptrs = matrixPointers<scalar_t>(C);
    blas::gelsBatched<scalar_t>(
        blas::BlasCalls::current().handle(), static_cast<cublasOperation_t>(trans), static_cast<int>(m),
        static_cast<int>(n), static_cast<int>(nrhs), asArray<scalar_t>(a_ptrs), static_cast<int>(lda),
        asArray<scalar_t>(c_ptrs), static_cast<int>(ldc), &info, dev_info.data_ptr<int>(),
        static_cast<int>(A.size(0)));
  });
  return info;
}

// QR factorisation in place (R in the upper triangle, Householder vectors
// below, their scalars in tau); returns the host status.
int64_t geqrfBatched(int64_t m, int64_t n, const at::Tensor& A, int64_t lda, const at::Tensor& tau) {
  checkOperands("geqrf_batched", A, {&tau});
  checkSolverType("geqrf_batched", A);
  int info = 0;
  SOLVER_DISPATCH("geqrf_batched", A, [&] {
    const at::Tensor a_ptrs = matrixPointers<scalar_t>(A);
    const at::Tensor tau_ptrs = matrixPointers<scalar_t>(tau.unsqueeze(-1));
    blas::geqrfBatched<scalar_t>(
        blas::BlasCalls::current().handle(), static_cast<int>(m), static_cast<int>(n), asArray<scalar_t>(a_ptrs),
        static_cast<int>(lda), asArray<scalar_t>(tau_ptrs), &info, static_cast<int>(A.size(0)));
  });
  return info;
}

// PyTorch's NoTF32Guard held on the calling thread between the two calls,
// for code that runs with it (PyTorch's own linear algebra holds one around
// some of its GEMMs): float32 GEMMs then compute in full fp32 whatever
// torch.backends.cuda.matmul.allow_tf32 says.
thread_local std::unique_ptr<at::NoTF32Guard> no_tf32_guard;

void noTf32GuardBegin() {
  TORCH_CHECK(no_tf32_guard == nullptr, "no_tf32_guard_begin: the guard is already held on this thread");
  no_tf32_guard = std::make_unique<at::NoTF32Guard>();
}

void noTf32GuardEnd() {
  TORCH_CHECK(no_tf32_guard != nullptr, "no_tf32_guard_end: the guard is not held on this thread");
  no_tf32_guard.reset();
}

}  // namespace

TORCH_LIBRARY(quorlin_test_blas, m) {
  m.def("no_tf32_guard_begin() -> ()", &noTf32GuardBegin);
  m.def("no_tf32_guard_end() -> ()", &noTf32GuardEnd);
  m.def(
      "gemm(str transa, str transb, int m, int n, int k, Scalar alpha, Tensor a, int lda, int stridea, Tensor b, "
      "int ldb, int strideb, Scalar beta, Tensor(a!) c, int ldc, int stridec, int? num_batches) -> ()",
      &gemm);
  m.def(
      "gemm_and_bias(Tensor mat1, Tensor mat2, Tensor? bias, Tensor(a!) result, Tensor? mat3, bool transpose_mat1, "
      "bool transpose_mat2, int m, int n, int k, int mat1_ld, int mat2_ld, int result_ld, int mat3_ld, float alpha, "
      "float beta, int activation, bool fallible) -> bool",
      &gemmAndBias);
  m.def(
      "gemv(str trans, int m, int n, Scalar alpha, Tensor a, int lda, Tensor x, int incx, Scalar beta, "
      "Tensor(a!) y, int incy) -> ()",
      &gemv);
  m.def("dot(Tensor x, int incx, Tensor y, int incy, int n, bool conjugate_x, bool nested=False) -> Tensor", &dot);
  m.def(
      "trsm(int side, int uplo, int trans, int diag, int m, int n, Scalar alpha, Tensor A, int lda, Tensor(a!) B, "
      "int ldb) -> ()",
      &trsm);
  m.def(
      "trsm_batched(int side, int uplo, int trans, int diag, int m, int n, Scalar alpha, Tensor A, int lda, "
      "Tensor(a!) B, int ldb) -> ()",
      &trsmBatched);
  m.def("getrf_batched(int n, Tensor(a!) A, int lda, Tensor(b!)? ipiv, Tensor(c!) info) -> ()", &getrfBatched);
  m.def(
      "getrs_batched(int trans, int n, int nrhs, Tensor A, int lda, Tensor ipiv, Tensor(a!) B, int ldb) -> int",
      &getrsBatched);
  m.def(
      "gels_batched(int trans, int m, int n, int nrhs, Tensor(a!) A, int lda, Tensor(b!) C, int ldc, "
      "Tensor(c!) dev_info) -> int",
      &gelsBatched);
  m.def("geqrf_batched(int m, int n, Tensor(a!) A, int lda, Tensor(b!) tau) -> int", &geqrfBatched);
}
