#pragma once

// Host-side decisions of the cuDNN convolution back ends.
//
// Everything here is a pure function of sizes, strides, dtypes and flags:
// compute and math types, when the legacy fused call may be used, how a
// batch is split for 32-bit indexing, descriptor strides, which engine
// configurations are dropped, which steps a fused graph has, which plans
// fit a workspace, and whether an errata file is usable.  None of it
// touches a GPU, so the tests compile this header into a CPU-only module.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <cudnn.h>

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>

#include <cudnn_frontend/thirdparty/nlohmann/json.hpp>

#include "common/tensor_checks.h"

namespace quorlin {
namespace cuda {
namespace cudnn {

constexpr const char* kConvolutionOperator = "quorlin_cuda::cudnn_convolution_bias_add_act";

// Workspaces of this size or more are refused as out of memory.
constexpr uint64_t kMaxWorkspaceBytes = uint64_t{1} << 40;

// ---------------------------------------------------------------------------
// Types

// The type a convolution computes in: float for BFloat16, and for Half with
// more than two spatial dimensions; the data type itself otherwise.
inline cudnnDataType_t convolutionComputeType(cudnnDataType_t dataType, int64_t spatial_dims) {
  if (dataType == CUDNN_DATA_BFLOAT16 || (dataType == CUDNN_DATA_HALF && spatial_dims > 2)) {
    return CUDNN_DATA_FLOAT;
  }
  return dataType;
}

// The math type a legacy convolution descriptor starts with, and the math
// type of the default (IMPLICIT_PRECOMP_GEMM) candidate.
inline cudnnMathType_t legacyMathType(cudnnDataType_t dataType, bool allow_tf32) {
  if (dataType == CUDNN_DATA_HALF || dataType == CUDNN_DATA_BFLOAT16) {
    return CUDNN_TENSOR_OP_MATH;
  }
  if (dataType == CUDNN_DATA_FLOAT && !allow_tf32) {
    return CUDNN_FMA_MATH;
  }
  return CUDNN_DEFAULT_MATH;
}

// Whether a legacy candidate runs as one cudnnConvolutionBiasActivationForward
// call rather than convolution, additions and activation one after another.
// The fused call takes tensor-op candidates only, and cuDNN supports it for
// the RELU activation, and for IDENTITY with IMPLICIT_PRECOMP_GEMM only.
inline bool useFusedLegacyCall(cudnnMathType_t mathType, cudnnConvolutionFwdAlgo_t algo, cudnnActivationMode_t mode) {
  const bool tensor_op = mathType == CUDNN_TENSOR_OP_MATH || mathType == CUDNN_TENSOR_OP_MATH_ALLOW_CONVERSION;
  if (!tensor_op) {
    return false;
  }
  if (mode == CUDNN_ACTIVATION_RELU) {
    return true;
  }
  return mode == CUDNN_ACTIVATION_IDENTITY && algo == CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM;
}

// The activations the operator produces, applied in place with ATen.
inline void applyActivationInPlace(const at::Tensor& output, cudnnActivationMode_t activation_mode) {
  switch (activation_mode) {
    case CUDNN_ACTIVATION_SIGMOID:
      output.sigmoid_();
      break;
    case CUDNN_ACTIVATION_RELU:
      output.relu_();
      break;
    case CUDNN_ACTIVATION_TANH:
      output.tanh_();
      break;
    case CUDNN_ACTIVATION_IDENTITY:
      break;
    default:
      TORCH_CHECK(false, "Unsupported activation mode: ", static_cast<int>(activation_mode));
  }
}

// The epilogue after a plain convolution into `output`, in place with ATen:
// add the bias (one entry per channel) when `with_bias`, alpha * z when
// alpha is not 0 (z is not read otherwise), then the activation.
inline void addBiasResidualActivationInPlace(
    const at::Tensor& output,
    const at::Tensor& bias,
    const at::Tensor& z,
    float alpha,
    bool with_bias,
    cudnnActivationMode_t activation_mode) {
  if (with_bias) {
    std::vector<int64_t> shape(static_cast<size_t>(output.dim()), 1);
    shape[1] = -1;
    at::Tensor addend = bias.reshape(shape);
    if (alpha != 0.0f) {
      addend = addend.add(z, alpha);
    }
    output.add_(addend);
  } else if (alpha != 0.0f) {
    output.add_(z, alpha);
  }
  applyActivationInPlace(output, activation_mode);
}

// What the backend-API path runs for a prepared call: the plain convolution
// graph when there is nothing to add or apply; the plain graph followed by
// the ATen epilogue for double, for which cuDNN has no fused engine (the
// heuristics offer none on any GPU, while the plain double convolution has
// engines); else the fused graph.
enum class BackendRoute { Single, SingleThenAten, Fused };

inline BackendRoute backendRoute(
    c10::ScalarType dtype, float alpha, cudnnActivationMode_t activation_mode, bool with_bias) {
  if (alpha == 0.0f && activation_mode == CUDNN_ACTIVATION_IDENTITY && !with_bias) {
    return BackendRoute::Single;
  }
  if (dtype == c10::ScalarType::Double) {
    return BackendRoute::SingleThenAten;
  }
  return BackendRoute::Fused;
}

// ---------------------------------------------------------------------------
// 32-bit batch split of the legacy fallback

constexpr int64_t kInt32Max = 2147483647;
constexpr int64_t kMaxSliceElements = int64_t{1024} * 1024 * 256;

// How the batch of a convolution is cut so that every slice is addressable
// with 32-bit indices: `slices` runs of `split` samples (the last one
// shorter).  A convolution that fits runs whole (one slice of the batch).
// A slice aims at `slice_elements` elements and must stay below
// `max_elements` (cuDNN's limits unless given).
struct BatchSplit {
  int64_t split;
  int64_t slices;
};

inline BatchSplit planBatchSplit(
    int64_t input_numel,
    int64_t output_numel,
    int64_t batch,
    int64_t max_elements = kInt32Max,
    int64_t slice_elements = kMaxSliceElements) {
  if (input_numel <= max_elements && output_numel <= max_elements) {
    return {batch, 1};
  }
  const int64_t inner = std::max(input_numel, output_numel) / batch;
  const int64_t split = std::max<int64_t>(slice_elements / inner, 1);
  TORCH_INTERNAL_ASSERT(split * inner < max_elements, "This case should not be dispatched to cuDNN.");
  return {split, (batch + split - 1) / split};
}

// ---------------------------------------------------------------------------
// Backend-API descriptors and graphs

// Strides for a cuDNN tensor descriptor: a size-1 dimension gets the stride
// it would have in a packed tensor of the memory format (cuDNN checks them),
// other dimensions keep theirs.  Dimensions are walked from the innermost:
// channels-last C, W, H(, D), N; otherwise W, H(, D), C, N.
inline std::vector<int64_t> normalizedDescriptorStrides(
    c10::IntArrayRef sizes, c10::IntArrayRef strides, bool channels_last) {
  const int64_t ndim = static_cast<int64_t>(sizes.size());
  std::vector<int64_t> order;
  if (channels_last) {
    order.push_back(1);
  }
  for (int64_t d = ndim - 1; d > 1; --d) {
    order.push_back(d);
  }
  if (!channels_last) {
    order.push_back(1);
  }
  order.push_back(0);

  std::vector<int64_t> result(strides.begin(), strides.end());
  int64_t packed = 1;
  for (const int64_t d : order) {
    if (d >= ndim) {
      continue;
    }
    if (sizes[d] == 1) {
      result[d] = packed;
    } else {
      packed *= sizes[d];
    }
  }
  return result;
}

// Whether an engine configuration is dropped, by its numerical notes:
// nondeterministic ones when determinism is required, down-converting ones
// always, tensor-core ones for float inputs without TF32.  `hasNote(note)`
// is asked lazily, in that order.
template <typename HasNote>
bool shouldDropEngineConfig(bool deterministic, bool float_input, bool allow_tf32, HasNote&& hasNote) {
  if (deterministic && hasNote(CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC)) {
    return true;
  }
  if (hasNote(CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS)) {
    return true;
  }
  return float_input && !allow_tf32 && hasNote(CUDNN_NUMERICAL_NOTE_TENSOR_CORE);
}

// The pointwise steps after the convolution in a fused graph: residual
// add, bias add, activation.
//
// The residual and bias steps are always present.  The whole chain is the
// shape cuDNN's precompiled fused engines take; a chain missing a step only
// runs on runtime-compiled engines, which need channels-last operands and
// tensor cores (dropped for float without TF32).  The bias step always adds
// the bias with factor 1: cuDNN's fused engines take no other factor there
// (with 0 the heuristics offer no engine at all), and without a bias the
// caller passes a zero one.  With alpha 0 the residual step keeps factor 0
// and reads the output itself, zeroed just before each execution
// (`zero_output_as_z`), never the unwritten output nor a caller's z, since
// 0 * NaN is NaN.  So every fused plan binds the same five tensors.
//
// The activation step is left out for IDENTITY (the bias step writes y),
// unless runtime fusion is allowed: then the chain always ends in one.
struct FusedGraphSteps {
  bool activation;
  bool zero_output_as_z;  // the residual read is the output, zeroed first
};

inline FusedGraphSteps fusedGraphSteps(float alpha, cudnnPointwiseMode_t activation_mode, bool allow_runtime_fusion) {
  return {allow_runtime_fusion || activation_mode != CUDNN_POINTWISE_IDENTITY, alpha == 0.0f};
}

// Unique ids of the graph tensors (the character codes of their letters).
constexpr int64_t kUidX = 'x';
constexpr int64_t kUidW = 'w';
constexpr int64_t kUidY = 'y';
constexpr int64_t kUidZ = 'z';
constexpr int64_t kUidB = 'b';
constexpr int64_t kUidConv = 'C';
constexpr int64_t kUidAdd = 'A';
constexpr int64_t kUidBias = 'B';

// The real tensors of a fused graph, in variant-pack order.
constexpr int64_t kFusedUids[] = {kUidX, kUidY, kUidW, kUidZ, kUidB};

// One pointwise step of a fused graph: output = mode(input, operand), the
// input being the previous step's output (alpha1 1, alpha2 on the operand).
struct PointwiseStep {
  cudnnPointwiseMode_t mode;
  int64_t operand_uid;  // 0: no second operand
  float alpha2;
  int64_t output_uid;
  cudnnDataType_t output_type;
  bool output_virtual;
};

// The chain of a fused graph: the convolution writes the virtual 'C' (in
// `conv_precision`), the residual step the virtual 'A' and the bias step
// the virtual 'B' (FLOAT), each step reading the previous result; the last
// step writes y (whose data type is y's own, given as `y_type`).
struct FusedGraphPlan {
  cudnnDataType_t conv_output_type;
  std::vector<PointwiseStep> steps;
};

inline FusedGraphPlan planFusedGraph(
    const FusedGraphSteps& steps,
    float alpha,
    cudnnPointwiseMode_t activation_mode,
    cudnnDataType_t conv_precision,
    cudnnDataType_t y_type) {
  FusedGraphPlan plan{conv_precision, {}};
  plan.steps.push_back({CUDNN_POINTWISE_ADD, kUidZ, alpha, kUidAdd, CUDNN_DATA_FLOAT, true});
  plan.steps.push_back({CUDNN_POINTWISE_ADD, kUidB, 1.0f, kUidBias, CUDNN_DATA_FLOAT, true});
  if (steps.activation) {
    plan.steps.push_back({activation_mode, 0, 1.0f, kUidY, y_type, false});
  } else {
    PointwiseStep& bias_step = plan.steps.back();
    bias_step.output_uid = kUidY;
    bias_step.output_type = y_type;
    bias_step.output_virtual = false;
  }
  return plan;
}

// Which plans of a timed search keep running, given their workspace sizes
// and the largest block the caching allocator holds: plans needing more
// than that block are dropped, then one workspace for the largest remaining
// plan is allocated with `tryAllocate(bytes) -> bool`, halving the size
// after each failure; plans above the size finally obtained are dropped.
// Returns the indices of the kept plans, in order.
template <typename TryAllocate>
std::vector<size_t> selectPlansForWorkspace(
    const std::vector<int64_t>& workspace_sizes, uint64_t max_block_size, TryAllocate&& tryAllocate) {
  std::vector<size_t> kept;
  uint64_t max_workspace_size = 0;
  for (size_t i = 0; i < workspace_sizes.size(); ++i) {
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(workspace_sizes[i], 0));
    if (size > max_block_size) {
      continue;
    }
    kept.push_back(i);
    max_workspace_size = std::max(max_workspace_size, size);
  }
  TORCH_CHECK_WITH(OutOfMemoryError, max_workspace_size < kMaxWorkspaceBytes, "Not enough memory for workspace!");
  bool remove_invalid = false;
  while (max_workspace_size != 0) {
    if (tryAllocate(max_workspace_size)) {
      break;
    }
    max_workspace_size /= 2;
    remove_invalid = true;
  }
  if (remove_invalid) {
    std::vector<size_t> fitting;
    for (const size_t i : kept) {
      if (static_cast<uint64_t>(std::max<int64_t>(workspace_sizes[i], 0)) <= max_workspace_size) {
        fitting.push_back(i);
      }
    }
    kept = std::move(fitting);
  }
  return kept;
}

// ---------------------------------------------------------------------------
// Errata file

// What makes an errata document unusable by cudnn-frontend's rule matcher
// (which reads these fields without checking them), or nullopt when it is
// usable: an object whose "rules" is a list of objects, each with an
// "operation" string and an integer "engine", optional non-negative integer
// "cudnn_version_start"/"cudnn_version_end" and an optional "knob" list of
// strings.
inline std::optional<std::string> errataFileProblem(const nlohmann::json& document) {
  if (!document.is_object() || !document.contains("rules")) {
    return std::string("expected an object with a \"rules\" list");
  }
  const nlohmann::json& rules = document["rules"];
  if (!rules.is_array()) {
    return std::string("\"rules\" is not a list");
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    const nlohmann::json& rule = rules[i];
    std::ostringstream where;
    where << "rule " << i << ": ";
    if (!rule.is_object()) {
      return where.str() + "not an object";
    }
    if (!rule.contains("operation") || !rule["operation"].is_string()) {
      return where.str() + "\"operation\" is not a string";
    }
    if (!rule.contains("engine") || !rule["engine"].is_number_integer()) {
      return where.str() + "\"engine\" is not an integer";
    }
    for (const char* bound : {"cudnn_version_start", "cudnn_version_end"}) {
      if (!rule.contains(bound)) {
        continue;
      }
      const nlohmann::json& value = rule[bound];
      if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() < 0)) {
        return where.str() + "\"" + bound + "\" is not a non-negative integer";
      }
    }
    if (rule.contains("knob")) {
      const nlohmann::json& knobs = rule["knob"];
      if (!knobs.is_array() ||
          !std::all_of(knobs.begin(), knobs.end(), [](const nlohmann::json& knob) { return knob.is_string(); })) {
        return where.str() + "\"knob\" is not a list of strings";
      }
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Operator front

// A stride/padding/dilation list of one entry expanded to `expected_dim`
// entries; a list of `expected_dim` entries is kept.
inline std::vector<int64_t> expand_param_if_needed(
    c10::IntArrayRef list_param, const char* param_name, int64_t expected_dim) {
  if (list_param.size() == 1) {
    return std::vector<int64_t>(expected_dim, list_param[0]);
  }
  if (static_cast<int64_t>(list_param.size()) != expected_dim) {
    std::ostringstream ss;
    ss << "expected " << param_name << " to be a single integer value or a "
       << "list of " << expected_dim << " values to match the convolution "
       << "dimensions, but got " << param_name << "=[";
    for (size_t i = 0; i < list_param.size(); ++i) {
      ss << (i == 0 ? "" : ", ") << list_param[i];
    }
    ss << "]";
    TORCH_CHECK(false, ss.str());
  }
  return list_param.vec();
}

// Output sizes of a forward convolution: N, C_out, then one size per
// spatial dimension (integer division truncating toward zero).
inline std::vector<int64_t> convOutputSizes(
    c10::IntArrayRef input_sizes,
    c10::IntArrayRef weight_sizes,
    c10::IntArrayRef padding,
    c10::IntArrayRef stride,
    c10::IntArrayRef dilation) {
  std::vector<int64_t> sizes = {input_sizes[0], weight_sizes[0]};
  for (size_t d = 2; d < input_sizes.size(); ++d) {
    const size_t i = d - 2;
    sizes.push_back((input_sizes[d] + 2 * padding[i] - dilation[i] * (weight_sizes[d] - 1) - 1) / stride[i] + 1);
  }
  return sizes;
}

// ---------------------------------------------------------------------------
// Devices

// Raises, naming the operator, unless the back end's operands are on one
// device as `deviceOf` (its calls' account of a tensor's device) tells.
template <typename DeviceOf>
void checkOperandsOnOneDevice(
    DeviceOf&& deviceOf,
    const at::Tensor& output,
    const at::Tensor& input,
    const at::Tensor& weight,
    const at::Tensor* bias,
    const at::Tensor* z) {
  utils::checkSameDevice(
      kConvolutionOperator,
      {{"x", &input}, {"weight", &weight}, {"bias", bias}, {"z", z}, {"output", &output}},
      std::forward<DeviceOf>(deviceOf));
}

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
