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
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <cudnn.h>

#include <ATen/Context.h>
#include <ATen/core/Tensor.h>
#include <c10/core/MemoryFormat.h>
#include <c10/core/ScalarType.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>
#include <c10/util/env.h>

#include "common/torch_compat.h"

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

// TORCH_CUDNN_USE_HEURISTIC_MODE_B, which makes the convolution plans and
// the forward attention graphs take heuristic mode B: true only for "1";
// PyTorch's reader warns for values other than "0" and "1".
inline bool readHeuristicModeB() {
  return c10::utils::check_env("TORCH_CUDNN_USE_HEURISTIC_MODE_B") == true;
}

// ---------------------------------------------------------------------------
// cuDNN data types and pointwise modes

// The cuDNN data type of a PyTorch dtype.  Throws std::runtime_error for a
// dtype cuDNN has no type for.
inline cudnnDataType_t getCudnnDataTypeFromScalarType(at::ScalarType dtype) {
  switch (dtype) {
    case at::kQInt8:
      return CUDNN_DATA_INT8;
    case at::kFloat:
      return CUDNN_DATA_FLOAT;
    case at::kByte:
      return CUDNN_DATA_UINT8;
    case at::kChar:
      return CUDNN_DATA_INT8;
    case at::kInt:
      return CUDNN_DATA_INT32;
    case at::kHalf:
      return CUDNN_DATA_HALF;
    case at::kDouble:
      return CUDNN_DATA_DOUBLE;
    case at::kBFloat16:
      return CUDNN_DATA_BFLOAT16;
    default:
      throw std::runtime_error(
          std::string("getCudnnDataTypeFromScalarType() not supported for ") + c10::toString(dtype));
  }
}

inline cudnnDataType_t getCudnnDataType(const at::Tensor& tensor) {
  return getCudnnDataTypeFromScalarType(tensor.scalar_type());
}

// The backend-API pointwise mode of a legacy activation mode.
inline cudnnPointwiseMode_t getCudnnPointwiseMode(cudnnActivationMode_t activation_mode) {
  switch (activation_mode) {
    case CUDNN_ACTIVATION_SIGMOID:
      return CUDNN_POINTWISE_SIGMOID_FWD;
    case CUDNN_ACTIVATION_RELU:
      return CUDNN_POINTWISE_RELU_FWD;
    case CUDNN_ACTIVATION_TANH:
      return CUDNN_POINTWISE_TANH_FWD;
    case CUDNN_ACTIVATION_ELU:
      return CUDNN_POINTWISE_ELU_FWD;
    case CUDNN_ACTIVATION_IDENTITY:
      return CUDNN_POINTWISE_IDENTITY;
    case CUDNN_ACTIVATION_SWISH:
      return CUDNN_POINTWISE_SWISH_FWD;
    default:
      TORCH_CHECK(false, "Unsupported pointwise mode");
  }
}

// ---------------------------------------------------------------------------
// Convolution problems

constexpr int kMaxConvDims = 5;
constexpr int kMaxConvSpatialDims = 3;

// One convolution problem: the legacy algorithm-cache key and the first
// member of the backend-API plan-cache keys.  Zero-filled before it is set.
struct ConvolutionParams {
  c10::DeviceIndex device_id;
  cudnnDataType_t dataType;
  int input_size[kMaxConvDims];
  uint8_t input_dim;
  at::MemoryFormat memory_format;
  int weight_size[kMaxConvDims];
  int padding[kMaxConvSpatialDims];
  int stride[kMaxConvSpatialDims];
  int dilation[kMaxConvSpatialDims];
  int64_t groups;
  bool deterministic;
  bool allow_tf32;
};
static_assert(std::is_trivially_copyable_v<ConvolutionParams>, "ConvolutionParams must stay a plain record");

