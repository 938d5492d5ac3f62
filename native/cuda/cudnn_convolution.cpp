// Fused convolution operators of the quorlin_cuda library.
//
// cudnn_convolution_bias_add_act computes act(conv(x, weight) + alpha * z +
// bias) in one call.  When ATen would run the convolution on cuDNN (and z,
// if given, has the input's dtype) it prepares the arguments for cuDNN and
// routes the call to the backend-API back end (cudnn_convolution_v8.cpp),
// or to the legacy-API back end (cudnn_convolution_v7.cpp) when
// TORCH_CUDNN_V8_API_DISABLED=1.  Every other call, meta tensors included,
// runs the equivalent ATen operators.
//
// cudnn_convolution_reshape_bias reshapes a bias for broadcasting over a
// convolution output.
//
// Neither operator has an autograd kernel.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <cudnn.h>

#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <ATen/TensorUtils.h>
#include <c10/cuda/CUDAGuard.h>
#include <torch/library.h>

#include "common/aten_operands.h"
#include "common/operator_errors.h"
#include "common/tensor_checks.h"
#include "common/torch_compat.h"
#include "cuda/cudnn_convolution.h"
#include "cuda/cudnn_convolution_utils.h"
#include "cuda/cudnn_utils.h"

namespace quorlin {
namespace cuda {

namespace {

using at::Tensor;

// Read when the library loads, like in every cuDNN unit (an invalid value
// warns there).
[[maybe_unused]] const bool cudnnv8_heuristic_mode_b = cudnn::readHeuristicModeB();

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

constexpr const char* kCheckedFrom = "cudnn_convolution_bias_add_activation";

cudnnActivationMode_t parseActivation(const std::optional<std::string>& act) {
  if (!act.has_value()) {
    return CUDNN_ACTIVATION_IDENTITY;
  }
  if (*act == "identity") {
    return CUDNN_ACTIVATION_IDENTITY;
  }
  if (*act == "sigmoid") {
    return CUDNN_ACTIVATION_SIGMOID;
  }
  if (*act == "relu") {
    return CUDNN_ACTIVATION_RELU;
  }
  if (*act == "tanh") {
    return CUDNN_ACTIVATION_TANH;
  }
  TORCH_CHECK(false, "Unsupported activation mode: ", *act);
}

// A 1-D convolution runs as a 2-D one of height 1.
Tensor view4d(const Tensor& t) {
  TORCH_CHECK(t.dim() == 3, "expected 3D tensor, got tensor with ", t.dim(), " dimensions instead");
  return t.unsqueeze(2);
}

Tensor view3d(const Tensor& t) {
  TORCH_CHECK(t.dim() == 4, "expected 4D tensor, got tensor with ", t.dim(), " dimensions instead");
  return t.squeeze(2);
}

// The memory format the cuDNN path gives the output: ATen's choice for a
// cuDNN convolution, a 1-D one being viewed as 2-D of height 1 over the
// contiguous input (so a 1-D weight can make it channels-last).
at::MemoryFormat cudnnPathMemoryFormat(const Tensor& input, const Tensor& weight) {
  if (weight.dim() == 3) {
    return compat::cudnnConvSuggestMemoryFormat(view4d(input.contiguous()), view4d(weight));
  }
  return compat::cudnnConvSuggestMemoryFormat(input, weight);
}

void checkSameGPUAndType(const at::TensorArg& input, const at::TensorArg& other) {
  at::checkAllSameGPU(kCheckedFrom, {input, other});
  at::checkAllSameType(kCheckedFrom, {input, other});
}

// Routes a prepared call to a back end: a plain convolution when there is
// nothing to add or apply, else the fused operation.
void cudnn_convolution_add_act_out(
    const Tensor& output,
    const Tensor& input,
    const Tensor& weight,
    const Tensor& bias,
    const Tensor& z,
    float alpha,
    at::IntArrayRef stride,
    at::IntArrayRef padding,
    at::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32,
    cudnnActivationMode_t activation_mode,
    bool with_bias) {
  if (output.numel() == 0) {
    return;
  }
  if (!compat::cudnnV8Enabled()) {
    if (alpha == 0.0f && activation_mode == CUDNN_ACTIVATION_IDENTITY && !with_bias) {
      cudnn::raw_cudnn_convolution_add_act_fallback_out(
          output, input, weight, bias, z, alpha, stride, padding, dilation, groups, benchmark, deterministic,
          allow_tf32, CUDNN_ACTIVATION_IDENTITY, /*with_bias=*/false);
    } else {
      cudnn::raw_cudnn_convolution_add_act_out_v7(
          output, input, weight, bias, z, alpha, stride, padding, dilation, groups, benchmark, deterministic,
          allow_tf32, activation_mode, with_bias);
    }
    return;
  }
  switch (cudnn::backendRoute(input.scalar_type(), alpha, activation_mode, with_bias)) {
    case cudnn::BackendRoute::Single:
      cudnn::raw_cudnn_convolution_forward_out_v8(
          output, input, weight, padding, stride, dilation, groups, benchmark, deterministic, allow_tf32);
      break;
    case cudnn::BackendRoute::SingleThenAten:
      cudnn::raw_cudnn_convolution_forward_out_v8(
          output, input, weight, padding, stride, dilation, groups, benchmark, deterministic, allow_tf32);
      cudnn::addBiasResidualActivationInPlace(output, bias, z, alpha, with_bias, activation_mode);
      break;
    case cudnn::BackendRoute::Fused:
      cudnn::raw_cudnn_convolution_add_act_out_v8(
          output, input, weight, bias, z, alpha, stride, padding, dilation, groups, benchmark, deterministic,
          allow_tf32, cudnn::getCudnnPointwiseMode(activation_mode), with_bias);
      break;
  }
}

Tensor cudnn_path(
    const Tensor& input_t,
    const Tensor& weight_t,
    const std::optional<Tensor>& bias_t,
    const std::optional<Tensor>& z_t,
    const std::optional<at::Scalar>& alpha,
    at::IntArrayRef stride,
    at::IntArrayRef padding,
    at::IntArrayRef dilation,
    bool transposed,
    at::IntArrayRef output_padding,
    int64_t groups,
    cudnnActivationMode_t activation_mode) {
  Tensor input = input_t;
  Tensor weight = weight_t;
  std::optional<Tensor> z = z_t;
  if (z && z->dim() == 0 && z->is_cpu() && !input.is_cpu()) {
    // A 0-dim CPU z is a scalar (the device check lets it join CUDA
    // operands, as ATen's own operators do).  Its value is read on the host
    // and written on the device by a fill kernel: no host-to-device copy,
    // which CUDA-graph capture refuses.
    z = at::scalar_tensor(z->item(), input.options());
  }
  const int64_t k = weight.dim();
  const int64_t dim = k - 2;
  TORCH_CHECK(dim > 0, "weight should have at least three dimensions");

  ConvParams params;
  params.stride = cudnn::expand_param_if_needed(stride, "stride", dim);
  params.padding = cudnn::expand_param_if_needed(padding, "padding", dim);
  params.dilation = cudnn::expand_param_if_needed(dilation, "dilation", dim);
  params.transposed = transposed;
  params.output_padding = cudnn::expand_param_if_needed(output_padding, "output_padding", dim);
  params.groups = groups;

  if (k == 3) {
    if (params.stride.size() == 1) {
      params.stride.insert(params.stride.begin(), 1);
      params.padding.insert(params.padding.begin(), 0);
      params.dilation.insert(params.dilation.begin(), 1);
      params.output_padding.insert(params.output_padding.begin(), 0);
    }
    input = view4d(input.contiguous());
    weight = view4d(weight);
    if (z) {
      // A lower-rank z broadcasts against the 3-D output from the right:
      // give it the leading unit dimensions first, then the unit height.
      while (z->dim() < 3) {
        z = z->unsqueeze(0);
      }
      z = view4d(*z);
    }
  }

  const at::TensorArg input_arg{input, "input", 1};
  checkSameGPUAndType(input_arg, {weight, "weight", 2});
  // Every handle, allocation and plan below belongs to the input's device.
  c10::cuda::CUDAGuard device_guard(input.device());

  const at::MemoryFormat memory_format = compat::cudnnConvSuggestMemoryFormat(input, weight);
  input = input.contiguous(memory_format);
  weight = weight.contiguous(memory_format);

  const std::vector<int64_t> output_sizes =
      cudnn::convOutputSizes(input.sizes(), weight.sizes(), params.padding, params.stride, params.dilation);
  Tensor output = at::empty(output_sizes, input.options().memory_format(memory_format));

  if (output.numel() > 0) {
    if (z) {
      checkSameGPUAndType(input_arg, {*z, "z", 3});
      if (z->sizes() != output.sizes()) {
        z = at::broadcast_to(*z, output.sizes());
      }
      z = z->contiguous(memory_format);
    }
    at::Context& context = at::globalContext();
    const bool deterministic = context.deterministicCuDNN();
    const bool allow_tf32 = context.allowTF32CuDNN();
    const bool benchmark = context.benchmarkCuDNN();

    float alpha_ = alpha ? alpha->toFloat() : 1.0f;
    if (!z) {
      alpha_ = 0.0f;
    }

    Tensor bias;
    if (bias_t) {
      checkSameGPUAndType(input_arg, {*bias_t, "bias", 4});
      TORCH_CHECK(
          bias_t->dim() == 1 && bias_t->size(0) == weight.size(0), "bias should have shape [", weight.size(0), "]");
      bias = bias_t->contiguous();
    } else {
      // Zero, so that no uninitialised memory reaches cuDNN even where a
      // step reads it with a zero factor.
      bias = at::zeros({weight.size(0)}, weight.options());
    }
    cudnn_convolution_add_act_out(
        output, input, weight, bias, z ? *z : output, alpha_, params.stride, params.padding, params.dilation,
        params.groups, benchmark, deterministic, allow_tf32, activation_mode, bias_t.has_value());
  }

  if (k == 3) {
    output = view3d(output);
  }
  return output;
}

Tensor aten_path(
    const Tensor& input_t,
    const Tensor& weight_t,
    const std::optional<Tensor>& bias_t,
    const std::optional<Tensor>& z_t,
    const std::optional<at::Scalar>& alpha,
    at::IntArrayRef stride,
    at::IntArrayRef padding,
    at::IntArrayRef dilation,
    bool transposed,
    at::IntArrayRef output_padding,
    int64_t groups,
    cudnnActivationMode_t activation_mode) {
  Tensor output = at::convolution(
      utils::withoutSelfOverlap(input_t), utils::withoutSelfOverlap(weight_t), utils::withoutSelfOverlap(bias_t), stride,
      padding, dilation, transposed, output_padding, groups);
  const double alpha_ = alpha ? static_cast<double>(alpha->toFloat()) : 1.0;
  if (z_t && alpha_ != 0.0) {
    // alpha is a float (as on the cuDNN path), which ATen's add takes only
    // into a floating-point sum; refused here, before the add, so that meta
    // and fake calls (whose add does not check it) refuse it too.
    const at::ScalarType sum_type = at::result_type(output, *z_t);
    TORCH_CHECK(
        at::isFloatingType(sum_type) || at::isComplexType(sum_type),
        "quorlin_cuda::cudnn_convolution_bias_add_act: expected the sum of the convolution and z to be of a "
        "floating-point dtype (alpha is a float), got ",
        sum_type);
    if (output.scalar_type() == z_t->scalar_type()) {
      output.add_(*z_t, alpha_);
    } else {
      output = output.add(*z_t, alpha_);
    }
  }
  cudnn::applyActivationInPlace(output, activation_mode);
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

}  // namespace

Tensor cudnn_convolution_bias_add_activation_with_fallback_forward(
    const Tensor& input_t,
    const Tensor& weight_t,
    const std::optional<Tensor>& bias_t,
    const std::optional<Tensor>& z_t,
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
      "quorlin_cuda::cudnn_convolution_bias_add_act",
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
                           return compat::selectsCudnnConvBackend(
                               input_t, weight_t, bias_t, stride, padding, dilation, transposed, output_padding,
                               groups);
                         }) &&
      (!z_t || z_t->scalar_type() == input_t.scalar_type());
  if (use_cudnn) {
    return cudnn_path(
        input_t, weight_t, bias_t, z_t, alpha, stride, padding, dilation, transposed, output_padding, groups,
        activation_mode);
  }
  return utils::atenCall([&] {
    return aten_path(
        input_t, weight_t, bias_t, z_t, alpha, stride, padding, dilation, transposed, output_padding, groups,
        activation_mode);
  });
}

Tensor cudnn_convolution_bias_add_act(
    const Tensor& input_t,
    const Tensor& weight_t,
    const std::optional<Tensor>& bias_t,
    const std::optional<Tensor>& z_t,
    const std::optional<at::Scalar>& alpha,
    at::IntArrayRef stride,
    at::IntArrayRef padding,
    at::IntArrayRef dilation,
    bool transposed,
    at::IntArrayRef output_padding,
    int64_t groups,
    const std::optional<std::string>& act) {
  return cudnn_convolution_bias_add_activation_with_fallback_forward(
      input_t, weight_t, bias_t, z_t, alpha, stride, padding, dilation, transposed, output_padding, groups,
      parseActivation(act));
}

// A new tensor (never a view of `bias`: the schema declares no alias).
Tensor cudnn_convolution_reshape_bias(int64_t dim, const Tensor& bias) {
  TORCH_CHECK(dim >= 2, "quorlin_cuda::cudnn_convolution_reshape_bias: expected dim to be at least 2, got ", dim);
  // The shape is built with one entry per dimension: an absurd dim would
  // exhaust memory before anything could fail.
  TORCH_CHECK(
      dim <= CUDNN_DIM_MAX, "quorlin_cuda::cudnn_convolution_reshape_bias: expected dim to be at most ", CUDNN_DIM_MAX,
      " (the rank of a cuDNN tensor), got ", dim);
  return utils::atenCall([&] { return compat::reshapeConvBias(dim, bias).clone(); });
}

}  // namespace cuda
}  // namespace quorlin

// ---------------------------------------------------------------------------
// Registration

TORCH_LIBRARY_FRAGMENT(quorlin_cuda, m) {
  constexpr auto kind = c10::AliasAnalysisKind::FROM_SCHEMA;
  m.def(
      torch::schema(
          "cudnn_convolution_bias_add_act(Tensor x, Tensor weight, Tensor? bias, Tensor? z, Scalar? alpha, "
          "int[] stride, int[] padding, int[] dilation, bool transposed, int[] output_padding, int groups, "
          "str? act) -> Tensor",
          kind),
      {});
  m.def(torch::schema("cudnn_convolution_reshape_bias(int dim, Tensor bias) -> Tensor", kind), {});
}

// The same kernels under both keys: a meta call runs the ATen path.
// ATen's refusals name the operator.
using NamedConvolutionKernel = quorlin::utils::
    NamedKernel<"quorlin_cuda::cudnn_convolution_bias_add_act", &quorlin::cuda::cudnn_convolution_bias_add_act>;
using NamedReshapeBiasKernel = quorlin::utils::
    NamedKernel<"quorlin_cuda::cudnn_convolution_reshape_bias", &quorlin::cuda::cudnn_convolution_reshape_bias>;

#define QUORLIN_REGISTER_CONV_KERNELS(m)                                                \
  m.impl("cudnn_convolution_bias_add_act", TORCH_FN(NamedConvolutionKernel::call)); \
  m.impl("cudnn_convolution_reshape_bias", TORCH_FN(NamedReshapeBiasKernel::call))

TORCH_LIBRARY_IMPL(quorlin_cuda, DefaultBackend, m) {
  QUORLIN_REGISTER_CONV_KERNELS(m);
}

TORCH_LIBRARY_IMPL(quorlin_cuda, Meta, m) {
  QUORLIN_REGISTER_CONV_KERNELS(m);
}

#undef QUORLIN_REGISTER_CONV_KERNELS
