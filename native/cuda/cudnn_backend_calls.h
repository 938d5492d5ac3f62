#pragma once

// The calls of the backend-API convolution (cudnn_convolution_v8.cpp) that
// need a device: the handle, the device guard, the heuristics and fallback
// list (cuDNN asks the device which engines it has), building a plan from
// an engine configuration (runtime-compiled engines compile then),
// workspaces, the timed search and the execution of a plan.  Descriptors,
// operation graphs and variant packs are built by the caller with
// cudnn-frontend's builders as always; only these calls go through the
// interface, the real library unless the thread installs another
// implementation (common/library_calls.h): the tests' CPU interpreter reads
// back the plan and the variant pack it is handed and computes the graph
// with ATen.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <cudnn_frontend.h>

#include <ATen/core/Tensor.h>
#include <c10/core/Allocator.h>
#include <c10/core/Device.h>

#include "common/library_calls.h"

namespace quorlin {
namespace cuda {
namespace cudnn {

class BackendApiCalls {
 public:
  virtual ~BackendApiCalls() = default;

  // The implementation that calls cuDNN and the CUDA runtime.
  static BackendApiCalls& library();

  // PyTorch's cuDNN handle of the current device and thread.
  virtual cudnnHandle_t handle() = 0;

  // The device whose memory holds `t`'s data: its own device for the real
  // library (an interpreter places CPU memory on devices of its own).
  virtual c10::Device deviceOf(const at::Tensor& t) = 0;

  // Makes `device` current; returns the device that was.
  virtual c10::Device exchangeDevice(c10::Device device) = 0;
  virtual void restoreDevice(c10::Device previous) = 0;

  // The engine configurations cuDNN's heuristics in `mode` offer `graph`,
  // in cuDNN's order.
  virtual cudnn_frontend::EngineConfigList heuristicConfigs(
      cudnn_frontend::OperationGraph_v8& graph, cudnnBackendHeurMode_t mode) = 0;

  // cudnn-frontend's fallback list for `graph`, whose operation is `operation`.
  virtual cudnn_frontend::EngineConfigList fallbackConfigs(
      cudnn_frontend::OperationGraph_v8& graph, cudnnBackendDescriptorType_t operation) = 0;

  // True when `config`'s engine compiles its kernels when the plan is built
  // (cuDNN's behaviour note RUNTIME_COMPILATION).
  virtual bool isRuntimeCompiled(const cudnn_frontend::ManagedOpaqueDescriptor& config) = 0;

  // The execution plan of `config` for the graph tagged `opgraph_tag`;
  // throws cudnn_frontend::cudnnException when cuDNN cannot build it.
  virtual cudnn_frontend::ExecutionPlan_v8 buildPlan(
      cudnnHandle_t handle, cudnn_frontend::ManagedOpaqueDescriptor& config, const std::string& opgraph_tag) = 0;

  // A workspace of `bytes` on the current device, from the caching allocator.
  virtual c10::DataPtr allocateWorkspace(size_t bytes) = 0;
  // Clears the error that a failed allocation or launch left as CUDA's last
  // error, so that no later check reports it.
  virtual void clearLastError() = 0;

  // Executes `plan` with the tensors and workspace of `pack` on the handle's
  // stream (a CUDA graph being captured keeps the plan alive); cuDNN's
  // status.
  virtual cudnnStatus_t execute(
      cudnnHandle_t handle,
      const cudnn_frontend::ExecutionPlan_v8& plan,
      const cudnn_frontend::VariantPack_v8& pack) = 0;

  // The timed search: refuses to run while the current stream is captured;
  // the largest block the caching allocator could hand a workspace; `plans`
  // executed with `pack` (at most `limit` of them) in ascending time, those
  // that fail dropped; the allocator's cached blocks released.
  virtual void refuseWhileCapturing() = 0;
  virtual size_t availableWorkspace() = 0;
  virtual std::vector<cudnn_frontend::ExecutionPlan_v8> timePlans(
      cudnnHandle_t handle,
      std::vector<cudnn_frontend::ExecutionPlan_v8> plans,
      const cudnn_frontend::VariantPack_v8& pack,
      uint64_t limit) = 0;
  virtual void releaseCachedBlocks() = 0;
};

// `device` current until the scope ends, through the installed calls.
class BackendDeviceScope {
 public:
  explicit BackendDeviceScope(c10::Device device)
      : calls_(utils::InstalledCalls<BackendApiCalls>::current()), previous_(calls_.exchangeDevice(device)) {}
  ~BackendDeviceScope() {
    calls_.restoreDevice(previous_);
  }
  BackendDeviceScope(const BackendDeviceScope&) = delete;
  BackendDeviceScope& operator=(const BackendDeviceScope&) = delete;

 private:
  BackendApiCalls& calls_;
  c10::Device previous_;
};

}  // namespace cudnn
}  // namespace cuda

namespace utils {
template <>
cuda::cudnn::BackendApiCalls*& InstalledCalls<cuda::cudnn::BackendApiCalls>::slot();
}  // namespace utils

}  // namespace quorlin
