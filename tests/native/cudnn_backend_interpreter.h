#pragma once

// Test-only: cuDNN's backend-API calls of the convolution operator
// (cuda/cudnn_backend_calls.h) on CPU tensors standing for device memory.
//
// The heuristics and the fallback list are cuDNN's own, asked for a
// described GPU (gpu_descriptions/); plans are finalized by cuDNN without a
// device (only precompiled engines build).  Executing a plan reads it back
// as cuDNN serialises it (the plan's JSON representation: every tensor's
// uid, dims, strides, data type, alignment and virtual flag; every node's
// operation, mode, math precision, scales, paddings, strides and
// dilations) together with the variant pack (uid -> address pairs and the
// workspace), turns every address into a tensor with DeviceMemory::view,
// and computes the nodes with ATen as cuDNN defines them.  What cuDNN would
// refuse is refused: a real tensor without an address or an address for no
// tensor, a misaligned address, a workspace smaller than the plan's, data
// and compute types cuDNN does not combine, shapes that do not fit.
//
// Devices: two CUDA devices are modelled, and a current one (0 at first).
// A tensor's device is the place DeviceMemory gave its memory; making a
// device current moves the thread's allocation place with it (workspaces
// are the current device's memory); a pack's addresses and workspace must
// lie in the current device's memory.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <cudnn_frontend.h>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include "cuda/cudnn_backend_calls.h"
#include "device_memory.h"
#include "gpu_descriptions/engine_search.h"

namespace quorlin_test {

// The fields of cudnn-frontend's VariantPack_v8, which keeps the pack's
// pointers and uids as private members: cuDNN has no getter for them (it
// answers NOT_SUPPORTED).  Checked against the getter cuDNN does have (the
// workspace) and the pack's own counts before use.
struct VariantPackFields : cudnn_frontend::BackendDescriptor {
  void* workspace;
  std::vector<void*> data_pointers;
  std::vector<int64_t> uid;
  int64_t num_ptrs;
};
static_assert(sizeof(VariantPackFields) == sizeof(cudnn_frontend::VariantPack_v8));

// One graph tensor as the plan describes it.
struct GraphTensor {
  int64_t uid;
  cudnnDataType_t type;
  std::vector<int64_t> dims;
  std::vector<int64_t> strides;
  bool is_virtual;
  int64_t alignment;
};

class BackendInterpreter final : public quorlin::cuda::cudnn::BackendApiCalls {
 public:
  explicit BackendInterpreter(const std::string& gpu_description) : device_(loadDeviceProperties(gpu_description)) {}

  // What the operator asked, in order ("handle", "device cpu", "heuristics",
  // "fallback", "workspace <bytes>", "execute <graph tag>", ...).
  std::vector<std::string> log;
  // The plans executed: the JSON of each plan's operation graph, and the
  // numerical notes of its engine (cudnnBackendNumericalNote_t).
  std::vector<std::string> graphs;
  std::vector<std::vector<int>> notes;
  // Entered device scopes that are still open.
  int open_device_scopes = 0;
  // What availableWorkspace reports.
  size_t available_workspace = size_t{1} << 30;
  // False: the heuristics offer no configuration, as for a graph none of
  // the device's engines takes.
  bool offer_heuristics = true;
  // True: the fallback list offers its engines with numerical notes
  // (nondeterministic, down-converting, tensor-core) before the others,
  // each part in cuDNN's order, as a GPU whose list is ordered otherwise
  // could.
  bool noted_fallback_first = false;
  // A mistake made in the variant pack before it is read, for the tests of
  // the interpreter's own refusals: "swap z b", "misalign b", "drop z",
  // "extra uid", "no workspace" (empty: none).
  std::string tamper;

  cudnnHandle_t handle() override {
    requireDevice("the handle");  // PyTorch's handle is the current device's
    log.push_back("handle");
    return nullptr;
  }

  // The devices it models.
  static constexpr int kDevices = 2;

  // Host memory and memory DeviceMemory does not know are the CPU; device
  // k's memory is CUDA device k.
  c10::Device deviceOf(const at::Tensor& t) override {
    if (!t.is_cpu() || t.const_data_ptr() == nullptr || !DeviceMemory::isLive(t.const_data_ptr())) {
      return t.device();
    }
    const int place = DeviceMemory::placeOf(t.const_data_ptr(), "deviceOf");
    return place == DeviceMemory::kHost ? c10::Device(c10::kCPU)
                                        : c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(place));
  }

  c10::Device exchangeDevice(c10::Device device) override {
    log.push_back("device " + device.str());
    TORCH_CHECK(
        device.is_cuda() && device.has_index() && device.index() < kDevices, "device ", device,
        " made current; the interpreter models CUDA devices 0 to ", kDevices - 1);
    const c10::Device previous(c10::kCUDA, static_cast<c10::DeviceIndex>(current_device));
    places_.push_back(DeviceMemory::allocationPlace());
    DeviceMemory::allocationPlace() = device.index();
    current_device = device.index();
    ++open_device_scopes;
    return previous;
  }

  void restoreDevice(c10::Device previous) override {
    TORCH_CHECK(!places_.empty() && previous.is_cuda() && previous.index() < kDevices, "device ", previous,
                " restored, which was never current");
    --open_device_scopes;
    current_device = previous.index();
    DeviceMemory::allocationPlace() = places_.back();
    places_.pop_back();
  }

  // The current device.
  int current_device = 0;

  cudnn_frontend::EngineConfigList heuristicConfigs(
      cudnn_frontend::OperationGraph_v8& graph, cudnnBackendHeurMode_t mode) override {
    log.push_back(mode == CUDNN_HEUR_MODE_B ? "heuristics b" : "heuristics instant");
    if (!offer_heuristics) {
      return {};
    }
    return heuristicEngineConfigs(graph, mode, device_);
  }

  cudnn_frontend::EngineConfigList fallbackConfigs(
      cudnn_frontend::OperationGraph_v8& graph, cudnnBackendDescriptorType_t operation) override {
    TORCH_CHECK(
        operation == CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR, "fallback list for operation ",
        static_cast<int>(operation));
    log.push_back("fallback");
    auto configs = heuristicEngineConfigs(graph, CUDNN_HEUR_MODE_FALLBACK, device_);
    if (noted_fallback_first) {
      std::stable_partition(configs.begin(), configs.end(), [](const cudnn_frontend::ManagedOpaqueDescriptor& config) {
        auto engine_config = const_cast<cudnnBackendDescriptor_t>(config->get_backend_descriptor());
        return cudnn_frontend::hasNumericalNote<CUDNN_NUMERICAL_NOTE_NONDETERMINISTIC>(engine_config) ||
               cudnn_frontend::hasNumericalNote<CUDNN_NUMERICAL_NOTE_DOWN_CONVERT_INPUTS>(engine_config) ||
               cudnn_frontend::hasNumericalNote<CUDNN_NUMERICAL_NOTE_TENSOR_CORE>(engine_config);
      });
    }
    return configs;
  }

  c10::DataPtr allocateWorkspace(size_t bytes) override {
    requireDevice("a workspace");
    log.push_back("workspace " + std::to_string(bytes));
    return c10::GetCPUAllocator()->allocate(bytes);
  }

  void execute(
      cudnnHandle_t handle,
      const cudnn_frontend::ExecutionPlan_v8& plan,
      const cudnn_frontend::VariantPack_v8& pack) override;

  void refuseWhileCapturing() override {
    log.push_back("capture check");
  }

  size_t availableWorkspace() override {
    requireDevice("the available workspace");
    log.push_back("available workspace");
    return available_workspace;
  }

  // The first `limit` plans run (as the timed search's warm-up does), in
  // the given order.
  std::vector<cudnn_frontend::ExecutionPlan_v8> timePlans(
      cudnnHandle_t handle,
      std::vector<cudnn_frontend::ExecutionPlan_v8> plans,
      const cudnn_frontend::VariantPack_v8& pack,
      uint64_t limit) override {
    if (plans.size() > limit) {
      plans.erase(plans.begin() + static_cast<std::ptrdiff_t>(limit), plans.end());
    }
    log.push_back("time " + std::to_string(plans.size()) + " plans");
    for (const auto& plan : plans) {
      execute(handle, plan, pack);
    }
    return plans;
  }

  void releaseCachedBlocks() override {
    log.push_back("release cached blocks");
  }

 private:
  void requireDevice(const char* what) const {
    TORCH_CHECK(open_device_scopes > 0, "asked for ", what, " with no device made current");
  }

  std::shared_ptr<const cudnn_frontend::DeviceProperties> device_;
  std::vector<int> places_;  // allocation places to restore, innermost last
};

}  // namespace quorlin_test
