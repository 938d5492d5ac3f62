#pragma once

// Compute-capability bounds of fast paths that run only on some GPU
// generations.
//
// Header-only and free of CUDA headers: `check_sm_version` reads the
// `major` and `minor` fields of whatever device-properties record it is
// handed (cudaDeviceProp on the GPU path, a plain record in tests).

namespace quorlin {
namespace utils {

// A device's compute capability.
struct DeviceCapability {
  int major;
  int minor;
};

// A compute capability Major.Minor, as a type.
template <int Major, int Minor>
struct SMVersion {
  static constexpr int major = Major;
  static constexpr int minor = Minor;
};

// True when lower_bound <= (dprops.major, dprops.minor) <= upper_bound, in
// lexicographic order.
template <typename lower_bound, typename upper_bound, typename DeviceProps>
constexpr bool check_sm_version(const DeviceProps& dprops) {
  const bool is_gte_lower_bound =
      dprops.major > lower_bound::major || (dprops.major == lower_bound::major && dprops.minor >= lower_bound::minor);
  const bool is_lte_upper_bound =
      dprops.major < upper_bound::major || (dprops.major == upper_bound::major && dprops.minor <= upper_bound::minor);
  return is_gte_lower_bound && is_lte_upper_bound;
}

}  // namespace utils
}  // namespace quorlin
