#pragma once

// ATen / c10 API differences between PyTorch releases, in one place.
//
// Each shim detects the installed API (by type, not by version string) and
// returns what quorlin's native code means by the query.

#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <ATen/cuda/CUDAGeneratorImpl.h>
#include <ATen/native/ConvUtils.h>

namespace quorlin {
namespace compat {

namespace detail {

// allowFP16ReductionCuBLAS() / allowBF16ReductionCuBLAS() returned a bool in
// older releases and return at::CuBLASReductionOption in recent ones
// (AllowReducedPrecisionWithSplitK, DisallowReducedPrecisionAllowSplitK,
// DisallowReducedPrecisionDisallowSplitK).  Reduced-precision reductions are
// allowed only by the first.
template <typename Option>
constexpr bool reducedPrecisionAllowed(Option option) {
  if constexpr (std::is_same_v<Option, bool>) {
    return option;
  } else {
    return option == Option::AllowReducedPrecisionWithSplitK;
  }
}

// Feature test in a template so that a missing member is "false", not an
// error.
template <typename Context>
void alertCuBLASConfigNotDeterministic(Context& context) {
  if constexpr (requires { context.alertCuBLASConfigNotDeterministic(); }) {
    context.alertCuBLASConfigNotDeterministic();
  }
}

}  // namespace detail

// True when PyTorch allows cuBLAS reduced-precision (fp16) reductions in
// fp16 GEMMs.
inline bool allowFP16ReductionCuBLAS() {
  return detail::reducedPrecisionAllowed(at::globalContext().allowFP16ReductionCuBLAS());
}

// True when PyTorch allows cuBLAS reduced-precision reductions in bf16 GEMMs.
inline bool allowBF16ReductionCuBLAS() {
  return detail::reducedPrecisionAllowed(at::globalContext().allowBF16ReductionCuBLAS());
}

// True when PyTorch allows TF32 for cuBLAS fp32 matmuls (the legacy flag and
// the float32 precision setting are reconciled by PyTorch).
inline bool allowTF32CuBLAS() {
  return at::globalContext().allowTF32CuBLAS();
}

// The determinism alert for cuBLAS GEMMs.  Older releases raise (or warn)
// when deterministic algorithms are requested and CUBLAS_WORKSPACE_CONFIG
// is not a deterministic setting; recent releases dropped the alert (the
// cuBLAS versions they support are deterministic), so there it is a no-op.
inline void alertCuBLASConfigNotDeterministic() {
  detail::alertCuBLASConfigNotDeterministic(at::globalContext());
}

// True while an at::NoTF32Guard is held on the calling thread.
inline bool shouldDisableTF32() {
  return at::NoTF32Guard::should_disable_tf32();
}


// PyTorch's scaled matrix multiply with optional scales, returning the
// product.  Older releases took the scales as optional operands and returned
// the product together with an absolute-maximum tensor; the installed release
// requires scale_a and scale_b and returns the product alone.  A missing
// scale becomes a one-element float32 one on the operand's device (unit
// scaling).  The bias is handed on dense: the installed release's CPU
// kernel reads it as a dense vector whatever its strides, so an expanded
// (stride-0) or strided bias made it read past the bias's storage.
inline at::Tensor unitScale(const at::Tensor& like) {
  return at::ones({1}, like.options().dtype(at::kFloat));
}

inline at::Tensor scaledMm(
    const at::Tensor& mat1,
    const at::Tensor& mat2,
    const std::optional<at::Tensor>& bias,
    std::optional<at::ScalarType> out_dtype,
    const std::optional<at::Tensor>& scale_a,
    const std::optional<at::Tensor>& scale_b,
    const std::optional<at::Tensor>& scale_result,
    bool use_fast_accum) {
  const at::Tensor scale_a_ = scale_a.has_value() ? *scale_a : unitScale(mat1);
  const at::Tensor scale_b_ = scale_b.has_value() ? *scale_b : unitScale(mat1);
  const std::optional<at::Tensor> bias_ =
      bias.has_value() ? std::optional<at::Tensor>(bias->contiguous()) : std::nullopt;
  return at::_scaled_mm(mat1, mat2, scale_a_, scale_b_, bias_, scale_result, out_dtype, use_fast_accum);
}

// Reserves `increment` Philox counter values of the default CUDA generator
// of `device` for one kernel, as ATen's own dropout kernels do, and returns
// the seed and the offset of the reservation as one-element int64 tensors
// on that device.  Under CUDA-graph capture the generator hands out device
// addresses that it refreshes before every replay; the two tensors are then
// computed from them by captured kernels, so each replay draws anew.
inline std::pair<at::Tensor, at::Tensor> philoxSeedAndOffset(c10::DeviceIndex device, uint64_t increment) {
  auto* gen = at::get_generator_or_default<at::CUDAGeneratorImpl>(
      std::nullopt, at::cuda::detail::getDefaultCUDAGenerator(device));
  at::PhiloxCudaState state;
  {
    // See PyTorch's note [Acquire lock when using random generators].
    std::lock_guard<std::mutex> lock(gen->mutex_);
    state = gen->philox_cuda_state(increment);
  }
  const auto options = at::TensorOptions().dtype(at::kLong).device(at::kCUDA, device);
  if (!state.captured_) {
    return {at::full({1}, static_cast<int64_t>(state.seed_.val), options),
            at::full({1}, static_cast<int64_t>(state.offset_.val), options)};
  }
  const at::Tensor seed = at::from_blob(state.seed_.ptr, {1}, options);
  const at::Tensor offset = at::from_blob(state.offset_.ptr, {1}, options);
  return {seed.clone(), offset + static_cast<int64_t>(state.offset_intragraph_)};
}

// ---------------------------------------------------------------------------
// ATen's convolution helpers used by the cuDNN convolution operators.

// The memory format ATen's cuDNN convolution runs in: channels-last when the
// input or the weight is (4-D or 5-D weights, not float64), else contiguous.
inline at::MemoryFormat cudnnConvSuggestMemoryFormat(const at::Tensor& input, const at::Tensor& weight) {
  return at::native::cudnn_conv_suggest_memory_format(input, weight);
}

// True when ATen would run this convolution on cuDNN (its own shape checks,
// global cuDNN switches and backend rules included).
inline bool selectsCudnnConvBackend(
    const at::Tensor& input,
    const at::Tensor& weight,
    const std::optional<at::Tensor>& bias,
    at::IntArrayRef stride,
    at::IntArrayRef padding,
    at::IntArrayRef dilation,
    bool transposed,
    at::IntArrayRef output_padding,
    int64_t groups) {
  const at::native::ConvBackend backend = at::native::select_conv_backend(
      input, weight, bias, c10::fromIntArrayRefSlow(stride), c10::fromIntArrayRefSlow(padding),
      c10::fromIntArrayRefSlow(dilation), transposed, c10::fromIntArrayRefSlow(output_padding), c10::SymInt(groups),
      /*bias_sizes_opt=*/std::nullopt);
  return backend == at::native::ConvBackend::Cudnn;
}

// TORCH_CUDNN_V8_API_DISABLED / TORCH_CUDNN_V8_API_DEBUG, read once: true
// unless the backend API is disabled; warns the first 10 calls in debug mode.
inline bool cudnnV8Enabled() {
  return at::native::cudnnv8_enabled_check_debug();
}

// Whether the caching allocator is emptied after a cuDNN benchmark search.
inline bool cudnnConvBenchmarkEmptyCache() {
  return at::native::_cudnn_get_conv_benchmark_empty_cache();
}

// bias reshaped to `dim` dimensions of size 1 except dimension 1.
inline at::Tensor reshapeConvBias(int64_t dim, const at::Tensor& bias) {
  return at::native::reshape_bias(dim, bias);
}

}  // namespace compat
}  // namespace quorlin