// Fills *params from the convolution's tensors and arguments (sizes and
// lists narrowed to 32 bits) for a run on device `device` (the input's, as
// the back end's calls tell it).  An input dtype without cuDNN type throws
// before anything is written.
inline void setConvolutionParams(
    ConvolutionParams* params,
    const at::Tensor& input,
    const at::Tensor& weight,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation,
    int64_t groups,
    bool deterministic,
    bool allow_tf32,
    at::MemoryFormat memory_format,
    c10::DeviceIndex device) {
  const cudnnDataType_t dataType = getCudnnDataType(input);
  // The record has room for 5 dimensions and 3 spatial ones.
  TORCH_INTERNAL_ASSERT(input.dim() <= kMaxConvDims && weight.dim() >= input.dim());
  TORCH_INTERNAL_ASSERT(
      padding.size() <= kMaxConvSpatialDims && stride.size() >= padding.size() && dilation.size() >= padding.size());
  std::memset(params, 0, sizeof(ConvolutionParams));
  params->device_id = device;
  params->dataType = dataType;
  params->input_dim = static_cast<uint8_t>(input.dim());
  params->memory_format = memory_format;
  for (int64_t i = 0; i < input.dim(); ++i) {
    params->input_size[i] = static_cast<int>(input.size(i));
    params->weight_size[i] = static_cast<int>(weight.size(i));
  }
  for (size_t i = 0; i < padding.size(); ++i) {
    params->padding[i] = static_cast<int>(padding[i]);
    params->stride[i] = static_cast<int>(stride[i]);
    params->dilation[i] = static_cast<int>(dilation[i]);
  }
  params->groups = groups;
  params->deterministic = deterministic;
  params->allow_tf32 = allow_tf32;
}

namespace detail {

// "[a, b, c]" over the first `count` entries (never beyond `capacity`).
inline void writeIntList(std::ostream& out, const int* values, size_t count, size_t capacity) {
  out << "[";
  for (size_t i = 0; i < count && i < capacity; ++i) {
    out << (i == 0 ? "" : ", ") << values[i];
  }
  out << "]";
}

inline const char* pythonBool(bool value) {
  return value ? "True" : "False";
}

}  // namespace detail

// The parameter dump carried by cuDNN convolution errors.
inline std::ostream& operator<<(std::ostream& out, const ConvolutionParams& params) {
  out << "ConvolutionParams \n";
  out << "    padding = ";
  detail::writeIntList(out, params.padding, kMaxConvSpatialDims, kMaxConvSpatialDims);
  out << "\n    stride = ";
  detail::writeIntList(out, params.stride, kMaxConvSpatialDims, kMaxConvSpatialDims);
  out << "\n    dilation = ";
  detail::writeIntList(out, params.dilation, kMaxConvSpatialDims, kMaxConvSpatialDims);
  out << "\n    groups = " << params.groups << "\n";
  out << "    deterministic = " << (params.deterministic ? "true" : "false") << "\n";
  out << "    allow_tf32 = " << (params.allow_tf32 ? "true" : "false") << "\n";
  return out;
}

// A short PyTorch script that sets up the same convolution, for error
// reports.
inline std::string repro_from_args(const ConvolutionParams& params) {
  const unsigned dim = params.input_dim;
  const unsigned spatial = dim - 2u;
  const char* type = "unsupported";
  switch (params.dataType) {
    case CUDNN_DATA_FLOAT:
      type = "float";
      break;
    case CUDNN_DATA_DOUBLE:
      type = "double";
      break;
    case CUDNN_DATA_HALF:
      type = "half";
      break;
    default:
      break;
  }
  std::string memory_format;
  if (params.memory_format == at::MemoryFormat::ChannelsLast ||
      params.memory_format == at::MemoryFormat::ChannelsLast3d) {
    memory_format = std::string(".to(memory_format=torch.") + (dim == 4 ? "channels_last" : "channels_last_3d") + ")";
  }
  const int in_channels = static_cast<int>(params.weight_size[1] * params.groups);
  const int out_channels = params.weight_size[0];

  std::ostringstream ss;
  ss << "You can try to repro this exception using the following code snippet. "
     << "If that doesn't trigger the error, please include your original repro script when reporting this issue.\n\n";
  ss << "import torch\n";
  ss << "torch.backends.cuda.matmul.allow_tf32 = " << detail::pythonBool(compat::allowTF32CuBLAS()) << "\n";
  ss << "torch.backends.cudnn.benchmark = " << detail::pythonBool(at::globalContext().benchmarkCuDNN()) << "\n";
  ss << "torch.backends.cudnn.deterministic = " << detail::pythonBool(params.deterministic) << "\n";
  ss << "torch.backends.cudnn.allow_tf32 = " << detail::pythonBool(params.allow_tf32) << "\n";
  ss << "data = torch.randn(";
  detail::writeIntList(ss, params.input_size, dim, kMaxConvDims);
  ss << ", dtype=torch." << type << ", device='cuda', requires_grad=True)" << memory_format << "\n";
  ss << "net = torch.nn.Conv" << spatial << "d(" << in_channels << ", " << out_channels << ", kernel_size=";
  detail::writeIntList(ss, params.weight_size + 2, spatial, kMaxConvDims - 2);
  ss << ", padding=";
  detail::writeIntList(ss, params.padding, spatial, kMaxConvSpatialDims);
  ss << ", stride=";
  detail::writeIntList(ss, params.stride, spatial, kMaxConvSpatialDims);
  ss << ", dilation=";
  detail::writeIntList(ss, params.dilation, spatial, kMaxConvSpatialDims);
  ss << ", groups=" << params.groups << ")\n";
  ss << "net = net.cuda()." << type << "()" << memory_format << "\n";
  ss << "out = net(data)\n";
  ss << "out.backward(torch.randn_like(out))\n";
  ss << "torch.cuda.synchronize()\n\n";
  return ss.str();
}

