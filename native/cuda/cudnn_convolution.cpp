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
#include <utility>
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
#include "cuda/cudnn_convolution_front.h"
#include "cuda/cudnn_convolution_utils.h"
#include "cuda/cudnn_utils.h"

namespace quorlin {
namespace cuda {

namespace {

using at::Tensor;

// Read when the library loads, like in every cuDNN unit (an invalid value
// warns there).
[[maybe_unused]] const bool cudnnv8_heuristic_mode_b = cudnn::readHeuristicModeB();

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

// The back ends of cudnn_convolution.h, as routeCudnnConvolution calls them.
struct CudnnBackends {
  template <typename... Args>
  void add_act_fallback_out(Args&&... args) {
    cudnn::raw_cudnn_convolution_add_act_fallback_out(std::forward<Args>(args)...);
  }
  template <typename... Args>
  void add_act_out_v7(Args&&... args) {
    cudnn::raw_cudnn_convolution_add_act_out_v7(std::forward<Args>(args)...);
  }
  template <typename... Args>
  void forward_out_v8(Args&&... args) {
    cudnn::raw_cudnn_convolution_forward_out_v8(std::forward<Args>(args)...);
  }
  template <typename... Args>
  void add_act_out_v8(Args&&... args) {
    cudnn::raw_cudnn_convolution_add_act_out_v8(std::forward<Args>(args)...);
  }
  template <typename... Args>
  void epilogue(Args&&... args) {
    cudnn::addBiasResidualActivationInPlace(std::forward<Args>(args)...);
  }
};

// What the operator front asks of PyTorch and the device
// (cudnn::fusedConvolutionForward).
struct CudnnHost : cudnn::PyTorchCudnnFlags {
  CudnnBackends backends_;

  bool selectsCudnn(
      const Tensor& input,
      const Tensor& weight,
      const std::optional<Tensor>& bias,
      at::IntArrayRef stride,
      at::IntArrayRef padding,
      at::IntArrayRef dilation,
      bool transposed,
      at::IntArrayRef output_padding,
      int64_t groups) {
    return compat::selectsCudnnConvBackend(
        input, weight, bias, stride, padding, dilation, transposed, output_padding, groups);
  }
  c10::cuda::CUDAGuard deviceGuard(c10::Device device) {
    return c10::cuda::CUDAGuard(device);
  }
  void checkOperand(const Tensor& input, const Tensor& t, const char* name, int position) {
    // The input in the form the weight, z and bias are checked against has
    // the caller's input's device and type.
    const at::TensorArg input_arg{input, "input", 1};
    at::checkAllSameGPU(kCheckedFrom, {input_arg, {t, name, position}});
    at::checkAllSameType(kCheckedFrom, {input_arg, {t, name, position}});
  }
  CudnnBackends& backends() {
    return backends_;
  }
};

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
  CudnnHost host;
  return cudnn::fusedConvolutionForward(
      host, input_t, weight_t, bias_t, z_t, alpha, stride, padding, dilation, transposed, output_padding, groups,
      activation_mode);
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
