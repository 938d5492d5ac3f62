#pragma once

// The 2-D operands of an FP8 linear layer, shared by the scaled-matmul
// placeholder and the cuBLASLt FP8 operator.

#include <utility>

#include <ATen/ATen.h>
#include <c10/core/ScalarType.h>
#include <c10/core/SymBool.h>

namespace quorlin {
namespace utils {

// Dtypes a scale factor may have: real numbers that convert to float32 (not
// complex, quantized, bit-container or packed types).
inline bool isScaleType(at::ScalarType t) {
  return (at::isFloatingType(t) && t != at::ScalarType::Float4_e2m1fn_x2) || at::isIntegralType(t, true);
}

// `input` [..., K] as [rows, K] and the transpose of `weight` [N, K], both
// contiguous, as the scaled matrix multiply takes them.  The rows are the
// product of the leading sizes (reshape cannot infer them when K is 0).
// An empty inner dimension (K = 0 on both sides) is a product of zeros: it
// becomes 16 zero columns, so that bias, scales and output type still
// follow the scaled matrix multiply's own rules (and its alignment to 16
// holds).  Mismatched operands are left for its shape check.
inline std::pair<at::Tensor, at::Tensor> scaledMmOperands(const at::Tensor& input, const at::Tensor& weight) {
  c10::SymInt rows = 1;
  for (int64_t d = 0; d + 1 < input.dim(); ++d) {
    rows = rows * input.sym_size(d);
  }
  const c10::SymInt k = input.sym_size(-1);
  const bool empty_inner = weight.dim() == 2 && TORCH_GUARD_SIZE_OBLIVIOUS(k.sym_eq(0)) &&
      TORCH_GUARD_SIZE_OBLIVIOUS(weight.sym_size(1).sym_eq(0));
  if (empty_inner) {
    constexpr int64_t kAlignedZeros = 16;
    return {at::zeros_symint({rows, kAlignedZeros}, input.options()),
            at::zeros_symint({weight.sym_size(0), kAlignedZeros}, weight.options()).t()};
  }
  return {input.reshape_symint({rows, k}), weight.t()};
}

}  // namespace utils
}  // namespace quorlin
