#pragma once

// Back ends of the fused convolution operator (cudnn_convolution.cpp).
//
// All of them write into an output the caller has allocated with the
// convolution's shape, dtype and memory format; input, weight, z and bias
// are CUDA tensors of one device, contiguous in that memory format; z has
// the output's shape, bias one entry per output channel.  Lists have one
// entry per spatial dimension (2 or 3).

#include <cstdint>

#include <cudnn.h>

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>

namespace quorlin {
namespace cuda {
namespace cudnn {

// Legacy API (cudnn_convolution_v7.cpp).

// output = act(conv(input, weight) + alpha * z + bias), with
// cudnnConvolutionBiasActivationForward where cuDNN supports it.  That call
// always adds the bias, so without one `bias` must hold zeros; z is read
// only when alpha is non-zero.
void raw_cudnn_convolution_add_act_out_v7(
    const at::Tensor& output,
    const at::Tensor& input,
    const at::Tensor& weight,
    const at::Tensor& bias,
    const at::Tensor& z,
    float alpha,
    at::IntArrayRef stride,
    at::IntArrayRef padding,
    at::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32,
    cudnnActivationMode_t activation_mode,
    bool with_bias);

// The same result from a plain cuDNN convolution (split along the batch
// when a tensor is beyond 32-bit indexing) followed by ATen additions and
// activation.
void raw_cudnn_convolution_add_act_fallback_out(
    const at::Tensor& output,
    const at::Tensor& input,
    const at::Tensor& weight,
    const at::Tensor& bias,
    const at::Tensor& z,
    float alpha,
    at::IntArrayRef stride,
    at::IntArrayRef padding,
    at::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32,
    cudnnActivationMode_t activation_mode,
    bool with_bias);

// Backend API (cudnn_convolution_v8.cpp).

// output = conv(input, weight).  Note: padding before stride.
void raw_cudnn_convolution_forward_out_v8(
    const at::Tensor& output,
    const at::Tensor& input,
    const at::Tensor& weight,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32);

// output = act(conv(input, weight) + alpha * z + bias).  The graph always
// adds the bias with factor 1, so without one `bias` must hold zeros; z is
// not read when alpha is 0.  No engine takes double (the operator front runs
// a plain convolution and an ATen epilogue instead).
void raw_cudnn_convolution_add_act_out_v8(
    const at::Tensor& output,
    const at::Tensor& input,
    const at::Tensor& weight,
    const at::Tensor& bias,
    const at::Tensor& z,
    float alpha,
    at::IntArrayRef stride,
    at::IntArrayRef padding,
    at::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32,
    cudnnPointwiseMode_t activation_mode,
    bool with_bias);

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
