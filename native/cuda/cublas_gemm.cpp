// GEMM operators of the quorlin_cuda library.
//
// Ten cublas_lowp_* operators run ATen's GEMM semantics on the typed
// cuBLAS/cuBLASLt layer (cuda/cuda_blas.h): bias, residual and activation
// go into one cuBLASLt epilogue where the operands allow it, and Half GEMMs
// accumulate in fp16 while PyTorch allows reduced-precision fp16 reductions.
// Any call whose first tensor is not a CUDA tensor (meta tensors included)
// runs the equivalent ATen operators instead.
//
// cublas_scaled_matmul_add_activation is an FP8 linear layer on cuBLASLt; it
// answers meta inputs with the output's shape and dtype and refuses every
// other non-CUDA device.
//
// "CUDA tensor" above means device memory as the calling thread's BlasCalls
// (cuda/blas_calls.h) sees it: the tests' CPU interpreter of the library
// takes CPU tensors for device memory, so that the CUDA paths run on CPU.
//
// None of these operators has an autograd kernel.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Dispatch.h>
#include <ATen/OpMathType.h>
#include <ATen/TensorUtils.h>
#include <ATen/native/Resize.h>
#include <c10/core/DeviceGuard.h>
#include <c10/util/MaybeOwned.h>
#include <c10/util/accumulate.h>
#include <torch/library.h>

#include "common/aten_operands.h"
#include "common/operator_errors.h"
#include "common/scaled_mm_operands.h"
#include "common/states.h"
#include "common/tensor_checks.h"
#include "cuda/blas_calls.h"
#include "cuda/cublas_gemm_utils.h"
#include "cuda/cuda_blas.h"

