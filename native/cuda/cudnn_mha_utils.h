#pragma once

// Host-side pieces of the cuDNN attention graphs: the cache keys, the
// per-thread LRU graph cache, the argument checks of the two entry points,
// the graph descriptions (cudnn-frontend's graph API) and the variant packs.
//
// Nothing here touches a GPU: describing, validating and lowering a graph to
// a cuDNN operation graph run without a device once the target compute
// capability is given (`sm_version`), so the tests build the very graphs the
// operator builds on CPU.  Heuristics, plans and execution need the driver:
// they go through the installed MHACalls (cuda/cudnn_mha_calls.h).

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/cuda/Exceptions.h>
#include <ATen/ops/empty_like.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>
#include <c10/util/irange.h>
#include <cudnn_frontend.h>

#include "cuda/cudnn_mha_calls.h"
#include "cuda/cudnn_plan_cache.h"
#include "cuda/cudnn_utils.h"

namespace quorlin {
namespace cuda {
namespace cudnn {

constexpr int MAX_MHA_DIM = 4;

// ---------------------------------------------------------------------------
// Cache keys

// One attention call, as the forward graph fixes it.  Zero-filled over all
// its bytes before the fields are set (see ParamsWrapper), then hashed and
// compared byte by byte.
struct MHAParams {
  c10::DeviceIndex device_id;
  fe::DataType_t dataType;
  std::array<int32_t, MAX_MHA_DIM> q_dim;
  std::array<int32_t, MAX_MHA_DIM> k_dim;
  std::array<int32_t, MAX_MHA_DIM> v_dim;
  std::array<int32_t, MAX_MHA_DIM> q_stride;
  std::array<int32_t, MAX_MHA_DIM> k_stride;
  std::array<int32_t, MAX_MHA_DIM> v_stride;
  int64_t b;
  int64_t h;
  int64_t s_q;
  int64_t s_kv;
  int64_t d;
  double dropout_probability;
  bool is_causal;
  bool return_softmaxstats;
  // Data type of the dropout seed and offset tensors, which the graph
  // declares as given (NOT_SET without dropout).
  fe::DataType_t seed_dataType;
};

// Dropout is on for any probability that is not 0 (NaN included).
inline bool uses_dropout(double dropout_probability) {
  return dropout_probability != 0.0;
}

// The cuDNN type of a seed/offset tensor: INT32 or INT64.
inline fe::DataType_t seed_data_type(const at::Tensor& seed) {
  TORCH_CHECK(
      seed.scalar_type() == at::kInt || seed.scalar_type() == at::kLong,
      "cuDNN attention: expected the dropout seed and offset to be int32 or int64 tensors, got ", seed.scalar_type());
  return seed.scalar_type() == at::kInt ? fe::DataType_t::INT32 : fe::DataType_t::INT64;
}

inline fe::DataType_t io_data_type(const at::Tensor& q) {
  return q.scalar_type() == at::kBFloat16 ? fe::DataType_t::BFLOAT16 : fe::DataType_t::HALF;
}

// Copies a 4-D extent into a 32-bit key field; a value that does not fit
// would alias another key, so it is refused.
inline void copy_key_extents(
    std::array<int32_t, MAX_MHA_DIM>& field,
    at::IntArrayRef values,
    const char* tensor,
    const char* what) {
  TORCH_CHECK(
      values.size() == MAX_MHA_DIM, tensor, " tensor has unexpected number of dims: expected ", MAX_MHA_DIM, ", got ",
      values.size());
  for (const auto i : c10::irange(MAX_MHA_DIM)) {
    TORCH_CHECK(
        values[i] >= 0 && values[i] <= std::numeric_limits<int32_t>::max(), tensor, " tensor ", what, " ", values,
        " do not fit the 32-bit fields of the cuDNN attention graph key");
    field[i] = static_cast<int32_t>(values[i]);
  }
}

// Fills `params` (already zero-filled) for a call on device `device_id`.
// `dropoutseed` is read only when dropout is on.
inline void setMHAParams(
    MHAParams& params,
    c10::DeviceIndex device_id,
    int64_t b,
    int64_t h,
    int64_t s_q,
    int64_t s_kv,
    int64_t d,
    const at::Tensor& q,
    const at::Tensor& k,
    const at::Tensor& v,
    double dropout_probability,
    bool is_causal,
    bool return_softmaxstats,
    const at::Tensor& dropoutseed) {
  params.device_id = device_id;
  params.dataType = io_data_type(q);
  params.b = b;
  params.h = h;
  params.s_q = s_q;
  params.s_kv = s_kv;
  params.d = d;
  params.dropout_probability = dropout_probability;
  params.is_causal = is_causal;
  params.return_softmaxstats = return_softmaxstats;
  params.seed_dataType = uses_dropout(dropout_probability) ? seed_data_type(dropoutseed) : fe::DataType_t::NOT_SET;
  copy_key_extents(params.q_dim, q.sizes(), "Q", "sizes");
  copy_key_extents(params.q_stride, q.strides(), "Q", "strides");
  copy_key_extents(params.k_dim, k.sizes(), "K", "sizes");
  copy_key_extents(params.k_stride, k.strides(), "K", "strides");
  copy_key_extents(params.v_dim, v.sizes(), "V", "sizes");
  copy_key_extents(params.v_stride, v.strides(), "V", "strides");
}

struct MHACacheKeyWrapper : ParamsWrapper<MHAParams> {
  MHACacheKeyWrapper(
      c10::DeviceIndex device_id,
      int64_t b,
      int64_t h,
      int64_t s_q,
      int64_t s_kv,
      int64_t d,
      const at::Tensor& q,
      const at::Tensor& k,
      const at::Tensor& v,
      double dropout_probability,
      bool is_causal,
      bool return_softmaxstats,
      const at::Tensor& dropoutseed) {
    setMHAParams(
        this->pod, device_id, b, h, s_q, s_kv, d, q, k, v, dropout_probability, is_causal, return_softmaxstats,
        dropoutseed);
  }
};

// The backward graph also fixes the layouts of o, dO, the softmax
// statistics and the three gradients: they are part of its key.
struct MHABackwardParams {
  MHAParams inputs;
  std::array<int64_t, MAX_MHA_DIM> o_dim;
  std::array<int64_t, MAX_MHA_DIM> o_stride;
  std::array<int64_t, MAX_MHA_DIM> do_dim;
  std::array<int64_t, MAX_MHA_DIM> do_stride;
  std::array<int64_t, MAX_MHA_DIM> stats_dim;
  std::array<int64_t, MAX_MHA_DIM> stats_stride;
  std::array<int64_t, MAX_MHA_DIM> dq_dim;
  std::array<int64_t, MAX_MHA_DIM> dq_stride;
  std::array<int64_t, MAX_MHA_DIM> dk_dim;
  std::array<int64_t, MAX_MHA_DIM> dk_stride;
  std::array<int64_t, MAX_MHA_DIM> dv_dim;
  std::array<int64_t, MAX_MHA_DIM> dv_stride;
};

inline void copy_layout(std::array<int64_t, MAX_MHA_DIM>& field, const std::vector<int64_t>& values) {
  TORCH_INTERNAL_ASSERT(values.size() == MAX_MHA_DIM);
  std::copy(values.begin(), values.end(), field.begin());
}

// The softmax statistics as the graphs see them: [b, h, s_q, 1].  The
// forward pass allocates them as [b, h, s_q]; a trailing unit dimension
// (stride 1) describes the same memory.
inline std::vector<int64_t> stats_graph_dims(const at::Tensor& stats) {
  std::vector<int64_t> dims = stats.sizes().vec();
  if (dims.size() == 3) {
    dims.push_back(1);
  }
  return dims;
}

inline std::vector<int64_t> stats_graph_strides(const at::Tensor& stats) {
  std::vector<int64_t> strides = stats.strides().vec();
  if (strides.size() == 3) {
    strides.push_back(1);
  }
  return strides;
}

struct MHABackwardCacheKeyWrapper : ParamsWrapper<MHABackwardParams> {
  MHABackwardCacheKeyWrapper(
      c10::DeviceIndex device_id,
      int64_t b,
      int64_t h,
      int64_t s_q,
      int64_t s_kv,
      int64_t d,
      const at::Tensor& q,
      const at::Tensor& k,
      const at::Tensor& v,
      const at::Tensor& o,
      const at::Tensor& dO,
      const at::Tensor& softmaxstats,
      const at::Tensor& dQ,
      const at::Tensor& dK,
      const at::Tensor& dV,
      double dropout_probability,
      bool is_causal,
      const at::Tensor& dropoutseed) {
    setMHAParams(
        this->pod.inputs, device_id, b, h, s_q, s_kv, d, q, k, v, dropout_probability, is_causal,
        /*return_softmaxstats=*/true, dropoutseed);
    copy_layout(this->pod.o_dim, o.sizes().vec());
    copy_layout(this->pod.o_stride, o.strides().vec());
    copy_layout(this->pod.do_dim, dO.sizes().vec());
    copy_layout(this->pod.do_stride, dO.strides().vec());
    copy_layout(this->pod.stats_dim, stats_graph_dims(softmaxstats));
    copy_layout(this->pod.stats_stride, stats_graph_strides(softmaxstats));
    copy_layout(this->pod.dq_dim, dQ.sizes().vec());
    copy_layout(this->pod.dq_stride, dQ.strides().vec());
    copy_layout(this->pod.dk_dim, dK.sizes().vec());
    copy_layout(this->pod.dk_stride, dK.strides().vec());
    copy_layout(this->pod.dv_dim, dV.sizes().vec());
    copy_layout(this->pod.dv_stride, dV.strides().vec());
  }
};

// ---------------------------------------------------------------------------
// Per-thread graph cache

// The LRU cache of cudnn_plan_cache.h, holding built graphs.
template <typename T, typename KeyType>
using MHAGraphCache = BenchmarkCache<T, KeyType>;

// cudnn-frontend's refusal of a graph (see check_frontend): the same
// c10::CuDNNError, of a type that callers with a fallback catch.
class CudnnGraphRefusal : public c10::CuDNNError {
 public:
  using c10::CuDNNError::CuDNNError;
};

// Whether a failed cudnn-frontend step refused the graph (its description,
// sizes or layout, or no engine or plan for them) rather than failing for
// the device, the driver or memory, which a fallback would only hide.  The
// frontend reports cuDNN's own failures by the status's name in its message.
inline bool isGraphRefusal(fe::error_t status) {
  switch (status.get_code()) {
    case fe::error_code_t::CUDA_API_FAILED:
    case fe::error_code_t::INVALID_CUDA_DEVICE:
    case fe::error_code_t::HANDLE_ERROR:
      return false;
    default:
      break;
  }
  const std::string message = status.get_message();
  for (const char* failure :
       {"CUDNN_STATUS_NOT_INITIALIZED", "CUDNN_STATUS_ALLOC_FAILED", "CUDNN_STATUS_INTERNAL_ERROR_HOST_ALLOCATION_FAILED",
        "CUDNN_STATUS_INTERNAL_ERROR_DEVICE_ALLOCATION_FAILED", "CUDNN_STATUS_EXECUTION_FAILED"}) {
    if (message.find(failure) != std::string::npos) {
      return false;
    }
  }
  return true;
}

// What a call's graph came to: found in the cache, built now, or refused by
// cuDNN (`refusal` holds cudnn-frontend's message and `graph` is empty;
// `cached` then tells that the refusal was remembered, not made now).
template <typename Graph>
struct FoundGraph {
  std::optional<Graph> graph;
  bool cached = false;
  std::optional<std::string> refusal;
};

// The graph for `key`: this thread's `cache` entry, or a new one from
// `build` (which the caller caches once it has run).  With `refusals`, a
// build that cudnn-frontend refuses (check_frontend's CudnnGraphRefusal:
// validation, lowering, heuristics, support check or plans) comes back as a
// refusal before anything has run, and is remembered there, so that the
// key is not built again; without, it raises.  Other errors, the
// frontend's failures of the device, driver or memory included, raise
// either way and are not remembered.
template <typename Graph, typename Key, typename Build>
FoundGraph<Graph> findOrBuildGraph(
    BenchmarkCache<Graph, Key>& cache,
    BenchmarkCache<std::string, Key>* refusals,
    const Key& key,
    Build&& build) {
  if (const Graph* cached = cache.find(key)) {
    return {*cached, true, std::nullopt};
  }
  if (refusals == nullptr) {
    return {build(), false, std::nullopt};
  }
  if (const std::string* refusal = refusals->find(key)) {
    return {std::nullopt, true, *refusal};
  }
  try {
    return {build(), false, std::nullopt};
  } catch (const CudnnGraphRefusal& error) {
    std::string refusal = error.msg();
    refusals->update(key, refusal);
    return {std::nullopt, false, std::move(refusal)};
  }
}

// ---------------------------------------------------------------------------
// Graph descriptions

// A forward graph with the graph tensors its variant pack binds.  Seed and
// Offset are null without dropout, Stats for an inference graph.
struct graph_and_tensors {
  std::shared_ptr<fe::graph::Graph> graph;
  TensorAttr Q, K, V, Attn_scale, Seed, Offset, O, Stats;
};

// A backward graph; all twelve tensors exist (Seed and Offset stay
// unattached without dropout).
struct graph_and_tensors_backward {
  std::shared_ptr<fe::graph::Graph> graph;
  TensorAttr Q, K, V, Attn_scale, Seed, Offset, O, DO, Stats, dQ, dK, dV;
};

inline std::vector<int64_t> key_extents(const std::array<int32_t, MAX_MHA_DIM>& field) {
  return std::vector<int64_t>(field.begin(), field.end());
}

inline std::shared_ptr<fe::graph::Graph> new_attention_graph(fe::DataType_t io_type, int32_t sm_version) {
  auto graph = std::make_shared<fe::graph::Graph>();
  graph->set_io_data_type(io_type)
      .set_intermediate_data_type(fe::DataType_t::FLOAT)
      .set_compute_data_type(fe::DataType_t::FLOAT);
  // Nodes copy the graph's context when they are made: the target must be
  // known before any node.  0 leaves it to cudnn-frontend (the current
  // device).
  if (sm_version > 0) {
    graph->set_sm_version(sm_version);
  }
  return graph;
}

inline TensorAttr add_io_tensor(fe::graph::Graph& graph, const char* name, std::vector<int64_t> dims,
                                std::vector<int64_t> strides) {
  return graph.tensor(fe::graph::Tensor_attributes().set_name(name).set_dim(std::move(dims)).set_stride(
      std::move(strides)));
}

inline TensorAttr add_unit_tensor(fe::graph::Graph& graph, const char* name, fe::DataType_t type) {
  return graph.tensor(
      fe::graph::Tensor_attributes().set_name(name).set_dim({1, 1, 1, 1}).set_stride({1, 1, 1, 1}).set_data_type(type));
}

inline TensorAttr add_scale_tensor(fe::graph::Graph& graph) {
  return graph.tensor(fe::graph::Tensor_attributes()
                          .set_name("Attn_scale")
                          .set_dim({1, 1, 1, 1})
                          .set_stride({1, 1, 1, 1})
                          .set_is_pass_by_value(true)
                          .set_data_type(fe::DataType_t::FLOAT));
}

// The forward attention graph of one call: Q, K, V from the key, O with the
// output's layout, Stats (when produced) with the statistics' layout.
inline graph_and_tensors describe_forward_graph(
    const MHAParams& params,
    const std::vector<int64_t>& o_dims,
    const std::vector<int64_t>& o_strides,
    const std::vector<int64_t>& stats_dims,
    const std::vector<int64_t>& stats_strides,
    int32_t sm_version = 0) {
  graph_and_tensors g;
  g.graph = new_attention_graph(params.dataType, sm_version);
  auto& graph = *g.graph;
  g.Q = add_io_tensor(graph, "Q", key_extents(params.q_dim), key_extents(params.q_stride));
  g.K = add_io_tensor(graph, "K", key_extents(params.k_dim), key_extents(params.k_stride));
  g.V = add_io_tensor(graph, "V", key_extents(params.v_dim), key_extents(params.v_stride));
  g.Attn_scale = add_scale_tensor(graph);

  auto attributes = fe::graph::SDPA_attributes()
                        .set_name("CUDNN_SDPA")
                        .set_generate_stats(params.return_softmaxstats)
                        .set_causal_mask(params.is_causal)
                        .set_attn_scale(g.Attn_scale);
  if (uses_dropout(params.dropout_probability)) {
    g.Seed = add_unit_tensor(graph, "Seed", params.seed_dataType);
    g.Offset = add_unit_tensor(graph, "Offset", params.seed_dataType);
    attributes.set_dropout(static_cast<float>(params.dropout_probability), g.Seed, g.Offset);
  }

  auto [O, Stats] = graph.sdpa(g.Q, g.K, g.V, std::move(attributes));
  g.O = O;
  g.O->set_output(true).set_dim(o_dims).set_stride(o_strides);
  if (params.return_softmaxstats) {
    TORCH_CHECK(
        Stats != nullptr,
        "cuDNN attention: the forward graph has no softmax statistics output, but the call asks for them");
    g.Stats = Stats;
    g.Stats->set_output(true).set_data_type(fe::DataType_t::FLOAT).set_dim(stats_dims).set_stride(stats_strides);
  }
  return g;
}

// The backward attention graph of one call; every layout comes from the
// tensors themselves.
inline graph_and_tensors_backward describe_backward_graph(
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
    int32_t sm_version = 0) {
  graph_and_tensors_backward g;
  g.graph = new_attention_graph(params.dataType, sm_version);
  auto& graph = *g.graph;
  g.Q = add_io_tensor(graph, "Q", q.sizes().vec(), q.strides().vec());
  g.K = add_io_tensor(graph, "K", k.sizes().vec(), k.strides().vec());
  g.V = add_io_tensor(graph, "V", v.sizes().vec(), v.strides().vec());
  g.Attn_scale = add_scale_tensor(graph);
  const fe::DataType_t seed_type =
      params.seed_dataType == fe::DataType_t::NOT_SET ? fe::DataType_t::INT32 : params.seed_dataType;
  g.Seed = add_unit_tensor(graph, "Seed", seed_type);
  g.Offset = add_unit_tensor(graph, "Offset", seed_type);
  g.O = add_io_tensor(graph, "O", o.sizes().vec(), o.strides().vec());
  g.Stats = add_io_tensor(graph, "Stats", stats_graph_dims(softmaxstats), stats_graph_strides(softmaxstats));
  g.Stats->set_data_type(fe::DataType_t::FLOAT);
  g.DO = add_io_tensor(graph, "DO", dO.sizes().vec(), dO.strides().vec());

  auto attributes = fe::graph::SDPA_backward_attributes()
                        .set_name("CUDNN_SDPA_BACKWARD")
                        .set_causal_mask(params.is_causal)
                        .set_attn_scale(g.Attn_scale);
  if (uses_dropout(params.dropout_probability)) {
    attributes.set_dropout(static_cast<float>(params.dropout_probability), g.Seed, g.Offset);
  }

  auto [DQ, DK, DV] = graph.sdpa_backward(g.Q, g.K, g.V, g.O, g.DO, g.Stats, std::move(attributes));
  g.dQ = DQ;
  g.dK = DK;
  g.dV = DV;
  g.dQ->set_output(true).set_dim(dQ.sizes().vec()).set_stride(dQ.strides().vec());
  g.dK->set_output(true).set_dim(dK.sizes().vec()).set_stride(dK.strides().vec());
  g.dV->set_output(true).set_dim(dV.sizes().vec()).set_stride(dV.strides().vec());
  return g;
}

// Raises c10::CuDNNError "cuDNN Frontend error: <message>" on failure, as
// a CudnnGraphRefusal when the frontend refused the graph.
inline void check_frontend(fe::error_t status) {
  if (status.is_good()) {
    return;
  }
  if (isGraphRefusal(status)) {
    throw CudnnGraphRefusal(
        {__func__, __FILE__, static_cast<uint32_t>(__LINE__)}, "cuDNN Frontend error: " + status.get_message());
  }
  TORCH_CHECK_WITH(CuDNNError, false, "cuDNN Frontend error: ", status.get_message());
}

// Validates a described graph and lowers it to a cuDNN operation graph: the
// steps that need no device when the graph names its compute capability
// (`handle` may then be null).
inline void validate_and_lower(fe::graph::Graph& graph, cudnnHandle_t handle) {
  check_frontend(graph.validate());
  check_frontend(graph.build_operation_graph(handle));
}

// Picks one execution plan with a single heuristic query (no timing).
inline void plan_graph(MHACalls& calls, fe::graph::Graph& graph, fe::HeurMode_t mode) {
  check_frontend(calls.create_execution_plans(graph, {mode}));
  check_frontend(calls.check_support(graph));
  check_frontend(
      calls.build_plans(graph, fe::BuildPlanPolicy_t::HEURISTICS_CHOICE, /*multithreaded=*/false));
}

// ---------------------------------------------------------------------------
// Variant packs

// Attn_scale is passed by value: its entry is the address of a host float.
inline VariantPack forward_variant_pack(
    const graph_and_tensors& g,
    void* q,
    void* k,
    void* v,
    float* scaling_factor,
    void* o,
    void* seed,
    void* offset,
    void* stats) {
  VariantPack pack{{g.Q, q}, {g.K, k}, {g.V, v}, {g.Attn_scale, scaling_factor}, {g.O, o}};
  if (g.Seed) {
    pack.emplace(g.Seed, seed);
  }
  if (g.Offset) {
    pack.emplace(g.Offset, offset);
  }
  if (g.Stats) {
    pack.emplace(g.Stats, stats);
  }
  return pack;
}

struct BackwardPointers {
  void *q, *k, *v, *o, *dO, *stats, *dQ, *dK, *dV, *seed, *offset;
};

inline VariantPack backward_variant_pack(
    const graph_and_tensors_backward& g,
    const BackwardPointers& p,
    float* scaling_factor,
    bool dropout) {
  VariantPack pack{
      {g.Q, p.q},   {g.K, p.k},   {g.V, p.v},   {g.O, p.o},   {g.DO, p.dO},
      {g.Stats, p.stats}, {g.dQ, p.dQ}, {g.dK, p.dK}, {g.dV, p.dV}, {g.Attn_scale, scaling_factor}};
  if (dropout) {
    pack.emplace(g.Seed, p.seed);
    pack.emplace(g.Offset, p.offset);
  }
  return pack;
}

// ---------------------------------------------------------------------------
// Alignment of the tensors a graph binds

// The alignment every tensor of the attention graphs is declared with
// (cudnn-frontend's default): cuDNN's attention engines move Q, K, V, O and
// the gradients with 16-byte vector accesses and read the other tensors at
// the address they are given, trusting the declaration.
constexpr int64_t kAttentionTensorAlignment = fe::graph::Tensor_attributes::default_alignment;

inline bool aligned_for_graph(const at::Tensor& t) {
  return reinterpret_cast<uintptr_t>(t.const_data_ptr()) % kAttentionTensorAlignment == 0;
}

// A tensor the graph reads: `t` when its data is aligned as declared, else
// a copy of it in fresh memory (which the allocator aligns), in t's layout
// where t is dense.  Made on the current device.
inline at::Tensor graph_input(const at::Tensor& t) {
  if (!t.defined() || aligned_for_graph(t)) {
    return t;
  }
  at::Tensor copy = at::empty_like(t).copy_(t);
  TORCH_INTERNAL_ASSERT(aligned_for_graph(copy), "a fresh allocation is not ", kAttentionTensorAlignment, "-byte aligned");
  return copy;
}

// A tensor the graph writes: `t` when its data is aligned as declared, else
// fresh memory laid out like it, to be copied into `t` once the graph ran
// (copy_graph_output).
inline at::Tensor graph_output(const at::Tensor& t) {
  if (aligned_for_graph(t)) {
    return t;
  }
  at::Tensor out = at::empty_like(t);
  TORCH_INTERNAL_ASSERT(aligned_for_graph(out), "a fresh allocation is not ", kAttentionTensorAlignment, "-byte aligned");
  return out;
}

inline void copy_graph_output(at::Tensor& t, const at::Tensor& written) {
  if (!t.is_same(written)) {
    t.copy_(written);
  }
}

// ---------------------------------------------------------------------------
// Argument checks of the entry points (devices are checked by the callers)

inline void check_attention_tensor(
    const char* fn,
    const char* name,
    const at::Tensor& t,
    at::ScalarType dtype,
    std::array<int64_t, MAX_MHA_DIM> sizes) {
  TORCH_CHECK(t.defined(), fn, ": expected ", name, " to be a defined tensor");
  TORCH_CHECK(t.scalar_type() == dtype, fn, ": expected ", name, " to have dtype ", dtype, ", got ", t.scalar_type());
  TORCH_CHECK(
      t.sizes().equals(sizes), fn, ": expected ", name, " of shape ", at::IntArrayRef(sizes), ", got ", t.sizes());
}

inline void check_dropout_state(const char* fn, const at::Tensor& seed, const at::Tensor& offset) {
  for (const auto& [name, t] : {std::pair<const char*, const at::Tensor&>{"dropoutseed", seed}, {"dropoutoffset", offset}}) {
    TORCH_CHECK(t.defined() && t.numel() == 1, fn, ": expected ", name, " to be a one-element tensor with dropout on");
    TORCH_CHECK(
        t.scalar_type() == at::kInt || t.scalar_type() == at::kLong, fn, ": expected ", name,
        " to be int32 or int64, got ", t.scalar_type());
  }
  TORCH_CHECK(
      seed.scalar_type() == offset.scalar_type(), fn, ": expected dropoutseed and dropoutoffset of one dtype, got ",
      seed.scalar_type(), " and ", offset.scalar_type());
}

// cuDNN refuses most probabilities outside [0, 1) only when it builds the
// graph, and lets NaN through: its forward graph would run and write NaN.
inline void check_dropout_probability(const char* fn, double dropout_probability) {
  TORCH_CHECK(
      dropout_probability >= 0.0 && dropout_probability < 1.0, fn, ": expected dropout_probability in [0, 1), got ",
      dropout_probability);
}

inline void check_query_dtype(const char* fn, const at::Tensor& q) {
  TORCH_CHECK(q.defined(), fn, ": expected q to be a defined tensor");
  TORCH_CHECK(
      q.scalar_type() == at::kHalf || q.scalar_type() == at::kBFloat16, fn,
      ": expected q to be Half or BFloat16, got ", q.scalar_type());
}

// q [b, h, s_q, d], k and v [b, h, s_kv, d], Half or BFloat16.
inline void check_fprop_args(
    int64_t b,
    int64_t h,
    int64_t s_q,
    int64_t s_kv,
    int64_t d,
    double dropout_probability,
    const at::Tensor& q,
    const at::Tensor& k,
    const at::Tensor& v,
    const at::Tensor& dropoutseed,
    const at::Tensor& dropoutoffset) {
  constexpr const char* fn = "run_cudnn_SDP_fprop";
  check_query_dtype(fn, q);
  check_attention_tensor(fn, "q", q, q.scalar_type(), {b, h, s_q, d});
  check_attention_tensor(fn, "k", k, q.scalar_type(), {b, h, s_kv, d});
  check_attention_tensor(fn, "v", v, q.scalar_type(), {b, h, s_kv, d});
  if (uses_dropout(dropout_probability)) {
    check_dropout_state(fn, dropoutseed, dropoutoffset);
  }
  check_dropout_probability(fn, dropout_probability);
}

inline void check_bprop_args(
    int64_t b,
    int64_t h,
    int64_t s_q,
    int64_t s_kv,
    int64_t d,
    double dropout_probability,
    const at::Tensor& q,
    const at::Tensor& k,
    const at::Tensor& v,
    const at::Tensor& o,
    const at::Tensor& dO,
    const at::Tensor& softmaxstats,
    const at::Tensor& dropoutseed,
    const at::Tensor& dropoutoffset,
    const at::Tensor& dQ,
    const at::Tensor& dK,
    const at::Tensor& dV) {
  constexpr const char* fn = "run_cudnn_SDP_bprop";
  check_query_dtype(fn, q);
  const at::ScalarType dtype = q.scalar_type();
  check_attention_tensor(fn, "q", q, dtype, {b, h, s_q, d});
  check_attention_tensor(fn, "k", k, dtype, {b, h, s_kv, d});
  check_attention_tensor(fn, "v", v, dtype, {b, h, s_kv, d});
  check_attention_tensor(fn, "o", o, dtype, {b, h, s_q, d});
  check_attention_tensor(fn, "dO", dO, dtype, {b, h, s_q, d});
  check_attention_tensor(fn, "dQ", dQ, dtype, {b, h, s_q, d});
  check_attention_tensor(fn, "dK", dK, dtype, {b, h, s_kv, d});
  check_attention_tensor(fn, "dV", dV, dtype, {b, h, s_kv, d});
  TORCH_CHECK(softmaxstats.defined(), fn, ": expected softmaxstats to be a defined tensor");
  TORCH_CHECK(
      softmaxstats.scalar_type() == at::kFloat, fn, ": expected softmaxstats to have dtype Float, got ",
      softmaxstats.scalar_type());
  const bool stats_shape_ok = softmaxstats.sizes().equals({b, h, s_q}) || softmaxstats.sizes().equals({b, h, s_q, 1});
  TORCH_CHECK(
      stats_shape_ok, fn, ": expected softmaxstats of shape [", b, ", ", h, ", ", s_q, "] (or with a trailing 1), got ",
      softmaxstats.sizes());
  if (uses_dropout(dropout_probability)) {
    check_dropout_state(fn, dropoutseed, dropoutoffset);
  }
  check_dropout_probability(fn, dropout_probability);
}

// The limits of cuDNN's fp16/bf16 attention backward for head_dim d (of
// query, key and value alike) and the two lengths, as cudnn-frontend's
// backward node validates them, on a GPU of compute capability major
// `cc_major` with cuDNN `version` (as cudnnGetVersion() spells it).  Beyond
// them the graph is refused when it is built, with a message that does not
// say why; checked up front instead, with the limit named.
inline void check_bprop_limits(
    const char* fn,
    int64_t version,
    int cc_major,
    int64_t s_q,
    int64_t s_kv,
    int64_t d) {
  TORCH_CHECK(
      !(s_q == 1 && s_kv == 1), fn, ": cuDNN's attention backward needs s_q or s_kv above 1, got s_q = s_kv = 1");
  const bool multiple_of_8 = d % 8 == 0;
  if (cc_major == 9) {
    TORCH_CHECK(
        d <= 256 && multiple_of_8, fn,
        ": cuDNN's attention backward needs head_dim at most 256 and a multiple of 8 on compute capability 9.x, "
        "got head_dim ", d);
    return;
  }
  if (cc_major == 10 && version >= 91100) {
    // 192 only with a value head_dim of 128; 256 from cuDNN 9.23; (256, 512]
    // on an engine of cudnn-frontend's own.
    const bool d256 = d == 256 && version >= 92300;
    const bool d512 = d > 256 && d <= 512 && multiple_of_8;
    TORCH_CHECK(
        ((d <= 128 && multiple_of_8) || d256 || d512), fn,
        ": cuDNN's attention backward needs head_dim at most 128 and a multiple of 8 on compute capability 10.x, "
        "or 256 (from cuDNN 9.23), or a multiple of 8 in (256, 512], got head_dim ", d);
    return;
  }
  TORCH_CHECK(
      d <= 128 && multiple_of_8, fn,
      ": cuDNN's attention backward needs head_dim at most 128 and a multiple of 8 on compute capability ", cc_major,
      ".x", cc_major == 10 ? " with cuDNN below 9.11" : "", ", got head_dim ", d);
}

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
