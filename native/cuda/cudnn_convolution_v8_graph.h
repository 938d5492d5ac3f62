#pragma once

// cuDNN backend-API descriptions of the convolutions: tensor and
// convolution descriptors, the operation graphs of a single convolution and
// of convolution + residual add + bias + activation, the numerical-note
// filter of engine configurations, and the errata file.
//
// Every graph is described from its plan-cache key (data type, memory
// format, alignments), so a graph always matches the facts that key its
// cached plan.  Building descriptors and graphs needs no GPU (a null handle
// serves), which is how the tests check them on CPU; heuristics, plans and
// execution need the device.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <cudnn_frontend.h>

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>

#include "cuda/cudnn_convolution_utils.h"
#include "cuda/cudnn_utils.h"

namespace quorlin {
namespace cuda {
namespace cudnn {

inline bool isChannelsLast(at::MemoryFormat memory_format) {
  return memory_format == at::MemoryFormat::ChannelsLast || memory_format == at::MemoryFormat::ChannelsLast3d;
}

// Descriptor of t's sizes and (normalised) strides; t's own strides are not
// touched.
inline cudnn_frontend::Tensor_v8 getTensorDescriptorWithTypeVirtual(
    const at::Tensor& t,
    int64_t id,
    uint8_t alignment,
    cudnnDataType_t dataType,
    at::MemoryFormat memory_format,
    bool _virtual) {
  const at::IntArrayRef sizes = t.sizes();
  const std::vector<int64_t> strides = normalizedDescriptorStrides(sizes, t.strides(), isChannelsLast(memory_format));
  return cudnn_frontend::TensorBuilder_v8()
      .setDim(static_cast<int64_t>(sizes.size()), sizes.data())
      .setStride(static_cast<int64_t>(strides.size()), strides.data())
      .setId(id)
      .setAlignment(alignment)
      .setDataType(dataType)
      .setVirtual(_virtual)
      .build();
}

inline cudnn_frontend::Tensor_v8 getTensorDescriptor(
    const at::Tensor& t, int64_t id, uint8_t alignment, at::MemoryFormat memory_format) {
  return getTensorDescriptorWithTypeVirtual(t, id, alignment, getCudnnDataType(t), memory_format, false);
}

// A convolution of `dataType` data, computing in convolutionComputeType.
inline cudnn_frontend::ConvDesc_v8 getConvDescriptor(
    cudnnDataType_t dataType, at::IntArrayRef padding, at::IntArrayRef stride, at::IntArrayRef dilation) {
  const int64_t convDim = static_cast<int64_t>(stride.size());
  return cudnn_frontend::ConvDescBuilder_v8()
      .setComputeType(convolutionComputeType(dataType, convDim))
      .setMathMode(CUDNN_CROSS_CORRELATION)
      .setSpatialDimCount(convDim)
      .setSpatialStride(convDim, stride.data())
      .setPrePadding(convDim, padding.data())
      .setPostPadding(convDim, padding.data())
      .setDilation(convDim, dilation.data())
      .build();
}

inline cudnn_frontend::OperationGraph_v8 buildGraph(
    cudnnHandle_t handle, const std::vector<cudnn_frontend::Operation_v8>& operations) {
  std::vector<const cudnn_frontend::Operation_v8*> ops;
  ops.reserve(operations.size());
  for (const auto& op : operations) {
    ops.push_back(&op);
  }
  return cudnn_frontend::OperationGraphBuilder_v8()
      .setHandle(handle)
      .setOperationGraph(static_cast<int64_t>(ops.size()), ops.data())
      .build();
}

// One convolution of type `desc`: x -> y with weight w.
inline cudnn_frontend::OperationGraph_v8 build_opgraph(
    cudnnHandle_t handle,
    cudnnBackendDescriptorType_t desc,
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    const CacheKeyWrapper& key,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation) {
  const CacheKey& pod = key.pod;
  const at::MemoryFormat memory_format = pod.params.memory_format;
  std::vector<cudnn_frontend::Operation_v8> ops;
  ops.push_back(cudnn_frontend::OperationBuilder_v8(desc)
                    .setxDesc(getTensorDescriptor(x, kUidX, pod.x_alignment, memory_format))
                    .setyDesc(getTensorDescriptor(y, kUidY, pod.y_alignment, memory_format))
                    .setwDesc(getTensorDescriptor(w, kUidW, pod.w_alignment, memory_format))
                    .setcDesc(getConvDescriptor(pod.params.dataType, padding, stride, dilation))
                    .build());
  return buildGraph(handle, ops);
}

// y = act(conv(x, w) + alpha * z + b), b viewed as [1, C, 1, 1(, 1)], as
// the chain of planFusedGraph.  With alpha 0, z must be the zeroed output
// and without a bias b a zero bias (see FusedGraphSteps): the graph is the
// same with and without a bias, only the key tells them apart.
inline cudnn_frontend::OperationGraph_v8 build_opgraph_fused(
    cudnnHandle_t handle,
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b,
    float alpha,
    const CacheKeyFusedWrapper& key,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation,
    cudnnPointwiseMode_t activation_mode,
    [[maybe_unused]] bool with_bias,
    bool allow_runtime_fusion) {
  const CacheKeyFused& pod = key.pod;
  const at::MemoryFormat memory_format = pod.params.memory_format;
  const auto convDesc = getConvDescriptor(pod.params.dataType, padding, stride, dilation);
  const cudnnDataType_t conv_precision =
      convolutionComputeType(pod.params.dataType, static_cast<int64_t>(stride.size())) == CUDNN_DATA_HALF
      ? CUDNN_DATA_HALF
      : CUDNN_DATA_FLOAT;
  const FusedGraphPlan plan = planFusedGraph(
      fusedGraphSteps(alpha, activation_mode, allow_runtime_fusion), alpha, activation_mode,
      conv_precision, getCudnnDataType(y));

  // Real tensors take their key's alignment; virtual ones are shaped like y.
  auto tensor = [&](int64_t uid, cudnnDataType_t type, bool is_virtual) {
    switch (uid) {
      case kUidZ:
        return getTensorDescriptor(z, kUidZ, pod.z_alignment, memory_format);
      case kUidB:
        return getTensorDescriptor(b, kUidB, pod.b_alignment, memory_format);
      default:
        return getTensorDescriptorWithTypeVirtual(y, uid, pod.y_alignment, type, memory_format, is_virtual);
    }
  };

  std::vector<cudnn_frontend::Operation_v8> ops;
  ops.reserve(plan.steps.size() + 1);
  ops.push_back(cudnn_frontend::OperationBuilder_v8(CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR)
                    .setxDesc(getTensorDescriptor(x, kUidX, pod.x_alignment, memory_format))
                    .setyDesc(tensor(kUidConv, plan.conv_output_type, true))
                    .setwDesc(getTensorDescriptor(w, kUidW, pod.w_alignment, memory_format))
                    .setAlpha(1.0f)
                    .setcDesc(convDesc)
                    .build());
  for (const PointwiseStep& step : plan.steps) {
    auto pointwise = cudnn_frontend::PointWiseDescBuilder_v8().setMode(step.mode).setMathPrecision(CUDNN_DATA_FLOAT).build();
    cudnn_frontend::OperationBuilder_v8 builder(CUDNN_BACKEND_OPERATION_POINTWISE_DESCRIPTOR);
    builder.setxDesc(ops.back().getOutputTensor())
        .setyDesc(tensor(step.output_uid, step.output_type, step.output_virtual))
        .setpwDesc(pointwise);
    if (step.operand_uid != 0) {
      builder.setbDesc(tensor(step.operand_uid, CUDNN_DATA_FLOAT, false)).setAlpha(1.0f).setAlpha2(step.alpha2);
    }
    ops.push_back(builder.build());
  }
  return buildGraph(handle, ops);
}

// Appends the configurations of `from` that survive the numerical-note
// rules (shouldDropEngineConfig) to `to`, in their order.
inline void filterEngineConfigs(
    cudnn_frontend::EngineConfigList& from,
    cudnn_frontend::EngineConfigList& to,
    bool deterministic,
    bool allow_tf32,
    c10::ScalarType scalar_type) {
  auto filter = [=](cudnnBackendDescriptor_t config) {
    return shouldDropEngineConfig(
        deterministic, scalar_type == at::kFloat, allow_tf32, [config](cudnnBackendNumericalNote_t note) {
          switch (note) {
            case CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC:
              return cudnn_frontend::hasNumericalNote<CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC>(config);
            case CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS:
              return cudnn_frontend::hasNumericalNote<CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS>(config);
            case CUDNN_NUMERICAL_NOTE_TENSOR_CORE:
              return cudnn_frontend::hasNumericalNote<CUDNN_NUMERICAL_NOTE_TENSOR_CORE>(config);
            default:
              return false;
          }
        });
  };
  cudnn_frontend::filter(from, to, filter);
}

// Loads the errata file named by CUDNN_ERRATA_JSON_FILE into `handle`.
// False when the variable is unset or the file cannot be opened; a file
// that is not JSON, or not in the shape cudnn-frontend's matcher reads,
// gives one warning and false (no plan is blocked), never an exception.
inline bool loadErrataFile(nlohmann::json& handle) {
  const char* path = std::getenv("CUDNN_ERRATA_JSON_FILE");
  std::optional<std::string> problem;
  try {
    if (!cudnn_frontend::load_from_config(handle, "")) {
      return false;
    }
    problem = errataFileProblem(handle);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem) {
    TORCH_WARN(
        "Ignoring the cuDNN errata file ", path == nullptr ? "" : path, " given by CUDNN_ERRATA_JSON_FILE: ", *problem);
    handle = nullptr;
    return false;
  }
  return true;
}

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