namespace quorlin {
namespace cuda {

namespace {

using blas::BlasCalls;
using blas::GEMMAndBiasActivationEpilogue;

// Whether `t` is device memory for the library: the CUDA path's operand.
bool on_device(const at::Tensor& t) {
  return BlasCalls::current().isDeviceTensor(t);
}

// Whether `t` is host memory beside device operands (a CPU scalar or scale).
bool on_host(const at::Tensor& t) {
  return t.is_cpu() && !on_device(t);
}

// The device whose memory holds `t`, as the library sees it.
c10::Device blas_device(const at::Tensor& t) {
  return BlasCalls::current().deviceOf(t);
}

// Makes the device of `t` current for the scope (its handles, stream and
// memory).
std::unique_ptr<BlasCalls::DeviceScope> use_device_of(const at::Tensor& t) {
  return BlasCalls::current().useDevice(blas_device(t));
}

// utils::checkSameDevice with the devices the library sees.
void check_same_device(const char* op, const std::vector<utils::DeviceArg>& args) {
  utils::checkSameDevice(op, args, blas_device);
}

GEMMAndBiasActivationEpilogue activation_to_gemm_and_blas_arg(Activation a) {
  switch (a) {
    case Activation::None:
      return GEMMAndBiasActivationEpilogue::None;
    case Activation::RELU:
      return GEMMAndBiasActivationEpilogue::RELU;
    case Activation::GELU:
      return GEMMAndBiasActivationEpilogue::GELU;
  }
  TORCH_CHECK(false);
}

// Applies a requested activation in place (GELU in its tanh form); `t` is a
// handle, so the caller's tensor is written.
void apply_activation_(at::Tensor t, Activation a) {
  switch (a) {
    case Activation::None:
      return;
    case Activation::RELU:
      at::relu_(t);
      return;
    case Activation::GELU:
      at::gelu_(t, "tanh");
      return;
  }
  TORCH_CHECK(false, "Unsupported activation function");
}

c10::MaybeOwned<at::Tensor> resolve_conj_if_indicated(const at::Tensor& tensor, bool resolve_conj) {
  if (resolve_conj && tensor.is_conj()) {
    return c10::MaybeOwned<at::Tensor>::owned(tensor.resolve_conj());
  }
  return c10::MaybeOwned<at::Tensor>::borrowed(tensor);
}

// 2-D operand: cuBLAS reads it through a transpose flag and a leading
// dimension; only layouts that fit neither are copied (contiguously).  The
// conjugate bit is resolved where cuBLAS cannot absorb it: for an input
// operand when its transpose flag equals `transpose_result` (no 'c'
// operation then applies to it), for the output always (no
// `transpose_result`).
c10::MaybeOwned<at::Tensor> prepare_matrix(
    const at::Tensor& tensor,
    bool& transpose_tensor,
    std::optional<bool> transpose_result) {
  const at::IntArrayRef strides = tensor.strides();
  const at::IntArrayRef sizes = tensor.sizes();
  if (tensor.is_non_overlapping_and_dense()) {
    transpose_tensor = tensor.is_contiguous();
  } else if (strides[0] == 1 && strides[1] >= std::max<int64_t>(1, sizes[0])) {
    transpose_tensor = false;
  } else if (strides[1] == 1 && strides[0] >= std::max<int64_t>(1, sizes[1])) {
    transpose_tensor = true;
  } else {
    transpose_tensor = true;
    return c10::MaybeOwned<at::Tensor>::owned(tensor.clone(at::MemoryFormat::Contiguous));
  }
  const bool resolve_conj = !transpose_result.has_value() || *transpose_result == transpose_tensor;
  return resolve_conj_if_indicated(tensor, resolve_conj);
}

// Input form.
c10::MaybeOwned<at::Tensor> prepare_matrix_for_cublas(
    const at::Tensor& tensor,
    bool& transpose_tensor,
    bool transpose_result) {
  return prepare_matrix(tensor, transpose_tensor, transpose_result);
}

// Output form.
c10::MaybeOwned<at::Tensor> prepare_matrix_for_cublas(const at::Tensor& tensor, bool& transpose_tensor) {
  return prepare_matrix(tensor, transpose_tensor, std::nullopt);
}

char blas_op(bool transpose, const at::Tensor& operand) {
  return transpose ? (operand.is_conj() ? 'c' : 't') : 'n';
}

bool disable_addmm_cuda_lt() {
  static const bool disabled = utils::getEnvVar<bool>("DISABLE_ADDMM_CUDA_LT", false).value_or(false);
  return disabled;
}

// result := activation(beta * self + alpha * (mat1 x mat2) + gamma * other)
// for 2-D operands.  `result` may be `self` (in-place form: classic cuBLAS
// only, the GEMM's beta term reads result).  When cuBLASLt cannot run an
// eligible GEMM (no algorithm, or a failed matmul), the call starts again on
// the classic path (`allow_lt` false), from `self`.
at::Tensor& addmm_out_cuda_impl(
    at::Tensor& result,
    const at::Tensor& self,
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const at::Scalar& beta,
    const at::Scalar& alpha,
    Activation activation = Activation::None,
    const std::optional<at::Tensor>& other = std::nullopt,
    const at::Scalar& gamma = 1.0,
    bool allow_lt = true) {
  const bool in_place = result.is_same(self);
  const bool self_used = !scalar_is_zero(beta);
  const at::Tensor* residual = (other.has_value() && other->defined() && !scalar_is_zero(gamma)) ? &*other : nullptr;

  check_addmm_args(result, self, mat1, mat2, residual, in_place, self_used);
  {
    std::vector<at::TensorArg> args{{result, "out", 0}, {self, "self", 1}, {mat1, "mat1", 2}, {mat2, "mat2", 3}};
    if (residual != nullptr) {
      args.emplace_back(*residual, "other", 4);
    }
    BlasCalls::current().checkAllSameGPU("addmm_out_cuda_impl", args);
  }

  const bool lt_disabled = disable_addmm_cuda_lt();
  const c10::ScalarType scalar_type = self.scalar_type();
  const int64_t rows = mat1.size(0);
  const int64_t cols = mat2.size(1);

  bool use_lt = false;
  if (in_place) {
    TORCH_CHECK(result.dim() == 2, "tensors must be 2-D");
    TORCH_CHECK(result.size(0) == rows, "self_ dim 0 must match mat1 dim 0");
    TORCH_CHECK(result.size(1) == cols, "self_ dim 1 must match mat2 dim 1");
  } else {
    use_lt = addmm_lt_ineligibility(lt_disabled || !allow_lt, result, scalar_type, mat1, mat2).empty();
    at::native::resize_output(result, {rows, cols});
    if (self_used && !use_lt) {
      // The classic GEMM's beta term reads self from the output.
      if (self.sizes().equals(result.sizes())) {
        result.copy_(self);
      } else {
        result.copy_(self.expand({rows, cols}));
      }
    }
  }

  const at::IntArrayRef result_sizes = result.sizes();
  if (result_sizes[0] == 0 || result_sizes[1] == 0) {
    return result;
  }
  const at::Scalar gamma_ = residual != nullptr ? gamma : at::Scalar(0.0);

  // Empty inner dimension: no GEMM, only the additive terms.
  if (mat1.numel() == 0) {
    if (!self_used) {
      result.zero_();
    } else {
      at::mul_out(
          result,
          self.expand(result.sizes()),
          at::scalar_tensor(beta, at::TensorOptions().dtype(self.scalar_type()).device(at::kCPU)));
    }
    if (residual != nullptr) {
      result.add_(*residual, gamma_);
    }
    // The activation belongs to the sum whatever K is.
    apply_activation_(result, activation);
    return result;
  }

  bool transpose_result = false;
  c10::MaybeOwned<at::Tensor> result_ = prepare_matrix_for_cublas(result, transpose_result);
  bool transpose_mat1 = false;
  bool transpose_mat2 = false;
  c10::MaybeOwned<at::Tensor> mat1_ =
      prepare_matrix_for_cublas(transpose_result ? mat2 : mat1, transpose_mat1, transpose_result);
  c10::MaybeOwned<at::Tensor> mat2_ =
      prepare_matrix_for_cublas(transpose_result ? mat1 : mat2, transpose_mat2, transpose_result);

  c10::MaybeOwned<at::Tensor> other_;
  if (residual != nullptr) {
    if (residual->dim() == 2) {
      bool unused_transpose = false;
      other_ = prepare_matrix_for_cublas(*residual, unused_transpose);
    } else {
      other_ = c10::MaybeOwned<at::Tensor>::borrowed(*residual);
    }
  }

  at::IntArrayRef mat1_sizes = mat1.sizes();
  at::IntArrayRef mat2_sizes = mat2.sizes();
  if (transpose_result) {
    transpose_mat1 = !transpose_mat1;
    transpose_mat2 = !transpose_mat2;
    mat1_sizes = mat1_->sizes();
    mat2_sizes = mat2_->sizes();
  }
  const int64_t m = mat1_sizes[transpose_result ? 1 : 0];
  const int64_t k = mat1_sizes[transpose_result ? 0 : 1];
  const int64_t n = mat2_sizes[transpose_result ? 0 : 1];
  const int64_t mat1_ld = mat1_->stride((transpose_mat1 == transpose_result) ? 1 : 0);
  const int64_t mat2_ld = mat2_->stride((transpose_mat2 == transpose_result) ? 1 : 0);
  const int64_t result_ld = result_->stride(transpose_result ? 0 : 1);

  if (use_lt) {
    bool lt_ran = false;
    AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, scalar_type, "addmm_cuda_lt", [&] {
      using opmath_t = at::opmath_type<scalar_t>;
      const at::Tensor* other_operand = residual != nullptr ? &*other_ : nullptr;
      const AddmmFusionPlan plan = plan_addmm_lt_fusion(beta, self, gamma_, other_operand, result_sizes);

      auto epilogue = activation_to_gemm_and_blas_arg(activation);
      if (!(plan.self_fused && plan.other_fused)) {
        // The activation has to follow the additions that run afterwards.
        epilogue = GEMMAndBiasActivationEpilogue::None;
      }
      const scalar_t* bias_ptr = nullptr;
      if (plan.bias == LtOperand::Self) {
        bias_ptr = self.const_data_ptr<scalar_t>();
      } else if (plan.bias == LtOperand::Other) {
        bias_ptr = other_->const_data_ptr<scalar_t>();
      }
      const scalar_t* mat3_ptr = nullptr;
      int64_t mat3_ld = 0;
      opmath_t beta_val = 0;
      if (plan.mat3 == LtOperand::Self) {
        mat3_ptr = self.const_data_ptr<scalar_t>();
        mat3_ld = self.stride(transpose_result ? 0 : 1);
        beta_val = beta.to<opmath_t>();
      } else if (plan.mat3 == LtOperand::Other) {
        mat3_ptr = other_->const_data_ptr<scalar_t>();
        mat3_ld = other_->stride(transpose_result ? 0 : 1);
        beta_val = gamma_.to<opmath_t>();
      }

      lt_ran = blas::try_gemm_and_bias<scalar_t>(
          transpose_mat1,
          transpose_mat2,
          m,
          n,
          k,
          alpha.to<opmath_t>(),
          mat1_->const_data_ptr<scalar_t>(),
          mat1_ld,
          mat2_->const_data_ptr<scalar_t>(),
          mat2_ld,
          bias_ptr,
          result_->mutable_data_ptr<scalar_t>(),
          result_ld,
          epilogue,
          beta_val,
          mat3_ptr,
          mat3_ld);
      if (!lt_ran) {
        return;
      }

      if (!plan.self_fused) {
        result_->add_(self, beta);
      }
      if (!plan.other_fused) {
        result_->add_(*other_, gamma_);
      }
      if (activation != Activation::None && epilogue == GEMMAndBiasActivationEpilogue::None) {
        apply_activation_(*result_, activation);
      }
    });
    if (!lt_ran) {
      // The result may be partly written: the classic path recomputes all
      // of it, self included.
      return addmm_out_cuda_impl(result, self, mat1, mat2, beta, alpha, activation, other, gamma, false);
    }
  } else {
    AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES_AND2(at::kHalf, at::kBFloat16, scalar_type, "addmm_cuda", [&] {
      using opmath_t = at::opmath_type<scalar_t>;
      blas::gemm<scalar_t>(
          blas_op(transpose_mat1, *mat1_),
          blas_op(transpose_mat2, *mat2_),
          m,
          n,
          k,
          alpha.to<opmath_t>(),
          mat1_->const_data_ptr<scalar_t>(),
          mat1_ld,
          mat2_->const_data_ptr<scalar_t>(),
          mat2_ld,
          beta.to<opmath_t>(),
          result_->mutable_data_ptr<scalar_t>(),
          result_ld);
      if (residual != nullptr) {
        result_->add_(*other_, gamma_);
      }
      apply_activation_(*result_, activation);
    });
  }

