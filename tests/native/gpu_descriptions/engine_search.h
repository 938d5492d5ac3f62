#pragma once

// Test-only: cuDNN's engine search against a described GPU, without one.
//
// cuDNN's device-properties descriptor can be filled from a JSON document
// (a100.json, h100.json beside this file).  Given to the heuristics, it
// lets cuDNN list the engine configurations it would offer that device for
// an operation graph built with a null handle, in every heuristic mode, and
// lets precompiled engines finalize plans.  Runtime-compiled engines need
// the driver to build a plan, so a configuration that does not build here
// may still run on the device.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cudnn_frontend.h>

namespace quorlin_test {

// The device described by the JSON file at `path`; throws std::runtime_error
// when the file cannot be read or cuDNN refuses the description.
inline std::shared_ptr<const cudnn_frontend::DeviceProperties> loadDeviceProperties(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read the GPU description " + path);
  }
  std::vector<uint8_t> text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  text.push_back(0);  // cuDNN parses a C string
  auto properties = std::make_shared<cudnn_frontend::DeviceProperties>();
  auto status = properties->deserialize(text);
  if (status.is_bad()) {
    throw std::runtime_error("cuDNN refused the GPU description " + path + ": " + status.get_message());
  }
  return properties;
}

// The configurations cuDNN's heuristics in `mode` (INSTANT, B or FALLBACK)
// offer `graph` on the described device, in cuDNN's order.
inline cudnn_frontend::EngineConfigList heuristicEngineConfigs(
    cudnn_frontend::OperationGraph_v8& graph,
    cudnnBackendHeurMode_t mode,
    const std::shared_ptr<const cudnn_frontend::DeviceProperties>& device) {
  auto heuristics = cudnn_frontend::EngineHeuristicsBuilder_v8()
                        .setOperationGraph(graph)
                        .setHeurMode(mode)
                        .setDeviceProperties(device)
                        .build();
  return heuristics.getEngineConfig(heuristics.getEngineConfigCount());
}

// Whether a configuration finalizes into a plan without a device (only
// precompiled engines do).
inline bool planBuilds(cudnn_frontend::ManagedOpaqueDescriptor& config, const std::string& graph_tag) {
  try {
    cudnn_frontend::ExecutionPlanBuilder_v8().setHandle(nullptr).setEngineConfig(config, graph_tag).build();
    return true;
  } catch (const cudnn_frontend::cudnnException&) {
    return false;
  }
}

// The three heuristic modes, with the names tests report them by.
struct HeuristicMode {
  cudnnBackendHeurMode_t mode;
  const char* name;
};
inline constexpr HeuristicMode kHeuristicModes[] = {
    {CUDNN_HEUR_MODE_INSTANT, "instant"},
    {CUDNN_HEUR_MODE_B, "b"},
    {CUDNN_HEUR_MODE_FALLBACK, "fallback"},
};

}  // namespace quorlin_test