// ---------------------------------------------------------------------------
// Backend-API plan-cache keys

// The largest power of two, at most 32, that divides `address`.
inline uint8_t alignmentOfAddress(uintptr_t address) {
  uint8_t alignment = 1;
  for (int i = 0; i < 5 && address % (2u * alignment) == 0; ++i) {
    alignment *= 2;
  }
  return alignment;
}

// Alignment in bytes of the tensor's first element (storage offset included).
inline uint8_t getAlignment(const at::Tensor& t) {
  return alignmentOfAddress(reinterpret_cast<uintptr_t>(t.const_data_ptr()));
}

// Key of a single-convolution execution plan.
struct CacheKey {
  ConvolutionParams params;
  cudnnBackendDescriptorType_t operation;
  uint8_t x_alignment;
  uint8_t w_alignment;
  uint8_t y_alignment;
};

// Key of a convolution + residual add + bias + activation execution plan.
struct CacheKeyFused {
  ConvolutionParams params;
  uint8_t x_alignment;
  uint8_t w_alignment;
  uint8_t y_alignment;
  uint8_t z_alignment;
  uint8_t b_alignment;
  float alpha;
  cudnnPointwiseMode_t activation_mode;
  bool with_bias;
};

struct CacheKeyWrapper : ParamsWrapper<CacheKey> {
  CacheKeyWrapper(
      c10::DeviceIndex device,
      cudnnBackendDescriptorType_t operation,
      const at::Tensor& y,
      const at::Tensor& x,
      const at::Tensor& w,
      at::IntArrayRef padding,
      at::IntArrayRef stride,
      at::IntArrayRef dilation,
      int64_t groups,
      bool deterministic,
      bool allow_tf32) {
    setConvolutionParams(
        &pod.params, x, w, padding, stride, dilation, groups, deterministic, allow_tf32,
        compat::cudnnConvSuggestMemoryFormat(x, w), device);
    pod.operation = operation;
    pod.x_alignment = getAlignment(x);
    pod.w_alignment = getAlignment(w);
    pod.y_alignment = getAlignment(y);
  }
  CacheKeyWrapper(const CacheKeyWrapper&) = default;
};

struct CacheKeyFusedWrapper : ParamsWrapper<CacheKeyFused> {
  CacheKeyFusedWrapper(
      c10::DeviceIndex device,
      const at::Tensor& y,
      const at::Tensor& x,
      const at::Tensor& w,
      const at::Tensor& z,
      const at::Tensor& b,
      float alpha,
      at::IntArrayRef padding,
      at::IntArrayRef stride,
      at::IntArrayRef dilation,
      int64_t groups,
      bool deterministic,
      bool allow_tf32,
      cudnnPointwiseMode_t activation_mode,
      bool with_bias) {
    setConvolutionParams(
        &pod.params, x, w, padding, stride, dilation, groups, deterministic, allow_tf32,
        compat::cudnnConvSuggestMemoryFormat(x, w), device);
    pod.x_alignment = getAlignment(x);
    pod.y_alignment = getAlignment(y);
    pod.w_alignment = getAlignment(w);
    pod.z_alignment = getAlignment(z);
    pod.b_alignment = getAlignment(b);
    pod.alpha = alpha;
    pod.activation_mode = activation_mode;
    pod.with_bias = with_bias;
  }
  CacheKeyFusedWrapper(const CacheKeyFusedWrapper&) = default;
};

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
