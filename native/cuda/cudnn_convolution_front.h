#pragma once

// The cuDNN path of the fused convolution operator (cudnn_convolution.cpp)
// up to the back-end calls: the operands it prepares (lists expanded, a 1-D
// convolution viewed as 2-D, memory format, output, z and bias) and the
// back-end calls it routes a prepared call to.
//
// Nothing here needs a GPU.  The preparation uses only tensor operations on
// the operands' own device, so it runs on meta tensors (which take the CUDA
// rules: a 0-dim CPU z beside them is filled on their device) and on CPU
// tensors; the route is a template over the back ends.  The tests compile
// this header into a CPU-only module and run both with back ends computed
// by ATen.

#include <cstdint>
#include <optional>
#include <vector>

#include <cudnn.h>

#include <ATen/ATen.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>

#include "common/torch_compat.h"
#include "cuda/cudnn_convolution_utils.h"
#include "cuda/cudnn_utils.h"

namespace quorlin {
namespace cuda {
namespace cudnn {

// A 1-D convolution runs as a 2-D one of height 1.
inline at::Tensor view4d(const at::Tensor& t) {
  TORCH_CHECK(t.dim() == 3, "expected 3D tensor, got tensor with ", t.dim(), " dimensions instead");
  return t.unsqueeze(2);
}

inline at::Tensor view3d(const at::Tensor& t) {
  TORCH_CHECK(t.dim() == 4, "expected 4D tensor, got tensor with ", t.dim(), " dimensions instead");
  return t.squeeze(2);
}

// The convolution's list arguments after expansion to the spatial rank.
template <typename T>
struct _ConvParams {
  std::vector<T> stride;
  std::vector<T> padding;
  std::vector<T> dilation;
  bool transposed;
  std::vector<T> output_padding;
  T groups;
  bool benchmark;
  bool deterministic;
  bool cudnn_enabled;
  bool allow_tf32;
};
using ConvParams = _ConvParams<int64_t>;

// A call ready for a back end.  input, weight, bias and z (when given) are
// contiguous in the output's memory format; z has the output's shape, bias
// one entry per output channel (zeros when the call has none: the fused
// calls of both APIs add it).  A 1-D convolution is held as 2-D of height 1
// (`view_1d`): the result is view3d(output).  With an empty output nothing
// is computed, and z and bias are neither examined nor made.
struct CudnnConvOperands {
  at::Tensor input;
  at::Tensor weight;
  at::Tensor output;  // allocated, not written
  at::Tensor bias;
  std::optional<at::Tensor> z;  // absent: the back ends are handed the output
  // The lists and groups, 1-D ones with the unit height's entries in front
  // (the four flags are neither set nor read).
  ConvParams params;
  float alpha;  // 0 without z
  bool with_bias;
  bool view_1d;
};

// Prepares a call of the cuDNN path.  `check_same_gpu_and_type(tensor,
// name, position)` checks each operand against the input as the back ends
// need it (on one GPU, of one type); it receives the weight, z and bias
// once they are in the form the back ends take.
template <typename CheckOperand>
CudnnConvOperands prepareCudnnConvOperands(
    const at::Tensor& input_t,
    const at::Tensor& weight_t,
    const std::optional<at::Tensor>& bias_t,
    const std::optional<at::Tensor>& z_t,
    const std::optional<at::Scalar>& alpha,
    at::IntArrayRef stride,
    at::IntArrayRef padding,
    at::IntArrayRef dilation,
    bool transposed,
    at::IntArrayRef output_padding,
    int64_t groups,
    const CheckOperand& check_same_gpu_and_type) {
  CudnnConvOperands ops;
  ops.input = input_t;
  ops.weight = weight_t;
  std::optional<at::Tensor> z = z_t;
  if (z && z->dim() == 0 && z->is_cpu() && !ops.input.is_cpu()) {
    // A 0-dim CPU z is a scalar (the device check lets it join CUDA
    // operands, as ATen's own operators do).  Its value is read on the host
    // and written on the device by a fill kernel: no host-to-device copy,
    // which CUDA-graph capture refuses.
    z = at::scalar_tensor(z->item(), ops.input.options());
  }
  const int64_t k = ops.weight.dim();
  const int64_t dim = k - 2;
  TORCH_CHECK(dim > 0, "weight should have at least three dimensions");

  ConvParams& params = ops.params;
  params.stride = expand_param_if_needed(stride, "stride", dim);
  params.padding = expand_param_if_needed(padding, "padding", dim);
  params.dilation = expand_param_if_needed(dilation, "dilation", dim);
  params.transposed = transposed;
  params.output_padding = expand_param_if_needed(output_padding, "output_padding", dim);
  params.groups = groups;

  ops.view_1d = k == 3;
  if (ops.view_1d) {
    if (params.stride.size() == 1) {
      params.stride.insert(params.stride.begin(), 1);
      params.padding.insert(params.padding.begin(), 0);
      params.dilation.insert(params.dilation.begin(), 1);
      params.output_padding.insert(params.output_padding.begin(), 0);
    }
    ops.input = view4d(ops.input.contiguous());
    ops.weight = view4d(ops.weight);
    if (z) {
      // A lower-rank z broadcasts against the 3-D output from the right:
      // give it the leading unit dimensions first, then the unit height.
      while (z->dim() < 3) {
        z = z->unsqueeze(0);
      }
      z = view4d(*z);
    }
  }

  check_same_gpu_and_type(ops.weight, "weight", 2);

  const at::MemoryFormat memory_format = compat::cudnnConvSuggestMemoryFormat(ops.input, ops.weight);
  ops.input = ops.input.contiguous(memory_format);
  ops.weight = ops.weight.contiguous(memory_format);

  const std::vector<int64_t> output_sizes =
      convOutputSizes(ops.input.sizes(), ops.weight.sizes(), params.padding, params.stride, params.dilation);
  ops.output = at::empty(output_sizes, ops.input.options().memory_format(memory_format));
  ops.with_bias = bias_t.has_value();
  ops.alpha = 0.0f;
  if (ops.output.numel() == 0) {
    return ops;
  }

  if (z) {
    check_same_gpu_and_type(*z, "z", 3);
    if (z->sizes() != ops.output.sizes()) {
      z = at::broadcast_to(*z, ops.output.sizes());
    }
    ops.z = z->contiguous(memory_format);
    ops.alpha = alpha ? alpha->toFloat() : 1.0f;
  }

  if (bias_t) {
    check_same_gpu_and_type(*bias_t, "bias", 4);
    TORCH_CHECK(
        bias_t->dim() == 1 && bias_t->size(0) == ops.weight.size(0), "bias should have shape [", ops.weight.size(0),
        "]");
    ops.bias = bias_t->contiguous();
  } else {
    // Zero, so that no uninitialised memory reaches cuDNN even where a
    // step reads it with a zero factor.
    ops.bias = at::zeros({ops.weight.size(0)}, ops.weight.options());
  }
  return ops;
}

// Runs a prepared call on the back ends: a plain convolution when there is
// nothing to add or apply, else the fused operation (on the backend API, a
// double one as the plain convolution followed by the ATen epilogue, since
// cuDNN has no fused double engine).  `Backends` provides the calls of
// cudnn_convolution.h under the names below, with their argument lists,
// and `epilogue` with the one of addBiasResidualActivationInPlace.
template <typename Backends>
void routeCudnnConvolution(
    Backends& backends,
    bool v8_enabled,
    const CudnnConvOperands& ops,
    bool benchmark,
    bool deterministic,
    bool allow_tf32,
    cudnnActivationMode_t activation_mode) {
  if (ops.output.numel() == 0) {
    return;
  }
  const at::Tensor& z = ops.z ? *ops.z : ops.output;
  if (!v8_enabled) {
    if (ops.alpha == 0.0f && activation_mode == CUDNN_ACTIVATION_IDENTITY && !ops.with_bias) {
      backends.add_act_fallback_out(
          ops.output, ops.input, ops.weight, ops.bias, z, ops.alpha, ops.params.stride, ops.params.padding,
          ops.params.dilation, ops.params.groups, benchmark, deterministic, allow_tf32, CUDNN_ACTIVATION_IDENTITY,
          /*with_bias=*/false);
    } else {
      backends.add_act_out_v7(
          ops.output, ops.input, ops.weight, ops.bias, z, ops.alpha, ops.params.stride, ops.params.padding,
          ops.params.dilation, ops.params.groups, benchmark, deterministic, allow_tf32, activation_mode,
          ops.with_bias);
    }
    return;
  }
  switch (backendRoute(ops.input.scalar_type(), ops.alpha, activation_mode, ops.with_bias)) {
    case BackendRoute::Single:
      backends.forward_out_v8(
          ops.output, ops.input, ops.weight, ops.params.padding, ops.params.stride, ops.params.dilation,
          ops.params.groups, benchmark, deterministic, allow_tf32);
      break;
    case BackendRoute::SingleThenAten:
      backends.forward_out_v8(
          ops.output, ops.input, ops.weight, ops.params.padding, ops.params.stride, ops.params.dilation,
          ops.params.groups, benchmark, deterministic, allow_tf32);
      backends.epilogue(ops.output, ops.bias, z, ops.alpha, ops.with_bias, activation_mode);
      break;
    case BackendRoute::Fused:
      backends.add_act_out_v8(
          ops.output, ops.input, ops.weight, ops.bias, z, ops.alpha, ops.params.stride, ops.params.padding,
          ops.params.dilation, ops.params.groups, benchmark, deterministic, allow_tf32,
          getCudnnPointwiseMode(activation_mode), ops.with_bias);
      break;
  }
}

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
