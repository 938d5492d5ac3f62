#pragma once

// The cuDNN legacy-API calls of the convolution back end
// (cudnn_convolution_v7.cpp), and everything around them that needs a GPU:
// the device guard, the cuDNN handle, workspaces from the CUDA caching
// allocator and its cache queries, the CUDA-graph capture check and the
// CUDA error state.
//
// The back end reaches all of it through `LegacyCalls::current()`: the real
// library unless the calling thread has installed another implementation
// (library_calls.h).  Creating and setting descriptors are not part of the
// interface: they are real cuDNN calls on every path (they need no GPU), so
// whatever implementation runs the calls reads back exactly what the back
// end set, through cuDNN's own getters.
//
// The process-wide algorithm cache and the 32-bit index limits of the
// legacy calls belong to the implementation as well, so that another one can
// start from an empty cache and run the batch split on small tensors.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <cudnn.h>

#include <ATen/core/Tensor.h>
#include <c10/core/Allocator.h>
#include <c10/core/Device.h>

#include "common/library_calls.h"
#include "cuda/cudnn_utils.h"

namespace quorlin {
namespace cuda {
namespace cudnn {

// Map from a convolution problem to the algorithm that ran it.
template <typename T>
struct BenchmarkCache {
  std::mutex mutex;
  std::unordered_map<ConvolutionParams, T, ParamsHash<ConvolutionParams>, ParamsEqual<ConvolutionParams>> map;

  bool find(const ConvolutionParams& params, T* results) {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = map.find(params);
    if (it == map.end()) {
      return false;
    }
    *results = it->second;
    return true;
  }

  void insert(const ConvolutionParams& params, const T& results) {
    std::lock_guard<std::mutex> guard(mutex);
    map[params] = results;
  }

  // A cached algorithm that failed is searched for again next time.
  void erase(const ConvolutionParams& params) {
    std::lock_guard<std::mutex> guard(mutex);
    map.erase(params);
  }
};

using ForwardAlgorithmCache = BenchmarkCache<cudnnConvolutionFwdAlgoPerf_t>;

// The largest tensor (in elements) one legacy call takes, and the number of
// elements a slice of the batch split aims at.
struct LegacyIndexLimits {
  int64_t max_elements;
  int64_t slice_elements;
};

class CudnnLegacyCalls {
 public:
  // The implementation that calls cuDNN, CUDA and the caching allocator.
  static CudnnLegacyCalls& library();

  virtual ~CudnnLegacyCalls() = default;

  // --- device context --------------------------------------------------------

  // Held while the device is current.
  struct DeviceScope {
    virtual ~DeviceScope() = default;
  };

  // The device whose memory holds `t`'s data: its own device for the real
  // library (an interpreter places CPU memory on devices of its own).
  virtual c10::Device deviceOf(const at::Tensor& t) = 0;

  // Makes `device` current until the returned scope ends (the previous
  // device is restored then).
  virtual std::unique_ptr<DeviceScope> useDevice(c10::Device device) = 0;

  // The cuDNN handle of the calling thread and current device, bound to the
  // current stream.
  virtual cudnnHandle_t handle() = 0;

  // A workspace of `bytes` on the current device, returned when the DataPtr
  // ends (null for 0 bytes).  Throws c10::OutOfMemoryError when it cannot be
  // served.
  virtual c10::DataPtr allocateWorkspace(size_t bytes) = 0;

  // The largest block the caching allocator can give on the current device
  // without growing its pool.
  virtual size_t largestFreeBlock() = 0;

  // Gives the caching allocator's free cached blocks back to the device.
  virtual void emptyCache() = 0;

  // Throws when the current stream is being captured into a CUDA graph
  // (`what` names the refused call).
  virtual void refuseWhileCapturing(const char* what) = 0;

  // Clears the error a failed run left in the CUDA runtime.
  virtual void clearLastError() = 0;

  // The forward algorithms that ran, by problem.
  virtual ForwardAlgorithmCache& algorithmCache() = 0;

