#pragma once

// Element and accumulation types of the group-norm kernels.

#include <cstdint>
#include <type_traits>

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

namespace quorlin {
namespace cuda {
namespace group_norm {

// Accumulation type: float for float, Half and BFloat16; double for double.
template <typename T>
struct AccType {
  using type = float;
};
template <>
struct AccType<double> {
  using type = double;
};
template <typename T>
using acc_type = typename AccType<T>::type;

// Activation codes (act_fn_option) of the elementwise kernels.
// group_norm_act produces 0 to 3; 4 is reached only through the host
// wrappers.
inline constexpr int64_t kActNone = 0;
inline constexpr int64_t kActRelu = 1;
inline constexpr int64_t kActSilu = 2;
inline constexpr int64_t kActGelu = 3;  // erf form
inline constexpr int64_t kActGeluTanh = 4;  // tanh approximation
inline constexpr int64_t kNumActFnOptions = 5;

// The 16-bit element types, whose kernels round some intermediate values
// to T.
template <typename T>
inline constexpr bool is_16bit_v = std::is_same_v<T, c10::Half> || std::is_same_v<T, c10::BFloat16>;

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin
