// cuDNN scaled-dot-product attention graphs: build (describe, validate,
// lower, plan), cache per thread, execute.
//
// A graph is fixed to the sizes, strides, data type and options of the
// call it was built for; the per-thread caches key it by exactly those
// (cuda/cudnn_mha_utils.h) and keep at most TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT
// graphs each.
//
// What needs the GPU goes through the calling thread's MHACalls
// (cuda/cudnn_mha_calls.h), whose library implementation is at the end.

#include "cuda/cudnn_mha.h"

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <ATen/cuda/CUDAContext.h>
#include <ATen/cudnn/Handle.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/cuda/CUDACachingAllocator.h>

#include "common/torch_compat.h"
#include "cuda/cudnn_mha_calls.h"
#include "cuda/cudnn_mha_utils.h"

namespace quorlin {
namespace cuda {
namespace cudnn {

namespace {

// Plan selection of the forward graphs, read once when the library loads.
const bool cudnnv8_heuristic_mode_b = readHeuristicModeB();

struct MHAGraphCaches {
  MHAGraphCache<graph_and_tensors, MHACacheKeyWrapper> mhagraphcache;
  MHAGraphCache<graph_and_tensors_backward, MHABackwardCacheKeyWrapper> mhagraphbackwardcache;
  // cuDNN's refusals of forward graphs, for callers that fall back.
  MHAGraphCache<std::string, MHACacheKeyWrapper> forward_refusals;
};

// Set by set_forward_graph_refusal_for_testing.
thread_local std::optional<std::string> injected_forward_refusal;

// Created on a thread's first attention call, released at its exit.
MHAGraphCaches& thread_graph_caches() {
  thread_local MHAGraphCaches caches;
  return caches;
}

void* data_or_null(const at::Tensor& t) {
  return t.defined() ? t.data_ptr() : nullptr;
}

// All of `tensors`, and with dropout the seed and offset, on one device of
// the type the graphs address (CUDA, unless the tests installed other calls),
// as `calls` tell a tensor's device.
void check_same_device(
    const char* fn,
    MHACalls& calls,
    std::vector<std::pair<const char*, const at::Tensor*>> tensors,
    bool dropout,
    const at::Tensor& dropoutseed,
    const at::Tensor& dropoutoffset) {
  if (dropout) {
    tensors.insert(tensors.end(), {{"dropoutseed", &dropoutseed}, {"dropoutoffset", &dropoutoffset}});
  }
  const c10::DeviceType device_type = calls.device_type();
  const auto& [first_name, first] = tensors.front();
  const c10::Device first_device = calls.device_of(*first);
  for (const auto& [name, tensor] : tensors) {
    TORCH_CHECK(
        tensor->device().type() == device_type, fn, ": expected ", name, " on a ",
        c10::DeviceTypeName(device_type, /*lower_case=*/true), " device, got ", tensor->device());
    const c10::Device device = calls.device_of(*tensor);
    TORCH_CHECK(
        device == first_device, fn, ": expected ", name, " on the device of ", first_name, ", ", first_device,
        ", got ", device);
  }
}

graph_and_tensors build_graph_and_tensors(
    const MHAParams& params,
    const at::Tensor& o,
    const at::Tensor& softmaxstats,
    MHACalls& calls,
    cudnnHandle_t handle) {
  if (injected_forward_refusal) {
    check_frontend(fe::error_t{fe::error_code_t::GRAPH_NOT_SUPPORTED, *injected_forward_refusal});
  }
  graph_and_tensors g = describe_forward_graph(
      params, o.sizes().vec(), o.strides().vec(),
      params.return_softmaxstats ? stats_graph_dims(softmaxstats) : std::vector<int64_t>{},
      params.return_softmaxstats ? stats_graph_strides(softmaxstats) : std::vector<int64_t>{},
      calls.graph_target(params.device_id));
  validate_and_lower(*g.graph, handle);
  plan_graph(calls, *g.graph, cudnnv8_heuristic_mode_b ? fe::HeurMode_t::B : fe::HeurMode_t::A);
  return g;
}

graph_and_tensors_backward build_graph_and_tensors_backward(
    const MHAParams& params,
    const at::Tensor& q,
    const at::Tensor& k,
    const at::Tensor& v,
    const at::Tensor& o,
    const at::Tensor& dO,
    const at::Tensor& softmaxstats,
    const at::Tensor& dQ,
    const at::Tensor& dK,
    const at::Tensor& dV,
    MHACalls& calls,
    cudnnHandle_t handle) {
  graph_and_tensors_backward g = describe_backward_graph(
      params, q, k, v, o, dO, softmaxstats, dQ, dK, dV, calls.graph_target(params.device_id));
  validate_and_lower(*g.graph, handle);
  // PyTorch's benchmark flag, as it stands when the graph is built.
  plan_graph(calls, *g.graph, at::globalContext().benchmarkCuDNN() ? fe::HeurMode_t::B : fe::HeurMode_t::A);
  return g;
}

// Runs a planned graph on the handle's stream with a workspace of the
// calls' allocator (held until the graph has been enqueued).
void execute_graph(
    MHACalls& calls,
    const fe::graph::Graph& graph,
    cudnnHandle_t handle,
    VariantPack& variant_pack,
    const char* fn) {
  int64_t workspace_size = 0;
  check_frontend(calls.get_workspace_size(graph, workspace_size));
  TORCH_CHECK(workspace_size >= 0, fn, ": cuDNN asked for a workspace of ", workspace_size, " bytes");
  c10::DataPtr workspace_ptr = calls.allocate_workspace(static_cast<size_t>(workspace_size));
  TORCH_CHECK(
      workspace_size == 0 || workspace_ptr.get() != nullptr, fn, ": could not allocate the ", workspace_size,
      "-byte cuDNN workspace");
  fe::error_t status = calls.execute(graph, handle, variant_pack, workspace_ptr.get());
  TORCH_CHECK(status.is_good(), fn, ": cuDNN could not run the attention graph: ", status.get_message());
}

// The forward pass of run_cudnn_SDP_fprop and try_run_cudnn_SDP_fprop.
// The dropout seed and offset come from `dropout_state`, asked only once the
// graph is there, and must have the dtype `seed_dtype` the graph is built
// for.  With `fall_back`, a graph cuDNN refuses returns the refusal, nothing
// having been enqueued; otherwise it raises.
std::optional<GraphRefusal> sdp_fprop(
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
    at::ScalarType seed_dtype,
    const DropoutState& dropout_state,
    at::Tensor& softmaxstats,
    at::Tensor& o,
    bool fall_back) {
  constexpr const char* fn = "run_cudnn_SDP_fprop";
  MHACalls& calls = mha_calls();
  const bool dropout = uses_dropout(dropout_probability);
  // The dropout state is checked once drawn.
  check_fprop_args(b, h, s_q, s_kv, d, 0.0, q, k, v, at::Tensor(), at::Tensor());
  check_dropout_probability(fn, dropout_probability);
  check_same_device(fn, calls, {{"q", &q}, {"k", &k}, {"v", &v}}, false, at::Tensor(), at::Tensor());

  const c10::Device device = calls.device_of(q);
  const MHADeviceScope device_scope(calls, device);
  cudnnHandle_t handle = calls.handle();
  // The graph declares every tensor aligned (kAttentionTensorAlignment): a
  // caller's q, k or v that is not (a view into its allocation) is read from
  // an aligned copy, which the graph and its key then describe.
  const at::Tensor qa = graph_input(q);
  const at::Tensor ka = graph_input(k);
  const at::Tensor va = graph_input(v);
  // Only allocated: the graph takes the output's layout.
  at::Tensor o_ = at::empty_like(q);
  at::Tensor softmaxstats_;
  if (return_softmaxstats) {
    softmaxstats_ = at::empty({b, h, s_q}, q.options().dtype(at::kFloat));
  }

  // The key records the seed's dtype only.
  const at::Tensor seed_like =
      dropout ? at::empty({1}, q.options().dtype(seed_dtype).device(at::kMeta)) : at::Tensor();
  const MHACacheKeyWrapper key(
      device.index(), b, h, s_q, s_kv, d, qa, ka, va, dropout_probability, is_causal, return_softmaxstats,
      seed_like);
  MHAGraphCaches& caches = thread_graph_caches();
  FoundGraph<graph_and_tensors> found = findOrBuildGraph(
      caches.mhagraphcache, fall_back ? &caches.forward_refusals : nullptr, key,
      [&] { return build_graph_and_tensors(key.pod, o_, softmaxstats_, calls, handle); });
  if (found.refusal) {
    return GraphRefusal{*found.refusal, found.cached};
  }
  const graph_and_tensors& g = *found.graph;

  at::Tensor dropoutseed, dropoutoffset;
  if (dropout) {
    std::tie(dropoutseed, dropoutoffset) = dropout_state();
    check_dropout_state(fn, dropoutseed, dropoutoffset);
    TORCH_CHECK(
        dropoutseed.scalar_type() == seed_dtype, fn, ": expected dropoutseed of dtype ", seed_dtype, ", got ",
        dropoutseed.scalar_type());
    check_same_device(fn, calls, {{"q", &q}}, true, dropoutseed, dropoutoffset);
    dropoutseed = graph_input(dropoutseed);
    dropoutoffset = graph_input(dropoutoffset);
  }
  o = o_;
  softmaxstats = softmaxstats_;
  VariantPack variant_pack = forward_variant_pack(
      g, qa.data_ptr(), ka.data_ptr(), va.data_ptr(), &scaling_factor, o.data_ptr(), data_or_null(dropoutseed),
      data_or_null(dropoutoffset), data_or_null(softmaxstats));
  execute_graph(calls, *g.graph, handle, variant_pack, fn);
  if (!found.cached) {
    caches.mhagraphcache.update(key, g);
  }
  return std::nullopt;
}

}  // namespace

void run_cudnn_SDP_fprop(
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
    at::Tensor& o) {
  const bool dropout = uses_dropout(dropout_probability);
  check_fprop_args(b, h, s_q, s_kv, d, dropout_probability, q, k, v, dropoutseed, dropoutoffset);
  check_same_device(
      "run_cudnn_SDP_fprop", mha_calls(), {{"q", &q}, {"k", &k}, {"v", &v}}, dropout, dropoutseed,
      dropoutoffset);
  const at::ScalarType seed_dtype = dropout ? dropoutseed.scalar_type() : at::kLong;
  sdp_fprop(
      b, h, s_q, s_kv, d, scaling_factor, return_softmaxstats, is_causal, dropout_probability, q, k, v, seed_dtype,
      [&] { return std::make_pair(dropoutseed, dropoutoffset); }, softmaxstats, o, /*fall_back=*/false);
}

std::optional<GraphRefusal> try_run_cudnn_SDP_fprop(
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
    at::Tensor& o) {
  return sdp_fprop(
      b, h, s_q, s_kv, d, scaling_factor, return_softmaxstats, is_causal, dropout_probability, q, k, v, at::kLong,
      dropout_state, softmaxstats, o, /*fall_back=*/true);
}

void set_forward_graph_refusal_for_testing(std::optional<std::string> message) {
  injected_forward_refusal = std::move(message);
}

void run_cudnn_SDP_bprop(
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
    at::Tensor& dV) {
  constexpr const char* fn = "run_cudnn_SDP_bprop";
  MHACalls& calls = mha_calls();
  const double dropout_p = static_cast<double>(dropout_probability);
  const bool dropout = uses_dropout(dropout_p);
  check_bprop_args(
      b, h, s_q, s_kv, d, dropout_p, q, k, v, o, dO, softmaxstats, dropoutseed, dropoutoffset, dQ, dK, dV);
  check_same_device(
      fn, calls,
      {{"q", &q}, {"k", &k}, {"v", &v}, {"o", &o}, {"dO", &dO}, {"softmaxstats", &softmaxstats}, {"dQ", &dQ},
       {"dK", &dK}, {"dV", &dV}},
      dropout, dropoutseed, dropoutoffset);

  const c10::Device device = calls.device_of(q);
  const MHADeviceScope device_scope(calls, device);
  check_bprop_limits(fn, static_cast<int64_t>(cudnnGetVersion()), calls.capability(device.index()).major, s_q, s_kv, d);
  cudnnHandle_t handle = calls.handle();

  // The graph declares every tensor aligned (kAttentionTensorAlignment).  A
  // caller's tensor that is not (a view into its allocation) is read from
  // an aligned copy, or, for dQ, dK and dV, written to aligned memory and
  // copied into it once the graph ran; the graph and its key describe the
  // tensors it binds.
  const at::Tensor qa = graph_input(q);
  const at::Tensor ka = graph_input(k);
  const at::Tensor va = graph_input(v);
  const at::Tensor oa = graph_input(o);
  const at::Tensor dOa = graph_input(dO);
  const at::Tensor statsa = graph_input(softmaxstats);
  const at::Tensor seeda = dropout ? graph_input(dropoutseed) : dropoutseed;
  const at::Tensor offseta = dropout ? graph_input(dropoutoffset) : dropoutoffset;
  const at::Tensor dQa = graph_output(dQ);
  const at::Tensor dKa = graph_output(dK);
  const at::Tensor dVa = graph_output(dV);

  const MHABackwardCacheKeyWrapper key(
      device.index(), b, h, s_q, s_kv, d, qa, ka, va, oa, dOa, statsa, dQa, dKa, dVa, dropout_p, is_causal,
      seeda);
  auto& cache = thread_graph_caches().mhagraphbackwardcache;
  const graph_and_tensors_backward* cached = cache.find(key);
  graph_and_tensors_backward g = cached != nullptr
      ? *cached
      : build_graph_and_tensors_backward(
            key.pod.inputs, qa, ka, va, oa, dOa, statsa, dQa, dKa, dVa, calls, handle);

  const BackwardPointers pointers{
      qa.data_ptr(),  ka.data_ptr(),  va.data_ptr(),  oa.data_ptr(),
      dOa.data_ptr(), statsa.data_ptr(), dQa.data_ptr(), dKa.data_ptr(),
      dVa.data_ptr(), data_or_null(seeda), data_or_null(offseta)};
  VariantPack variant_pack = backward_variant_pack(g, pointers, &scaling_factor, dropout);
  execute_graph(calls, *g.graph, handle, variant_pack, fn);
  cache.update(key, std::move(g));
  copy_graph_output(dQ, dQa);
  copy_graph_output(dK, dKa);
  copy_graph_output(dV, dVa);
}

std::pair<size_t, size_t> mha_graph_cache_sizes() {
  const MHAGraphCaches& caches = thread_graph_caches();
  return {caches.mhagraphcache.size(), caches.mhagraphbackwardcache.size()};
}

// ---------------------------------------------------------------------------
// The calls on a GPU

namespace {

class LibraryMHACalls final : public MHACalls {
 public:
  c10::DeviceType device_type() override {
    return c10::DeviceType::CUDA;
  }
  c10::Device device_of(const at::Tensor& t) override {
    return t.device();
  }
  c10::Device exchange_device(c10::Device device) override {
    return c10::impl::getDeviceGuardImpl(device.type())->exchangeDevice(device);
  }
  void restore_device(c10::Device previous) override {
    c10::impl::getDeviceGuardImpl(previous.type())->uncheckedSetDevice(previous);
  }
  utils::DeviceCapability capability(c10::DeviceIndex index) override {
    const cudaDeviceProp* props = at::cuda::getDeviceProperties(index);
    return {props->major, props->minor};
  }
  int32_t graph_target(c10::DeviceIndex) override {
    return 0;
  }
  cudnnHandle_t handle() override {
    return at::native::getCudnnHandle();
  }
  fe::error_t create_execution_plans(fe::graph::Graph& graph, const std::vector<fe::HeurMode_t>& modes) override {
    return graph.create_execution_plans(modes);
  }
  fe::error_t check_support(fe::graph::Graph& graph) override {
    return graph.check_support();
  }
  fe::error_t build_plans(fe::graph::Graph& graph, fe::BuildPlanPolicy_t policy, bool multithreaded) override {
    return graph.build_plans(policy, multithreaded);
  }
  fe::error_t get_workspace_size(const fe::graph::Graph& graph, int64_t& bytes) override {
    return graph.get_workspace_size(bytes);
  }
  c10::DataPtr allocate_workspace(size_t bytes) override {
    return c10::cuda::CUDACachingAllocator::get()->allocate(bytes);
  }
  fe::error_t execute(const fe::graph::Graph& graph, cudnnHandle_t handle, VariantPack& variant_pack, void* workspace)
      override {
    return graph.execute(handle, variant_pack, workspace);
  }
  std::pair<at::Tensor, at::Tensor> dropout_seed_and_offset(c10::DeviceIndex index, uint64_t increment) override {
    return compat::philoxSeedAndOffset(index, increment);
  }
};

}  // namespace

MHACalls& MHACalls::library() {
  static LibraryMHACalls calls;
  return calls;
}

}  // namespace cudnn
}  // namespace cuda

namespace utils {
template <>
C10_EXPORT cuda::cudnn::MHACalls*& InstalledCalls<cuda::cudnn::MHACalls>::slot() {
  thread_local cuda::cudnn::MHACalls* installed = nullptr;
  return installed;
}
}  // namespace utils
}  // namespace quorlin
