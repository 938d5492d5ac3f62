#pragma once

// The fused convolution operator (cudnn_convolution.cpp) up to the
// back-end calls: the choice between the cuDNN and the ATen path, the ATen
// path, and the cuDNN path: the operands it prepares (lists expanded, a 1-D
// convolution viewed as 2-D, memory format, output, z and bias), the flags
// it reads and the back-end calls it routes a prepared call to.
//
// Nothing here needs a GPU.  The preparation uses only tensor operations on
// the operands' own device, so it runs on meta tensors (which take the CUDA
// rules: a 0-dim CPU z beside them is filled on their device) and on CPU
// tensors; the front and the route are templates over a host (ATen's
// choice of backend, the device guard, the operand checks, PyTorch's flags)
// and the back ends.  The tests compile this header into a CPU-only module
// and run it with hosts and back ends of their own.

#include <cstdint>
#include <optional>
#include <vector>

#include <cudnn.h>

#include <ATen/ATen.h>
#include <ATen/ExpandUtils.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Exception.h>

#include "common/aten_operands.h"
#include "common/operator_errors.h"
#include "common/tensor_checks.h"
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

// z is added to the convolution's output, whose shape it must broadcast to
// (on every path, also where alpha 0 leaves it unread).
inline void checkZBroadcastsToOutput(at::IntArrayRef z_sizes, at::IntArrayRef output_sizes) {
  TORCH_CHECK(
      at::is_expandable_to(z_sizes, output_sizes), kConvolutionOperator, ": expected z of shape ", z_sizes,
      " to broadcast to the output's shape ", output_sizes);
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
  // Converted whether or not it is used, as on the ATen path: a value float
  // cannot hold is refused on every path.
  const float alpha_ = alpha ? alpha->toFloat() : 1.0f;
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
    if (z && z->dim() <= 3) {
      // A lower-rank z broadcasts against the 3-D output from the right:
      // give it the leading unit dimensions first, then the unit height.
      // (One of higher rank never fits the output: refused below.)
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
  if (z_t) {
    checkZBroadcastsToOutput(z_t->sizes(), ops.view_1d ? view3d(ops.output).sizes() : ops.output.sizes());
  }
  if (ops.output.numel() == 0) {
    return ops;
  }

  if (z) {
    check_same_gpu_and_type(*z, "z", 3);
    if (z->sizes() != ops.output.sizes()) {
      z = at::broadcast_to(*z, ops.output.sizes());
    }
    ops.z = z->contiguous(memory_format);
    ops.alpha = alpha_;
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

// The memory format the cuDNN path gives the output: ATen's choice for a
// cuDNN convolution, a 1-D one being viewed as 2-D of height 1 over the
// contiguous input (so a 1-D weight can make it channels-last).
inline at::MemoryFormat cudnnPathMemoryFormat(const at::Tensor& input, const at::Tensor& weight) {
  if (weight.dim() == 3) {
    return compat::cudnnConvSuggestMemoryFormat(view4d(input.contiguous()), view4d(weight));
  }
  return compat::cudnnConvSuggestMemoryFormat(input, weight);
}

// The operator with ATen's operators, on any device (meta included).
inline at::Tensor atenConvolutionPath(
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
    cudnnActivationMode_t activation_mode) {
  at::Tensor output = at::convolution(
      utils::withoutSelfOverlap(input_t), utils::withoutSelfOverlap(weight_t), utils::withoutSelfOverlap(bias_t), stride,
      padding, dilation, transposed, output_padding, groups);
  const double alpha_ = alpha ? static_cast<double>(alpha->toFloat()) : 1.0;
  if (z_t) {
    checkZBroadcastsToOutput(z_t->sizes(), output.sizes());
  }
  if (z_t && alpha_ != 0.0) {
    // alpha is a float (as on the cuDNN path), which ATen's add takes only
    // into a floating-point sum; refused here, before the add, so that meta
    // and fake calls (whose add does not check it) refuse it too.
    const at::ScalarType sum_type = at::result_type(output, *z_t);
    TORCH_CHECK(
        at::isFloatingType(sum_type) || at::isComplexType(sum_type), kConvolutionOperator,
        ": expected the sum of the convolution and z to be of a floating-point dtype (alpha is a float), got ",
        sum_type);
    if (output.scalar_type() == z_t->scalar_type()) {
      output.add_(*z_t, alpha_);
    } else {
      output = output.add(*z_t, alpha_);
    }
  }
  applyActivationInPlace(output, activation_mode);
  if (input_t.is_meta()) {
    // A meta call stands for a CUDA one: give the output the memory format
    // the cuDNN path allocates it in (ATen's meta convolution is always
    // contiguous).
    const at::MemoryFormat memory_format = cudnnPathMemoryFormat(input_t, weight_t);
    if (memory_format != at::MemoryFormat::Contiguous) {
      output = output.dim() == 3 ? view3d(view4d(output).contiguous(memory_format)) : output.contiguous(memory_format);
    }
  }
  return output;
}

// PyTorch's settings the cuDNN path follows, as the operator's host reads
// them: whether the backend API is enabled, and the benchmark,
// deterministic and TF32 flags of torch.backends.cudnn.
struct PyTorchCudnnFlags {
  bool v8Enabled() {
    return compat::cudnnV8Enabled();
  }
  bool benchmark() {
    return at::globalContext().benchmarkCuDNN();
  }
  bool deterministic() {
    return at::globalContext().deterministicCuDNN();
  }
  bool allowTF32() {
    return at::globalContext().allowTF32CuDNN();
  }
};

// The operator on cuDNN: preparation, then the route to `host.backends()`
// with PyTorch's flags as `host` reads them.  `Host` provides
// deviceGuard(device) (an object keeping the device current while it
// lives), checkOperand(input, tensor, name, position) (on one GPU, of one
// type), v8Enabled(), benchmark(), deterministic(), allowTF32() and
// backends() (for routeCudnnConvolution).  ATen's refusals in the
// preparation name the operator.
template <typename Host>
at::Tensor cudnnConvolutionPath(
    Host& host,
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
    cudnnActivationMode_t activation_mode) {
  // Every handle, allocation and plan below belongs to the input's device
  // (the device check has put every operand there, a 0-dim CPU z aside).
  const auto device_guard = host.deviceGuard(input_t.device());
  const CudnnConvOperands ops = utils::atenCall([&] {
    return prepareCudnnConvOperands(
        input_t, weight_t, bias_t, z_t, alpha, stride, padding, dilation, transposed, output_padding, groups,
        [&](const at::Tensor& t, const char* name, int position) { host.checkOperand(input_t, t, name, position); });
  });
  if (ops.output.numel() > 0) {
    routeCudnnConvolution(
        host.backends(), host.v8Enabled(), ops, host.benchmark(), host.deterministic(), host.allowTF32(),
        activation_mode);
  }
  return ops.view_1d ? view3d(ops.output) : ops.output;
}

// The operator: the cuDNN path where ATen would run the convolution on
// cuDNN (`host.selectsCudnn(...)`, with the arguments of ATen's
// select_conv_backend) and z, if given, has the input's dtype; the ATen
// path for every other call, meta tensors included.
template <typename Host>
at::Tensor fusedConvolutionForward(
    Host& host,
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
    cudnnActivationMode_t activation_mode) {
  // A meta tensor among real ones would select the Meta kernel and return a
  // result that was never computed.
  using utils::DeviceArg;
  utils::checkSameDevice(
      kConvolutionOperator,
      {DeviceArg{"x", &input_t}, DeviceArg{"weight", &weight_t}, DeviceArg{"bias", utils::optionalArg(bias_t)},
       DeviceArg{"z", utils::optionalArg(z_t), utils::OtherDevice::CpuScalar}});
  // ATen's own check (named as ATen's refusals are), made before anything
  // else runs: its meta convolution takes a 4-D input with a 5-D weight and
  // returns a result where the real call refuses the input.
  utils::atenCall([&] {
    TORCH_CHECK(
        weight_t.dim() < 3 || input_t.dim() == weight_t.dim(), "Expected ", weight_t.dim(), "-dimensional input for ",
        weight_t.dim(), "-dimensional weight ", weight_t.sizes(), ", but got ", input_t.dim(),
        "-dimensional input of size ", input_t.sizes(), " instead");
  });
  const bool use_cudnn = !input_t.is_meta() && utils::atenCall([&] {
                           return host.selectsCudnn(
                               input_t, weight_t, bias_t, stride, padding, dilation, transposed, output_padding,
                               groups);
                         }) &&
      (!z_t || z_t->scalar_type() == input_t.scalar_type());
  if (use_cudnn) {
    return cudnnConvolutionPath(
        host, input_t, weight_t, bias_t, z_t, alpha, stride, padding, dilation, transposed, output_padding, groups,
        activation_mode);
  }
  return utils::atenCall([&] {
    return atenConvolutionPath(
        input_t, weight_t, bias_t, z_t, alpha, stride, padding, dilation, transposed, output_padding, groups,
        activation_mode);
  });
}

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