  if (!result.is_same(*result_)) {
    result.copy_(*result_);
  }
  return result;
}

// 3-D operand of the batched GEMM: transpose flag and leading dimension, a
// contiguous copy only when the strides fit neither layout.
c10::MaybeOwned<at::Tensor> prepare_batch_matrix_for_cublas(
    const at::Tensor& tensor,
    bool& transpose_tensor,
    int64_t& ld_tensor,
    bool transpose_result,
    int64_t m,
    int64_t n) {
  const at::IntArrayRef strides = tensor.strides();
  const int fast_dim = transpose_result ? 2 : 1;
  const int leading_dim = transpose_result ? 1 : 2;
  c10::MaybeOwned<at::Tensor> tensor_;
  if (strides[fast_dim] == 1 && strides[leading_dim] >= std::max<int64_t>(1, m)) {
    transpose_tensor = false;
    tensor_ = resolve_conj_if_indicated(tensor, true);
    ld_tensor = tensor_->stride(leading_dim);
  } else if (strides[leading_dim] == 1 && strides[fast_dim] >= std::max<int64_t>(1, n)) {
    transpose_tensor = true;
    tensor_ = resolve_conj_if_indicated(tensor, false);
    ld_tensor = tensor_->stride(fast_dim);
  } else {
    transpose_tensor = !transpose_result;
    const bool is_stride_non_zero = strides[1] != 0 && strides[2] != 0;
    if (tensor.is_contiguous() && is_stride_non_zero) {
      tensor_ = resolve_conj_if_indicated(tensor, transpose_result);
    } else {
      tensor_ = c10::MaybeOwned<at::Tensor>::owned(tensor.clone(at::MemoryFormat::Contiguous));
    }
    ld_tensor = tensor_->stride(1);
  }
  return tensor_;
}

// result := beta * self + alpha * (batch1 x batch2), one strided-batched
// cuBLAS GEMM over the whole batch.  `result` may be `self`.
at::Tensor& baddbmm_out_cuda_impl(
    at::Tensor& result,
    const at::Tensor& self,
    const at::Tensor& batch1,
    const at::Tensor& batch2,
    const at::Scalar& beta,
    const at::Scalar& alpha) {
  check_baddbmm_args(result, self, batch1, batch2);
  BlasCalls::current().checkAllSameGPU(
      "baddbmm_out_cuda_impl", {{result, "out", 0}, {self, "self", 1}, {batch1, "batch1", 2}, {batch2, "batch2", 3}});

  if (result.numel() == 0) {
    return result;
  }
  const bool beta_zero = scalar_is_zero(beta);
  if (!result.is_same(self) && !beta_zero) {
    result.copy_(self.expand(result.sizes()));
  }
  if (batch1.size(2) == 0) {
    return beta_zero ? result.zero_() : result.mul_(beta);
  }

  const at::IntArrayRef result_strides = result.strides();
  const at::IntArrayRef result_sizes = result.sizes();
  bool transpose_result = false;
  c10::MaybeOwned<at::Tensor> result_;
  if (result_strides[1] == 1 &&
      (result_sizes[2] == 1 || result_strides[2] >= std::max<int64_t>(1, result_sizes[1]))) {
    result_ = resolve_conj_if_indicated(result, true);
  } else if (
      result_strides[2] == 1 &&
      (result_sizes[1] == 1 || result_strides[1] >= std::max<int64_t>(1, result_sizes[2]))) {
    transpose_result = true;
    result_ = resolve_conj_if_indicated(result, true);
  } else {
    result_ = c10::MaybeOwned<at::Tensor>::owned(
        result.transpose(1, 2).clone(at::MemoryFormat::Contiguous).transpose(1, 2));
  }

  const int leading_dim = transpose_result ? 1 : 2;
  const int64_t m = result_sizes[transpose_result ? 2 : 1];
  const int64_t n = result_sizes[leading_dim];
  const int64_t k = (transpose_result ? batch2 : batch1).size(leading_dim);

  int64_t lda = 0;
  int64_t ldb = 0;
  bool transpose_batch1 = false;
  bool transpose_batch2 = false;
  c10::MaybeOwned<at::Tensor> batch1_ =
      prepare_batch_matrix_for_cublas(transpose_result ? batch2 : batch1, transpose_batch1, lda, transpose_result, m, k);
  c10::MaybeOwned<at::Tensor> batch2_ =
      prepare_batch_matrix_for_cublas(transpose_result ? batch1 : batch2, transpose_batch2, ldb, transpose_result, k, n);
  const int64_t ldc = result_->stride(leading_dim);
  const int64_t num_batches = result_->size(0);

  AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES_AND2(at::kHalf, at::kBFloat16, self.scalar_type(), "baddbmm_cuda", [&] {
    using opmath_t = at::opmath_type<scalar_t>;
    blas::bgemm<scalar_t>(
        blas_op(transpose_batch1, *batch1_),
        blas_op(transpose_batch2, *batch2_),
        m,
        n,
        k,
        alpha.to<opmath_t>(),
        batch1_->const_data_ptr<scalar_t>(),
        lda,
        batch1_->stride(0),
        batch2_->const_data_ptr<scalar_t>(),
        ldb,
        batch2_->stride(0),
        beta.to<opmath_t>(),
        result_->mutable_data_ptr<scalar_t>(),
        ldc,
        result_->stride(0),
        num_batches);
  });

  if (!result.is_same(*result_)) {
    result.copy_(*result_);
  }
  return result;
}

at::Tensor vdot_cuda(const at::Tensor& self, const at::Tensor& other);

// Shared body of dot_cuda and vdot_cuda after the conjugate folding.
template <bool kConjugateSelf>
at::Tensor dot_impl(const at::Tensor& self, const at::Tensor& other) {
  // (This PyTorch has no named tensors, so there are no names to suspend.)
  dot_check(self, other);
  const int n = static_cast<int>(self.numel());
  int incx = static_cast<int>(self.stride(0));
  int incy = static_cast<int>(other.stride(0));
  if (n == 1) {
    incx = 1;
    incy = 1;
  }
  if (self._is_zerotensor() || other._is_zerotensor()) {
    return at::_efficientzerotensor({}, self.options());
  }
  // The handle belongs to the current device: make it the operands' one.
  const auto device_guard = use_device_of(self);
  at::Tensor result = at::empty({}, self.options());
  if constexpr (kConjugateSelf) {
    AT_DISPATCH_COMPLEX_TYPES(self.scalar_type(), "vdot", [&] {
      cublasHandle_t handle = BlasCalls::current().handle();
      blas::PointerModeGuard pointer_mode_guard(handle, CUBLAS_POINTER_MODE_DEVICE);
      blas::vdot<scalar_t>(
          handle,
          n,
          self.const_data_ptr<scalar_t>(),
          incx,
          other.const_data_ptr<scalar_t>(),
          incy,
          result.mutable_data_ptr<scalar_t>());
    });
  } else {
    AT_DISPATCH_FLOATING_AND_COMPLEX_TYPES_AND2(at::kHalf, at::kBFloat16, self.scalar_type(), "dot", [&] {
      cublasHandle_t handle = BlasCalls::current().handle();
      blas::PointerModeGuard pointer_mode_guard(handle, CUBLAS_POINTER_MODE_DEVICE);
      blas::dot<scalar_t>(
          handle,
          n,
          self.const_data_ptr<scalar_t>(),
          incx,
          other.const_data_ptr<scalar_t>(),
          incy,
          result.mutable_data_ptr<scalar_t>());
    });
  }
  return result;
}

// Inner product of two 1-D CUDA tensors; the result stays on the device.
at::Tensor dot_cuda(const at::Tensor& self, const at::Tensor& other) {
  if (self.is_complex()) {
    if (self.is_conj()) {
      if (other.is_conj()) {
        return dot_cuda(self.conj(), other.conj()).conj();
      }
      return vdot_cuda(self.conj(), other);
    }
    if (other.is_conj()) {
      return vdot_cuda(other.conj(), self);
    }
  }
  return dot_impl<false>(self, other);
}

// Inner product with self conjugated.
at::Tensor vdot_cuda(const at::Tensor& self, const at::Tensor& other) {
  if (!self.is_complex()) {
    return dot_cuda(self, other);
  }
  if (self.is_conj()) {
    if (other.is_conj()) {
      return vdot_cuda(other.conj(), self.conj());
    }
    return dot_cuda(self.conj(), other);
  }
  if (other.is_conj()) {
    return dot_cuda(self, other.conj()).conj();
  }
  return dot_impl<true>(self, other);
}

// A 2-D product in cuBLAS's column-major terms (used by the FP8 GEMM).
struct cublasCommonArgs {
  cublasCommonArgs(const at::Tensor& mat1, const at::Tensor& mat2, at::Tensor& c) {
    result = prepare_matrix_for_cublas(c, transpose_result);
    mata = prepare_matrix_for_cublas(transpose_result ? mat2 : mat1, transpose_mat1, transpose_result);
    matb = prepare_matrix_for_cublas(transpose_result ? mat1 : mat2, transpose_mat2, transpose_result);
    at::IntArrayRef sizes1 = mat1.sizes();
    at::IntArrayRef sizes2 = mat2.sizes();
    if (transpose_result) {
      transpose_mat1 = !transpose_mat1;
      transpose_mat2 = !transpose_mat2;
      sizes1 = mata->sizes();
      sizes2 = matb->sizes();
    }
    m = sizes1[transpose_result ? 1 : 0];
    k = sizes1[transpose_result ? 0 : 1];
    n = sizes2[transpose_result ? 0 : 1];
    lda = mata->stride((transpose_mat1 == transpose_result) ? 1 : 0);
    ldb = matb->stride((transpose_mat2 == transpose_result) ? 1 : 0);
    result_ld = result->stride(transpose_result ? 0 : 1);
    transa = blas_op(transpose_mat1, *mata);
    transb = blas_op(transpose_mat2, *matb);
  }

  bool transpose_result = false;
  bool transpose_mat1 = false;
  bool transpose_mat2 = false;
  char transa = 'n';
  char transb = 'n';
  int64_t m = 0;
  int64_t n = 0;
  int64_t k = 0;
  int64_t lda = 0;
  int64_t ldb = 0;
  int64_t result_ld = 0;
  c10::MaybeOwned<at::Tensor> mata;
  c10::MaybeOwned<at::Tensor> matb;
  c10::MaybeOwned<at::Tensor> result;
};

// cuBLASLt reads scale factors from device memory: a host scale is copied
// to the operands' device, never handed over as a host address.  That copy
// synchronises with the host, which a CUDA graph capture does not allow.
at::Tensor scale_on_device(const std::optional<at::Tensor>& scale, const char* name, const at::Device& device) {
  if (!scale.has_value() || !scale->defined()) {
    return at::Tensor();
  }
  if (!on_host(*scale)) {
    return *scale;
  }
  TORCH_CHECK(
      !BlasCalls::current().streamCapturing(),
      "cublas_scaled_matmul_add_activation: ", name,
      " is a CPU tensor, and copying it to the GPU is not allowed while a CUDA graph is being captured; pass ", name,
      " on ", device);
  at::Tensor copy = BlasCalls::current().emptyOnDevice(device, scale->sizes(), scale->options());
  copy.copy_(*scale);
  return copy;
}

// `t`, or a copy of it in memory of its own when it starts where cuBLASLt's
// FP8 kernels cannot read it (a view into a larger buffer).
at::Tensor fp8_aligned(const at::Tensor& t) {
  const auto address = reinterpret_cast<uintptr_t>(t.const_data_ptr());
  if (t.numel() == 0 || blas::utils::bufferAlignment(address) >= blas::utils::kFp8MatrixAlignment) {
    return t;
  }
  return t.clone();
}

const void* data_or_null(const at::Tensor& t) {
  return t.defined() ? t.const_data_ptr() : nullptr;
}

// Whether a residual `mat3` joins the GEMM as its C operand: with the
// output's shape and contiguous, or always for a Float8 output (copied
// contiguously if need be), which PyTorch cannot add to afterwards.
bool scaled_mm_fuses_residual(const at::Tensor& mat3, at::IntArrayRef out_sizes, bool float8_out) {
  return mat3.sizes().equals(out_sizes) && (mat3.is_contiguous() || float8_out);
}

// Every check of the FP8 GEMM that needs no device, in the order
// `_scaled_mm_out_cuda` runs them: what a CUDA device of compute
// capability `capability` refuses before any work is enqueued.  Meta calls
// run it with a capability that has FP8 GEMMs.
void check_scaled_mm_call(
    std::pair<int, int> capability,
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const std::optional<at::Tensor>& mat3,
    const std::optional<at::Tensor>& bias,
    const std::optional<c10::ScalarType>& out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result,
    c10::ScalarType out_scalar_type,
    c10::ScalarType amax_scalar_type,
    const at::Tensor* unfused_residual) {
  check_scaled_mm_args(
      capability, mat1, mat2, mat3, bias, out_dtype, scale_a, scale_b, scale_result, out_scalar_type,
      amax_scalar_type);
  const bool float8_out = is_float8_type(out_scalar_type);
  TORCH_CHECK(
      unfused_residual == nullptr || !float8_out,
      "_scaled_mm_out_cuda: a residual added after the GEMM cannot be added to a Float8 output");
  if (unfused_residual != nullptr) {
    check_scaled_mm_residual_dtype(unfused_residual->scalar_type(), out_dtype, out_scalar_type);
  }
  const std::array<int64_t, 2> out_sizes{mat1.size(0), mat2.size(1)};
  bool fused_residual = false;
  if (mat3.has_value()) {
    check_scaled_mm_residual_dtype(mat3->scalar_type(), out_dtype, out_scalar_type);
    TORCH_CHECK(
        mat3->sizes().equals(out_sizes) || !float8_out,
        "_scaled_mm_out_cuda: with a Float8 output, mat3 must have the output's shape [", out_sizes[0], ", ",
        out_sizes[1], "], got [", shape_text(*mat3), "]");
    fused_residual = scaled_mm_fuses_residual(*mat3, out_sizes, float8_out);
  }
  // Every dtype, scale and operand rule of cuBLASLt's FP8 GEMM.
  plan_scaled_mm(
      mat1.scalar_type(),
      mat2.scalar_type(),
      out_scalar_type,
      fused_residual ? std::optional<c10::ScalarType>(mat3->scalar_type()) : std::nullopt,
      bias.has_value() ? std::optional<c10::ScalarType>(bias->scalar_type()) : std::nullopt,
      scale_a.has_value(),
      scale_b.has_value(),
      scale_result.has_value());
}

// out := activation(scale_a * scale_b * (mat1 x mat2) + bias (+ mat3)),
// written in out_dtype, amax of a Float8 result into `amax`.
// `unfused_residual` is a residual the caller adds after the GEMM with
// broadcasting (then `activation` is None here): it is checked with mat3's
// rules, in mat3's place, so that it fails before the GEMM is enqueued.
std::tuple<at::Tensor&, at::Tensor&> _scaled_mm_out_cuda(
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const std::optional<at::Tensor>& mat3,
    const std::optional<at::Tensor>& bias,
    Activation activation,
    const std::optional<c10::ScalarType>& out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result,
    bool use_fast_accum,
    at::Tensor& out,
    at::Tensor& amax,
    const at::Tensor* unfused_residual = nullptr) {
  // The capability is that of the operands' device, read under its guard.
  const auto device_guard = use_device_of(mat1);
  check_scaled_mm_call(
      BlasCalls::current().computeCapability(),
      mat1,
      mat2,
      mat3,
      bias,
      out_dtype,
      scale_a,
      scale_b,
      scale_result,
      out.scalar_type(),
      amax.scalar_type(),
      unfused_residual);

  const at::Tensor scale_a_ = scale_on_device(scale_a, "scale_a", blas_device(mat1));
  const at::Tensor scale_b_ = scale_on_device(scale_b, "scale_b", blas_device(mat1));
  const at::Tensor scale_result_ = scale_result.has_value() ? *scale_result : at::Tensor();
  const at::Tensor bias_ = bias.has_value() ? bias->contiguous() : at::Tensor();
  const at::Tensor mat3_ = mat3.has_value() ? *mat3 : at::Tensor();
  BlasCalls::current().checkAllSameGPU(
      "_scaled_mm_out_cuda",
      {{out, "out", 0},
       {amax, "amax", 1},
       {mat1, "mat1", 2},
       {mat2, "mat2", 3},
       {bias_, "bias", 4},
       {scale_a_, "scale_a", 5},
       {scale_b_, "scale_b", 6},
       {scale_result_, "scale_result", 7},
       {mat3_, "mat3", 8}});
  if (unfused_residual != nullptr) {
    // Added by the caller with PyTorch's broadcasting: a CPU scalar will do.
    TORCH_CHECK(
        blas_device(*unfused_residual) == blas_device(mat1) ||
            (unfused_residual->dim() == 0 && on_host(*unfused_residual)),
        "cublas_scaled_matmul_add_activation: expected other on ",
        blas_device(mat1),
        ", got ",
        blas_device(*unfused_residual));
  }

  at::native::resize_output(out, {mat1.size(0), mat2.size(1)});
  at::native::resize_output(amax, {});

  // cuBLASLt's FP8 kernels need every matrix 16-byte aligned.
  const at::Tensor mat1_aligned = fp8_aligned(mat1);
  const at::Tensor mat2_aligned = fp8_aligned(mat2);
  cublasCommonArgs args(mat1_aligned, mat2_aligned, out);
  const c10::ScalarType out_dtype_ = args.result->scalar_type();
  TORCH_CHECK(
      args.transa == 't' && args.transb == 'n',
      "Only multiplication of row-major and column-major matrices is supported by cuBLASLt. But got transa: ",
      args.transa,
      " and transb: ",
      args.transb);

  // The residual joins the GEMM as its C operand when it has the output's
  // shape and is contiguous (or the output is Float8); otherwise it is
  // added afterwards.  (check_scaled_mm_call has checked both forms.)
  const bool float8_out = is_float8_type(out_dtype_);
  const void* mat3_ptr = nullptr;
  int64_t mat3_ld = 0;
  c10::ScalarType mat3_dtype = out_dtype_;
  bool fused = true;
  Activation epilogue_activation = activation;
  at::Tensor mat3_contiguous;
  c10::MaybeOwned<at::Tensor> mat3_prepared;
  if (mat3.has_value()) {
    if (scaled_mm_fuses_residual(*mat3, out.sizes(), float8_out)) {
      mat3_contiguous = fp8_aligned(mat3->contiguous());
      bool transpose_mat3 = false;
      mat3_prepared = prepare_matrix_for_cublas(mat3_contiguous, transpose_mat3);
      mat3_ptr = mat3_prepared->const_data_ptr();
      mat3_ld = mat3_prepared->stride(transpose_mat3 ? 0 : 1);
      mat3_dtype = mat3_prepared->scalar_type();
    } else {
      fused = false;
      epilogue_activation = Activation::None;
    }
  }

  if (out.numel() == 0) {
    return {out, amax};
  }

  const c10::ScalarType bias_dtype =
      bias_.defined() ? bias_.scalar_type() : (float8_out ? at::kHalf : out_dtype_);
  blas::scaled_gemm(
      args.transa,
      args.transb,
      args.m,
      args.n,
      args.k,
      args.mata->const_data_ptr(),
      data_or_null(scale_a_),
      args.lda,
      args.mata->scalar_type(),
      args.matb->const_data_ptr(),
      data_or_null(scale_b_),
      args.ldb,
      args.matb->scalar_type(),
      mat3_ptr,
      mat3_ld,
      mat3_dtype,
      data_or_null(bias_),
      bias_dtype,
      activation_to_gemm_and_blas_arg(epilogue_activation),
      args.result->mutable_data_ptr(),
      data_or_null(scale_result_),
      args.result_ld,
      out_dtype_,
      amax.mutable_data_ptr(),
      use_fast_accum);

  if (!out.is_same(*args.result)) {
    out.copy_(*args.result);
  }
  if (!fused) {
    out.add_(*mat3);
  }
  if (activation != Activation::None && epilogue_activation == Activation::None) {
    apply_activation_(out, activation);
  }
  return {out, amax};
}

std::tuple<at::Tensor, at::Tensor> _scaled_mm_cuda(
    const at::Tensor& mat_a,
    const at::Tensor& mat_b,
    const std::optional<at::Tensor>& mat_c,
    const std::optional<at::Tensor>& bias,
    Activation activation,
    const std::optional<c10::ScalarType>& out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result,
    bool use_fast_accum,
    const at::Tensor* unfused_residual = nullptr) {
  const c10::ScalarType out_dtype_ = out_dtype.value_or(mat_a.scalar_type());
  at::Tensor out = at::empty({0}, mat_a.options().dtype(out_dtype_));
  at::Tensor amax = at::empty({0}, mat_a.options().dtype(at::kFloat));
  _scaled_mm_out_cuda(
      mat_a,
      mat_b,
      mat_c,
      bias,
      activation,
      out_dtype,
      scale_a,
      scale_b,
      scale_result,
      use_fast_accum,
      out,
      amax,
      unfused_residual);
  return {out, amax};
}

// Whether `t` can be viewed as `shape` without a copy.
bool viewable_as(const at::Tensor& t, at::IntArrayRef shape) {
  return at::detail::computeStride(t.sizes(), t.strides(), shape).has_value();
}

// A 3-D input [s0, s1, s2] viewed as [s0 * s1, s2], when a view can do it.
std::optional<at::Tensor> fold_3d_input(const at::Tensor& input) {
  if (input.dim() != 3) {
    return std::nullopt;
  }
  const std::array<int64_t, 2> folded{input.size(0) * input.size(1), input.size(2)};
  if (!viewable_as(input, folded)) {
    return std::nullopt;
  }
  return input.view(folded);
}

// The 2-D result of a folded 3-D input, viewed back as [s0, s1, N].
at::Tensor unfold_3d_result(const at::Tensor& r, const at::Tensor& input) {
  return r.view({input.size(0), input.size(1), r.size(1)});
}

bool has_tensor(const std::optional<at::Tensor>& t) {
  return t.has_value() && t->defined();
}

}  // namespace

// ---------------------------------------------------------------------------
// Operators

at::Tensor cublas_lowp_addmm(
    const at::Tensor& self,
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const at::Scalar& beta,
    const at::Scalar& alpha) {
  check_same_device("cublas_lowp_addmm", {{"self", &self}, {"mat1", &mat1}, {"mat2", &mat2}});
  if (!(on_device(self) && self.scalar_type() == mat1.scalar_type())) {
    return utils::atenCall([&] {
      return at::addmm(
          utils::withoutSelfOverlap(self), utils::withoutSelfOverlap(mat1), utils::withoutSelfOverlap(mat2), beta,
          alpha);
    });
  }
  const auto device_guard = use_device_of(self);
  at::Tensor result = at::empty({mat1.size(0), mat2.size(1)}, self.options());
  addmm_out_cuda_impl(result, self, mat1, mat2, beta, alpha);
  return result;
}

at::Tensor cublas_lowp_addmm_add(
    const at::Tensor& self,
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const at::Tensor& other,
    const at::Scalar& beta,
    const at::Scalar& alpha,
    const at::Scalar& gamma) {
  check_same_device(
      "cublas_lowp_addmm_add",
      {{"self", &self}, {"mat1", &mat1}, {"mat2", &mat2}, {"other", &other, utils::OtherDevice::CpuScalar}});
  if (!(on_device(self) && self.scalar_type() == mat1.scalar_type())) {
    const at::Tensor result = cublas_lowp_addmm(self, mat1, mat2, beta, alpha);
    return utils::atenCall([&] { return at::add(result, utils::withoutSelfOverlap(other), gamma); });
  }
  const auto device_guard = use_device_of(self);
  at::Tensor result = at::empty({mat1.size(0), mat2.size(1)}, self.options());
  // With gamma 0 the residual is still a term, as in PyTorch's add (its NaNs
  // reach the sum): only ATen's add takes it, the addmm core would drop it.
  if (!scalar_is_zero(gamma) && other.scalar_type() == result.scalar_type() && other.sizes().equals(result.sizes())) {
    addmm_out_cuda_impl(result, self, mat1, mat2, beta, alpha, Activation::None, other, gamma);
    return result;
  }
  addmm_out_cuda_impl(result, self, mat1, mat2, beta, alpha);
  return utils::atenCall([&] { return at::add(result, utils::withoutSelfOverlap(other), gamma); });
}

at::Tensor cublas_lowp_addmm_activation(
    const at::Tensor& self,
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const at::Scalar& beta,
    const at::Scalar& alpha,
    bool use_gelu) {
  check_same_device("cublas_lowp_addmm_activation", {{"self", &self}, {"mat1", &mat1}, {"mat2", &mat2}});
  const Activation activation = use_gelu ? Activation::GELU : Activation::RELU;
  if (!(on_device(self) && self.scalar_type() == mat1.scalar_type())) {
    // Not ATen's _addmm_activation: its CPU kernel applies the exact GELU,
    // while this operator means the tanh form on every path.
    at::Tensor result = utils::atenCall([&] {
      return at::addmm(
          utils::withoutSelfOverlap(self), utils::withoutSelfOverlap(mat1), utils::withoutSelfOverlap(mat2), beta,
          alpha);
    });
    apply_activation_(result, activation);
    return result;
  }
  const auto device_guard = use_device_of(self);
  at::Tensor result = at::empty({mat1.size(0), mat2.size(1)}, self.options());
  addmm_out_cuda_impl(result, self, mat1, mat2, beta, alpha, activation);
  return result;
}

at::Tensor cublas_lowp_mm(const at::Tensor& input, const at::Tensor& mat2) {
  check_same_device("cublas_lowp_mm", {{"input", &input}, {"mat2", &mat2}});
  if (!on_device(input)) {
    return utils::atenCall([&] { return at::mm(utils::withoutSelfOverlap(input), utils::withoutSelfOverlap(mat2)); });
  }
  const auto device_guard = use_device_of(input);
  at::Tensor result = at::empty({input.size(0), mat2.size(1)}, input.options());
  // In-place form with beta 0: the uninitialised output is never read.
  addmm_out_cuda_impl(result, result, input, mat2, 0, 1);
  return result;
}

at::Tensor cublas_lowp_baddbmm(
    const at::Tensor& self,
    const at::Tensor& batch1,
    const at::Tensor& batch2,
    const at::Scalar& beta,
    const at::Scalar& alpha) {
  check_same_device("cublas_lowp_baddbmm", {{"self", &self}, {"batch1", &batch1}, {"batch2", &batch2}});
  if (!on_device(self)) {
    at::Tensor result = utils::atenCall([&] {
      return at::baddbmm(
          utils::withoutSelfOverlap(self), utils::withoutSelfOverlap(batch1), utils::withoutSelfOverlap(batch2), beta,
          alpha);
    });
    // ATen's CPU kernel leaves Half/BFloat16 results of beta 0 and alpha 0
    // uninitialised (float32 gives zeros, NaN and inf not propagated).
    if (self.device().is_cpu() && (result.scalar_type() == at::kHalf || result.scalar_type() == at::kBFloat16) &&
        beta.toComplexDouble() == 0.0 && alpha.toComplexDouble() == 0.0) {
      result.zero_();
    }
    return result;
  }
  const auto device_guard = use_device_of(self);
  at::Tensor result = at::empty({batch1.size(0), batch1.size(1), batch2.size(2)}, self.options());
  baddbmm_out_cuda_impl(result, self, batch1, batch2, beta, alpha);
  return result;
}

at::Tensor cublas_lowp_bmm(const at::Tensor& input, const at::Tensor& mat2) {
  check_same_device("cublas_lowp_bmm", {{"input", &input}, {"mat2", &mat2}});
  if (!on_device(input)) {
    return utils::atenCall([&] { return at::bmm(utils::withoutSelfOverlap(input), utils::withoutSelfOverlap(mat2)); });
  }
  const auto device_guard = use_device_of(input);
  at::Tensor result = at::empty({input.size(0), input.size(1), mat2.size(2)}, input.options());
  baddbmm_out_cuda_impl(result, result, input, mat2, 0, 1);
  return result;
}

at::Tensor cublas_lowp_matmul(const at::Tensor& input, const at::Tensor& other) {
  check_same_device("cublas_lowp_matmul", {{"input", &input}, {"other", &other}});
  auto aten_matmul = [&] {
    return utils::atenCall(
        [&] { return at::matmul(utils::withoutSelfOverlap(input), utils::withoutSelfOverlap(other)); });
  };
  if (!on_device(input)) {
    return aten_matmul();
  }
  const int64_t d1 = input.dim();
  const int64_t d2 = other.dim();
  TORCH_CHECK(
      d1 != 0 && d2 != 0, "both arguments to matmul need to be at least 1D, but they are ", d1, "D and ", d2, "D");
  if (d1 == 1 && d2 == 1) {
    return dot_cuda(input, other);
  }
  if (d1 == 1 && d2 == 2) {
    return cublas_lowp_mm(input.unsqueeze(0), other).squeeze_(0);
  }
  if (d1 == 2 && d2 == 2) {
    return cublas_lowp_mm(input, other);
  }
  return aten_matmul();
}

at::Tensor cublas_lowp_linear(
    const at::Tensor& input,
    const at::Tensor& weight,
    const std::optional<at::Tensor>& bias) {
  check_same_device(
      "cublas_lowp_linear", {{"input", &input}, {"weight", &weight}, {"bias", utils::optionalArg(bias)}});
  if (!on_device(input)) {
    return utils::atenCall([&] {
      return at::linear(
          utils::withoutSelfOverlap(input), utils::withoutSelfOverlap(weight), utils::withoutSelfOverlap(bias));
    });
  }
  const bool with_bias = has_tensor(bias);
  auto linear_2d = [&](const at::Tensor& input_2d) {
    return with_bias ? cublas_lowp_addmm(*bias, input_2d, weight.t(), 1, 1) : cublas_lowp_mm(input_2d, weight.t());
  };
  if (input.dim() == 2) {
    return linear_2d(input);
  }
  if (const auto input_2d = fold_3d_input(input)) {
    return unfold_3d_result(linear_2d(*input_2d), input);
  }
  if (with_bias && input.dim() == 1 && weight.dim() == 2) {
    return cublas_lowp_addmm(*bias, input.unsqueeze(0), weight.t(), 1, 1).squeeze_(0);
  }
  at::Tensor output = cublas_lowp_matmul(input, weight.t());
  if (with_bias) {
    utils::atenCall([&] { output.add_(utils::withoutSelfOverlap(*bias)); });
  }
  return output;
}

at::Tensor cublas_lowp_linear_activation(
    const at::Tensor& input,
    const at::Tensor& weight,
    const std::optional<at::Tensor>& bias,
    bool use_gelu) {
  check_same_device(
      "cublas_lowp_linear_activation", {{"input", &input}, {"weight", &weight}, {"bias", utils::optionalArg(bias)}});
  const Activation activation = use_gelu ? Activation::GELU : Activation::RELU;
  auto unfused = [&]() {
    at::Tensor output = cublas_lowp_linear(input, weight, bias);
    apply_activation_(output, activation);
    return output;
  };
  if (!on_device(input)) {
    return unfused();
  }
  auto activation_2d = [&](const at::Tensor& input_2d) {
    if (has_tensor(bias)) {
      return cublas_lowp_addmm_activation(*bias, input_2d, weight.t(), 1, 1, use_gelu);
    }
    // Only ever passed with beta 0: its content is never read.
    at::Tensor placeholder = BlasCalls::current().emptyOnDevice(blas_device(weight), {weight.size(0)}, weight.options());
    return cublas_lowp_addmm_activation(placeholder, input_2d, weight.t(), 0, 1, use_gelu);
  };
  if (input.dim() == 2) {
    return activation_2d(input);
  }
  if (const auto input_2d = fold_3d_input(input)) {
    return unfold_3d_result(activation_2d(*input_2d), input);
  }
  return unfused();
}

at::Tensor cublas_lowp_linear_add(
    const at::Tensor& input,
    const at::Tensor& weight,
    const at::Tensor& other,
    const std::optional<at::Tensor>& bias,
    const at::Scalar& alpha) {
  check_same_device(
      "cublas_lowp_linear_add",
      {{"input", &input},
       {"weight", &weight},
       {"other", &other, utils::OtherDevice::CpuScalar},
       {"bias", utils::optionalArg(bias)}});
  auto unfused = [&]() {
    const at::Tensor product = cublas_lowp_linear(input, weight, bias);
    return utils::atenCall([&] { return at::add(product, utils::withoutSelfOverlap(other), alpha); });
  };
  // A CPU scalar `other` is added by ATen, not fused.
  if (!(on_device(input) && input.scalar_type() == other.scalar_type() && blas_device(other) == blas_device(input))) {
    return unfused();
  }
  auto add_2d = [&](const at::Tensor& input_2d, const at::Tensor& other_2d) {
    if (has_tensor(bias)) {
      return cublas_lowp_addmm_add(*bias, input_2d, weight.t(), other_2d, 1, 1, alpha);
    }
    // `other` stands in for self, switched off by beta 0.
    return cublas_lowp_addmm_add(other_2d, input_2d, weight.t(), other_2d, 0, 1, alpha);
  };
  if (input.dim() == 2) {
    return add_2d(input, other);
  }
  if (input.dim() == 3 && weight.dim() == 2) {
    // Only a residual of exactly the output's shape is folded with it; any
    // other shape keeps PyTorch's broadcasting through the unfused path.
    const std::array<int64_t, 3> output_shape{input.size(0), input.size(1), weight.size(0)};
    const auto input_2d = fold_3d_input(input);
    const auto other_2d = other.sizes().equals(output_shape) ? fold_3d_input(other) : std::nullopt;
    if (input_2d && other_2d) {
      return unfold_3d_result(add_2d(*input_2d, *other_2d), input);
    }
  }
  if (input.dim() == 1 && weight.dim() == 2) {
    return add_2d(input.unsqueeze(0), other.unsqueeze(0)).squeeze_(0);
  }
  return unfused();
}

at::Tensor cublas_scaled_matmul_add_activation(
    const at::Tensor& input,
    const at::Tensor& weight,
    const std::optional<at::Tensor>& bias,
    const std::optional<at::Tensor>& other,
    const std::optional<std::string>& activation,
    const std::optional<c10::ScalarType>& out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result,
    bool use_fast_accum) {
  check_same_device(
      "cublas_scaled_matmul_add_activation",
      {{"input", &input},
       {"weight", &weight},
       {"bias", utils::optionalArg(bias)},
       {"other", utils::optionalArg(other), utils::OtherDevice::CpuScalar},
       {"scale_a", utils::optionalArg(scale_a), utils::OtherDevice::Cpu},
       {"scale_b", utils::optionalArg(scale_b), utils::OtherDevice::Cpu},
       {"scale_result", utils::optionalArg(scale_result)}});
  const at::Tensor input_ = input.contiguous();
  const at::Tensor weight_ = weight.contiguous();
  const c10::ScalarType out_type = out_dtype.value_or(input_.scalar_type());
  const bool float8_out = is_float8_type(out_type);
  const at::Tensor* other_ = has_tensor(other) ? &*other : nullptr;

  if (input_.is_meta() && input_.unsafeGetTensorImpl()->has_symbolic_sizes_strides()) {
    // Symbolic sizes (tracing with dynamic shapes): the result's shape only.
    const std::vector<c10::SymInt> product_shape = scaled_mm_output_shape(input_.sym_sizes(), weight_.sym_size(0));
    return at::empty_symint(scaled_mm_result_shape(product_shape, other_), input_.options().dtype(out_type));
  }
  TORCH_CHECK(
      on_device(input_) || input_.is_meta(), "cublas_scaled_matmul_add_activation is only supported on CUDA tensors");

  const Activation act = parse_activation(activation);
  const std::vector<int64_t> shape = scaled_mm_output_shape(input_.sizes(), weight_.size(0));
  const int64_t n = shape.back();
  // Rows of the 2-D product (explicit: reshape cannot infer them when N is 0).
  const int64_t rows = c10::multiply_integers(shape.begin(), shape.end() - 1);

  // A residual of exactly the output's shape joins the GEMM (fused as its C
  // operand when contiguous); any other shape that broadcasts to the output
  // is added to it in place afterwards, except into a Float8 output, which
  // PyTorch cannot add to: there it is expanded to the output's shape and
  // joins the GEMM.  Shapes are checked before the GEMM, on every path: a
  // residual that would make the sum larger than the product is refused.
  std::vector<c10::SymInt> result_shape(shape.begin(), shape.end());
  std::optional<at::Tensor> residual_2d;
  const at::Tensor* unfused_residual = nullptr;
  if (other_ != nullptr) {
    result_shape = scaled_mm_result_shape(result_shape, other_);
    if (other_->sizes().equals(shape)) {
      residual_2d = other_->reshape({rows, n});
    } else if (float8_out) {
      // A CPU scalar (which the unfused add would take) is remade on the
      // device: a new tensor holding its value, no host-to-device copy.
      const at::Tensor other_on_device = on_host(*other_)
          ? BlasCalls::current().emptyOnDevice(blas_device(input_), {}, other_->options()).fill_(other_->item())
          : *other_;
      residual_2d = other_on_device.expand(shape).reshape({rows, n});
    } else {
      unfused_residual = other_;
    }
  }
  const auto [tmp, weight_t] = utils::scaledMmOperands(input_, weight_);

  if (input_.is_meta()) {
    // A meta call stands for a CUDA one: it refuses what the GPU would (on
    // a device with FP8 GEMMs), so that tracing accepts only calls that run.
    constexpr std::pair<int, int> kFp8Capability{9, 0};
    check_scaled_mm_call(
        kFp8Capability, tmp, weight_t, residual_2d, bias, out_dtype, scale_a, scale_b, scale_result, out_type,
        at::kFloat, unfused_residual);
    return at::empty_symint(result_shape, input_.options().dtype(out_type));
  }

  const bool fast = use_fast_accum || utils::getEnvVar<bool>("QUORLIN_GEMM_USE_FAST_ACCUM", false).value_or(false);
  auto [out, amax] = _scaled_mm_cuda(
      tmp,
      weight_t,
      residual_2d,
      bias,
      unfused_residual != nullptr ? Activation::None : act,
      out_dtype,
      scale_a,
      scale_b,
      scale_result,
      fast,
      unfused_residual);
  (void)amax;

  at::Tensor result = out.reshape(shape);
  if (unfused_residual != nullptr) {
    // Broadcasts to the product (scaled_mm_result_shape): in place.
    result.add_(utils::withoutSelfOverlap(*unfused_residual));
    apply_activation_(result, act);
  }
  return result;
}

}  // namespace cuda
}  // namespace quorlin

// ---------------------------------------------------------------------------
// Registration

TORCH_LIBRARY_FRAGMENT(quorlin_cuda, m) {
  constexpr auto kind = c10::AliasAnalysisKind::FROM_SCHEMA;
  m.def(torch::schema("cublas_lowp_addmm(Tensor self, Tensor mat1, Tensor mat2, Scalar beta, Scalar alpha) -> Tensor", kind), {});
  m.def(
      torch::schema(
          "cublas_lowp_addmm_add(Tensor self, Tensor mat1, Tensor mat2, Tensor other, Scalar beta, Scalar alpha, "
          "Scalar gamma) -> Tensor",
          kind),
      {});
  m.def(
      torch::schema(
          "cublas_lowp_addmm_activation(Tensor self, Tensor mat1, Tensor mat2, Scalar beta, Scalar alpha, "
          "bool use_gelu) -> Tensor",
          kind),
      {});
  m.def(torch::schema("cublas_lowp_mm(Tensor input, Tensor mat2) -> Tensor", kind), {});
  m.def(
      torch::schema(
          "cublas_lowp_baddbmm(Tensor self, Tensor batch1, Tensor batch2, Scalar beta, Scalar alpha) -> Tensor", kind),
      {});
  m.def(torch::schema("cublas_lowp_bmm(Tensor input, Tensor mat2) -> Tensor", kind), {});
  m.def(torch::schema("cublas_lowp_matmul(Tensor input, Tensor other) -> Tensor", kind), {});
  m.def(torch::schema("cublas_lowp_linear(Tensor input, Tensor weight, Tensor? bias=None) -> Tensor", kind), {});
  m.def(
      torch::schema(
          "cublas_lowp_linear_activation(Tensor input, Tensor weight, Tensor? bias, bool use_gelu) -> Tensor", kind),
      {});
  m.def(
      torch::schema(
          "cublas_lowp_linear_add(Tensor input, Tensor weight, Tensor other, Tensor? bias, Scalar alpha) -> Tensor",
          kind),
      {});
  m.def(
      torch::schema(
          "cublas_scaled_matmul_add_activation(Tensor input, Tensor weight, Tensor? bias=None, Tensor? other=None, "
          "str? activation=None, ScalarType? out_dtype=None, Tensor? scale_a=None, Tensor? scale_b=None, "
          "Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor",
          kind),
      {});
}

