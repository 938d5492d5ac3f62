#pragma once

// When cudnn_scaled_dot_product_attention may run on cuDNN.
//
// Seven checks run in order and the first that fails decides: the call
// then takes ATen's scaled_dot_product_attention.  Each check is a pure
// function of the arguments and of what it asks an AttentionPlatform (the
// device's compute capability, the loaded cuDNN's version, grad mode), so
// the tests answer for a GPU that is not there.  A check explains its
// refusal into `why` when given one; texts are never built otherwise.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/util/StringUtil.h>

#include "common/cuda_utils.h"

namespace quorlin {
namespace cuda {

// The operator's arguments, as every check receives them.
struct sdp_params {
  const at::Tensor& query;
  const at::Tensor& key;
  const at::Tensor& value;
  std::optional<at::Tensor> attn_mask;
  double dropout;
  bool is_causal;
};

using utils::DeviceCapability;

// What the checks ask of the machine.  `capability` is asked only after
// query, key and value are known to be on one CUDA device.
class AttentionPlatform {
 public:
  virtual ~AttentionPlatform() = default;
  virtual bool is_cuda(const at::Tensor& t) const = 0;
  virtual DeviceCapability capability(const at::Tensor& query) const = 0;
  // As cudnnGetVersion() spells it: 90000 is 9.0.0, 8903 is 8.9.3.
  virtual int64_t cudnn_version() const = 0;
  virtual bool grad_mode_enabled() const = 0;
};

using Reasons = std::vector<std::string>;

template <typename... Args>
void explain(Reasons* why, const Args&... args) {
  if (why != nullptr) {
    why->push_back(c10::str(args...));
  }
}

// ---------------------------------------------------------------------------
// Pure rules

// cuDNN's limits on lengths and head_dim for fp16/bf16 attention, by
// version and GPU generation; null when the call fits.  Below 9.0.0 the
// rules are those of the 8.9 releases; from 9.0.0 on, head_dim is bounded
// by 256 and by the backend's per-architecture limits.
inline const char* cudnn_shape_rule(
    int64_t version,
    int cc_major,
    int64_t s_q,
    int64_t s_kv,
    int64_t d,
    bool dropout,
    bool is_causal) {
  if (version >= 90000) {
    if (d % 8 != 0 || d > 256) {
      return "head_dim should be a multiple of 8 and no more than 256";
    }
    if (version == 91000 || version == 91001) {
      return "cuDNN 9.10.0 and 9.10.1 have known faults in fp16/bf16 attention; 9.10.2 or newer is needed";
    }
    if (d > 128 && ((cc_major == 8 && version <= 90900) || (cc_major == 10 && version < 90900))) {
      return "head_dim above 128 needs a newer cuDNN on this gpu architecture";
    }
    if (s_q == 1 && version <= 90900 && (is_causal || (cc_major == 10 && d > 128))) {
      return "s_q of 1 with a causal mask or head_dim above 128 needs cuDNN 9.10 or newer";
    }
    return nullptr;
  }
  if (d % 8 != 0 || d > 128) {
    return "head_dim should be a multiple of 8 and no more than 128";
  }
  if (version < 8903) {
    return "SDPA fprop requires cudnn 8.9.3 or higher";
  }
  if (version < 8906 && dropout) {
    return "Dropout reference is only supported on 8.9.6 onwards.";
  }
  if (s_q < 64) {
    return "s_q less than 64 is not supported before cudnn 9.0.0";
  }
  if ((s_q % 64 != 0 || s_kv % 64 != 0) && dropout) {
    return "s_q not a multiple of 64 with padding/dropout is not supported with cudnn version 9.0.0";
  }
  if (s_kv % 64 != 0 && version < 8906) {
    return "not-multiple-of-64 seq_kv is not supported below 8.9.6";
  }
  return nullptr;
}

// The four layouts of query, key and value that the cuDNN graph accepts,
// in the order they are tried and reported.
enum class QKVLayout : int { PackedQKV = 0, PackedKV = 1, UnpackedQKV = 2, Contiguous = 3 };
constexpr int kNumQKVLayouts = 4;
constexpr std::array<const char*, kNumQKVLayouts> kQKVLayoutNames{"packed QKV", "packed KV", "unpacked QKV",
                                                                 "contiguous"};
constexpr std::array<const char*, 3> kQKVTensorNames{"Query", "Key", "Value"};

// Strides that tensor `role` (0 query, 1 key, 2 value) of sequence length
// `s` must have in `layout`, with the query's heads `h` and head_dim `d`.
inline std::array<int64_t, 4> qkv_layout_strides(QKVLayout layout, int role, int64_t h, int64_t s, int64_t d) {
  switch (layout) {
    case QKVLayout::PackedQKV:
      return {3 * s * h * d, d, 3 * h * d, 1};
    case QKVLayout::PackedKV:
      if (role == 0) {
        return {s * h * d, d, h * d, 1};
      }
      return {2 * s * h * d, d, 2 * h * d, 1};
    case QKVLayout::UnpackedQKV:
      return {s * h * d, d, h * d, 1};
    case QKVLayout::Contiguous:
      return {s * h * d, s * d, d, 1};
  }
  return {};
}

// Bit (layout * 3 + role) is set when that tensor does not have the
// layout's strides.  The layout fits when one layout has no bit set.
inline uint32_t qkv_layout_mismatches(
    at::IntArrayRef q_strides,
    at::IntArrayRef k_strides,
    at::IntArrayRef v_strides,
    int64_t h,
    int64_t s_q,
    int64_t s_k,
    int64_t s_v,
    int64_t d) {
  const std::array<at::IntArrayRef, 3> strides{q_strides, k_strides, v_strides};
  const std::array<int64_t, 3> lengths{s_q, s_k, s_v};
  uint32_t mismatches = 0;
  for (int layout = 0; layout < kNumQKVLayouts; ++layout) {
    for (int role = 0; role < 3; ++role) {
      const auto expected = qkv_layout_strides(static_cast<QKVLayout>(layout), role, h, lengths[role], d);
      if (!strides[role].equals(expected)) {
        mismatches |= 1u << (layout * 3 + role);
      }
    }
  }
  return mismatches;
}

inline bool qkv_layout_fits(uint32_t mismatches) {
  for (int layout = 0; layout < kNumQKVLayouts; ++layout) {
    if (((mismatches >> (layout * 3)) & 0x7u) == 0) {
      return true;
    }
  }
  return false;
}

// cuDNN moves Q, K and V with 16-byte vector loads and does not check the
// addresses it is given.
constexpr uintptr_t kCudnnAttentionAlignment = 16;

inline bool fits_int32(at::IntArrayRef values) {
  for (const int64_t v : values) {
    if (v < 0 || v > std::numeric_limits<int32_t>::max()) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The checks

inline bool check_all_tensors_on_device(const sdp_params& params, const AttentionPlatform& platform, Reasons* why) {
  const at::Tensor& q = params.query;
  const at::Tensor& k = params.key;
  const at::Tensor& v = params.value;
  if (!(platform.is_cuda(q) && platform.is_cuda(k) && platform.is_cuda(v))) {
    explain(
        why, "All tensors need to be on cuda device. Got query on device: ", q.device(), ", key on device: ",
        k.device(), ", value on device: ", v.device());
    return false;
  }
  if (k.device() != q.device() || v.device() != q.device()) {
    explain(
        why, "All tensors need to be on the same cuda device. Got query on device: ", q.device(),
        ", key on device: ", k.device(), ", value on device: ", v.device());
    return false;
  }
  return true;
}

inline bool check_cudnn_hardware_support(const sdp_params& params, const AttentionPlatform& platform, Reasons* why) {
  const DeviceCapability cc = platform.capability(params.query);
  if (!utils::check_sm_version<utils::SMVersion<8, 0>, utils::SMVersion<1024, 0>>(cc)) {
    explain(
        why, "cuDNN MHA only supports gpu architectures in the range [sm80, sm10240]. Attempting to run on a sm ",
        cc.major, ".", cc.minor, " gpu.");
    return false;
  }
  return true;
}

// Strided nested tensors have no strides and irregular sizes, so this runs
// before anything reads them.
inline bool check_for_nested_inputs(const sdp_params& params, const AttentionPlatform&, Reasons* why) {
  for (const at::Tensor* t : {&params.query, &params.key, &params.value}) {
    if (t->is_nested() && t->layout() == at::kStrided) {
      explain(why, "CuDNN currently does not support nested inputs.");
      return false;
    }
  }
  return true;
}

// Shapes first (4-D, key and value consistent with the query, nothing
// empty, extents that fit the graph key's 32-bit fields), then the dropout
// probability, then cuDNN's own limits.
inline bool check_cudnn_tensor_shapes(const sdp_params& params, const AttentionPlatform& platform, Reasons* why) {
  const at::Tensor& q = params.query;
  const at::Tensor& k = params.key;
  const at::Tensor& v = params.value;
  if (q.dim() != 4 || k.dim() != 4 || v.dim() != 4) {
    explain(
        why, "query, key and value should be 4-D [batch, heads, seq_len, head_dim], got query of ", q.dim(),
        " dims, key of ", k.dim(), " dims and value of ", v.dim(), " dims");
    return false;
  }
  const int64_t b = q.size(0), h = q.size(1), s_q = q.size(2), d = q.size(3), s_kv = k.size(2);
  const bool consistent = k.size(0) == b && v.size(0) == b && k.size(1) == h && v.size(1) == h && k.size(3) == d &&
      v.size(3) == d;
  if (!consistent) {
    explain(
        why, "key and value should have the query's batch size, heads and head_dim, got query ", q.sizes(), ", key ",
        k.sizes(), " and value ", v.sizes());
    return false;
  }
  if (b == 0 || h == 0 || s_q == 0 || s_kv == 0 || v.size(2) == 0 || d == 0) {
    explain(why, "cuDNN attention needs non-empty inputs, got query ", q.sizes(), ", key ", k.sizes(), " and value ",
            v.sizes());
    return false;
  }
  for (const at::Tensor* t : {&q, &k, &v}) {
    if (!fits_int32(t->sizes()) || !fits_int32(t->strides())) {
      explain(why, "sizes and strides of query, key and value should fit 32-bit integers, got sizes ", t->sizes(),
              " and strides ", t->strides());
      return false;
    }
  }
  if (!(params.dropout >= 0.0 && params.dropout < 1.0)) {
    explain(why, "dropout_p should be in [0, 1), got ", params.dropout);
    return false;
  }
  const bool dropout = params.dropout != 0.0;
  const char* rule = cudnn_shape_rule(
      platform.cudnn_version(), platform.capability(q).major, s_q, s_kv, d, dropout, params.is_causal);
  if (rule != nullptr) {
    explain(why, rule);
    return false;
  }
  return true;
}

inline bool check_cudnn_layout(const sdp_params& params, const AttentionPlatform&, Reasons* why) {
  const at::Tensor& q = params.query;
  const at::Tensor& k = params.key;
  const at::Tensor& v = params.value;
  const uint32_t mismatches =
      qkv_layout_mismatches(q.strides(), k.strides(), v.strides(), q.size(1), q.size(2), k.size(2), v.size(2), q.size(3));
  if (!qkv_layout_fits(mismatches)) {
    if (why != nullptr) {
      const std::array<const at::Tensor*, 3> tensors{&q, &k, &v};
      for (int layout = 0; layout < kNumQKVLayouts; ++layout) {
        for (int role = 0; role < 3; ++role) {
          if (mismatches & (1u << (layout * 3 + role))) {
            explain(why, kQKVTensorNames[role], " tensor was not in cuDNN-supported ", kQKVLayoutNames[layout],
                    " layout", tensors[role]->strides());
          }
        }
      }
    }
    return false;
  }
  for (int role = 0; role < 3; ++role) {
    const at::Tensor& t = role == 0 ? q : (role == 1 ? k : v);
    if (reinterpret_cast<uintptr_t>(t.const_data_ptr()) % kCudnnAttentionAlignment != 0) {
      explain(why, kQKVTensorNames[role], " tensor data is not ", kCudnnAttentionAlignment, "-byte aligned");
      return false;
    }
  }
  return true;
}

inline bool input_requires_grad(const sdp_params& params) {
  return params.query.requires_grad() || params.key.requires_grad() || params.value.requires_grad();
}

inline bool check_cudnn_requires_grad(const sdp_params& params, const AttentionPlatform& platform, Reasons* why) {
  if (input_requires_grad(params) && platform.grad_mode_enabled()) {
    explain(why, "CuDNN does not currently support inputs with requires_grad=True.");
    return false;
  }
  return true;
}

template <typename dtype_vector>
bool check_tensor_dtype(const sdp_params& params, const dtype_vector& allowed_dtypes, Reasons* why) {
  const at::ScalarType dtype = params.query.scalar_type();
  bool allowed = false;
  for (const at::ScalarType t : allowed_dtypes) {
    allowed = allowed || t == dtype;
  }
  if (allowed && params.key.scalar_type() == dtype && params.value.scalar_type() == dtype) {
    return true;
  }
  if (why != nullptr) {
    std::string names;
    for (const at::ScalarType t : allowed_dtypes) {
      names += (names.empty() ? "" : ", ") + std::string(c10::toString(t));
    }
    explain(why, "Expected query, key and value to all be of dtype: {", names, "}. Got ", "Query dtype: ",
            params.query.dtype(), ", Key dtype: ", params.key.dtype(), ", and Value dtype: ", params.value.dtype(),
            " instead.");
  }
  return false;
}

inline bool check_dtypes_low_precision(const sdp_params& params, const AttentionPlatform& platform, Reasons* why) {
  if (platform.capability(params.query).major >= 8) {
    constexpr std::array<at::ScalarType, 2> sm80_dtypes{at::kHalf, at::kBFloat16};
    return check_tensor_dtype(params, sm80_dtypes, why);
  }
  constexpr std::array<at::ScalarType, 1> default_dtypes{at::kHalf};
  return check_tensor_dtype(params, default_dtypes, why);
}

using AttentionCheck = bool (*)(const sdp_params&, const AttentionPlatform&, Reasons*);

// True when every check passes.  Otherwise false, with the reasons of the
// first failing check in `why` (when given): the later checks do not run.
inline bool can_use_cudnn_attention(const sdp_params& params, const AttentionPlatform& platform, Reasons* why) {
  static constexpr std::array<AttentionCheck, 7> general_constraints{
      check_all_tensors_on_device, check_cudnn_hardware_support, check_for_nested_inputs, check_cudnn_tensor_shapes,
      check_cudnn_layout,          check_cudnn_requires_grad,    check_dtypes_low_precision};
  for (const AttentionCheck check : general_constraints) {
    if (!check(params, platform, why)) {
      return false;
    }
  }
  return true;
}

}  // namespace cuda
}  // namespace quorlin
