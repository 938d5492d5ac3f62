// cudnn_scaled_dot_product_attention: PyTorch's scaled_dot_product_attention
// on a cached cuDNN attention graph when the call qualifies
// (cuda/cudnn_sdpa_utils.h), on ATen otherwise.
//
// The same kernel serves every device: CPU, meta and fake inputs never
// qualify, so they get ATen's result (a meta result for meta inputs).  An
// attention mask always takes ATen (the cuDNN graph has no mask input).
// Whichever path runs, an output of the query's shape is laid out as
// at::empty_like(query) lays it out, so meta results describe real ones.
// A qualifying call whose graph cuDNN refuses to build (cuDNN's limits are
// not all known up front) takes ATen as well, before anything ran on cuDNN;
// the refusal is remembered per graph key and thread, so the graph is not
// built again.  With QUORLIN_CUDNN_SDPA_DEBUG=1 each call tells, as user
// warnings, why it does not qualify or that it runs on cuDNN, and each
// refused graph key why cuDNN refused it.
//
// The operator has no autograd kernel: it is meant for inference.  With
// grad mode on and an input that requires grad it takes ATen, whose
// operators record the gradients.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <c10/util/CallOnce.h>
#include <c10/util/Logging.h>
#include <c10/util/env.h>
#include <cudnn.h>
#include <torch/library.h>

#include "common/aten_operands.h"
#include "common/attention_layout.h"
#include "common/operator_errors.h"
#include "common/tensor_checks.h"
#include "cuda/cudnn_mha.h"
#include "cuda/cudnn_mha_calls.h"
#include "cuda/cudnn_sdpa_utils.h"

namespace quorlin {
namespace cuda {

namespace {

// Answers the eligibility checks from the calling thread's attention calls
// (the CUDA runtime on a GPU) and the loaded cuDNN.
class InstalledAttentionPlatform final : public AttentionPlatform {
 public:
  bool is_cuda(const at::Tensor& t) const override {
    return t.device().type() == cudnn::mha_calls().device_type();
  }
  DeviceCapability capability(const at::Tensor& query) const override {
    cudnn::MHACalls& calls = cudnn::mha_calls();
    return calls.capability(calls.device_of(query).index());
  }
  int64_t cudnn_version() const override {
    static const int64_t version = static_cast<int64_t>(cudnnGetVersion());
    return version;
  }
  bool grad_mode_enabled() const override {
    return c10::GradMode::is_enabled();
  }
};

// QUORLIN_CUDNN_SDPA_DEBUG, read on the first call of the process.
bool debug_enabled() {
  static bool debug = false;
  static c10::once_flag supported_flag;
  c10::call_once(supported_flag, [] { debug = c10::utils::check_env("QUORLIN_CUDNN_SDPA_DEBUG") == true; });
  return debug;
}

float calculate_scale(const at::Tensor& query, std::optional<double> scale) {
  const double softmax_scale = scale.has_value() ? *scale : 1.0 / std::sqrt(static_cast<double>(query.size(-1)));
  return static_cast<float>(softmax_scale);
}

// A mask of fewer than two dimensions broadcasts over the scores [..., s_q,
// s_kv] like any other, but ATen's kernel choice reads its last two sizes:
// such a mask is handed on expanded to [s_q, s_kv] (a view, nothing copied).
std::optional<at::Tensor> expandLowRankMask(
    const std::optional<at::Tensor>& mask,
    const at::Tensor& query,
    const at::Tensor& key) {
  if (!mask || !mask->defined() || mask->dim() >= 2 || query.dim() < 2 || key.dim() < 2) {
    return mask;
  }
  return mask->expand_symint({query.sym_size(-2), key.sym_size(-2)});
}

struct CudnnAttentionOutputs {
  at::Tensor output;
  at::Tensor logsumexp;  // defined when `training`
  int64_t max_seqlen_q;
  int64_t max_seqlen_kv;
  at::Tensor philox_seed;  // defined with dropout
  at::Tensor philox_offset;
};

// The cuDNN path.  `training` asks the graph for the softmax statistics.
// Empty when cuDNN refuses to build the call's graph: nothing has been
// enqueued nor drawn from the generator, and the caller falls back (with
// `debug`, after a warning naming cuDNN's reason, once per graph key: not
// for a refusal remembered from an earlier call).
std::optional<CudnnAttentionOutputs> scaled_dot_product_cudnn_attention(
    const at::Tensor& query,
    const at::Tensor& key,
    const at::Tensor& value,
    double dropout_p,
    bool is_causal,
    bool training,
    std::optional<double> scale,
    bool debug) {
  const int64_t b = query.size(0);
  const int64_t h = query.size(1);
  const int64_t s_q = query.size(2);
  const int64_t d = query.size(3);
  const int64_t s_kv = key.size(2);  // value's too (checked on entry)

  cudnn::MHACalls& calls = cudnn::mha_calls();
  const c10::Device device = calls.device_of(query);
  const cudnn::MHADeviceScope device_scope(calls, device);
  at::Tensor seed, offset;
  const cudnn::DropoutState dropout_state = [&] {
    // One counter per attention score, as ATen's attention kernels reserve;
    // from the generator of the query's device.
    const uint64_t increment = static_cast<uint64_t>(b * h) * static_cast<uint64_t>(s_q * s_kv);
    std::tie(seed, offset) = calls.dropout_seed_and_offset(device.index(), increment);
    return std::make_pair(seed, offset);
  };
  const float scaling_factor = calculate_scale(query, scale);
  at::Tensor softmaxstats, o;
  const std::optional<cudnn::GraphRefusal> refusal = cudnn::try_run_cudnn_SDP_fprop(
      b, h, s_q, s_kv, d, scaling_factor, training, is_causal, dropout_p, query, key, value, dropout_state,
      softmaxstats, o);
  if (refusal) {
    if (debug && !refusal->remembered) {
      TORCH_WARN("CuDNN refused the attention graph of this call: ", refusal->message);
    }
    return std::nullopt;
  }
  if (debug) {
    TORCH_WARN("Using CuDNN SDPA");
  }
  C10_LOG_API_USAGE_ONCE("torch.sdpa.flash_attention_cudnn");
  return CudnnAttentionOutputs{o, softmaxstats, s_q, s_kv, seed, offset};
}

// ATen's scaled_dot_product_attention, its result laid out like the query.
at::Tensor aten_attention(
    const at::Tensor& query,
    const at::Tensor& key,
    const at::Tensor& value,
    const std::optional<at::Tensor>& attn_mask,
    double dropout_p,
    bool is_causal,
    std::optional<double> scale) {
  std::optional<at::Tensor> mask = utils::withoutSelfOverlap(attn_mask);
  if (mask && mask->defined() && mask->dim() == 0 && mask->is_cpu() && !query.is_cpu()) {
    // The scalar's value is read on the host and written on the query's
    // device by a fill kernel: ATen's fused kernels take a mask on the
    // query's device only, and CUDA-graph capture refuses host copies.
    mask = at::scalar_tensor(mask->item(), query.options().dtype(mask->scalar_type()));
  }
  const at::Tensor out = utils::atenCall([&] {
    return at::scaled_dot_product_attention(
        utils::withoutSelfOverlap(query), utils::withoutSelfOverlap(key), utils::withoutSelfOverlap(value),
        expandLowRankMask(mask, query, key), dropout_p, is_causal, scale);
  });
  return utils::inQueryLayout(out, query);
}

}  // namespace

at::Tensor cudnn_scaled_dot_product_attention(
    const at::Tensor& query,
    const at::Tensor& key,
    const at::Tensor& value,
    const std::optional<at::Tensor>& attn_mask,
    double dropout_p,
    bool is_causal,
    std::optional<double> scale) {
  // A meta tensor among real ones would select the Meta kernel and return a
  // result that was never computed.  A 0-dim CPU mask is a scalar, which
  // fake tensors let join tensors of any device (as ATen's elementwise
  // operators do): a traced graph holding one must run, so it is taken too.
  utils::checkSameDevice(
      "quorlin_cuda::cudnn_scaled_dot_product_attention",
      {{"query", &query},
       {"key", &key},
       {"value", &value},
       {"attn_mask", utils::optionalArg(attn_mask), utils::OtherDevice::CpuScalar}},
      [](const at::Tensor& t) { return cudnn::mha_calls().device_of(t); });
  // ATen's CPU kernels read value as if it had key's length (a result of
  // garbage, not an error): every path refuses, the cuDNN one included.
  TORCH_CHECK(
      key.dim() < 2 || value.dim() < 2 || key.sym_size(-2) == value.sym_size(-2),
      "Key and Value must have the same sequence length");
  static const InstalledAttentionPlatform platform;
  const bool debug = debug_enabled();
  const sdp_params params{query, key, value, attn_mask, dropout_p, is_causal};
  Reasons reasons;
  const bool eligible = can_use_cudnn_attention(params, platform, debug ? &reasons : nullptr);
  for (const std::string& reason : reasons) {
    TORCH_WARN(reason);
  }
  // The graph has no mask input: a masked call takes ATen, silently.
  // Whichever kernel ATen picks, the result takes the query's layout, as the
  // cuDNN path gives it (at::empty_like(query)), so that meta and fake
  // results describe real ones.  A call whose graph cuDNN refuses to build
  // takes ATen too.
  if (eligible && !(attn_mask.has_value() && attn_mask->defined())) {
    // cuDNN's failures (a graph it cannot run, a workspace it cannot get)
    // name the operator.
    std::optional<CudnnAttentionOutputs> outputs =
        utils::namingOperator("quorlin_cuda::cudnn_scaled_dot_product_attention", [&] {
          return scaled_dot_product_cudnn_attention(
              query, key, value, dropout_p, is_causal, input_requires_grad(params), scale, debug);
        });
    if (outputs) {
      return outputs->output;
    }
  }
  return aten_attention(query, key, value, attn_mask, dropout_p, is_causal, scale);
}

}  // namespace cuda
}  // namespace quorlin

// ---------------------------------------------------------------------------
// Registration

TORCH_LIBRARY_FRAGMENT(quorlin_cuda, m) {
  m.def(
      torch::schema(
          "cudnn_scaled_dot_product_attention(Tensor query, Tensor key, Tensor value, Tensor? attn_mask=None, "
          "float dropout_p=0.0, bool is_causal=False, float? scale=None) -> Tensor",
          c10::AliasAnalysisKind::FROM_SCHEMA),
      {});
}

// The same kernel under both keys: a meta call takes the ATen fallback.
// ATen's refusals name the operator.
using NamedAttentionKernel = quorlin::utils::NamedKernel<
    "quorlin_cuda::cudnn_scaled_dot_product_attention",
    &quorlin::cuda::cudnn_scaled_dot_product_attention>;

TORCH_LIBRARY_IMPL(quorlin_cuda, DefaultBackend, m) {
  m.impl("cudnn_scaled_dot_product_attention", TORCH_FN(NamedAttentionKernel::call));
}

TORCH_LIBRARY_IMPL(quorlin_cuda, Meta, m) {
  m.impl("cudnn_scaled_dot_product_attention", TORCH_FN(NamedAttentionKernel::call));
}
