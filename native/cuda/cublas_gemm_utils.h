#pragma once

// Host-side rules of the GEMM operators: argument checks, the cuBLASLt
// eligibility of the addmm core, the choice of what the cuBLASLt epilogue
// fuses, and the FP8 operator's validation, plan and result shape.
//
// Everything here is pure: it reads sizes, strides, dtypes and devices and
// never touches a GPU, so it runs on CPU and meta tensors too (the tests
// compile this header into a small CPU-only helper module).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ATen/ExpandUtils.h>
#include <ATen/core/Tensor.h>
#include <c10/core/Scalar.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>

#include "cuda/cuda_blas_utils.h"

namespace quorlin {
namespace cuda {

// Activation applied after the addmm core and the FP8 GEMM.  GELU is always
// the tanh approximation (cuBLASLt's GELU epilogue computes that form).
enum class Activation : int { None = 0, RELU = 1, GELU = 2 };

// "relu" / "gelu" / absent; any other text is refused.
inline Activation parse_activation(const std::optional<std::string>& name) {
  if (!name.has_value()) {
    return Activation::None;
  }
  if (*name == "relu") {
    return Activation::RELU;
  }
  if (*name == "gelu") {
    return Activation::GELU;
  }
  TORCH_CHECK(false, "Unsupported activation: ", *name);
}

// Scalars compare as complex doubles: both parts must match, NaN matches
// nothing.
inline bool scalar_equals(const c10::Scalar& s, double value) {
  const c10::complex<double> c = s.toComplexDouble();
  return c.real() == value && c.imag() == 0.0;
}
inline bool scalar_is_zero(const c10::Scalar& s) {
  return scalar_equals(s, 0.0);
}
inline bool scalar_is_one(const c10::Scalar& s) {
  return scalar_equals(s, 1.0);
}

// ---------------------------------------------------------------------------
// addmm core

// Largest extent the cuBLASLt path accepts for any GEMM dimension.
constexpr int64_t kAddmmLtMaxExtent = 65535 * 32 - 1;

// Half/BFloat16 operands go to cuBLASLt only with an exact (tight) layout.
inline bool has_exact_matrix_layout(const at::Tensor& t) {
  return (t.stride(0) == 1 && t.stride(1) == t.size(0)) || (t.stride(1) == 1 && t.stride(0) == t.size(1));
}

// Why the out-of-place addmm core cannot take the cuBLASLt path; an empty
// list means it can.  The reasons are tested in this order.
inline std::vector<std::string> addmm_lt_ineligibility(
    bool lt_disabled,
    const at::Tensor& result,
    c10::ScalarType scalar_type,
    const at::Tensor& mat1,
    const at::Tensor& mat2) {
  std::vector<std::string> reasons;
  if (lt_disabled) {
    reasons.emplace_back("DISABLE_ADDMM_CUDA_LT is set");
  }
  if (result.dim() != 2) {
    reasons.emplace_back("result is not 2-D");
  } else if (!result.is_contiguous()) {
    reasons.emplace_back("result is not contiguous");
  }
  const bool lowp = scalar_type == at::kHalf || scalar_type == at::kBFloat16;
  if (!(lowp || scalar_type == at::kFloat || scalar_type == at::kDouble)) {
    reasons.emplace_back(std::string("element type ") + c10::toString(scalar_type) + " is not supported by cuBLASLt");
  }
  if (!(mat2.size(0) > 1 && mat2.size(1) > 1)) {
    reasons.emplace_back("mat2 has a single row or column");
  }
  for (int64_t extent : {mat2.size(0), mat2.size(1), mat1.size(0), mat1.size(1)}) {
    if (extent > kAddmmLtMaxExtent) {
      reasons.emplace_back("an extent exceeds " + std::to_string(kAddmmLtMaxExtent));
      break;
    }
  }
  if (lowp && !(has_exact_matrix_layout(mat1) && has_exact_matrix_layout(mat2))) {
    reasons.emplace_back("a Half/BFloat16 operand has a padded layout");
  }
  return reasons;
}

// Which operand feeds the cuBLASLt bias and C inputs.
enum class LtOperand : int { None = 0, Self = 1, Other = 2 };

// Fusion cases of the cuBLASLt path (A: self as bias, B: other as bias,
// C: self as C, D: other as C).
enum class AddmmFusionCase : int { None = 0, A = 1, B = 2, C = 3, D = 4 };

struct AddmmFusionPlan {
  AddmmFusionCase fusion_case = AddmmFusionCase::None;
  LtOperand bias = LtOperand::None;
  LtOperand mat3 = LtOperand::None;
  bool self_fused = false;
  bool other_fused = false;
};

// Chooses at most one bias and one C operand for the cuBLASLt call.
// `other` is null when there is no residual (or its gamma is 0).  A beta of
// 0 counts as fused (nothing to add).  Cases are tried A, B, C, D; once the
// bias part of A or B holds, the choice ends with that case.
inline AddmmFusionPlan plan_addmm_lt_fusion(
    const c10::Scalar& beta,
    const at::Tensor& self,
    const c10::Scalar& gamma,
    const at::Tensor* other,
    at::IntArrayRef result_sizes) {
  AddmmFusionPlan plan;
  const bool beta_zero = scalar_is_zero(beta);
  const bool has_other = other != nullptr && !scalar_is_zero(gamma);
  plan.self_fused = beta_zero;
  plan.other_fused = !has_other;

  auto full_size_contiguous = [&](const at::Tensor& t) {
    return t.sizes().equals(result_sizes) && t.is_contiguous();
  };
  auto row_bias = [&](const at::Tensor& t) {
    return t.dim() == 1 && t.size(0) == result_sizes[1] && t.is_contiguous();
  };

  if (scalar_is_one(beta) && row_bias(self)) {
    plan.fusion_case = AddmmFusionCase::A;
    plan.bias = LtOperand::Self;
    plan.self_fused = true;
    if (has_other && full_size_contiguous(*other)) {
      plan.mat3 = LtOperand::Other;
      plan.other_fused = true;
    }
  } else if (has_other && scalar_is_one(gamma) && row_bias(*other)) {
    plan.fusion_case = AddmmFusionCase::B;
    plan.bias = LtOperand::Other;
    plan.other_fused = true;
    if (!beta_zero && full_size_contiguous(self)) {
      plan.mat3 = LtOperand::Self;
      plan.self_fused = true;
    }
  } else if (!beta_zero && full_size_contiguous(self)) {
    plan.fusion_case = AddmmFusionCase::C;
    plan.mat3 = LtOperand::Self;
    plan.self_fused = true;
  } else if (has_other && full_size_contiguous(*other)) {
    plan.fusion_case = AddmmFusionCase::D;
    plan.mat3 = LtOperand::Other;
    plan.other_fused = true;
  }
  return plan;
}

inline std::string shape_text(const at::Tensor& t) {
  std::string s;
  for (int64_t i = 0; i < t.dim(); ++i) {
    if (i > 0) {
      s += "x";
    }
    s += std::to_string(t.size(i));
  }
  return s;
}

// Checks of the addmm core that need no device: ranks, dtypes, extents.
// `other` is the residual when one is added (gamma != 0); `self_used` says
// whether self enters the sum (beta != 0).  Device checks follow separately
// (they need the CUDA tensors' device indices).
inline void check_addmm_args(
    const at::Tensor& result,
    const at::Tensor& self,
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const at::Tensor* other,
    bool in_place,
    bool self_used) {
  TORCH_CHECK(mat1.dim() == 2 && mat2.dim() == 2, "tensors must be 2-D");
  TORCH_CHECK(
      mat1.dtype() == mat2.dtype(),
      "expected mat1 and mat2 to have the same dtype, but got: ",
      mat1.dtype(),
      " != ",
      mat2.dtype());
  TORCH_CHECK(
      mat1.size(1) == mat2.size(0),
      "mat1 and mat2 shapes cannot be multiplied (",
      mat1.size(0), "x", mat1.size(1), " and ", mat2.size(0), "x", mat2.size(1), ")");
  TORCH_CHECK(self.defined(), "addmm", "(...) called with an undefined Tensor");
  TORCH_CHECK(
      self.scalar_type() == mat1.scalar_type(),
      "addmm: expected self to have the dtype of mat1 (", mat1.scalar_type(), "), got ", self.scalar_type());
  TORCH_CHECK(
      result.scalar_type() == mat1.scalar_type(),
      "addmm: expected result to have the dtype of mat1 (", mat1.scalar_type(), "), got ", result.scalar_type());
  const std::vector<int64_t> result_shape{mat1.size(0), mat2.size(1)};
  if (!in_place && self_used) {
    // self broadcasts to the result: the same messages as the in-place
    // form's size checks, per dimension.
    TORCH_CHECK(
        self.dim() <= 2,
        "addmm: expected self of shape [", shape_text(self), "] to broadcast to [",
        mat1.size(0), "x", mat2.size(1), "]");
    TORCH_CHECK(
        self.dim() < 2 || self.size(0) == 1 || self.size(0) == mat1.size(0), "self_ dim 0 must match mat1 dim 0");
    TORCH_CHECK(
        self.dim() < 1 || self.size(-1) == 1 || self.size(-1) == mat2.size(1), "self_ dim 1 must match mat2 dim 1");
  }
  if (other != nullptr) {
    TORCH_CHECK(
        other->scalar_type() == mat1.scalar_type(),
        "addmm: expected other to have the dtype of mat1 (", mat1.scalar_type(), "), got ", other->scalar_type());
    TORCH_CHECK(
        at::is_expandable_to(other->sizes(), at::IntArrayRef(result_shape)),
        "addmm: expected other of shape [", shape_text(*other), "] to broadcast to [",
        mat1.size(0), "x", mat2.size(1), "]");
  }
}

// Checks of the batched core that need no device.
inline void check_baddbmm_args(
    const at::Tensor& result,
    const at::Tensor& self,
    const at::Tensor& batch1,
    const at::Tensor& batch2) {
  TORCH_CHECK(
      batch1.dim() == 3 && batch2.dim() == 3,
      "baddbmm: expected batch1 and batch2 to be 3-D, got ", batch1.dim(), "-D and ", batch2.dim(), "-D");
  TORCH_CHECK(
      batch1.size(0) == batch2.size(0),
      "baddbmm: expected batch1 and batch2 to have the same batch size, got ", batch1.size(0), " and ",
      batch2.size(0));
  TORCH_CHECK(
      batch1.size(2) == batch2.size(1),
      "baddbmm: batch1 and batch2 shapes cannot be multiplied (", shape_text(batch1), " and ",
      shape_text(batch2), ")");
  const auto dtype = batch1.scalar_type();
  TORCH_CHECK(
      batch2.scalar_type() == dtype && self.scalar_type() == dtype && result.scalar_type() == dtype,
      "baddbmm: expected self, batch1, batch2 and result to have the same dtype, got ", self.scalar_type(), ", ",
      dtype, ", ", batch2.scalar_type(), " and ", result.scalar_type());
  const std::vector<int64_t> expected{batch1.size(0), batch1.size(1), batch2.size(2)};
  TORCH_CHECK(
      result.sizes().equals(expected),
      "baddbmm: expected result of shape [", expected[0], "x", expected[1], "x", expected[2], "], got [",
      shape_text(result), "]");
  TORCH_CHECK(
      at::is_expandable_to(self.sizes(), at::IntArrayRef(expected)),
      "baddbmm: expected self of shape [", shape_text(self), "] to broadcast to [", expected[0], "x",
      expected[1], "x", expected[2], "]");
}

// Arguments of the vector dot products, checked in this order.
inline void dot_check(const at::Tensor& self, const at::Tensor& other) {
  TORCH_CHECK(
      self.dim() == 1 && other.dim() == 1,
      "1D tensors expected, but got ", self.dim(), "D and ", other.dim(), "D tensors");
  TORCH_CHECK(
      self.scalar_type() == other.scalar_type(),
      "dot : expected both vectors to have same dtype, but found ", self.scalar_type(), " and ",
      other.scalar_type());
  TORCH_CHECK(
      self.numel() == other.numel(),
      "inconsistent tensor size, expected tensor [", self.numel(), "] and src [", other.numel(),
      "] to have the same number of elements, but got ", self.numel(), " and ", other.numel(),
      " elements respectively");
  TORCH_CHECK(
      self.device() == other.device(),
      "expected all tensors to be on the same device. Found: ", self.device(), ", ", other.device());
  constexpr int64_t kIntMax = 2147483647;
  TORCH_CHECK(
      self.numel() <= kIntMax && self.stride(0) <= kIntMax && other.stride(0) <= kIntMax,
      "dot only supports n, incx, incy with the bound [val] <= ", kIntMax);
}

// ---------------------------------------------------------------------------
// FP8 scaled matmul

inline bool fp8_capability_supported(int major, int minor) {
  return major >= 9 || (major == 8 && minor == 9);
}

inline bool is_float8_type(c10::ScalarType t) {
  return t == at::kFloat8_e5m2 || t == at::kFloat8_e4m3fn || t == at::kFloat8_e5m2fnuz ||
      t == at::kFloat8_e4m3fnuz;
}

// cuBLASLt's types for the dtypes its FP8 GEMM handles; nothing for the
// others (the fnuz Float8 formats, Double, integers, ...).
inline std::optional<cudaDataType_t> scaled_mm_data_type(c10::ScalarType t) {
  switch (t) {
    case at::kFloat8_e4m3fn:
      return CUDA_R_8F_E4M3;
    case at::kFloat8_e5m2:
      return CUDA_R_8F_E5M2;
    case at::kHalf:
      return CUDA_R_16F;
    case at::kBFloat16:
      return CUDA_R_16BF;
    case at::kFloat:
      return CUDA_R_32F;
    default:
      return std::nullopt;
  }
}

// The fnuz Float8 formats (AMD's) have no cuBLASLt kernels.
inline void check_cublaslt_float8_type(const char* name, c10::ScalarType t) {
  TORCH_CHECK(
      scaled_mm_data_type(t).has_value(),
      "_scaled_mm_out_cuda: expected ", name, " of Float8_e4m3fn or Float8_e5m2, got ", t,
      " (cuBLASLt has no kernels for it)");
}

// The cuBLASLt plan of the FP8 GEMM for these dtypes (cuda_blas_utils.h);
// raises, before any work, for what cuBLASLt cannot run.  `residual` is the
// dtype of a residual fused as C.
inline blas::utils::ScaledGemmPlan plan_scaled_mm(
    c10::ScalarType mat1,
    c10::ScalarType mat2,
    c10::ScalarType out,
    std::optional<c10::ScalarType> residual,
    std::optional<c10::ScalarType> bias,
    bool scale_a,
    bool scale_b,
    bool scale_result) {
  const auto data_type = [](const char* name, c10::ScalarType t) {
    const std::optional<cudaDataType_t> type = scaled_mm_data_type(t);
    TORCH_CHECK(
        type.has_value(),
        "_scaled_mm_out_cuda: expected ", name, " of Float8_e4m3fn, Float8_e5m2, Half, BFloat16 or Float, got ", t);
    return *type;
  };
  blas::utils::ScaledGemmRequest request{data_type("mat1", mat1), data_type("mat2", mat2), data_type("out", out)};
  if (residual.has_value()) {
    request.residual_type = data_type("mat3", *residual);
  }
  if (bias.has_value()) {
    request.bias_type = data_type("bias", *bias);
  }
  request.scale_a = scale_a;
  request.scale_b = scale_b;
  request.scale_result = scale_result;
  blas::utils::ScaledGemmPlanResult planned = blas::utils::planScaledGemm(request);
  TORCH_CHECK(planned.plan.has_value(), "_scaled_mm_out_cuda: ", planned.error);
  return *planned.plan;
}

// The device-independent checks of `_scaled_mm_out_cuda`, in the order the
// operator runs them; `capability` is the (major, minor) compute capability
// of the operands' device.
inline void check_scaled_mm_args(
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
    c10::ScalarType amax_scalar_type) {
  TORCH_CHECK(
      fp8_capability_supported(capability.first, capability.second),
      "_scaled_mm_out_cuda is only supported on CUDA devices with compute capability >= 9.0 or 8.9");
  TORCH_CHECK(mat1.dim() == 2, "mat1 must be a matrix");
  TORCH_CHECK(mat2.dim() == 2, "mat2 must be a matrix");
  TORCH_CHECK(!mat3.has_value() || mat3->dim() == 2, "mat3 must be a matrix");
  TORCH_CHECK(
      mat1.size(1) == mat2.size(0),
      "mat1 and mat2 shapes cannot be multiplied (",
      mat1.size(0), "x", mat1.size(1), " and ", mat2.size(0), "x", mat2.size(1), ")");
  auto float_scalar = [](const std::optional<at::Tensor>& s) {
    return !s.has_value() || (s->numel() == 1 && s->scalar_type() == at::kFloat);
  };
  TORCH_CHECK(float_scalar(scale_a), "scale_a must be float scalar");
  TORCH_CHECK(float_scalar(scale_b), "scale_b must be a float scalar");
  TORCH_CHECK(float_scalar(scale_result), "scale_result must be a float scalar");
  if (bias.has_value()) {
    TORCH_CHECK(
        bias->numel() == mat2.size(1), "Bias must be size ", mat2.size(1), " but got ", bias->numel());
    // cuBLASLt reads the bias as one element per output column.
    TORCH_CHECK(bias->dim() == 1, "_scaled_mm_out_cuda: expected bias to be 1-D, got ", bias->dim(), "-D");
  }
  TORCH_CHECK(
      mat1.size(1) % 16 == 0,
      "Expected trailing dimension of mat1 to be divisible by 16 ",
      "but got mat1 shape: (", mat1.size(0), "x", mat1.size(1), ".");
  TORCH_CHECK(
      mat2.size(0) % 16 == 0 && mat2.size(1) % 16 == 0,
      "mat2 shape (", mat2.size(0), "x", mat2.size(1), " must be divisible by 16");
  TORCH_CHECK(
      !out_dtype.has_value() || *out_dtype == out_scalar_type, "out_dtype must match output matrix type");
  TORCH_CHECK(amax_scalar_type == at::kFloat, "amax must be a float scalar");
  TORCH_CHECK(is_float8_type(mat1.scalar_type()), "Expected mat1 to be Float8 matrix got ", mat1.scalar_type());
  TORCH_CHECK(is_float8_type(mat2.scalar_type()), "Expected mat2 to be Float8 matrix got ", mat2.scalar_type());
  check_cublaslt_float8_type("mat1", mat1.scalar_type());
  check_cublaslt_float8_type("mat2", mat2.scalar_type());
  TORCH_CHECK(
      !(mat1.scalar_type() == at::kFloat8_e5m2 && mat2.scalar_type() == at::kFloat8_e5m2),
      "Multiplication of two Float8_e5m2 matrices is not supported");
  if (bias.has_value()) {
    const auto bias_type = bias->scalar_type();
    TORCH_CHECK(
        bias_type == at::kHalf || bias_type == at::kBFloat16,
        "Bias must be either Half or BFloat16, but got ", bias_type);
    if (out_scalar_type == at::kFloat || out_scalar_type == at::kBFloat16) {
      TORCH_CHECK(
          bias_type == at::kBFloat16,
          "Bias must be BFloat16 to compute ", out_scalar_type, " output, but got ", bias_type);
    } else if (out_scalar_type == at::kHalf) {
      TORCH_CHECK(bias_type == at::kHalf, "Bias must be Float16 to compute ", "Half", " output, but got ", bias_type);
    }
  }
}

// A residual must have the output's dtype (when out_dtype was given) or be
// Half/BFloat16 while the output is Float8.
inline void check_scaled_mm_residual_dtype(
    c10::ScalarType residual_type,
    const std::optional<c10::ScalarType>& out_dtype,
    c10::ScalarType out_scalar_type) {
  const bool same_as_out = out_dtype.has_value() && residual_type == *out_dtype;
  const bool lowp_for_fp8 =
      (residual_type == at::kHalf || residual_type == at::kBFloat16) && is_float8_type(out_scalar_type);
  TORCH_CHECK(
      same_as_out || lowp_for_fp8,
      "mat3 must have the same dtype as out or be Float16/BFloat16 when out_dtype is Float8");
}

// Shape of the FP8 operator's result: the product's.  `other` must
// broadcast to it, for every output dtype: a Float8 output takes the
// residual inside the GEMM (PyTorch cannot add to a Float8 tensor), and any
// other output adds it to the product in place, which cannot grow.  Raises,
// before any work, when `other` does not broadcast or would make the sum
// larger than the product.
inline std::vector<c10::SymInt> scaled_mm_result_shape(c10::SymIntArrayRef product_shape, const at::Tensor* other) {
  if (other != nullptr) {
    const c10::SymDimVector sum_shape = at::infer_size_symdimvector(product_shape, other->sym_sizes());
    TORCH_CHECK(
        c10::SymIntArrayRef(sum_shape).equals(product_shape),
        "cublas_scaled_matmul_add_activation: other must broadcast to the product's shape ", product_shape,
        " (it is added to the product in place), got other of shape ", other->sym_sizes());
  }
  return product_shape.vec();
}

// Output shape of the FP8 product: input's shape with the last entry
// replaced by N (T: int64_t for real tensors, c10::SymInt for meta ones).
template <typename T>
std::vector<T> scaled_mm_output_shape(c10::ArrayRef<T> input_sizes, const T& n) {
  TORCH_CHECK(
      !input_sizes.empty(),
      "cublas_scaled_matmul_add_activation: expected input to have at least 1 dimension, got 0");
  std::vector<T> shape(input_sizes.begin(), input_sizes.end());
  shape.back() = n;
  return shape;
}

}  // namespace cuda
}  // namespace quorlin
