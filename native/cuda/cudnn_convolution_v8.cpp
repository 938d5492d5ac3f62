// Backend-API back end of the fused convolution operator.
//
// Each call builds its plan-cache key, runs the plan this thread cached for
// that key, or else searches: in benchmark mode every engine configuration
// is built into a plan and timed on the real tensors; otherwise the
// heuristics' configurations (then cudnn-frontend's fallback list) are
// tried in order.  The first plan that runs is cached (per thread, LRU).
// Graphs are described in cudnn_convolution_v8_graph.h.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <cudnn_frontend.h>
#include <cudnn_frontend_EngineConfigGenerator.h>
#include <cudnn_frontend_find_plan.h>
#include <cudnn_frontend_get_plan.h>

#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <ATen/cuda/CUDAGraphsUtils.cuh>
#include <ATen/cuda/Exceptions.h>
#include <ATen/cudnn/Handle.h>
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAFunctions.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>

#include "common/library_calls.h"
#include "common/torch_compat.h"
#include "cuda/cudnn_backend_calls.h"
#include "cuda/cudnn_convolution.h"
#include "cuda/cudnn_convolution_utils.h"
#include "cuda/cudnn_convolution_v8_graph.h"
#include "cuda/cudnn_plan_cache.h"
#include "cuda/cudnn_utils.h"

namespace quorlin {
namespace cuda {
namespace cudnn {

namespace {

using at::Tensor;
using cudnn_frontend::EngineConfigList;
using cudnn_frontend::ExecutionPlan_v8;
using cudnn_frontend::GeneratorSource;

// TORCH_CUDNN_USE_HEURISTIC_MODE_B, read when the library loads.
const bool cudnnv8_heuristic_mode_b = readHeuristicModeB();

// The errata file (CUDNN_ERRATA_JSON_FILE), loaded on the first check.
nlohmann::json errata_json_handle;

thread_local BenchmarkCache<ExecutionPlan_v8, CacheKeyWrapper> benchmark_cache;
thread_local BenchmarkCache<ExecutionPlan_v8, CacheKeyFusedWrapper> benchmark_cache_fused;

// The calls that need a device (cudnn_backend_calls.h).
BackendApiCalls& calls() {
  return utils::InstalledCalls<BackendApiCalls>::current();
}

// Clears the error a failed allocation or launch left in CUDA's state.
void clearCudaError() {
  calls().clearLastError();
}

// True when the errata file blocks the plan with this tag.
bool plan_errata_exception(cudnnHandle_t handle, const std::string& executionPlanTag) {
  static const bool has_json = loadErrataFile(errata_json_handle);
  if (!has_json) {
    return false;
  }
  return cudnn_frontend::check_errata(errata_json_handle, executionPlanTag, handle, []() { return true; });
}

// ---------------------------------------------------------------------------
// Engine configurations

// Drops the configurations of engines that compile their kernels when the
// plan is built (cuDNN's runtime-fusion engines): only a graph that allows
// runtime fusion runs them.
void dropRuntimeCompiled(EngineConfigList& configs) {
  std::erase_if(configs, [](const cudnn_frontend::ManagedOpaqueDescriptor& config) {
    return calls().isRuntimeCompiled(config);
  });
}

std::vector<GeneratorSource> get_generator_sources(
    const cudnnBackendDescriptorType_t& desc,
    const Tensor& x,
    bool deterministic,
    bool allow_tf32,
    cudnnBackendHeurMode_t heur_mode,
    bool heuristic,
    bool fallback,
    bool allow_runtime_fusion) {
  auto filtered = [&x, deterministic, allow_tf32, allow_runtime_fusion](EngineConfigList& from) {
    EngineConfigList filtered_configs;
    filterEngineConfigs(from, filtered_configs, deterministic, allow_tf32, x.scalar_type());
    if (!allow_runtime_fusion) {
      dropRuntimeCompiled(filtered_configs);
    }
    return filtered_configs;
  };
  GeneratorSource heurgen_method = [heur_mode, filtered](cudnn_frontend::OperationGraph_v8& opGraph) {
    EngineConfigList engine_configs = calls().heuristicConfigs(opGraph, heur_mode);
    return filtered(engine_configs);
  };
  GeneratorSource fallback_method = [desc, filtered](cudnn_frontend::OperationGraph_v8& opGraph) {
    EngineConfigList fallback_list = calls().fallbackConfigs(opGraph, desc);
    return filtered(fallback_list);
  };
  if (heuristic && fallback) {
    return {heurgen_method, fallback_method};
  }
  if (heuristic) {
    return {heurgen_method};
  }
  return {fallback_method};
}

cudnnBackendHeurMode_t heuristicMode() {
  return cudnnv8_heuristic_mode_b ? CUDNN_HEUR_MODE_B : CUDNN_HEUR_MODE_INSTANT;
}

EngineConfigList generateConfigs(std::vector<GeneratorSource>& sources, cudnn_frontend::OperationGraph_v8& opGraph) {
  cudnn_frontend::EngineConfigGenerator generator(static_cast<int>(sources.size()), sources.data());
  return generator.generate_engine_config(opGraph);
}

EngineConfigList get_configs_from_heuristics(
    cudnnHandle_t handle,
    const cudnnBackendDescriptorType_t desc,
    std::string& opgraph_tag,
    const Tensor& x,
    const Tensor& y,
    const Tensor& w,
    const CacheKeyWrapper& key,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation,
    bool deterministic,
    bool allow_tf32,
    bool fallback) {
  auto opGraph = build_opgraph(handle, desc, x, y, w, key, padding, stride, dilation);
  opgraph_tag = opGraph.getTag();
  auto sources = get_generator_sources(
      desc, x, deterministic, allow_tf32, heuristicMode(), !fallback, fallback, /*allow_runtime_fusion=*/false);
  return generateConfigs(sources, opGraph);
}

EngineConfigList get_configs_from_heuristics_fused(
    cudnnHandle_t handle,
    std::string& opgraph_tag,
    const Tensor& x,
    const Tensor& y,
    const Tensor& w,
    const Tensor& z,
    const Tensor& b,
    float alpha,
    const CacheKeyFusedWrapper& key,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation,
    bool deterministic,
    bool allow_tf32,
    bool fallback,
    cudnnPointwiseMode_t activation_mode,
    bool with_bias,
    bool allow_runtime_fusion) {
  auto opGraph = build_opgraph_fused(
      handle, x, y, w, z, b, alpha, key, padding, stride, dilation, activation_mode, with_bias, allow_runtime_fusion);
  opgraph_tag = opGraph.getTag();
  auto sources = get_generator_sources(
      CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, x, deterministic, allow_tf32, heuristicMode(),
      !fallback, fallback, allow_runtime_fusion);
  return generateConfigs(sources, opGraph);
}

// ---------------------------------------------------------------------------
// Timed search

// Builds a plan for every configuration, drops those the errata file blocks
// and those whose workspace does not fit (selectPlansForWorkspace), and
// allocates one workspace for the rest into `workspace_ptr`.
void generate_and_filter_plans(
    cudnnHandle_t handle,
    cudnn_frontend::OperationGraph_v8& opGraph,
    cudnn_frontend::EngineConfigGenerator& generator,
    std::vector<ExecutionPlan_v8>& valid_plans,
    c10::DataPtr& workspace_ptr) {
  // As cudnn-frontend's cudnnGetPlan, with the plans built by the calls:
  // a configuration that does not build is skipped, and of the built plans
  // those the errata file blocks are dropped.
  constexpr size_t max_plans = 1000;
  std::vector<ExecutionPlan_v8> built;
  for (auto& config : generator.generate_engine_config(opGraph)) {
    try {
      built.emplace_back(calls().buildPlan(handle, config, opGraph.getTag()));
    } catch (cudnn_frontend::cudnnException&) {
      continue;
    }
    if (built.size() >= max_plans) {
      break;
    }
  }
  std::vector<ExecutionPlan_v8> plans;
  for (auto& plan : built) {
    if (!plan_errata_exception(handle, plan.getTag())) {
      plans.emplace_back(std::move(plan));
    }
  }
  std::vector<int64_t> workspace_sizes;
  workspace_sizes.reserve(plans.size());
  for (const auto& plan : plans) {
    workspace_sizes.push_back(plan.getWorkspaceSize());
  }
  const std::vector<size_t> kept =
      selectPlansForWorkspace(workspace_sizes, calls().availableWorkspace(), [&](uint64_t size) {
        try {
          workspace_ptr = calls().allocateWorkspace(size);
          return true;
        } catch (c10::OutOfMemoryError&) {
          clearCudaError();
          return false;
        }
      });
  for (const size_t i : kept) {
    valid_plans.emplace_back(std::move(plans[i]));
  }
}

int64_t benchmarkLimit() {
  const int limit = at::globalContext().benchmarkLimitCuDNN();
  return limit > 0 ? limit : 10000;
}

// Executes and times the plans on the real tensors; ascending time.
std::vector<ExecutionPlan_v8> timePlans(
    cudnnHandle_t handle,
    cudnn_frontend::OperationGraph_v8& opGraph,
    std::vector<GeneratorSource>& sources,
    std::vector<void*>& data_ptrs,
    const std::vector<int64_t>& uids) {
  cudnn_frontend::EngineConfigGenerator generator(static_cast<int>(sources.size()), sources.data());
  std::vector<ExecutionPlan_v8> valid_plans;
  c10::DataPtr workspace_ptr;
  generate_and_filter_plans(handle, opGraph, generator, valid_plans, workspace_ptr);
  auto variantPack = cudnn_frontend::VariantPackBuilder_v8()
                         .setDataPointers(static_cast<int64_t>(data_ptrs.size()), data_ptrs.data())
                         .setUids(static_cast<int64_t>(uids.size()), uids.data())
                         .setWorkspacePointer(workspace_ptr ? workspace_ptr.get() : nullptr)
                         .build();
  return calls().timePlans(handle, std::move(valid_plans), variantPack, static_cast<uint64_t>(benchmarkLimit()));
}

void* dataPtr(const Tensor& t) {
  return const_cast<void*>(t.const_data_ptr());
}

std::vector<ExecutionPlan_v8> get_plans_from_find(
    cudnnHandle_t handle,
    const cudnnBackendDescriptorType_t desc,
    const Tensor& x,
    const Tensor& y,
    const Tensor& w,
    const CacheKeyWrapper& key,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation,
    bool deterministic,
    bool allow_tf32) {
  calls().refuseWhileCapturing();
  auto opGraph = build_opgraph(handle, desc, x, y, w, key, padding, stride, dilation);
  std::vector<void*> data_ptrs = {dataPtr(x), dataPtr(y), dataPtr(w)};
  const std::vector<int64_t> uids = {kUidX, kUidY, kUidW};
  auto sources = get_generator_sources(
      desc, x, deterministic, allow_tf32, CUDNN_HEUR_MODE_INSTANT, true, true, /*allow_runtime_fusion=*/false);
  const BackendDeviceScope device_scope(calls().deviceOf(x));
  return timePlans(handle, opGraph, sources, data_ptrs, uids);
}

// The fused graph's real tensors, in the order of kFusedUids.
std::vector<void*> fusedDataPtrs(const Tensor& x, const Tensor& y, const Tensor& w, const Tensor& z, const Tensor& b) {
  return {dataPtr(x), dataPtr(y), dataPtr(w), dataPtr(z), dataPtr(b)};
}

// With alpha 0 the residual step reads the output, which must then hold
// zeros when a plan runs (see FusedGraphSteps).
void zeroOutputIfReadAsZ(const FusedGraphSteps& steps, const Tensor& y) {
  if (steps.zero_output_as_z) {
    y.zero_();
  }
}

std::vector<ExecutionPlan_v8> get_plans_from_find_fused(
    cudnnHandle_t handle,
    const Tensor& x,
    const Tensor& y,
    const Tensor& w,
    const Tensor& z,
    const Tensor& b,
    float alpha,
    const CacheKeyFusedWrapper& key,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation,
    bool deterministic,
    bool allow_tf32,
    cudnnPointwiseMode_t activation_mode,
    bool with_bias,
    bool allow_runtime_fusion) {
  calls().refuseWhileCapturing();
  try {
    auto opGraph = build_opgraph_fused(
        handle, x, y, w, z, b, alpha, key, padding, stride, dilation, activation_mode, with_bias,
        allow_runtime_fusion);
    std::vector<void*> data_ptrs = fusedDataPtrs(x, y, w, z, b);
    const std::vector<int64_t> uids(std::begin(kFusedUids), std::end(kFusedUids));
    zeroOutputIfReadAsZ(fusedGraphSteps(alpha, activation_mode, allow_runtime_fusion), y);
    auto sources = get_generator_sources(
        CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, x, deterministic, allow_tf32,
        CUDNN_HEUR_MODE_INSTANT, true, true, allow_runtime_fusion);
    const BackendDeviceScope device_scope(calls().deviceOf(x));
    return timePlans(handle, opGraph, sources, data_ptrs, uids);
  } catch (cudnn_frontend::cudnnException& e) {
    if (!allow_runtime_fusion) {
      throw;
    }
    TORCH_WARN_ONCE(
        "FIND was unable to find an engine to execute this computation, possibly due to runtime fusion. "
        "But precompiled engine might succeed: ",
        e.what());
    return {};
  }
}

// ---------------------------------------------------------------------------
// Execution

void executePlan(
    cudnnHandle_t handle,
    const Tensor& x,
    const ExecutionPlan_v8& plan,
    std::vector<void*>& data_ptrs,
    const std::vector<int64_t>& uids) {
  const BackendDeviceScope device_scope(calls().deviceOf(x));
  const int64_t workspace_size = plan.getWorkspaceSize();
  c10::DataPtr workspace_ptr = calls().allocateWorkspace(static_cast<size_t>(std::max<int64_t>(workspace_size, 0)));
  auto variantPack = cudnn_frontend::VariantPackBuilder_v8()
                         .setDataPointers(static_cast<int64_t>(data_ptrs.size()), data_ptrs.data())
                         .setUids(static_cast<int64_t>(uids.size()), uids.data())
                         .setWorkspacePointer(workspace_size > 0 ? workspace_ptr.get() : nullptr)
                         .build();
  AT_CUDNN_CHECK(calls().execute(handle, plan, variantPack));
}

void run_conv_plan(
    cudnnHandle_t handle, const Tensor& x, const Tensor& y, const Tensor& w, const ExecutionPlan_v8& plan) {
  std::vector<void*> data_ptrs = {dataPtr(x), dataPtr(y), dataPtr(w)};
  executePlan(handle, x, plan, data_ptrs, {kUidX, kUidY, kUidW});
}

void run_conv_plan_fused(
    cudnnHandle_t handle,
    const Tensor& x,
    const Tensor& y,
    const Tensor& w,
    const Tensor& z,
    const Tensor& b,
    const FusedGraphSteps& steps,
    const ExecutionPlan_v8& plan) {
  std::vector<void*> data_ptrs = fusedDataPtrs(x, y, w, z, b);
  zeroOutputIfReadAsZ(steps, y);
  executePlan(handle, x, plan, data_ptrs, {std::begin(kFusedUids), std::end(kFusedUids)});
}

// Runs `run(plan)` for each candidate in order and caches the first plan
// that runs.  A candidate that cannot be built or fails with a cuDNN or
// out-of-memory error is skipped; other errors propagate.
template <typename Candidates, typename MakePlan, typename Run, typename Cache, typename Key>
bool tryCandidates(Candidates& candidates, MakePlan&& makePlan, Run&& run, Cache& cache, const Key& key) {
  for (auto& candidate : candidates) {
    try {
      std::optional<ExecutionPlan_v8> plan = makePlan(candidate);
      if (!plan) {
        continue;
      }
      run(*plan);
      cache.update(key, *plan);
      return true;
    } catch (cudnn_frontend::cudnnException&) {
    } catch (c10::CuDNNError&) {
    } catch (c10::OutOfMemoryError&) {
      clearCudaError();
    }
  }
  return false;
}

// A plan for each configuration, built when it is tried; configurations
// the errata file blocks are skipped.
auto planFromConfig(cudnnHandle_t handle, const std::string& opgraph_tag) {
  return [handle, &opgraph_tag](cudnn_frontend::ManagedOpaqueDescriptor& config) -> std::optional<ExecutionPlan_v8> {
    auto plan = calls().buildPlan(handle, config, opgraph_tag);
    if (plan_errata_exception(handle, plan.getTag())) {
      return std::nullopt;
    }
    return plan;
  };
}

auto planAsIs() {
  return [](ExecutionPlan_v8& plan) -> std::optional<ExecutionPlan_v8> { return plan; };
}

// The timed search's plans, fastest first; one of them must run.
template <typename Run, typename Cache, typename Key>
void try_plans(std::vector<ExecutionPlan_v8>& plans, Run&& run, Cache& cache, const Key& key) {
  const bool ran = tryCandidates(plans, planAsIs(), run, cache, key);
  TORCH_CHECK(ran, "FIND was unable to find an engine to execute this computation");
}

void run_single_conv(
    const cudnnBackendDescriptorType_t operation,
    const Tensor& x,
    const Tensor& y,
    const Tensor& w,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32) {
  const BackendDeviceScope device_scope(calls().deviceOf(x));
  cudnnHandle_t handle = calls().handle();
  const CacheKeyWrapper key(
      calls().deviceOf(x).index(), operation, y, x, w, padding, stride, dilation, groups, deterministic, allow_tf32);
  auto run = [&](const ExecutionPlan_v8& plan) { run_conv_plan(handle, x, y, w, plan); };
  if (runCachedPlan(benchmark_cache, key, run, clearCudaError)) {
    return;
  }
  if (benchmark) {
    auto plans =
        get_plans_from_find(handle, operation, x, y, w, key, padding, stride, dilation, deterministic, allow_tf32);
    if (compat::cudnnConvBenchmarkEmptyCache()) {
      calls().releaseCachedBlocks();
    }
    try_plans(plans, run, benchmark_cache, key);
    return;
  }
  for (const bool fallback : {false, true}) {
    std::string opgraph_tag;
    auto configs = get_configs_from_heuristics(
        handle, operation, opgraph_tag, x, y, w, key, padding, stride, dilation, deterministic, allow_tf32, fallback);
    if (tryCandidates(configs, planFromConfig(handle, opgraph_tag), run, benchmark_cache, key)) {
      return;
    }
  }
  TORCH_CHECK(false, "GET was unable to find an engine to execute this computation");
}

void run_fused_conv(
    const Tensor& x,
    const Tensor& y,
    const Tensor& w,
    const Tensor& z_arg,
    const Tensor& b,
    float alpha,
    at::IntArrayRef stride,
    at::IntArrayRef padding,
    at::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32,
    cudnnPointwiseMode_t activation_mode,
    bool with_bias,
    bool allow_runtime_fusion) {
  const BackendDeviceScope device_scope(calls().deviceOf(x));
  cudnnHandle_t handle = calls().handle();
  // Every plan of this key binds x, y, w, z and b; with alpha 0 the residual
  // read is the zeroed output (the runtime-fusion shape only adds an
  // activation step).  cuDNN's fused engines read z only at an address as
  // aligned as y's (they offer none otherwise): a z at a less aligned
  // address (a view into its allocation) is read from a copy.
  const FusedGraphSteps steps = fusedGraphSteps(alpha, activation_mode, allow_runtime_fusion);
  const Tensor z = steps.zero_output_as_z ? y
      : getAlignment(z_arg) < getAlignment(y) ? at::empty_like(z_arg).copy_(z_arg)
                                              : z_arg;
  const CacheKeyFusedWrapper key(
      calls().deviceOf(x).index(), y, x, w, z, b, alpha, padding, stride, dilation, groups, deterministic, allow_tf32,
      activation_mode, with_bias);
  auto run = [&](const ExecutionPlan_v8& plan) { run_conv_plan_fused(handle, x, y, w, z, b, steps, plan); };
  if (runCachedPlan(benchmark_cache_fused, key, run, clearCudaError)) {
    return;
  }
  if (benchmark) {
    auto plans = get_plans_from_find_fused(
        handle, x, y, w, z, b, alpha, key, padding, stride, dilation, deterministic, allow_tf32, activation_mode,
        with_bias, /*allow_runtime_fusion=*/false);
    if (allow_runtime_fusion) {
      auto fused_plans = get_plans_from_find_fused(
          handle, x, y, w, z, b, alpha, key, padding, stride, dilation, deterministic, allow_tf32, activation_mode,
          with_bias, /*allow_runtime_fusion=*/true);
      for (auto& plan : fused_plans) {
        plans.emplace_back(std::move(plan));
      }
      std::sort(plans.begin(), plans.end(), [](const ExecutionPlan_v8& a, const ExecutionPlan_v8& b) {
        return a.getExecutionTime() < b.getExecutionTime();
      });
    }
    try_plans(plans, run, benchmark_cache_fused, key);
    return;
  }
  for (const bool fallback : {false, true}) {
    std::string opgraph_tag;
    auto configs = get_configs_from_heuristics_fused(
        handle, opgraph_tag, x, y, w, z, b, alpha, key, padding, stride, dilation, deterministic, allow_tf32,
        fallback, activation_mode, with_bias, allow_runtime_fusion);
    if (tryCandidates(configs, planFromConfig(handle, opgraph_tag), run, benchmark_cache_fused, key)) {
      return;
    }
  }
  TORCH_CHECK(false, "GET was unable to find an engine to execute this computation");
}

}  // namespace

void raw_cudnn_convolution_forward_out_v8(
    const Tensor& output,
    const Tensor& input,
    const Tensor& weight,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation,
    int64_t groups,
    bool benchmark,
    bool deterministic,
    bool allow_tf32) {
  if (output.numel() == 0) {
    return;
  }
  checkOperandsOnOneDevice(
      [](const Tensor& t) { return calls().deviceOf(t); }, output, input, weight, nullptr, nullptr);
  run_single_conv(
      CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, input, output, weight, padding, stride, dilation, groups,
      benchmark, deterministic, allow_tf32);
}

void raw_cudnn_convolution_add_act_out_v8(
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
    cudnnPointwiseMode_t activation_mode,
    bool with_bias) {
  if (output.numel() == 0) {
    return;
  }
  checkOperandsOnOneDevice(
      [](const Tensor& t) { return calls().deviceOf(t); }, output, input, weight, &bias, &z);
  const int64_t n = bias.numel();
  const Tensor b = input.dim() == 4 ? bias.view({1, n, 1, 1}) : bias.view({1, n, 1, 1, 1});
  run_fused_conv(
      input, output, weight, z, b, alpha, stride, padding, dilation, groups, benchmark, deterministic, allow_tf32,
      activation_mode, with_bias, /*allow_runtime_fusion=*/false);
}

// ---------------------------------------------------------------------------
// The real library

namespace {

class LibraryBackendApiCalls final : public BackendApiCalls {
 public:
  cudnnHandle_t handle() override {
    return at::native::getCudnnHandle();
  }

  c10::Device deviceOf(const at::Tensor& t) override {
    return t.device();
  }

  c10::Device exchangeDevice(c10::Device device) override {
    return guardImpl(device).exchangeDevice(device);
  }

  void restoreDevice(c10::Device previous) override {
    guardImpl(previous).uncheckedSetDevice(previous);
  }

  EngineConfigList heuristicConfigs(cudnn_frontend::OperationGraph_v8& graph, cudnnBackendHeurMode_t mode) override {
    auto heuristics = cudnn_frontend::EngineHeuristicsBuilder_v8().setOperationGraph(graph).setHeurMode(mode).build();
    return heuristics.getEngineConfig(heuristics.getEngineConfigCount());
  }

  EngineConfigList fallbackConfigs(
      cudnn_frontend::OperationGraph_v8& graph, cudnnBackendDescriptorType_t operation) override {
    auto fallback =
        cudnn_frontend::EngineFallbackListBuilder_v8().setOperationGraph(graph).setOperation(operation).build();
    return fallback.getFallbackList();
  }

  bool isRuntimeCompiled(const cudnn_frontend::ManagedOpaqueDescriptor& config) override {
    return cudnn_frontend::hasBehaviorNote<CUDNN_BEHAVIOR_NOTE_RUNTIME_COMPILATION>(
        const_cast<cudnnBackendDescriptor_t>(config->get_backend_descriptor()));
  }

  ExecutionPlan_v8 buildPlan(
      cudnnHandle_t handle, cudnn_frontend::ManagedOpaqueDescriptor& config, const std::string& opgraph_tag) override {
    return cudnn_frontend::ExecutionPlanBuilder_v8().setHandle(handle).setEngineConfig(config, opgraph_tag).build();
  }

  c10::DataPtr allocateWorkspace(size_t bytes) override {
    return c10::cuda::CUDACachingAllocator::get()->allocate(bytes);
  }

  cudnnStatus_t execute(
      cudnnHandle_t handle,
      const ExecutionPlan_v8& plan,
      const cudnn_frontend::VariantPack_v8& pack) override {
    // A CUDA graph being captured keeps launching the plan's kernels; cuDNN
    // releases runtime-compiled kernel code with the plan, which this
    // thread's cache may evict or drop at thread exit: let the graph hold
    // the plan.
    cudaStream_t stream = nullptr;
    AT_CUDNN_CHECK(cudnnGetStream(handle, &stream));
    C10_CUDA_CHECK(plan.retain_on_capturing_stream(stream));
    return cudnnBackendExecute(handle, plan.get_raw_desc(), pack.get_raw_desc());
  }

  // The timed search synchronises the device and runs every candidate.
  void refuseWhileCapturing() override {
    at::cuda::errorIfCapturingCudnnBenchmark("cuDNN v8 benchmark ");  // the text goes on "is prohibited"
  }

  // The caching allocator's cacheInfo, asked with a starting value of 0,
  // starts from the device's free memory and raises it to its largest
  // cached free block: a fresh process is bounded by free memory, not by 0.
  // Keep the 0.
  size_t availableWorkspace() override {
    c10::DeviceIndex device = 0;
    C10_CUDA_CHECK(c10::cuda::GetDevice(&device));
    size_t max_block_size = 0;
    c10::cuda::CUDACachingAllocator::cacheInfo(device, &max_block_size);
    return max_block_size;
  }

  std::vector<ExecutionPlan_v8> timePlans(
      cudnnHandle_t handle,
      std::vector<ExecutionPlan_v8> plans,
      const cudnn_frontend::VariantPack_v8& pack,
      uint64_t limit) override {
    return cudnn_frontend::time_sorted_plan<cudnn_frontend::CudnnFindSamplingTechnique::CUDNN_FIND_SAMPLE_ONCE>(
        handle, std::move(plans), pack, limit);
  }

  void releaseCachedBlocks() override {
    c10::cuda::CUDACachingAllocator::emptyCache();
  }

  void clearLastError() override {
    (void)cudaGetLastError();
  }

 private:
  static const c10::impl::DeviceGuardImplInterface& guardImpl(c10::Device device) {
    return *c10::impl::getDeviceGuardImpl(device.type());
  }
};

}  // namespace

BackendApiCalls& BackendApiCalls::library() {
  static LibraryBackendApiCalls calls;
  return calls;
}

}  // namespace cudnn
}  // namespace cuda

namespace utils {
template <>
cuda::cudnn::BackendApiCalls*& InstalledCalls<cuda::cudnn::BackendApiCalls>::slot() {
  thread_local cuda::cudnn::BackendApiCalls* installed = nullptr;
  return installed;
}
}  // namespace utils

}  // namespace quorlin
