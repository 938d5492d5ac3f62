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
// and compute types cuDNN does not combine, shapes that do not fit, an
// output sharing memory with another tensor of the graph (other than being
// that very tensor, as z is y when the residual reads the output).
//
// Handles: PyTorch hands each thread its own cuDNN handle per device, and a
// plan runs only with the handle it was built with.  cuDNN itself needs a
// null handle here (there is no device), so the interpreter keeps account
// instead: handle() hands this thread the handle of the current device,
// and every execution must come from a thread that was handed the handle
// of the device current then, with a plan that only ever ran on that
// thread and device (plans are made where they first run).
//
// Devices: two CUDA devices are modelled, and a current one (0 at first).
// A tensor's device is the place DeviceMemory gave its memory; making a
// device current moves the thread's allocation place with it (workspaces
// are the current device's memory); a pack's addresses and workspace must
// lie in the current device's memory.
//
// What a device can answer is injected at a chosen call (`faults`): a plan
// that cuDNN cannot build, an execution that returns a failed status, a
// workspace the allocator cannot give.  Engines that compile their kernels
// when the plan is built (cuDNN's behaviour note RUNTIME_COMPILATION) are
// refused outright unless the test says the graph may run them: the
// operator never allows runtime fusion, so its filter must keep them out
// (cuDNN offers none without a device: a test declares some of the
// offered engines runtime-compiled).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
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

// A library error raised at a chosen call of the interpreter.
struct InjectedFault {
  // "build": building the plan throws cudnn-frontend's exception, as for an
  // engine that does not support the graph; "heuristics": asking the
  // heuristics throws cudnn-frontend's exception; "execute": the execution
  // returns `status` (a cudnnStatus_t); "workspace": the allocation throws
  // PyTorch's out-of-memory error.
  std::string call;
  // Only for plans of this engine (cuDNN's global engine index; -1: any).
  int64_t engine = -1;
  // Only the nth matching call of the interpreter, from 1 (0: every one).
  int64_t nth = 0;
  cudnnStatus_t status = CUDNN_STATUS_EXECUTION_FAILED;
  int64_t seen = 0;
};

// cuDNN's global index of the engine of an engine configuration.
inline int64_t engineIndex(const cudnn_frontend::ManagedOpaqueDescriptor& config) {
  auto engine = cudnn_frontend::make_shared_backend_pointer(CUDNN_BACKEND_ENGINE_DESCRIPTOR);
  cudnnBackendDescriptor_t engine_desc = engine->get_backend_descriptor();
  int64_t count = 0;
  TORCH_CHECK(cudnnBackendGetAttribute(const_cast<cudnnBackendDescriptor_t>(config->get_backend_descriptor()),
                                       CUDNN_ATTR_ENGINECFG_ENGINE, CUDNN_TYPE_BACKEND_DESCRIPTOR, 1, &count,
                                       &engine_desc) == CUDNN_STATUS_SUCCESS,
              "cuDNN does not report the configuration's engine");
  int64_t index = -1;
  TORCH_CHECK(cudnnBackendGetAttribute(engine_desc, CUDNN_ATTR_ENGINE_GLOBAL_INDEX, CUDNN_TYPE_INT64, 1, &count,
                                       &index) == CUDNN_STATUS_SUCCESS,
              "cuDNN does not report the engine's index");
  return index;
}

// The engine index a plan tag names ("<graph>_eng<index>_<knobs>").
inline int64_t engineOfTag(const std::string& tag) {
  const size_t at = tag.rfind("_eng");
  TORCH_CHECK(at != std::string::npos, "plan tag ", tag, " names no engine");
  return std::stoll(tag.substr(at + 4));
}

// One graph tensor as the plan describes it.
struct GraphTensor {
  int64_t uid;
  cudnnDataType_t type;
  std::vector<int64_t> dims;
  std::vector<int64_t> strides;
  bool is_virtual;
  int64_t alignment;
};

// Where handles and plans belong: a thread (a serial number of its own,
// never reused, unlike thread ids) and a device.
struct HandleOwner {
  uint64_t thread;
  std::string device;

  bool operator<(const HandleOwner& other) const {
    return std::tie(thread, device) < std::tie(other.thread, other.device);
  }
  bool operator==(const HandleOwner& other) const {
    return thread == other.thread && device == other.device;
  }
  std::string str() const {
    return "thread #" + std::to_string(thread) + " on " + device;
  }
};

inline uint64_t threadSerial() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t serial = next++;
  return serial;
}

// The owner of each plan that ran, for the life of the plan (plans outlive
// one interpreter in the threads' caches).
class PlanOwners {
 public:
  // The owner recorded for `plan`, recording `owner` when it has none.
  static HandleOwner claim(const cudnn_frontend::ExecutionPlan_v8& plan, const HandleOwner& owner) {
    const cudnn_frontend::ManagedOpaqueDescriptor desc = plan.get_desc();
    std::lock_guard<std::mutex> lock(mutex());
    auto& owners = table();
    std::erase_if(owners, [](const auto& entry) { return entry.second.first.expired(); });
    auto [it, inserted] = owners.try_emplace(desc.get(), desc, owner);
    return it->second.second;
  }

 private:
  using Table = std::map<const void*, std::pair<std::weak_ptr<cudnn_frontend::OpaqueBackendPointer>, HandleOwner>>;
  static Table& table() {
    static Table* owners = new Table();  // never destroyed: plans may be released at exit
    return *owners;
  }
  static std::mutex& mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
  }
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
  // Library errors to raise (see InjectedFault).
  std::vector<InjectedFault> faults;
  // True: the graphs may run runtime-compiled engines (their plans still
  // do not build here: that needs the driver).
  bool allow_runtime_compiled = false;
  // Engines (cuDNN's global index) taken as runtime-compiled besides those
  // cuDNN's notes name: without a device cuDNN offers none of its own, so a
  // test declares which of the offered ones compile at run time.  They are
  // built and run as precompiled ones when allowed.
  std::set<int64_t> runtime_compiled_engines;
  // The engine of each plan built and of each execution, in order; a
  // failed one as its negative minus one (engine 0 failing: -1).
  std::vector<int64_t> built_engines;
  std::vector<int64_t> executed_engines;
  // The tags of the plans executed successfully.
  std::vector<std::string> executed_tags;

  cudnnHandle_t handle() override {
    requireDevice("the handle");  // PyTorch's handle is the current device's
    log.push_back("handle");
    std::lock_guard<std::mutex> lock(handles_mutex_);
    handed_.insert(currentOwner());
    return nullptr;
  }

  // The devices it models.
  static constexpr int kDevices = 2;

  // Host memory and memory DeviceMemory does not know are the CPU; device
  // k's memory is CUDA device k.
  c10::Device deviceOf(const at::Tensor& t) override {
    return DeviceMemory::deviceOf(t);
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
    if (injected("heuristics", -1) != nullptr) {
      throw cudnn_frontend::cudnnException("the interpreter's injected failure of the heuristics",
                                           CUDNN_STATUS_BAD_PARAM);
    }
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

  cudnn_frontend::ExecutionPlan_v8 buildPlan(
      cudnnHandle_t handle, cudnn_frontend::ManagedOpaqueDescriptor& config, const std::string& opgraph_tag) override {
    const int64_t engine = engineIndex(config);
    TORCH_CHECK(allow_runtime_compiled || !isRuntimeCompiled(config), "asked to build a plan of engine ", engine,
                ", which compiles its kernels at run time, for a graph that allows no runtime fusion");
    log.push_back("build engine " + std::to_string(engine));
    if (injected("build", engine) != nullptr) {
      built_engines.push_back(-engine - 1);
      throw cudnn_frontend::cudnnException("the interpreter's injected failure to build a plan",
                                           CUDNN_STATUS_NOT_SUPPORTED);
    }
    try {
      auto plan =
          cudnn_frontend::ExecutionPlanBuilder_v8().setHandle(handle).setEngineConfig(config, opgraph_tag).build();
      built_engines.push_back(engine);
      return plan;
    } catch (const cudnn_frontend::cudnnException&) {
      built_engines.push_back(-engine - 1);
      throw;
    }
  }

  bool isRuntimeCompiled(const cudnn_frontend::ManagedOpaqueDescriptor& config) override {
    return cudnn_frontend::hasBehaviorNote<CUDNN_BEHAVIOR_NOTE_RUNTIME_COMPILATION>(
               const_cast<cudnnBackendDescriptor_t>(config->get_backend_descriptor())) ||
           runtime_compiled_engines.contains(engineIndex(config));
  }

  c10::DataPtr allocateWorkspace(size_t bytes) override {
    requireDevice("a workspace");
    log.push_back("workspace " + std::to_string(bytes));
    if (injected("workspace", -1) != nullptr) {
      TORCH_CHECK_WITH(OutOfMemoryError, false, "the interpreter's injected failure to allocate ", bytes, " bytes");
    }
    return c10::GetCPUAllocator()->allocate(bytes);
  }

  cudnnStatus_t execute(
      cudnnHandle_t handle,
      const cudnn_frontend::ExecutionPlan_v8& plan,
      const cudnn_frontend::VariantPack_v8& pack) override;

  void clearLastError() override {
    log.push_back("clear error");
  }

  void refuseWhileCapturing() override {
    log.push_back("capture check");
  }

  size_t availableWorkspace() override {
    requireDevice("the available workspace");
    log.push_back("available workspace");
    return available_workspace;
  }

  // The first `limit` plans that run (as the timed search's warm-up runs
  // them: one that fails is left out and not counted), in the given order.
  std::vector<cudnn_frontend::ExecutionPlan_v8> timePlans(
      cudnnHandle_t handle,
      std::vector<cudnn_frontend::ExecutionPlan_v8> plans,
      const cudnn_frontend::VariantPack_v8& pack,
      uint64_t limit) override {
    log.push_back("time " + std::to_string(std::min<uint64_t>(plans.size(), limit)) + " plans");
    std::vector<cudnn_frontend::ExecutionPlan_v8> timed;
    for (auto& plan : plans) {
      if (timed.size() >= limit) {
        break;
      }
      if (execute(handle, plan, pack) == CUDNN_STATUS_SUCCESS) {
        timed.emplace_back(std::move(plan));
      }
    }
    return timed;
  }

  void releaseCachedBlocks() override {
    log.push_back("release cached blocks");
  }

 private:
  // The fault to raise at this call of `call` for `engine`, or null.
  InjectedFault* injected(const std::string& call, int64_t engine) {
    for (InjectedFault& fault : faults) {
      if (fault.call == call && (fault.engine < 0 || fault.engine == engine)) {
        ++fault.seen;
        if (fault.nth == 0 || fault.nth == fault.seen) {
          return &fault;
        }
      }
    }
    return nullptr;
  }

  void requireDevice(const char* what) const {
    TORCH_CHECK(open_device_scopes > 0, "asked for ", what, " with no device made current");
  }

  // The calling thread with the device current on it.
  HandleOwner currentOwner() const {
    return {threadSerial(), c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(current_device)).str()};
  }

  // `plan` runs with the handle this thread was handed for the current
  // device, and is the plan of this thread and device.
  void requireOwnHandle(const cudnn_frontend::ExecutionPlan_v8& plan) const {
    const HandleOwner owner = currentOwner();
    {
      std::lock_guard<std::mutex> lock(handles_mutex_);
      TORCH_CHECK(handed_.count(owner) != 0, "a plan executes on ", owner.str(),
                  ", which was handed no handle for that device");
    }
    const HandleOwner plan_owner = PlanOwners::claim(plan, owner);
    TORCH_CHECK(plan_owner == owner, "a plan made with the handle of ", plan_owner.str(), " executes on ",
                owner.str());
  }

  std::shared_ptr<const cudnn_frontend::DeviceProperties> device_;
  std::vector<int> places_;  // allocation places to restore, innermost last
  // The threads and devices whose handles were handed out.
  mutable std::mutex handles_mutex_;
  std::set<HandleOwner> handed_;
};

}  // namespace quorlin_test
