#pragma once

// Byte-wise cache keys shared by the cuDNN convolution plan caches and the
// cuDNN attention graph caches.
//
// A key is a plain record that is zero-filled over all its bytes (the gaps
// between fields included) before any field is set, so that two records
// built from the same inputs are byte-identical.  Keys are then hashed with
// 32-bit FNV-1a and compared with memcmp: one pass over the record per
// lookup.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quorlin {
namespace cuda {
namespace cudnn {

// 32-bit FNV-1a over `size` bytes, widened to size_t without sign extension.
inline size_t fnv1aHash(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t value = 0x811C9DC5u;
  for (size_t i = 0; i < size; ++i) {
    value ^= bytes[i];
    value *= 16777619u;  // 0x01000193, modulo 2^32 by unsigned overflow
  }
  return static_cast<size_t>(value);
}

// Hash and equality of a plain record used directly as a map key.
template <typename Params>
struct ParamsHash {
  static_assert(std::is_trivially_copyable_v<Params>, "ParamsHash needs a plain record");
  size_t operator()(const Params& params) const {
    return fnv1aHash(&params, sizeof(Params));
  }
};

template <typename Params>
struct ParamsEqual {
  static_assert(std::is_trivially_copyable_v<Params>, "ParamsEqual needs a plain record");
  bool operator()(const Params& a, const Params& b) const {
    return std::memcmp(&a, &b, sizeof(Params)) == 0;
  }
};

// A plain record `pod`, zero-filled on construction and copied and compared
// over all its bytes.  Key types derive from it and fill `pod` in their
// constructors.
template <typename T>
struct ParamsWrapper {
  static_assert(std::is_trivially_copyable_v<T>, "ParamsWrapper needs a plain record");

  T pod;

  ParamsWrapper() {
    std::memset(&pod, 0, sizeof(T));
  }
  ParamsWrapper(const ParamsWrapper& other) {
    std::memcpy(&pod, &other.pod, sizeof(T));
  }
  ParamsWrapper(ParamsWrapper&& other) noexcept {
    std::memcpy(&pod, &other.pod, sizeof(T));
  }
  ParamsWrapper& operator=(const ParamsWrapper& other) {
    std::memcpy(&pod, &other.pod, sizeof(T));
    return *this;
  }
  ParamsWrapper& operator=(ParamsWrapper&& other) noexcept {
    std::memcpy(&pod, &other.pod, sizeof(T));
    return *this;
  }

  bool operator==(const ParamsWrapper& other) const {
    return std::memcmp(&pod, &other.pod, sizeof(T)) == 0;
  }
};

// Hash of a wrapper's record, for maps keyed by wrappers (with the
// wrapper's operator== as equality).
template <typename Wrapper>
struct ParamsWrapperHash {
  size_t operator()(const Wrapper& wrapper) const {
    return fnv1aHash(&wrapper.pod, sizeof(wrapper.pod));
  }
};

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
