"""Builds a small test-only module over the cuDNN attention headers.

``native/cuda/cudnn_sdpa_utils.h`` holds the eligibility checks of
``cudnn_scaled_dot_product_attention`` and ``native/cuda/cudnn_mha_utils.h``
the graph keys, the per-thread graph cache, the cudnn-frontend graph
descriptions and the limits of the backward graph.  Compiled here, they run on CPU: the checks ask a stand-in
platform (any compute capability, cuDNN version and grad mode), and the
graphs name their target compute capability, which lets cudnn-frontend
validate them and lower them to cuDNN operation graphs without a GPU.
The module also binds the self-overlap rule of
``native/common/aten_operands.h``, which decides the operands that the
operators copy before handing them to ATen.

It also holds the CPU interpreter of the attention graphs
(``attention_interpreter.h``): ``interpreter(...)`` installs it, for a
``with`` block, as the calling thread's attention calls, with CPU memory
standing for device memory (``device_memory.h``).  Within the block the
operator ``cudnn_scaled_dot_product_attention`` and the entry points
``run_cudnn_SDP_fprop`` / ``run_cudnn_SDP_bprop`` of quorlin._ext_cuda
(``mha_forward`` / ``mha_backward`` here), and ``try_run_cudnn_SDP_fprop``,
the forward entry point of callers with a fallback (``mha_try_forward``),
take CPU tensors down their cuDNN path: the real graphs are built, and the
interpreter plans and runs them.
The module links against quorlin._ext_cuda, whose thread's slot it fills.
Nothing here ships with quorlin.
"""

import functools
import importlib.util
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CUDA_HOME = os.environ.get("CUDA_HOME", "/usr/local/cuda")

_SOURCE = r"""
#include <torch/extension.h>

#include <cstring>
#include <new>

#include "attention_interpreter.h"
#include "common/aten_operands.h"
#include "cuda/cudnn_mha.h"
#include "cuda/cudnn_mha_utils.h"
#include "cuda/cudnn_sdpa_utils.h"
#include "gpu_descriptions/engine_search.h"

using namespace quorlin::cuda;
using namespace quorlin::cuda::cudnn;

namespace {

// Stands in for the GPU: fixed capability, cuDNN version and grad mode;
// with `assume_cuda` every tensor counts as a CUDA tensor.
class StubPlatform final : public AttentionPlatform {
 public:
  StubPlatform(bool assume_cuda, int major, int minor, int64_t version, bool grad_mode)
      : assume_cuda_(assume_cuda), cc_{major, minor}, version_(version), grad_mode_(grad_mode) {}
  bool is_cuda(const at::Tensor& t) const override { return assume_cuda_ || t.is_cuda(); }
  // As on a machine without a GPU: a tensor that is not on one cannot be asked.
  DeviceCapability capability(const at::Tensor& t) const override {
    TORCH_CHECK(is_cuda(t), "capability asked of a tensor on ", t.device());
    return cc_;
  }
  int64_t cudnn_version() const override { return version_; }
  bool grad_mode_enabled() const override { return grad_mode_; }

 private:
  bool assume_cuda_;
  DeviceCapability cc_;
  int64_t version_;
  bool grad_mode_;
};

py::tuple eligibility(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                      std::optional<at::Tensor> mask, double dropout, bool is_causal, int major, int minor,
                      int64_t version, bool grad_mode, bool assume_cuda) {
  const StubPlatform platform(assume_cuda, major, minor, version, grad_mode);
  const sdp_params params{q, k, v, mask, dropout, is_causal};
  Reasons why;
  const bool eligible = can_use_cudnn_attention(params, platform, &why);
  // Without a sink the verdict is the same and nothing is explained.
  TORCH_CHECK(eligible == can_use_cudnn_attention(params, platform, nullptr));
  return py::make_tuple(eligible, why);
}

std::optional<std::string> shape_rule(int64_t version, int major, int64_t s_q, int64_t s_kv, int64_t d,
                                      bool dropout, bool is_causal) {
  const char* rule = cudnn_shape_rule(version, major, s_q, s_kv, d, dropout, is_causal);
  return rule == nullptr ? std::nullopt : std::optional<std::string>(rule);
}

py::tuple layout(std::vector<int64_t> q_strides, std::vector<int64_t> k_strides, std::vector<int64_t> v_strides,
                 int64_t h, int64_t s_q, int64_t s_k, int64_t s_v, int64_t d) {
  const uint32_t mismatches = qkv_layout_mismatches(q_strides, k_strides, v_strides, h, s_q, s_k, s_v, d);
  return py::make_tuple(qkv_layout_fits(mismatches), mismatches);
}

at::Tensor seed_or_undefined(std::optional<at::Tensor> seed) {
  return seed.has_value() ? *seed : at::Tensor();
}

// The bytes of a forward key built in memory first filled with `prefill`.
py::bytes forward_key(int device, int64_t b, int64_t h, int64_t s_q, int64_t s_kv, int64_t d, const at::Tensor& q,
                      const at::Tensor& k, const at::Tensor& v, double dropout, bool is_causal, bool stats,
                      std::optional<at::Tensor> seed, int prefill) {
  alignas(MHACacheKeyWrapper) unsigned char storage[sizeof(MHACacheKeyWrapper)];
  std::memset(storage, prefill, sizeof(storage));
  auto* key = new (storage) MHACacheKeyWrapper(static_cast<c10::DeviceIndex>(device), b, h, s_q, s_kv, d, q, k, v,
                                               dropout, is_causal, stats, seed_or_undefined(seed));
  py::bytes bytes(reinterpret_cast<const char*>(&key->pod), sizeof(key->pod));
  key->~MHACacheKeyWrapper();
  return bytes;
}

size_t forward_key_hash(int device, int64_t b, int64_t h, int64_t s_q, int64_t s_kv, int64_t d, const at::Tensor& q,
                        const at::Tensor& k, const at::Tensor& v, double dropout, bool is_causal, bool stats,
                        std::optional<at::Tensor> seed) {
  const MHACacheKeyWrapper key(static_cast<c10::DeviceIndex>(device), b, h, s_q, s_kv, d, q, k, v, dropout,
                               is_causal, stats, seed_or_undefined(seed));
  return ParamsWrapperHash<MHACacheKeyWrapper>()(key);
}

py::bytes backward_key(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& o,
                       const at::Tensor& dO, const at::Tensor& stats, const at::Tensor& dQ, const at::Tensor& dK,
                       const at::Tensor& dV, double dropout, bool is_causal, std::optional<at::Tensor> seed) {
  const MHABackwardCacheKeyWrapper key(0, q.size(0), q.size(1), q.size(2), k.size(2), q.size(3), q, k, v, o, dO,
                                       stats, dQ, dK, dV, dropout, is_causal, seed_or_undefined(seed));
  return py::bytes(reinterpret_cast<const char*>(&key.pod), sizeof(key.pod));
}

struct CounterKeyParams {
  int64_t id;
};
struct CounterKey : quorlin::cuda::cudnn::ParamsWrapper<CounterKeyParams> {
  explicit CounterKey(int64_t id) { pod.id = id; }
};

// Runs ("find", id) / ("update", id, value) steps on one cache; a find
// answers the cached value or None.
std::vector<std::optional<int64_t>> cache_trace(int limit, const std::vector<std::vector<int64_t>>& steps) {
  MHAGraphCache<int64_t, CounterKey> cache(limit);
  std::vector<std::optional<int64_t>> found;
  for (const auto& step : steps) {
    if (step.size() == 1) {
      const int64_t* value = cache.find(CounterKey(step[0]));
      found.push_back(value == nullptr ? std::nullopt : std::optional<int64_t>(*value));
    } else {
      cache.update(CounterKey(step[0]), step[1]);
    }
  }
  found.push_back(static_cast<int64_t>(cache.size()));
  return found;
}

// Runs findOrBuildGraph over (key, outcome) steps on one graph cache and,
// with `refusals`, one refusal memory: the build of outcome 0 succeeds
// (graph 10 * key), of 1 is refused as cudnn-frontend refuses (check_frontend),
// of 2 fails otherwise, of 3 fails in cudnn-frontend for the device (a CUDA
// call failed).  A built graph is cached, as after its execution.  Per step
// "cached <graph>", "built <graph>", "refused: <message>", "remembered:
// <message>" or "raised: <message>"; then the number of builds.
py::tuple graph_refusal_trace(int limit, bool refusals, const std::vector<std::vector<int64_t>>& steps) {
  MHAGraphCache<int64_t, CounterKey> cache(limit);
  MHAGraphCache<std::string, CounterKey> refused(limit);
  std::vector<std::string> trace;
  int builds = 0;
  for (const auto& step : steps) {
    const CounterKey key(step.at(0));
    const int64_t outcome = step.at(1);
    auto build = [&]() -> int64_t {
      ++builds;
      if (outcome == 1) {
        check_frontend(fe::error_t{fe::error_code_t::GRAPH_NOT_SUPPORTED, "refused " + std::to_string(step[0])});
      }
      TORCH_CHECK(outcome != 2, "out of something else");
      if (outcome == 3) {
        check_frontend(fe::error_t{fe::error_code_t::CUDA_API_FAILED, "cudaGetDevice failed"});
      }
      return 10 * step[0];
    };
    try {
      const FoundGraph<int64_t> found = findOrBuildGraph(cache, refusals ? &refused : nullptr, key, build);
      if (found.refusal) {
        trace.push_back((found.cached ? "remembered: " : "refused: ") + *found.refusal);
      } else {
        trace.push_back((found.cached ? "cached " : "built ") + std::to_string(*found.graph));
        if (!found.cached) {
          cache.update(key, *found.graph);
        }
      }
    } catch (const c10::Error& error) {
      trace.push_back(std::string("raised: ") + error.msg());
    }
  }
  return py::make_tuple(trace, builds);
}

py::dict describe(const TensorAttr& t) {
  py::dict out;
  out["dim"] = t->get_dim();
  out["stride"] = t->get_stride();
  out["data_type"] = static_cast<int>(t->get_data_type());
  return out;
}

// The forward graph the operator would build for these tensors (o like q,
// float32 [b, h, s_q] statistics), targeting compute capability `sm` (e.g.
// 90), described but not validated.
graph_and_tensors describe_forward(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double dropout,
                                   bool is_causal, bool stats, std::optional<at::Tensor> seed, int sm) {
  const at::Tensor seed_ = seed_or_undefined(seed);
  check_fprop_args(q.size(0), q.size(1), q.size(2), k.size(2), q.size(3), dropout, q, k, v, seed_, seed_);
  const MHACacheKeyWrapper key(0, q.size(0), q.size(1), q.size(2), k.size(2), q.size(3), q, k, v, dropout, is_causal,
                               stats, seed_);
  const at::Tensor o = at::empty_like(q);
  const at::Tensor softmaxstats = at::empty({q.size(0), q.size(1), q.size(2)}, q.options().dtype(at::kFloat));
  return describe_forward_graph(
      key.pod, o.sizes().vec(), o.strides().vec(), stats ? stats_graph_dims(softmaxstats) : std::vector<int64_t>{},
      stats ? stats_graph_strides(softmaxstats) : std::vector<int64_t>{}, sm);
}

// Describes, validates and lowers the forward graph (describe_forward).
py::dict forward_graph(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double dropout,
                       bool is_causal, bool stats, std::optional<at::Tensor> seed, int sm) {
  graph_and_tensors g = describe_forward(q, k, v, dropout, is_causal, stats, seed, sm);
  const at::Tensor o = at::empty_like(q);
  validate_and_lower(*g.graph, nullptr);
  float scale = 1.0f;
  const VariantPack pack =
      forward_variant_pack(g, nullptr, nullptr, nullptr, &scale, nullptr, nullptr, nullptr, nullptr);
  py::dict out;
  out["variant_pack"] = pack.size();
  out["O"] = describe(g.O);
  out["o_strides"] = o.strides().vec();
  if (g.Stats) {
    out["Stats"] = describe(g.Stats);
  }
  if (g.Seed) {
    out["Seed"] = describe(g.Seed);
  }
  return out;
}

// Whether check_frontend raises cudnn-frontend's failure `code` (its name)
// with `message` as a refusal of the graph.
bool is_graph_refusal(const std::string& code, const std::string& message) {
  try {
    check_frontend(fe::error_t{nlohmann::json(code).get<fe::error_code_t>(), message});
  } catch (const CudnnGraphRefusal&) {
    return true;
  } catch (const c10::CuDNNError&) {
    return false;
  }
  TORCH_CHECK(false, "check_frontend did not raise");
}

// The refusal cudnn-frontend gives the forward graph of these tensors while
// describing, validating and lowering it (the steps that run without a
// GPU), as findOrBuildGraph reports it; None when it builds.
std::optional<std::string> forward_graph_refusal(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                                 int sm) {
  MHAGraphCache<graph_and_tensors, CounterKey> cache(1);
  MHAGraphCache<std::string, CounterKey> refusals(1);
  return findOrBuildGraph(cache, &refusals, CounterKey(0), [&] {
           graph_and_tensors g = describe_forward(q, k, v, 0.0, false, false, std::nullopt, sm);
           validate_and_lower(*g.graph, nullptr);
           return g;
         }).refusal;
}

// The backward graph run_cudnn_SDP_bprop would build for these tensors,
// described but not validated.
graph_and_tensors_backward describe_backward(
    const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& o, const at::Tensor& dO,
    const at::Tensor& stats, const at::Tensor& dQ, const at::Tensor& dK, const at::Tensor& dV, double dropout,
    bool is_causal, std::optional<at::Tensor> seed, int sm) {
  const at::Tensor seed_ = seed_or_undefined(seed);
  check_bprop_args(q.size(0), q.size(1), q.size(2), k.size(2), q.size(3), dropout, q, k, v, o, dO, stats, seed_,
                   seed_, dQ, dK, dV);
  const MHABackwardCacheKeyWrapper key(0, q.size(0), q.size(1), q.size(2), k.size(2), q.size(3), q, k, v, o, dO,
                                       stats, dQ, dK, dV, dropout, is_causal, seed_);
  return describe_backward_graph(key.pod.inputs, q, k, v, o, dO, stats, dQ, dK, dV, sm);
}

py::dict backward_graph(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& o,
                        const at::Tensor& dO, const at::Tensor& stats, const at::Tensor& dQ, const at::Tensor& dK,
                        const at::Tensor& dV, double dropout, bool is_causal, std::optional<at::Tensor> seed, int sm) {
  graph_and_tensors_backward g = describe_backward(q, k, v, o, dO, stats, dQ, dK, dV, dropout, is_causal, seed, sm);
  validate_and_lower(*g.graph, nullptr);
  float scale = 1.0f;
  const BackwardPointers pointers{};
  const VariantPack pack = backward_variant_pack(g, pointers, &scale, uses_dropout(dropout));
  py::dict out;
  out["variant_pack"] = pack.size();
  out["Stats"] = describe(g.Stats);
  out["dQ"] = describe(g.dQ);
  out["dK"] = describe(g.dK);
  out["dV"] = describe(g.dV);
  return out;
}

// The cuDNN operation graph a lowered graph holds (cudnn-frontend keeps it
// protected; a pointer to the member, named through a derived class, reads
// it).
struct GraphAccess : fe::graph::Graph {
  static std::shared_ptr<fe::OperationGraph_v8> operation_graph(const fe::graph::Graph& graph) {
    return (graph.*(&GraphAccess::get_operation_graph))();
  }
};

// cuDNN's engine search for a described graph on the GPU described by the
// JSON file `gpu`, as the operator plans it: validate, lower with a null
// handle, heuristics in `mode` ("a" (INSTANT), "b" or "fallback"), then
// check_support, which drops configurations beyond the shared-memory and
// workspace limits.  Reports how many configurations the heuristics offer
// ("offered"), how many of them cudnn-frontend keeps ("configs": each must
// finalize, which cuDNN's runtime-compiled engines cannot without the
// driver), whether one is supported, cudnn-frontend's message when none is
// ("refusal"), and how many finalize a plan without a device ("built").
py::dict search_engines(fe::graph::Graph& graph, const std::string& gpu, const std::string& mode) {
  const auto device = quorlin_test::loadDeviceProperties(gpu);
  graph.set_device_properties(device);
  validate_and_lower(graph, nullptr);
  const fe::HeurMode_t heur_mode =
      mode == "a" ? fe::HeurMode_t::A : mode == "b" ? fe::HeurMode_t::B : fe::HeurMode_t::FALLBACK;
  const cudnnBackendHeurMode_t backend_mode =
      mode == "a" ? CUDNN_HEUR_MODE_INSTANT : mode == "b" ? CUDNN_HEUR_MODE_B : CUDNN_HEUR_MODE_FALLBACK;
  py::dict out;
  auto heuristics = fe::EngineHeuristicsBuilder_v8()
                        .setOperationGraph(*GraphAccess::operation_graph(graph))
                        .setHeurMode(backend_mode)
                        .setDeviceProperties(device)
                        .build();
  out["offered"] = heuristics.getEngineConfigCount();
  // cudnn-frontend keeps the configurations that finalize; when none does,
  // its error lists each one with cuDNN's reasons.
  fe::error_t status = graph.create_execution_plans({heur_mode});
  out["configs"] = status.is_good() ? graph.get_execution_plan_count() : 0;
  if (status.is_good()) {
    status = graph.check_support();
  }
  out["supported"] = status.is_good();
  out["refusal"] = status.is_good() ? std::string() : status.get_message();
  int64_t built = 0;
  if (status.is_good()) {
    for (int64_t i = 0; i < graph.get_execution_plan_count(); ++i) {
      built += graph.build_plan_at_index(i).is_good() ? 1 : 0;
    }
  }
  out["built"] = built;
  return out;
}

py::dict forward_engines(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double dropout,
                         bool is_causal, bool stats, std::optional<at::Tensor> seed, int sm, const std::string& gpu,
                         const std::string& mode) {
  graph_and_tensors g = describe_forward(q, k, v, dropout, is_causal, stats, seed, sm);
  return search_engines(*g.graph, gpu, mode);
}

py::dict backward_engines(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& o,
                          const at::Tensor& dO, const at::Tensor& stats, const at::Tensor& dQ, const at::Tensor& dK,
                          const at::Tensor& dV, double dropout, bool is_causal, std::optional<at::Tensor> seed,
                          int sm, const std::string& gpu, const std::string& mode) {
  graph_and_tensors_backward g = describe_backward(q, k, v, o, dO, stats, dQ, dK, dV, dropout, is_causal, seed, sm);
  return search_engines(*g.graph, gpu, mode);
}

// The head_dim and length limits of the backward graph, as
// run_cudnn_SDP_bprop checks them.
void bprop_limits(int64_t version, int major, int64_t s_q, int64_t s_kv, int64_t d) {
  check_bprop_limits("run_cudnn_SDP_bprop", version, major, s_q, s_kv, d);
}

// The interpreter installed on the calling thread for a `with` block, and
// CPU memory standing for device memory while it is.
class InterpreterSession {
 public:
  explicit InterpreterSession(quorlin_test::AttentionInterpreter::Options options) : interpreter_(options) {}

  InterpreterSession& enter() {
    TORCH_CHECK(!scope_, "the interpreter is already installed");
    memory_.emplace();
    scope_.emplace(interpreter_);
    return *this;
  }
  void exit() {
    scope_.reset();
    memory_.reset();
  }
  const quorlin_test::AttentionInterpreter& interpreter() const { return interpreter_; }
  quorlin_test::AttentionInterpreter& interpreter() { return interpreter_; }

 private:
  quorlin_test::AttentionInterpreter interpreter_;
  std::optional<quorlin_test::DeviceMemory> memory_;
  std::optional<quorlin::utils::InstalledCalls<MHACalls>::Scope> scope_;
};

// The calls of an installed interpreter, but for one step that answers
// otherwise: "execute" returns an error status, as a failed execution on a
// device does; "workspace" gets no memory for a workspace; "int32 dropout
// state" draws the dropout seed and offset as int32 tensors, "dropout state
// on device 1" in device 1's memory, "two-element dropout seed" a seed of
// two elements.  Installed over the session's interpreter for a `with`
// block.
class FailingStep final : public MHACalls {
 public:
  FailingStep(InterpreterSession& session, std::string step) : inner_(session.interpreter()), step_(std::move(step)) {
    TORCH_CHECK(step_ == "execute" || step_ == "workspace" || step_ == "int32 dropout state" ||
                    step_ == "dropout state on device 1" || step_ == "two-element dropout seed",
                "unknown step ", step_);
  }
  void enter() { scope_.emplace(*this); }
  void exit() { scope_.reset(); }

  c10::DeviceType device_type() override { return inner_.device_type(); }
  c10::Device device_of(const at::Tensor& t) override { return inner_.device_of(t); }
  c10::Device exchange_device(c10::Device device) override { return inner_.exchange_device(device); }
  void restore_device(c10::Device previous) override { inner_.restore_device(previous); }
  quorlin::utils::DeviceCapability capability(c10::DeviceIndex index) override { return inner_.capability(index); }
  int32_t graph_target(c10::DeviceIndex index) override { return inner_.graph_target(index); }
  cudnnHandle_t handle() override { return inner_.handle(); }
  fe::error_t create_execution_plans(fe::graph::Graph& graph, const std::vector<fe::HeurMode_t>& modes) override {
    return inner_.create_execution_plans(graph, modes);
  }
  fe::error_t check_support(fe::graph::Graph& graph) override { return inner_.check_support(graph); }
  fe::error_t build_plans(fe::graph::Graph& graph, fe::BuildPlanPolicy_t policy, bool multithreaded) override {
    return inner_.build_plans(graph, policy, multithreaded);
  }
  fe::error_t get_workspace_size(const fe::graph::Graph& graph, int64_t& bytes) override {
    return inner_.get_workspace_size(graph, bytes);
  }
  c10::DataPtr allocate_workspace(size_t bytes) override {
    return step_ == "workspace" ? c10::DataPtr() : inner_.allocate_workspace(bytes);
  }
  fe::error_t execute(const fe::graph::Graph& graph, cudnnHandle_t handle, VariantPack& variant_pack,
                      void* workspace) override {
    if (step_ == "execute") {
      return {fe::error_code_t::GRAPH_EXECUTION_FAILED, "injected: CUDNN_STATUS_EXECUTION_FAILED"};
    }
    return inner_.execute(graph, handle, variant_pack, workspace);
  }
  std::pair<at::Tensor, at::Tensor> dropout_seed_and_offset(c10::DeviceIndex index, uint64_t increment) override {
    auto [seed, offset] = inner_.dropout_seed_and_offset(index, increment);
    if (step_ == "int32 dropout state") {
      return {seed.to(at::kInt), offset.to(at::kInt)};
    }
    if (step_ == "two-element dropout seed") {
      return {at::cat({seed, seed}), offset};
    }
    if (step_ == "dropout state on device 1") {
      const quorlin_test::DeviceMemory::Placement on_device_1(1);
      return {seed.clone(), offset.clone()};
    }
    return {seed, offset};
  }

 private:
  MHACalls& inner_;
  std::string step_;
  std::optional<quorlin::utils::InstalledCalls<MHACalls>::Scope> scope_;
};

InterpreterSession* interpreter(int major, int minor, int64_t seed, int64_t offset, int64_t workspace_bytes) {
  return new InterpreterSession({major, minor, seed, offset, workspace_bytes});
}

// run_cudnn_SDP_fprop over q, k, v as given: (o, softmaxstats or None).
std::pair<at::Tensor, std::optional<at::Tensor>> mha_forward(
    const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale, bool stats, bool is_causal,
    double dropout, std::optional<at::Tensor> seed, std::optional<at::Tensor> offset) {
  at::Tensor softmaxstats, o;
  run_cudnn_SDP_fprop(q.size(0), q.size(1), q.size(2), k.size(2), q.size(3), static_cast<float>(scale), stats,
                      is_causal, dropout, q, k, v, seed_or_undefined(seed), seed_or_undefined(offset), softmaxstats,
                      o);
  return {o, softmaxstats.defined() ? std::optional<at::Tensor>(softmaxstats) : std::nullopt};
}

// try_run_cudnn_SDP_fprop over q, k, v as given, the dropout state drawn
// from the installed calls for q's device: (o, softmaxstats or None), or
// cuDNN's refusal.
py::object mha_try_forward(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale, bool stats,
                           bool is_causal, double dropout) {
  MHACalls& calls = mha_calls();
  const auto increment = static_cast<uint64_t>(q.size(0) * q.size(1) * q.size(2) * k.size(2));
  at::Tensor softmaxstats, o;
  const std::optional<GraphRefusal> refusal = try_run_cudnn_SDP_fprop(
      q.size(0), q.size(1), q.size(2), k.size(2), q.size(3), static_cast<float>(scale), stats, is_causal, dropout, q,
      k, v, [&] { return calls.dropout_seed_and_offset(calls.device_of(q).index(), increment); }, softmaxstats, o);
  if (refusal) {
    return py::str(refusal->message);
  }
  return py::make_tuple(o, softmaxstats.defined() ? py::cast(softmaxstats) : py::none());
}

// run_cudnn_SDP_bprop, filling dQ, dK and dV.
void mha_backward(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& o,
                  const at::Tensor& dO, const at::Tensor& stats, double scale, bool is_causal, double dropout,
                  std::optional<at::Tensor> seed, std::optional<at::Tensor> offset, at::Tensor dQ, at::Tensor dK,
                  at::Tensor dV) {
  run_cudnn_SDP_bprop(q.size(0), q.size(1), q.size(2), k.size(2), q.size(3), static_cast<float>(scale), is_causal,
                      static_cast<float>(dropout), q, k, v, o, dO, stats, seed_or_undefined(seed),
                      seed_or_undefined(offset), dQ, dK, dV);
}

// Builds the forward graph of q, k, v (with statistics) as the entry point
// does, on the installed calls, and executes it with the variant pack the
// entry point makes, spoiled by `fault`; returns execute()'s message ("" when
// the graph ran).
std::string interpreted_forward_fault(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                      const std::string& fault) {
  MHACalls& calls = mha_calls();
  const bool stats_output = fault != "stats address for a graph without statistics";
  graph_and_tensors g =
      describe_forward(q, k, v, 0.0, false, stats_output, std::nullopt, calls.graph_target(0));
  validate_and_lower(*g.graph, calls.handle());
  if (fault != "unplanned graph") {
    plan_graph(calls, *g.graph, fe::HeurMode_t::A);
  }
  const at::Tensor o = at::empty_like(q);
  const at::Tensor stats = at::empty({q.size(0), q.size(1), q.size(2)}, q.options().dtype(at::kFloat));
  const at::Tensor small = at::empty({8}, q.options());
  float scale = 0.125f;
  alignas(16) float unrecorded[64] = {};
  void* o_address = fault == "null output" ? nullptr
      : fault == "output too small"        ? small.data_ptr()
      : fault == "unrecorded output"       ? static_cast<void*>(unrecorded)
      : fault == "misaligned output"       ? static_cast<void*>(static_cast<char*>(o.data_ptr()) + 2)
                                           : o.data_ptr();
  VariantPack pack = forward_variant_pack(g, q.data_ptr(), k.data_ptr(), v.data_ptr(), &scale, o_address, nullptr,
                                          nullptr, stats.data_ptr());
  if (fault == "no stats address") {
    pack.erase(g.Stats);
  } else if (!stats_output) {
    pack.emplace(g.Stats, stats.data_ptr());
  } else if (fault == "address for no tensor") {
    pack.emplace(std::make_shared<fe::graph::Tensor_attributes>(fe::graph::Tensor_attributes().set_uid(999)),
                 o.data_ptr());
  } else if (fault == "two addresses for one tensor") {
    auto twin = std::make_shared<fe::graph::Tensor_attributes>(fe::graph::Tensor_attributes().set_uid(g.O->get_uid()));
    pack.emplace(twin, o.data_ptr());
  }
  int64_t workspace_size = 0;
  fe::error_t status = calls.get_workspace_size(*g.graph, workspace_size);
  if (status.is_good()) {
    const c10::DataPtr workspace =
        calls.allocate_workspace(fault == "workspace too small" ? 1 : static_cast<size_t>(workspace_size));
    status = calls.execute(*g.graph, calls.handle(), pack, workspace.get());
  }
  return status.is_good() ? std::string() : status.get_message();
}

// Builds and plans the forward graph of q, k, v as the entry point does, sets
// the graph's `field` data type ("io", "intermediate" or "compute") to
// `type` (cudnn-frontend's name) and executes it on the installed calls;
// returns execute()'s message ("" when the graph ran).
std::string interpreted_forward_data_type(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                          const std::string& field, const std::string& type) {
  MHACalls& calls = mha_calls();
  graph_and_tensors g = describe_forward(q, k, v, 0.0, false, false, std::nullopt, calls.graph_target(0));
  validate_and_lower(*g.graph, calls.handle());
  plan_graph(calls, *g.graph, fe::HeurMode_t::A);
  const fe::DataType_t data_type = nlohmann::json(type).get<fe::DataType_t>();
  if (field == "io") {
    g.graph->set_io_data_type(data_type);
  } else if (field == "intermediate") {
    g.graph->set_intermediate_data_type(data_type);
  } else {
    TORCH_CHECK(field == "compute", "unknown data type field ", field);
    g.graph->set_compute_data_type(data_type);
  }
  const at::Tensor o = at::empty_like(q);
  float scale = 0.125f;
  VariantPack pack = forward_variant_pack(g, q.data_ptr(), k.data_ptr(), v.data_ptr(), &scale, o.data_ptr(), nullptr,
                                          nullptr, nullptr);
  int64_t workspace_size = 0;
  fe::error_t status = calls.get_workspace_size(*g.graph, workspace_size);
  if (status.is_good()) {
    const c10::DataPtr workspace = calls.allocate_workspace(static_cast<size_t>(workspace_size));
    status = calls.execute(*g.graph, calls.handle(), pack, workspace.get());
  }
  return status.is_good() ? std::string() : status.get_message();
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  py::class_<InterpreterSession>(m, "InterpreterSession")
      .def("__enter__", &InterpreterSession::enter, py::return_value_policy::reference)
      .def("__exit__", [](InterpreterSession& s, py::args) { s.exit(); })
      .def_property_readonly("executions", [](const InterpreterSession& s) { return s.interpreter().executions(); })
      .def_property_readonly("plans", [](const InterpreterSession& s) { return s.interpreter().plans(); })
      .def_property_readonly("increments", [](const InterpreterSession& s) { return s.interpreter().increments(); })
      .def_property_readonly("draws", [](const InterpreterSession& s) { return s.interpreter().draws(); })
      .def_property_readonly("current_device",
                             [](const InterpreterSession& s) { return s.interpreter().current_device(); })
      .def("set_device", [](InterpreterSession& s, int index, int major, int minor, int64_t seed, int64_t offset) {
        s.interpreter().set_device(index, major, minor, seed, offset);
      })
      .def("device_of",
           [](InterpreterSession& s, const at::Tensor& t) { return s.interpreter().device_of(t).str(); })
      .def_property_readonly("graph_builds", [](const InterpreterSession& s) { return s.interpreter().graph_builds(); })
      .def_property_readonly("plan_builds", [](const InterpreterSession& s) { return s.interpreter().plan_builds(); })
      // fail(call, nth, code, message): code "refused" (the graph is not
      // supported), "device" (a CUDA failure), "plan" (a plan cuDNN could
      // not create, its status named in the message) or "execution" (a
      // failed run).
      .def("fail", [](InterpreterSession& s, const std::string& call, int64_t nth, const std::string& code,
                      const std::string& message) {
        const fe::error_code_t error = code == "refused" ? fe::error_code_t::GRAPH_NOT_SUPPORTED
            : code == "device"                           ? fe::error_code_t::CUDA_API_FAILED
            : code == "plan"                             ? fe::error_code_t::GRAPH_EXECUTION_PLAN_CREATION_FAILED
                                                         : fe::error_code_t::GRAPH_EXECUTION_FAILED;
        s.interpreter().fail(call, nth, error, message);
      })
      // Tensors made within `with session.on(k)` are memory of device k.
      .def("on", [](InterpreterSession&, int device) { return new quorlin_test::PlacementScope(device); })
      // Within `with session.failing(step)`, that step fails (FailingStep).
      .def("failing", [](InterpreterSession& s, const std::string& step) { return new FailingStep(s, step); });
  py::class_<FailingStep>(m, "FailingStep", py::module_local())
      .def("__enter__", [](FailingStep& f) { f.enter(); })
      .def("__exit__", [](FailingStep& f, py::args) { f.exit(); });
  py::class_<quorlin_test::PlacementScope>(m, "PlacementScope", py::module_local())
      .def("__enter__", [](quorlin_test::PlacementScope& p) { p.enter(); })
      .def("__exit__", [](quorlin_test::PlacementScope& p, py::args) { p.exit(); });
  m.def("interpreter", &interpreter);
  m.def("mha_forward", &mha_forward);
  m.def("mha_try_forward", &mha_try_forward);
  m.def("mha_backward", &mha_backward);
  m.def("interpreted_forward_fault", &interpreted_forward_fault);
  m.def("interpreted_forward_data_type", &interpreted_forward_data_type);
  m.def("mha_graph_cache_sizes", &mha_graph_cache_sizes);
  // While set, the calling thread's forward graphs are refused with this message.
  m.def("refuse_forward_graphs", &set_forward_graph_refusal_for_testing);
  m.def("eligibility", &eligibility);
  m.def("shape_rule", &shape_rule);
  m.def("layout", &layout);
  m.def("forward_key", &forward_key);
  m.def("forward_key_hash", &forward_key_hash);
  m.def("backward_key", &backward_key);
  m.def("cache_trace", &cache_trace);
  m.def("forward_graph", &forward_graph);
  m.def("graph_refusal_trace", &graph_refusal_trace);
  m.def("is_graph_refusal", &is_graph_refusal);
  m.def("forward_graph_refusal", &forward_graph_refusal);
  m.def("backward_graph", &backward_graph);
  m.def("bprop_limits", &bprop_limits);
  m.def("forward_engines", &forward_engines);
  m.def("backward_engines", &backward_engines);
  m.def("self_overlaps", &quorlin::utils::selfOverlaps);
  m.def("without_self_overlap", py::overload_cast<const at::Tensor&>(&quorlin::utils::withoutSelfOverlap));
}
"""


def _site_include(package: str, *parts: str) -> str:
    spec = importlib.util.find_spec(package)
    location = list(spec.submodule_search_locations)[0]
    return os.path.join(location, *parts)


@functools.lru_cache(maxsize=None)
def load():
    """Compiles (once per process, cached on disk by PyTorch) and imports the module."""
    from torch.utils.cpp_extension import load_inline

    import quorlin._ext_cuda as ext

    frontend_include = os.path.join(os.path.dirname(_site_include("cudnn")), "include")
    cudnn_root = _site_include("nvidia.cudnn")
    return load_inline(
        name="quorlin_test_attention_rules",
        cpp_sources=[_SOURCE],
        extra_include_paths=[
            os.path.join(ROOT, "native"),
            os.path.dirname(os.path.abspath(__file__)),  # gpu_descriptions/engine_search.h
            os.path.join(cudnn_root, "include"),
            os.path.join(CUDA_HOME, "include"),
            frontend_include,
        ],
        extra_cflags=["-O0", "-std=c++20", "-g0"],
        extra_ldflags=[
            os.path.abspath(ext.__file__),
            "-L" + os.path.join(cudnn_root, "lib"),
            "-l:libcudnn.so.9",
            "-L" + os.path.join(CUDA_HOME, "lib64"),
            "-lnvrtc",
            "-lcudart",
        ],
        verbose=False,
    )