  virtual LegacyIndexLimits indexLimits() = 0;

  // --- cuDNN legacy API (cudnn_cnn.h, cudnn_ops.h), same arguments -----------

  virtual cudnnStatus_t getConvolutionForwardWorkspaceSize(
      cudnnHandle_t handle,
      cudnnTensorDescriptor_t xDesc,
      cudnnFilterDescriptor_t wDesc,
      cudnnConvolutionDescriptor_t convDesc,
      cudnnTensorDescriptor_t yDesc,
      cudnnConvolutionFwdAlgo_t algo,
      size_t* sizeInBytes) = 0;

  virtual cudnnStatus_t getConvolutionForwardAlgorithm_v7(
      cudnnHandle_t handle,
      cudnnTensorDescriptor_t xDesc,
      cudnnFilterDescriptor_t wDesc,
      cudnnConvolutionDescriptor_t convDesc,
      cudnnTensorDescriptor_t yDesc,
      int requestedAlgoCount,
      int* returnedAlgoCount,
      cudnnConvolutionFwdAlgoPerf_t* perfResults) = 0;

  virtual cudnnStatus_t findConvolutionForwardAlgorithmEx(
      cudnnHandle_t handle,
      cudnnTensorDescriptor_t xDesc,
      const void* x,
      cudnnFilterDescriptor_t wDesc,
      const void* w,
      cudnnConvolutionDescriptor_t convDesc,
      cudnnTensorDescriptor_t yDesc,
      void* y,
      int requestedAlgoCount,
      int* returnedAlgoCount,
      cudnnConvolutionFwdAlgoPerf_t* perfResults,
      void* workSpace,
      size_t workSpaceSizeInBytes) = 0;

  virtual cudnnStatus_t convolutionForward(
      cudnnHandle_t handle,
      const void* alpha,
      cudnnTensorDescriptor_t xDesc,
      const void* x,
      cudnnFilterDescriptor_t wDesc,
      const void* w,
      cudnnConvolutionDescriptor_t convDesc,
      cudnnConvolutionFwdAlgo_t algo,
      void* workSpace,
      size_t workSpaceSizeInBytes,
      const void* beta,
      cudnnTensorDescriptor_t yDesc,
      void* y) = 0;

  virtual cudnnStatus_t convolutionBiasActivationForward(
      cudnnHandle_t handle,
      const void* alpha1,
      cudnnTensorDescriptor_t xDesc,
      const void* x,
      cudnnFilterDescriptor_t wDesc,
      const void* w,
      cudnnConvolutionDescriptor_t convDesc,
      cudnnConvolutionFwdAlgo_t algo,
      void* workSpace,
      size_t workSpaceSizeInBytes,
      const void* alpha2,
      cudnnTensorDescriptor_t zDesc,
      const void* z,
      cudnnTensorDescriptor_t biasDesc,
      const void* bias,
      cudnnActivationDescriptor_t activationDesc,
      cudnnTensorDescriptor_t yDesc,
      void* y) = 0;

  virtual cudnnStatus_t addTensor(
      cudnnHandle_t handle,
      const void* alpha,
      cudnnTensorDescriptor_t aDesc,
      const void* A,
      const void* beta,
      cudnnTensorDescriptor_t cDesc,
      void* C) = 0;

  virtual cudnnStatus_t activationForward(
      cudnnHandle_t handle,
      cudnnActivationDescriptor_t activationDesc,
      const void* alpha,
      cudnnTensorDescriptor_t xDesc,
      const void* x,
      const void* beta,
      cudnnTensorDescriptor_t yDesc,
      void* y) = 0;
};

using LegacyCalls = utils::InstalledCalls<CudnnLegacyCalls>;

}  // namespace cudnn
}  // namespace cuda

namespace utils {
// Defined in cudnn_convolution_v7.cpp.
template <>
cuda::cudnn::CudnnLegacyCalls*& InstalledCalls<cuda::cudnn::CudnnLegacyCalls>::slot();
}  // namespace utils

}  // namespace quorlin
