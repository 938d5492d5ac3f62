#pragma once

// Group normalization with a fused activation: the quorlin_cuda operator
// group_norm_act and the channels-last host wrappers around the group-norm
// CUDA kernels.  The wrappers are exported entry points of _ext_cuda, not
// operators; nothing in the package calls gn_nhwc_bwd.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <ATen/core/Tensor.h>
#include <c10/macros/Export.h>

namespace quorlin {
namespace cuda {

// group_norm(input, num_groups, weight, bias, eps) followed by act_fn
// ("relu", "silu", "gelu" in its erf form, or none).  Channels-last 4-D
// CUDA inputs with weight and bias that the kernels support run on the own
// NHWC kernels; everything else on ATen.  The sixth argument (cudnn_enabled)
// has no effect.  The result has the input's suggested memory format.
C10_EXPORT at::Tensor group_norm_act(
    const at::Tensor& input,
    int64_t num_groups,
    const std::optional<at::Tensor>& weight_opt,
    const std::optional<at::Tensor>& bias_opt,
    double eps,
    bool,
    const std::optional<std::string>& act_fn_opt);

namespace group_norm {

// Forward of a 4-D CUDA tensor X [N, C, H, W] (made channels-last
// contiguous if it is not): returns Y [N, C, H, W] in channels-last memory
// and the statistics means, rstds [N, G] in X's dtype.  act_fn_option is
// 0 none, 1 relu, 2 silu, 3 gelu (erf), 4 gelu (tanh).
C10_EXPORT std::tuple<at::Tensor, at::Tensor, at::Tensor> gn_nhwc_fwd(
    at::Tensor X,
    at::Tensor weight,
    at::Tensor bias,
    int64_t G,
    double eps,
    int64_t act_fn_option);

// Backward given the incoming gradient dy, the forward's input X and its
// statistics: returns dX [N, C, H, W] in channels-last memory, dweight and
// dbias [C].
C10_EXPORT std::tuple<at::Tensor, at::Tensor, at::Tensor> gn_nhwc_bwd(
    at::Tensor dy,
    at::Tensor X,
    at::Tensor weight,
    at::Tensor bias,
    at::Tensor means,
    at::Tensor rstds,
    int64_t G,
    int64_t act_fn_option);

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin
