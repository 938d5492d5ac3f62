// Test-only module over the cuDNN convolution headers: cache keys, dumps,
// the LRU plan cache, the pure decisions of the back ends, the errata file,
// and the backend-API graphs (built with a null handle and read back through
// cuDNN's attribute queries); the operator's front and back ends on CPU are
// in conv_backend_ext.cpp.  Nothing here ships with quorlin.

#include <cstring>
#include <string>
#include <vector>

#include <torch/extension.h>

#include "cuda/cudnn_convolution_front.h"
#include "cuda/cudnn_convolution_utils.h"
#include "cuda/cudnn_convolution_v8_graph.h"
#include "cuda/cudnn_plan_cache.h"
#include "cuda/cudnn_utils.h"
#include "gpu_descriptions/engine_search.h"

using namespace quorlin::cuda::cudnn;

namespace {

// Collects c10 warnings raised while it is installed.
struct WarningCollector : c10::WarningHandler {
  std::vector<std::string> messages;
  void process(const c10::Warning& warning) override {
    messages.push_back(warning.msg());
  }
};

at::MemoryFormat memoryFormat(int64_t value) {
  return static_cast<at::MemoryFormat>(value);
}

template <typename T>
py::bytes bytesOf(const T& value) {
  return py::bytes(reinterpret_cast<const char*>(&value), sizeof(T));
}

// ConvolutionParams filled into memory that held `garbage` in every byte.
ConvolutionParams makeParams(
    const at::Tensor& input,
    const at::Tensor& weight,
    std::vector<int64_t> padding,
    std::vector<int64_t> stride,
    std::vector<int64_t> dilation,
    int64_t groups,
    bool deterministic,
    bool allow_tf32,
    int64_t memory_format,
    int garbage) {
  ConvolutionParams params;
  std::memset(&params, garbage, sizeof(params));
  setConvolutionParams(
      &params, input, weight, padding, stride, dilation, groups, deterministic, allow_tf32, memoryFormat(memory_format),
      input.device().index());
  return params;
}

py::tuple params_bytes(
    const at::Tensor& input,
    const at::Tensor& weight,
    std::vector<int64_t> padding,
    std::vector<int64_t> stride,
    std::vector<int64_t> dilation,
    int64_t groups,
    bool deterministic,
    bool allow_tf32,
    int64_t memory_format,
    int garbage) {
  const ConvolutionParams params = makeParams(
      input, weight, padding, stride, dilation, groups, deterministic, allow_tf32, memory_format, garbage);
  return py::make_tuple(bytesOf(params), ParamsHash<ConvolutionParams>{}(params));
}

py::tuple params_text(
    const at::Tensor& input,
    const at::Tensor& weight,
    std::vector<int64_t> padding,
    std::vector<int64_t> stride,
    std::vector<int64_t> dilation,
    int64_t groups,
    bool deterministic,
    bool allow_tf32,
    int64_t memory_format) {
  const ConvolutionParams params =
      makeParams(input, weight, padding, stride, dilation, groups, deterministic, allow_tf32, memory_format, 0x5A);
  std::ostringstream dump;
  dump << params;
  return py::make_tuple(dump.str(), repro_from_args(params));
}

size_t fnv1a(const std::string& data) {
  return fnv1aHash(data.data(), data.size());
}

py::tuple single_key(
    const at::Tensor& y,
    const at::Tensor& x,
    const at::Tensor& w,
    std::vector<int64_t> padding,
    std::vector<int64_t> stride,
    std::vector<int64_t> dilation,
    int64_t groups,
    bool deterministic,
    bool allow_tf32) {
  const CacheKeyWrapper key(
      x.device().index(), CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, y, x, w, padding, stride, dilation,
      groups, deterministic, allow_tf32);
  return py::make_tuple(bytesOf(key.pod), ParamsWrapperHash<CacheKeyWrapper>{}(key));
}

py::tuple fused_key(
    const at::Tensor& y,
    const at::Tensor& x,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b,
    double alpha,
    std::vector<int64_t> padding,
    std::vector<int64_t> stride,
    std::vector<int64_t> dilation,
    int64_t groups,
    bool deterministic,
    bool allow_tf32,
    int64_t activation_mode,
    bool with_bias) {
  const CacheKeyFusedWrapper key(
      x.device().index(), y, x, w, z, b, static_cast<float>(alpha), padding, stride, dilation, groups, deterministic,
      allow_tf32, static_cast<cudnnPointwiseMode_t>(activation_mode), with_bias);
  return py::make_tuple(
      bytesOf(key.pod), ParamsWrapperHash<CacheKeyFusedWrapper>{}(key), key.pod.x_alignment, key.pod.w_alignment,
      key.pod.y_alignment, key.pod.z_alignment, key.pod.b_alignment);
}

int cudnn_data_type(at::ScalarType dtype) {
  return static_cast<int>(getCudnnDataTypeFromScalarType(dtype));
}

int pointwise_mode(int activation_mode) {
  return static_cast<int>(getCudnnPointwiseMode(static_cast<cudnnActivationMode_t>(activation_mode)));
}

int alignment_of_address(uint64_t address) {
  return alignmentOfAddress(static_cast<uintptr_t>(address));
}

int alignment(const at::Tensor& t) {
  return getAlignment(t);
}

py::tuple lru_limit_from_env(std::optional<std::string> value) {
  WarningCollector collector;
  c10::WarningUtils::WarningHandlerGuard guard(&collector);
  const int limit = lruCacheLimitFromEnv(value ? value->c_str() : nullptr);
  return py::make_tuple(limit, collector.messages);
}

// --- LRU plan cache over int "plans" and small keys -------------------------

struct TestKeyPod {
  int32_t id;
};
struct TestKey : ParamsWrapper<TestKeyPod> {
  explicit TestKey(int32_t id) {
    pod.id = id;
  }
};

using TestCache = BenchmarkCache<int, TestKey>;

// Runs (op, key[, value]) steps on a fresh cache with `limit`: "find" records
// the plan found (or None), "update" stores, "erase" drops, "corrupt" appends
// a key to the recency list only, "run" runs the cached plan with
// runCachedPlan, the run succeeding (value 0), running out of memory (1) or
// failing otherwise, as cuDNN does (2), and records whether it ran (or
// "raised").  Returns
// the finds and runs, the keys from least to most recently used, and the
// cached (key, plan) pairs; an internal check that fails raises with its
// message.
py::tuple lru_run(int limit, const std::vector<std::vector<int>>& steps) {
  TestCache cache(limit);
  py::list found;
  for (const auto& step : steps) {
    const int op = step.at(0);
    const TestKey key(step.at(1));
    if (op == 0) {
      int* plan = cache.find(key);
      found.append(plan == nullptr ? py::object(py::none()) : py::object(py::int_(*plan)));
    } else if (op == 1) {
      cache.update(key, step.at(2));
    } else if (op == 2) {
      cache.erase(key);
    } else if (op == 4) {
      const int outcome = step.at(2);
      auto run = [outcome](int) {
        TORCH_CHECK_WITH(OutOfMemoryError, outcome != 1, "out of memory");
        TORCH_CHECK(outcome != 2, "cuDNN error: CUDNN_STATUS_EXECUTION_FAILED");
      };
      try {
        found.append(py::bool_(runCachedPlan(cache, key, run, [] {})));
      } catch (const c10::Error&) {
        found.append(py::str("raised"));
      }
    } else {
      cache.engine_cache_order.push_back(key);
    }
  }
  py::list order;
  for (const auto& key : cache.engine_cache_order) {
    order.append(key.pod.id);
  }
  py::dict plans;
  for (const auto& entry : cache.engine_cache) {
    plans[py::int_(entry.first.pod.id)] = entry.second.first;
  }
  return py::make_tuple(found, order, plans);
}

// --- pure decisions ----------------------------------------------------------

py::tuple batch_split(int64_t input_numel, int64_t output_numel, int64_t batch) {
  const BatchSplit split = planBatchSplit(input_numel, output_numel, batch);
  return py::make_tuple(split.split, split.slices);
}

std::vector<int64_t> normalized_strides(std::vector<int64_t> sizes, std::vector<int64_t> strides, bool channels_last) {
  return normalizedDescriptorStrides(sizes, strides, channels_last);
}

// (drop?, notes asked in order) for a configuration carrying `notes`.
py::tuple drop_config(bool deterministic, bool float_input, bool allow_tf32, std::vector<std::string> notes) {
  std::vector<std::string> asked;
  auto name = [](cudnnBackendNumericalNote_t note) -> std::string {
    switch (note) {
      case CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC:
        return "nondeterministic";
      case CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS:
        return "down_convert_inputs";
      case CUDNN_NUMERICAL_NOTE_TENSOR_CORE:
        return "tensor_core";
      default:
        return "other";
    }
  };
  const bool drop = shouldDropEngineConfig(deterministic, float_input, allow_tf32, [&](cudnnBackendNumericalNote_t note) {
    asked.push_back(name(note));
    return std::find(notes.begin(), notes.end(), name(note)) != notes.end();
  });
  return py::make_tuple(drop, asked);
}

py::tuple fused_steps(double alpha, int activation_mode, bool allow_runtime_fusion) {
  const FusedGraphSteps steps = fusedGraphSteps(
      static_cast<float>(alpha), static_cast<cudnnPointwiseMode_t>(activation_mode), allow_runtime_fusion);
  return py::make_tuple(steps.activation, steps.zero_output_as_z);
}

// (kept indices, sizes asked for) with an allocator that serves sizes up
// to `serves_up_to`.
py::tuple select_plans(std::vector<int64_t> workspace_sizes, uint64_t max_block_size, uint64_t serves_up_to) {
  std::vector<uint64_t> attempts;
  const std::vector<size_t> kept = selectPlansForWorkspace(workspace_sizes, max_block_size, [&](uint64_t size) {
    attempts.push_back(size);
    return size <= serves_up_to;
  });
  return py::make_tuple(kept, attempts);
}

py::tuple legacy_rules(int data_type, int spatial_dims, bool allow_tf32) {
  const auto type = static_cast<cudnnDataType_t>(data_type);
  return py::make_tuple(
      static_cast<int>(convolutionComputeType(type, spatial_dims)), static_cast<int>(legacyMathType(type, allow_tf32)));
}

bool fused_legacy_call(int math_type, int algo, int activation_mode) {
  return useFusedLegacyCall(
      static_cast<cudnnMathType_t>(math_type), static_cast<cudnnConvolutionFwdAlgo_t>(algo),
      static_cast<cudnnActivationMode_t>(activation_mode));
}

std::optional<std::string> errata_problem(const std::string& text) {
  return errataFileProblem(nlohmann::json::parse(text));
}

// Loads CUDNN_ERRATA_JSON_FILE as the operator does: (loaded?, warnings,
// verdict for `tag` when loaded).
py::tuple load_errata(const std::string& tag) {
  WarningCollector collector;
  c10::WarningUtils::WarningHandlerGuard guard(&collector);
  nlohmann::json handle;
  const bool loaded = loadErrataFile(handle);
  const bool blocked =
      loaded && cudnn_frontend::check_errata(handle, tag, /*handle=*/nullptr, []() { return true; });
  return py::make_tuple(loaded, collector.messages, blocked);
}

// --- backend-API descriptors and graphs ---------------------------------------

std::string typeName(cudnn_frontend::DataType_t type) {
  return nlohmann::json(type).get<std::string>();
}

py::dict tensor_descriptor(
    const at::Tensor& t, int64_t uid, int alignment, int data_type, int64_t memory_format, bool is_virtual) {
  const auto desc = getTensorDescriptorWithTypeVirtual(
      t, uid, static_cast<uint8_t>(alignment), static_cast<cudnnDataType_t>(data_type), memoryFormat(memory_format),
      is_virtual);
  py::dict d;
  d["uid"] = desc.getId();
  d["dtype"] = typeName(static_cast<cudnn_frontend::DataType_t>(desc.getDataType()));
  d["virtual"] = desc.isVirtualTensor();
  d["dims"] = std::vector<int64_t>(desc.getDim(), desc.getDim() + desc.getDimCount());
  d["strides"] = std::vector<int64_t>(desc.getStride(), desc.getStride() + desc.getDimCount());
  d["alignment"] = desc.getAlignment();
  return d;
}

py::tuple conv_descriptor(int data_type, std::vector<int64_t> padding, std::vector<int64_t> stride,
                          std::vector<int64_t> dilation) {
  const auto desc = getConvDescriptor(static_cast<cudnnDataType_t>(data_type), padding, stride, dilation);
  return py::make_tuple(typeName(desc.getComputeType()), desc.getSpatialDimCount());
}

// The fused chain as the type of the convolution's (virtual 'C') output and
// one (mode, operand uid, alpha2, output uid, output type, virtual) per step.
py::tuple fused_plan(double alpha, int activation_mode, bool allow_runtime_fusion, int conv_precision,
                     int y_type) {
  const auto mode = static_cast<cudnnPointwiseMode_t>(activation_mode);
  const FusedGraphPlan plan = planFusedGraph(
      fusedGraphSteps(static_cast<float>(alpha), mode, allow_runtime_fusion), static_cast<float>(alpha),
      mode, static_cast<cudnnDataType_t>(conv_precision), static_cast<cudnnDataType_t>(y_type));
  py::list steps;
  for (const auto& step : plan.steps) {
    steps.append(py::make_tuple(static_cast<int>(step.mode), step.operand_uid, step.alpha2, step.output_uid,
                                static_cast<int>(step.output_type), step.output_virtual));
  }
  return py::make_tuple(static_cast<int>(plan.conv_output_type), steps);
}

// (tag, operation count) of the graphs the operator builds, with a null
// handle: cudnn-frontend and cuDNN validate every descriptor and the graph.
py::tuple single_graph(
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    std::vector<int64_t> padding,
    std::vector<int64_t> stride,
    std::vector<int64_t> dilation,
    int64_t groups) {
  const CacheKeyWrapper key(
      x.device().index(), CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, y, x, w, padding, stride, dilation,
      groups, false, true);
  const auto graph = build_opgraph(
      nullptr, CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, x, y, w, key, padding, stride, dilation);
  return py::make_tuple(graph.getTag(), graph.getOpCount());
}

py::tuple fused_graph(
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b,
    double alpha,
    std::vector<int64_t> padding,
    std::vector<int64_t> stride,
    std::vector<int64_t> dilation,
    int64_t groups,
    int activation_mode,
    bool with_bias,
    bool allow_runtime_fusion) {
  const auto mode = static_cast<cudnnPointwiseMode_t>(activation_mode);
  const CacheKeyFusedWrapper key(
      x.device().index(), y, x, w, z, b, static_cast<float>(alpha), padding, stride, dilation, groups, false, true,
      mode, with_bias);
  const auto graph = build_opgraph_fused(
      nullptr, x, y, w, z, b, static_cast<float>(alpha), key, padding, stride, dilation, mode, with_bias,
      allow_runtime_fusion);
  return py::make_tuple(graph.getTag(), graph.getOpCount());
}

// --- engine search against a described GPU ---------------------------------

// The operator's graph for a call (the fused one unless `fused` is false),
// searched on the GPU described at `device_path` in every heuristic mode:
// for each mode, (configurations offered, and for each (deterministic,
// allow_tf32) of `filters` the number the operator's filter keeps and how
// many of those finalize into a plan here).  x, y, w, z and b are the
// tensors the operator binds (b viewed as [1, C, 1, 1(, 1)]).
py::dict engine_search(
    const std::string& device_path,
    const at::Tensor& x,
    const at::Tensor& y,
    const at::Tensor& w,
    const at::Tensor& z,
    const at::Tensor& b,
    double alpha,
    std::vector<int64_t> padding,
    std::vector<int64_t> stride,
    std::vector<int64_t> dilation,
    int64_t groups,
    int activation_mode,
    bool with_bias,
    bool fused,
    const std::vector<std::pair<bool, bool>>& filters) {
  const auto device = quorlin_test::loadDeviceProperties(device_path);
  const auto mode = static_cast<cudnnPointwiseMode_t>(activation_mode);
  const float alpha_f = static_cast<float>(alpha);
  auto graph = [&]() {
    if (!fused) {
      const CacheKeyWrapper key(
          x.device().index(), CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, y, x, w, padding, stride,
          dilation, groups, false, true);
      return build_opgraph(
          nullptr, CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, x, y, w, key, padding, stride, dilation);
    }
    // As the operator binds them: with alpha 0 the residual read is the output.
    const FusedGraphSteps steps = fusedGraphSteps(alpha_f, mode, /*allow_runtime_fusion=*/false);
    const at::Tensor& zz = steps.zero_output_as_z ? y : z;
    const CacheKeyFusedWrapper key(
        x.device().index(), y, x, w, zz, b, alpha_f, padding, stride, dilation, groups, false, true, mode, with_bias);
    return build_opgraph_fused(
        nullptr, x, y, w, zz, b, alpha_f, key, padding, stride, dilation, mode, with_bias,
        /*allow_runtime_fusion=*/false);
  }();
  py::dict result;
  for (const auto& heuristic : quorlin_test::kHeuristicModes) {
    auto configs = quorlin_test::heuristicEngineConfigs(graph, heuristic.mode, device);
    const size_t offered = configs.size();
    py::list per_filter;
    for (const auto& [deterministic, allow_tf32] : filters) {
      cudnn_frontend::EngineConfigList from = configs;
      cudnn_frontend::EngineConfigList kept;
      filterEngineConfigs(from, kept, deterministic, allow_tf32, x.scalar_type());
      int64_t plans = 0;
      for (auto& config : kept) {
        plans += quorlin_test::planBuilds(config, graph.getTag()) ? 1 : 0;
      }
      per_filter.append(py::make_tuple(kept.size(), plans));
    }
    result[heuristic.name] = py::make_tuple(offered, per_filter);
  }
  return result;
}

}  // namespace

