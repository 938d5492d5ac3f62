#pragma once

// The CUDA launcher of the group-norm launch sequences (gn_launch.cuh):
// launches on PyTorch's current stream of the current device, checks each
// launch at once, and takes scratch memory from the caching allocator on
// that stream.  The launch template is defined in gn_cuda_launch.cuh (it
// needs nvcc); the rest in gn_cuda_launcher.cpp.

#include <cstddef>
#include <string>

#include <cuda_runtime.h>

#include "cuda/group_norm/gn_plan.h"

namespace quorlin {
namespace cuda {
namespace group_norm {

class CudaLauncher {
 public:
  // `name` is the launcher function named in errors.
  explicit CudaLauncher(const char* name);

  template <typename U>
  U* allocate(std::size_t count) {
    return static_cast<U*>(allocate_bytes(count * sizeof(U)));
  }
  void release(void* ptr);

  // Launches on the stream and checks the launch at once; a failure is
  // reported with the launcher's name and `site`.
  template <typename... Params, typename... Args>
  void launch(const LaunchSite& site, void (*kernel)(Params...), const KernelLaunch& cfg, Args... args);

  [[noreturn]] void fail(const std::string& message);

 private:
  void* allocate_bytes(std::size_t bytes);
  void check_launch(const LaunchSite& site);

  const char* name_;
  cudaStream_t stream_;
};

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin
