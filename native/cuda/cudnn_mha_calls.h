#pragma once

// The calls of the cuDNN attention path that need a GPU, behind one
// interface (see common/library_calls.h): the device the graphs address and
// its compute capability, the cuDNN handle, cudnn-frontend's plan steps
// (heuristics, support check, plan build), the workspace, the execution of
// a graph and the dropout seed and offset.  Everything else (the
// eligibility checks, the graph keys and caches, describing, validating and
// lowering the graphs, the variant packs) is the same code whichever
// implementation is installed.
//
// By default the calls go to the CUDA runtime, PyTorch's per-thread cuDNN
// handles, cudnn-frontend and PyTorch's CUDA caching allocator and
// generator.  The tests install a CPU interpreter that reads back each graph
// it is asked to run and computes it with ATen on CPU memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/Allocator.h>
#include <c10/core/Device.h>
#include <c10/core/DeviceType.h>
#include <c10/macros/Export.h>
#include <cudnn_frontend.h>

#include "common/cuda_utils.h"
#include "common/library_calls.h"

namespace quorlin {
namespace cuda {
namespace cudnn {

namespace fe = cudnn_frontend;
using TensorAttr = std::shared_ptr<fe::graph::Tensor_attributes>;

// A graph's tensors and the addresses of their data, as execute() takes them.
using VariantPack = std::unordered_map<TensorAttr, void*>;

class MHACalls {
 public:
  virtual ~MHACalls() = default;

  // The implementation that calls the GPU libraries.
  static MHACalls& library();

  // The type of the devices whose memory the graphs read and write (CUDA);
  // the attention path takes tensors on one such device.
  virtual c10::DeviceType device_type() = 0;
  // The device whose memory holds `t`'s data: its own device for the real
  // library (an interpreter places CPU memory on devices of its own).
  virtual c10::Device device_of(const at::Tensor& t) = 0;
  // Makes `device` current; returns the device that was.
  virtual c10::Device exchange_device(c10::Device device) = 0;
  virtual void restore_device(c10::Device previous) = 0;
  // Compute capability of device `index` of that type.
  virtual utils::DeviceCapability capability(c10::DeviceIndex index) = 0;
  // The compute capability a graph for device `index` names as its target,
  // major * 10 + minor; 0 leaves it to cudnn-frontend, which asks the
  // current device when the graph is validated.
  virtual int32_t graph_target(c10::DeviceIndex index) = 0;
  // The cuDNN handle of the current device, bound to the current stream.
  virtual cudnnHandle_t handle() = 0;

  // cudnn-frontend's steps from a lowered graph to a built plan.
  virtual fe::error_t create_execution_plans(fe::graph::Graph& graph, const std::vector<fe::HeurMode_t>& modes) = 0;
  virtual fe::error_t check_support(fe::graph::Graph& graph) = 0;
  virtual fe::error_t build_plans(fe::graph::Graph& graph, fe::BuildPlanPolicy_t policy, bool multithreaded) = 0;

  // The workspace the built plan needs, and a block of `bytes` for it on
  // the current device (freed when the DataPtr goes).
  virtual fe::error_t get_workspace_size(const fe::graph::Graph& graph, int64_t& bytes) = 0;
  virtual c10::DataPtr allocate_workspace(size_t bytes) = 0;

  // Runs the graph's plan on the handle's stream.
  virtual fe::error_t execute(
      const fe::graph::Graph& graph,
      cudnnHandle_t handle,
      VariantPack& variant_pack,
      void* workspace) = 0;

  // One-element int64 seed and offset tensors on device `index` for a
  // dropout that consumes `increment` random numbers of its generator.
  virtual std::pair<at::Tensor, at::Tensor> dropout_seed_and_offset(c10::DeviceIndex index, uint64_t increment) = 0;
};

}  // namespace cudnn
}  // namespace cuda

namespace utils {
template <>
C10_EXPORT cuda::cudnn::MHACalls*& InstalledCalls<cuda::cudnn::MHACalls>::slot();
}  // namespace utils

namespace cuda {
namespace cudnn {

// The calling thread's attention calls.
inline MHACalls& mha_calls() {
  return utils::InstalledCalls<MHACalls>::current();
}

// `device` current until the scope ends, through `calls`: handles,
// workspaces and the graphs' memory belong to it meanwhile.
class MHADeviceScope {
 public:
  MHADeviceScope(MHACalls& calls, c10::Device device) : calls_(calls), previous_(calls.exchange_device(device)) {}
  ~MHADeviceScope() {
    calls_.restore_device(previous_);
  }
  MHADeviceScope(const MHADeviceScope&) = delete;
  MHADeviceScope& operator=(const MHADeviceScope&) = delete;

 private:
  MHACalls& calls_;
  c10::Device previous_;
};

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