// The same kernels under both keys: a meta call runs the ATen fallback (or
// the FP8 operator's shape answer).  ATen's refusals inside the
// low-precision GEMMs name the operator.
#define QUORLIN_NAMED_GEMM(name) TORCH_FN((quorlin::utils::NamedKernel<#name, &quorlin::cuda::name>::call))
#define QUORLIN_REGISTER_GEMM_KERNELS(m)                                                      \
  m.impl("cublas_lowp_addmm", QUORLIN_NAMED_GEMM(cublas_lowp_addmm));                         \
  m.impl("cublas_lowp_addmm_add", QUORLIN_NAMED_GEMM(cublas_lowp_addmm_add));                 \
  m.impl("cublas_lowp_addmm_activation", QUORLIN_NAMED_GEMM(cublas_lowp_addmm_activation));   \
  m.impl("cublas_lowp_mm", QUORLIN_NAMED_GEMM(cublas_lowp_mm));                               \
  m.impl("cublas_lowp_baddbmm", QUORLIN_NAMED_GEMM(cublas_lowp_baddbmm));                     \
  m.impl("cublas_lowp_bmm", QUORLIN_NAMED_GEMM(cublas_lowp_bmm));                             \
  m.impl("cublas_lowp_matmul", QUORLIN_NAMED_GEMM(cublas_lowp_matmul));                       \
  m.impl("cublas_lowp_linear", QUORLIN_NAMED_GEMM(cublas_lowp_linear));                       \
  m.impl("cublas_lowp_linear_activation", QUORLIN_NAMED_GEMM(cublas_lowp_linear_activation)); \
  m.impl("cublas_lowp_linear_add", QUORLIN_NAMED_GEMM(cublas_lowp_linear_add));               \
  m.impl(                                                                                     \
      "cublas_scaled_matmul_add_activation", TORCH_FN(quorlin::cuda::cublas_scaled_matmul_add_activation))

TORCH_LIBRARY_IMPL(quorlin_cuda, DefaultBackend, m) {
  QUORLIN_REGISTER_GEMM_KERNELS(m);
}

TORCH_LIBRARY_IMPL(quorlin_cuda, Meta, m) {
  QUORLIN_REGISTER_GEMM_KERNELS(m);
}

#undef QUORLIN_REGISTER_GEMM_KERNELS
#undef QUORLIN_NAMED_GEMM
