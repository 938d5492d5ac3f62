#pragma once

// PyTorch's scaled matrix multiply as the placeholder operators use it.
//
// Older releases took the scales as optional operands and returned the
// product together with an absolute-maximum tensor; the installed release
// requires scale_a and scale_b and returns the product alone.  Callers here
// pass optional scales and get the product: a missing scale becomes a
// one-element float32 one on the operand's device (unit scaling).

#include <ATen/ATen.h>

#include <optional>

namespace quorlin {
namespace inductor {

inline at::Tensor unitScale(const at::Tensor& like) {
  return at::ones({1}, like.options().dtype(at::kFloat));
}

inline at::Tensor scaledMm(
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const std::optional<at::Tensor>& bias,
    std::optional<at::ScalarType> out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result,
    bool use_fast_accum) {
  const at::Tensor scale_a_ = scale_a.has_value() ? *scale_a : unitScale(mat1);
  const at::Tensor scale_b_ = scale_b.has_value() ? *scale_b : unitScale(mat1);
  return at::_scaled_mm(mat1, mat2, scale_a_, scale_b_, bias, scale_result, out_dtype, use_fast_accum);
}

}  // namespace inductor
}  // namespace quorlin
