#pragma once

// Byte-wise cache keys shared by the cuDNN convolution plan caches and the
// cuDNN attention graph caches.
//
// A key is a plain record that is zero-filled over all its bytes (the gaps
// between fields included) before any field is set, so that two records
// built from the same inputs are byte-identical.  Keys are then hashed with
// 32-bit FNV-1a and compared with memcmp: one pass over the record per
// lookup.

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>

#include <c10/util/Exception.h>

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

// Parses `text` as std::stoi does (leading white space, an optional sign,
// then the digits up to the first non-digit); nullopt when no digits can be
// read or the value does not fit a 32-bit int.
inline std::optional<int> parseLeadingInt(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

constexpr int kDefaultLRUCacheLimit = 10000;

// Entry limit of each per-thread plan or graph cache, from
// TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT (read once per process): negative
// means no caching, 0 no limit, a positive value the most entries a cache
// keeps per thread.  A value that is not a number gives a warning and the
// default.
inline int lruCacheLimitFromEnv(const char* value) {
  if (value == nullptr) {
    return kDefaultLRUCacheLimit;
  }
  const std::optional<int> limit = parseLeadingInt(value);
  if (!limit) {
    TORCH_WARN(
        "invalid TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT,", " using default LRU cache limit of ", kDefaultLRUCacheLimit,
        " entries.");
    return kDefaultLRUCacheLimit;
  }
  return *limit;
}

inline int getLRUCacheLimit() {
  static const int limit = lruCacheLimitFromEnv(std::getenv("TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT"));
  return limit;
}

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
