#pragma once

// cuDNN scaled-dot-product attention graphs (cudnn-frontend graph API),
// built once per thread and call description and cached per thread.
//
// Both entry points take q [b, h, s_q, d] and k, v [b, h, s_kv, d], Half or
// BFloat16 tensors on one CUDA device, and run on PyTorch's current stream
// of that device.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <ATen/core/Tensor.h>
#include <c10/macros/Export.h>

namespace quorlin {
namespace cuda {
namespace cudnn {

// Attention forward: allocates `o` (like q) and, when return_softmaxstats,
// `softmaxstats` (float32 [b, h, s_q]), and fills them.  dropout_probability
// is in [0, 1); with dropout (any other than 0) dropoutseed and
// dropoutoffset are one-element int32 or int64 tensors on q's device.
C10_EXPORT void run_cudnn_SDP_fprop(
    int64_t b,
    int64_t h,
    int64_t s_q,
    int64_t s_kv,
    int64_t d,
    float scaling_factor,
    bool return_softmaxstats,
    bool is_causal,
    double dropout_probability,
    const at::Tensor& q,
    const at::Tensor& k,
    const at::Tensor& v,
    const at::Tensor& dropoutseed,
    const at::Tensor& dropoutoffset,
    at::Tensor& softmaxstats,
    at::Tensor& o);

// The dropout seed and offset of a forward call, drawn when asked.
using DropoutState = std::function<std::pair<at::Tensor, at::Tensor>()>;

// cuDNN's refusal of a call's graph: cudnn-frontend's message, and whether
// it was remembered from an earlier call with the same key on this thread
// rather than made now.
struct GraphRefusal {
  std::string message;
  bool remembered;
};

// Attention forward for a caller with a fallback: as run_cudnn_SDP_fprop,
// but when cuDNN refuses to build the call's graph (validation, lowering,
// heuristics, support check or plans) it returns the refusal instead of
// raising, before anything is allocated for the caller or enqueued, and
// without asking for the dropout state.  The refusal is remembered for the
// call's key on this thread, so such a call is refused again without
// building.  Failures of the device, driver or memory raise.  With dropout
// `dropout_state` gives one-element int64 seed and offset tensors on q's
// device.
C10_EXPORT std::optional<GraphRefusal> try_run_cudnn_SDP_fprop(
    int64_t b,
    int64_t h,
    int64_t s_q,
    int64_t s_kv,
    int64_t d,
    float scaling_factor,
    bool return_softmaxstats,
    bool is_causal,
    double dropout_probability,
    const at::Tensor& q,
    const at::Tensor& k,
    const at::Tensor& v,
    const DropoutState& dropout_state,
    at::Tensor& softmaxstats,
    at::Tensor& o);

// Test hook: while `message` is set, every forward graph the calling thread
// builds is refused as cudnn-frontend refuses a graph, with that message.
C10_EXPORT void set_forward_graph_refusal_for_testing(std::optional<std::string> message);

// Attention backward: fills the caller's dQ, dK and dV from the forward
// inputs, its output o, the output's gradient dO and the softmax statistics
// of a forward pass with return_softmaxstats.
C10_EXPORT void run_cudnn_SDP_bprop(
    int64_t b,
    int64_t h,
    int64_t s_q,
    int64_t s_kv,
    int64_t d,
    float scaling_factor,
    bool is_causal,
    float dropout_probability,
    const at::Tensor& q,
    const at::Tensor& k,
    const at::Tensor& v,
    const at::Tensor& o,
    const at::Tensor& dO,
    const at::Tensor& softmaxstats,
    const at::Tensor& dropoutseed,
    const at::Tensor& dropoutoffset,
    at::Tensor& dQ,
    at::Tensor& dK,
    at::Tensor& dV);

// How many graphs the calling thread's forward and backward caches hold.
C10_EXPORT std::pair<size_t, size_t> mha_graph_cache_sizes();

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