namespace quorlin_test {
void bindConvolutionOperator(py::module& m);  // conv_backend_ext.cpp
}

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("params_bytes", &params_bytes);
  m.def("params_text", &params_text);
  m.def("fnv1a", &fnv1a);
  m.def("single_key", &single_key);
  m.def("fused_key", &fused_key);
  m.def("cudnn_data_type", &cudnn_data_type);
  m.def("pointwise_mode", &pointwise_mode);
  m.def("alignment_of_address", &alignment_of_address);
  m.def("alignment", &alignment);
  m.def("lru_limit_from_env", &lru_limit_from_env);
  m.def("lru_run", &lru_run);
  m.def("batch_split", &batch_split);
  m.def("normalized_strides", &normalized_strides);
  m.def("drop_config", &drop_config);
  m.def("fused_steps", &fused_steps);
  m.def("select_plans", &select_plans);
  m.def("legacy_rules", &legacy_rules);
  m.def("fused_legacy_call", &fused_legacy_call);
  m.def("errata_problem", &errata_problem);
  m.def("load_errata", &load_errata);
  m.def("expand_param", [](std::vector<int64_t> list, const std::string& name, int64_t dim) {
    return expand_param_if_needed(list, name.c_str(), dim);
  });
  m.def("output_sizes", [](std::vector<int64_t> input, std::vector<int64_t> weight, std::vector<int64_t> padding,
                           std::vector<int64_t> stride, std::vector<int64_t> dilation) {
    return convOutputSizes(input, weight, padding, stride, dilation);
  });
  m.def("tensor_descriptor", &tensor_descriptor);
  m.def("conv_descriptor", &conv_descriptor);
  m.def("fused_plan", &fused_plan);
  m.def("single_graph", &single_graph);
  m.def("fused_graph", &fused_graph);
  m.def("engine_search", &engine_search);
  m.def("load_gpu_description", [](const std::string& path) { quorlin_test::loadDeviceProperties(path); });
  quorlin_test::bindConvolutionOperator(m);
  m.def("backend_route", [](at::ScalarType dtype, double alpha, int activation_mode, bool with_bias) {
    switch (backendRoute(dtype, static_cast<float>(alpha), static_cast<cudnnActivationMode_t>(activation_mode),
                         with_bias)) {
      case BackendRoute::Single:
        return "single";
      case BackendRoute::SingleThenAten:
        return "single+aten";
      case BackendRoute::Fused:
        return "fused";
    }
    return "";
  });
}
