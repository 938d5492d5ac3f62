#pragma once

// Activations fused into the group-norm kernels, and their derivatives.
//
// Both work on accumulation-type values.  For Half and BFloat16 the value
// passed in is already rounded to T, the result is rounded to T, and the
// intermediate steps named below are rounded to T as they are formed.

#include "cuda/group_norm/gn_utils.cuh"

namespace quorlin {
namespace cuda {
namespace group_norm {

// Single-precision constants, widened (not recomputed) in double instances.
inline constexpr float kInvSqrt2 = 0.70710677f;       // 1/sqrt(2)
inline constexpr float kInvSqrt2Pi = 0.398942292f;    // 1/sqrt(2*pi)
inline constexpr float kSqrt2OverPi = 0.7978846f;     // sqrt(2/pi)
inline constexpr float kGeluTanhCubic = 0.044715f;

// act(y).  relu keeps NaN, as ATen's relu does.
template <typename T, int64_t act>
__host__ __device__ __forceinline__ acc_type<T> activate(acc_type<T> y) {
  using acc = acc_type<T>;
  if constexpr (act == kActNone) {
    return y;
  } else if constexpr (act == kActRelu) {
    return (y > acc(0) || gn_isnan(y)) ? y : acc(0);
  } else if constexpr (act == kActSilu) {
    return round_to<T>(gn_div(y, acc(1) + gn_exp(-y)));
  } else if constexpr (act == kActGelu) {
    const acc half_y = round_to<T>(acc(0.5) * y);
    return round_to<T>(half_y * (acc(1) + gn_erf(y * acc(kInvSqrt2))));
  } else {
    static_assert(act == kActGeluTanh, "unknown activation code");
    acc t = y * acc(kGeluTanhCubic);
    t = y * t;
    const acc u = gn_fma(y, t, y);
    const acc half_y = round_to<T>(acc(0.5) * y);
    return round_to<T>(half_y * (acc(1) + gn_tanh(u * acc(kSqrt2OverPi))));
  }
}

// act'(z), shared by the width reduction and the input-gradient kernel.
template <typename T, int64_t act>
__host__ __device__ __forceinline__ acc_type<T> act_derivative(acc_type<T> z) {
  using acc = acc_type<T>;
  if constexpr (act == kActNone) {
    return acc(1);
  } else if constexpr (act == kActRelu) {
    return z > acc(0) ? acc(1) : acc(0);
  } else if constexpr (act == kActSilu) {
    // sigma * (1 + z * (1 - sigma))
    const acc sigma = round_to<T>(gn_div(acc(1), acc(1) + gn_exp(-z)));
    if constexpr (is_16bit_v<T>) {
      const acc one_minus = round_to<T>(acc(1) - sigma);
      const acc bracket = round_to<T>(acc(1) + round_to<T>(z * one_minus));
      return round_to<T>(sigma * bracket);
    } else {
      return sigma * gn_fma(z, acc(1) - sigma, acc(1));
    }
  } else if constexpr (act == kActGelu) {
    // Phi(z) + z * phi(z)
    const acc cdf = round_to<T>(acc(0.5) * (acc(1) + gn_erf(z * acc(kInvSqrt2))));
    const acc exponent = round_to<T>(round_to<T>(acc(-0.5) * z) * z);
    const acc pdf = round_to<T>(acc(kInvSqrt2Pi) * gn_exp(exponent));
    if constexpr (is_16bit_v<T>) {
      return round_to<T>(cdf + round_to<T>(z * pdf));
    } else {
      return gn_fma(z, pdf, cdf);
    }
  } else {
    static_assert(act == kActGeluTanh, "unknown activation code");
    // 0.5 (1 + t) + k3 (1 + 3 k4 z^2) * 0.5 z (1 - t^2), t = tanh(k3 (z + k4 z^3))
    const acc z2 = round_to<T>(z * z);
    if (gn_isinf(z2)) {
      // t is exactly +-1 long before z*z overflows; the derivative's limit,
      // not inf * 0.
      return z > acc(0) ? acc(1) : acc(0);
    }
    const acc z3 = round_to<T>(z2 * z);
    const acc t = gn_tanh(acc(kSqrt2OverPi) * gn_fma(acc(kGeluTanhCubic), z3, z));
    const acc half_z = round_to<T>(acc(0.5) * z);
    const acc k5 = acc(3) * acc(kGeluTanhCubic);
    const acc slope = acc(kSqrt2OverPi) * gn_fma(k5, z2, acc(1));
    return round_to<T>(gn_fma(slope, half_z * (acc(1) - t * t), acc(0.5) * (acc(1) + t)));
  }
}

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin
