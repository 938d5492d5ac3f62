// Host side of the group-norm CUDA launcher: stream, scratch memory and
// launch checks.

#include "cuda/group_norm/gn_cuda_launcher.h"

#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAStream.h>
#include <c10/util/Exception.h>

namespace quorlin {
namespace cuda {
namespace group_norm {

CudaLauncher::CudaLauncher(const char* name) : name_(name), stream_(c10::cuda::getCurrentCUDAStream().stream()) {}

void* CudaLauncher::allocate_bytes(std::size_t bytes) {
  return c10::cuda::CUDACachingAllocator::raw_alloc_with_stream(bytes, stream_);
}

void CudaLauncher::release(void* ptr) {
  c10::cuda::CUDACachingAllocator::raw_delete(ptr);
}

void CudaLauncher::check_launch(const LaunchSite& site) {
  c10::cuda::c10_cuda_check_implementation(
      static_cast<int32_t>(cudaGetLastError()), site.file, name_, static_cast<uint32_t>(site.line), true);
}

void CudaLauncher::fail(const std::string& message) {
  TORCH_CHECK(false, name_, ": ", message);
}

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin
