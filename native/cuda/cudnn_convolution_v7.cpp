// Legacy-API back end of the fused convolution operator.
//
// A cuDNN forward algorithm is chosen per convolution problem: from the
// process-wide cache `fwd_algos` when the problem was seen before, else by a
// timed search (cudnnFind, benchmark mode) or cuDNN's heuristics, trying the
// candidates in order until one runs.  The fused entry point runs
// cudnnConvolutionBiasActivationForward where cuDNN supports it and the
// convolution, additions and activation one after another otherwise; the
// fallback entry point runs a plain convolution (split along the batch for
// tensors beyond 32-bit indexing) and does the rest with ATen.
//
// cuDNN failures raise PyTorch's cuDNN error; where the convolution's
// arguments are at hand it carries the parameter dump and a repro snippet.
//
// Every call that needs a GPU (device, handle, workspaces, the algorithm
// queries and the convolution, addition and activation calls) goes through
// `LegacyCalls::current()` (cudnn_legacy_calls.h); descriptors are set with
// cuDNN directly.

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

#include <cudnn.h>

#include <ATen/ATen.h>
#include <ATen/cuda/CUDAGraphsUtils.cuh>
#include <ATen/cuda/Exceptions.h>
#include <ATen/cudnn/Descriptors.h>
#include <ATen/cudnn/Handle.h>
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/cuda/CUDAFunctions.h>
#include <c10/cuda/CUDAGuard.h>

#include "common/torch_compat.h"
#include "cuda/cudnn_convolution.h"
#include "cuda/cudnn_convolution_utils.h"
#include "cuda/cudnn_legacy_calls.h"
#include "cuda/cudnn_utils.h"

namespace quorlin {

namespace utils {
template <>
cuda::cudnn::CudnnLegacyCalls*& InstalledCalls<cuda::cudnn::CudnnLegacyCalls>::slot() {
  thread_local cuda::cudnn::CudnnLegacyCalls* installed = nullptr;
  return installed;
}
}  // namespace utils

namespace cuda {
namespace cudnn {

namespace {

using at::Tensor;
using perf_t = cudnnConvolutionFwdAlgoPerf_t;

// Read when the library loads, like in every cuDNN unit (an invalid value
// warns there); the legacy API has no heuristic mode.
[[maybe_unused]] const bool cudnnv8_heuristic_mode_b = readHeuristicModeB();

// ---------------------------------------------------------------------------
// Descriptors

struct ConvolutionDescriptor : public at::native::Descriptor<
                                   cudnnConvolutionStruct,
                                   &cudnnCreateConvolutionDescriptor,
                                   &cudnnDestroyConvolutionDescriptor> {
  // upscale is the dilation; dim the number of spatial dimensions.  Every
  // run replaces the math type with its candidate's.
  void set(cudnnDataType_t dataType, int dim, int* pad, int* stride, int* upscale, int groups, bool allow_tf32) {
    AT_CUDNN_CHECK(cudnnSetConvolutionNdDescriptor(
        mut_desc(), dim, pad, stride, upscale, CUDNN_CROSS_CORRELATION, convolutionComputeType(dataType, dim)));
    AT_CUDNN_CHECK(cudnnSetConvolutionGroupCount(mut_desc(), groups));
    AT_CUDNN_CHECK(cudnnSetConvolutionMathType(mut_desc(), legacyMathType(dataType, allow_tf32)));
  }
};

struct ActivationDescriptor : public at::native::Descriptor<
                                  cudnnActivationStruct,
                                  &cudnnCreateActivationDescriptor,
                                  &cudnnDestroyActivationDescriptor> {
  void set(cudnnActivationMode_t mode) {
    AT_CUDNN_CHECK(cudnnSetActivationDescriptor(
        mut_desc(), mode, CUDNN_NOT_PROPAGATE_NAN, std::numeric_limits<double>::max()));
  }
};

// Scaling factor of a cuDNN call: float for float, half and bfloat16 data,
// double otherwise.
union ScalingConstant {
  float f;
  double d;
  ScalingConstant(cudnnDataType_t dataType, double value) {
    if (dataType == CUDNN_DATA_FLOAT || dataType == CUDNN_DATA_HALF || dataType == CUDNN_DATA_BFLOAT16) {
      f = static_cast<float>(value);
    } else {
      d = value;
    }
  }
};

// Everything one cuDNN call needs; descriptors are created on first use.
struct ConvolutionArgs {
  cudnnHandle_t handle = nullptr;
  ConvolutionParams params;
  at::native::TensorDescriptor idesc;
  at::native::TensorDescriptor odesc;
  at::native::FilterDescriptor wdesc;
  at::native::TensorDescriptor zdesc;
  at::native::TensorDescriptor bdesc;
  ActivationDescriptor adesc;
  const Tensor& input;
  Tensor output;
  Tensor weight;
  ConvolutionDescriptor cdesc;

  ConvolutionArgs(const Tensor& input, const Tensor& output, const Tensor& weight)
      : input(input), output(output), weight(weight) {
    std::memset(&params, 0, sizeof(params));
  }
};

// The argument dump of error messages.
std::ostream& operator<<(std::ostream& out, const ConvolutionArgs& args) {
  out << repro_from_args(args.params) << args.params << "Pointer addresses: \n"
      << "    input: " << args.input.const_data_ptr() << "\n"
      << "    output: " << args.output.const_data_ptr() << "\n"
      << "    weight: " << args.weight.const_data_ptr() << "\n";
  return out;
}

// ---------------------------------------------------------------------------
// Workspaces

CudnnLegacyCalls& calls() {
  return LegacyCalls::current();
}

// A block of the caching allocator, returned when the owner ends: the
// workspace of one run, and of the timed search.
c10::DataPtr allocate_workspace(size_t size) {
  TORCH_CHECK_WITH(OutOfMemoryError, size < kMaxWorkspaceBytes, "Not enough memory for workspace!");
  return calls().allocateWorkspace(size);
}

// ---------------------------------------------------------------------------
// Algorithm cache

// The process-wide algorithm cache of the library's calls.
ForwardAlgorithmCache fwd_algos;

// The calls of the real library.
class LibraryLegacyCalls final : public CudnnLegacyCalls {
  struct CudaDeviceScope final : DeviceScope {
    explicit CudaDeviceScope(c10::Device device) : guard(device) {}
    c10::cuda::CUDAGuard guard;
  };

 public:
  c10::Device deviceOf(const at::Tensor& t) override {
    return t.device();
  }
  std::unique_ptr<DeviceScope> useDevice(c10::Device device) override {
    return std::make_unique<CudaDeviceScope>(device);
  }
  cudnnHandle_t handle() override {
    return at::native::getCudnnHandle();
  }
  c10::DataPtr allocateWorkspace(size_t bytes) override {
    return c10::cuda::CUDACachingAllocator::get()->allocate(bytes);
  }
  // cacheInfo, asked with a starting value of 0, reports the larger of the
  // device's free memory and its largest cached free block.
  size_t largestFreeBlock() override {
    size_t max_block_size = 0;
    c10::cuda::CUDACachingAllocator::cacheInfo(c10::cuda::current_device(), &max_block_size);
    return max_block_size;
  }
  void emptyCache() override {
    c10::cuda::CUDACachingAllocator::emptyCache();
  }
  void refuseWhileCapturing(const char* what) override {
    at::cuda::errorIfCapturingCudnnBenchmark(what);
  }
  void clearLastError() override {
    (void)cudaGetLastError();
  }
  ForwardAlgorithmCache& algorithmCache() override {
    return fwd_algos;
  }
  LegacyIndexLimits indexLimits() override {
    return {kInt32Max, kMaxSliceElements};
  }

  cudnnStatus_t getConvolutionForwardWorkspaceSize(
      cudnnHandle_t handle,
      cudnnTensorDescriptor_t xDesc,
      cudnnFilterDescriptor_t wDesc,
      cudnnConvolutionDescriptor_t convDesc,
      cudnnTensorDescriptor_t yDesc,
      cudnnConvolutionFwdAlgo_t algo,
      size_t* sizeInBytes) override {
    return cudnnGetConvolutionForwardWorkspaceSize(handle, xDesc, wDesc, convDesc, yDesc, algo, sizeInBytes);
  }
  cudnnStatus_t getConvolutionForwardAlgorithm_v7(
      cudnnHandle_t handle,
      cudnnTensorDescriptor_t xDesc,
      cudnnFilterDescriptor_t wDesc,
      cudnnConvolutionDescriptor_t convDesc,
      cudnnTensorDescriptor_t yDesc,
      int requestedAlgoCount,
      int* returnedAlgoCount,
      perf_t* perfResults) override {
    return cudnnGetConvolutionForwardAlgorithm_v7(
        handle, xDesc, wDesc, convDesc, yDesc, requestedAlgoCount, returnedAlgoCount, perfResults);
  }
  cudnnStatus_t findConvolutionForwardAlgorithmEx(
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
      perf_t* perfResults,
      void* workSpace,
      size_t workSpaceSizeInBytes) override {
    return cudnnFindConvolutionForwardAlgorithmEx(
        handle, xDesc, x, wDesc, w, convDesc, yDesc, y, requestedAlgoCount, returnedAlgoCount, perfResults, workSpace,
        workSpaceSizeInBytes);
  }
  cudnnStatus_t convolutionForward(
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
      void* y) override {
    return cudnnConvolutionForward(
        handle, alpha, xDesc, x, wDesc, w, convDesc, algo, workSpace, workSpaceSizeInBytes, beta, yDesc, y);
  }
  cudnnStatus_t convolutionBiasActivationForward(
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
      void* y) override {
    return cudnnConvolutionBiasActivationForward(
        handle, alpha1, xDesc, x, wDesc, w, convDesc, algo, workSpace, workSpaceSizeInBytes, alpha2, zDesc, z,
        biasDesc, bias, activationDesc, yDesc, y);
  }
  cudnnStatus_t addTensor(
      cudnnHandle_t handle,
      const void* alpha,
      cudnnTensorDescriptor_t aDesc,
      const void* A,
      const void* beta,
      cudnnTensorDescriptor_t cDesc,
      void* C) override {
    return cudnnAddTensor(handle, alpha, aDesc, A, beta, cDesc, C);
  }
  cudnnStatus_t activationForward(
      cudnnHandle_t handle,
      cudnnActivationDescriptor_t activationDesc,
      const void* alpha,
      cudnnTensorDescriptor_t xDesc,
      const void* x,
      const void* beta,
      cudnnTensorDescriptor_t yDesc,
      void* y) override {
    return cudnnActivationForward(handle, activationDesc, alpha, xDesc, x, beta, yDesc, y);
  }
};

template <typename T>
struct algorithm_search;

template <>
struct algorithm_search<perf_t> {
  using algo_t = cudnnConvolutionFwdAlgo_t;
  static constexpr algo_t DEFAULT_ALGO = CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM;
  static constexpr int kNumAlgos = 8;
  static constexpr algo_t kAlgos[kNumAlgos] = {
      CUDNN_CONVOLUTION_FWD_ALGO_GEMM,
      CUDNN_CONVOLUTION_FWD_ALGO_FFT,
      CUDNN_CONVOLUTION_FWD_ALGO_FFT_TILING,
      CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM,
      CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM,
      CUDNN_CONVOLUTION_FWD_ALGO_DIRECT,
      CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD,
      CUDNN_CONVOLUTION_FWD_ALGO_WINOGRAD_NONFUSED,
  };

  static ForwardAlgorithmCache& cache() {
    return calls().algorithmCache();
  }

  static void getWorkspaceSize(const ConvolutionArgs& args, algo_t algo, size_t* workspaceSize) {
    AT_CUDNN_CHECK_WITH_SHAPES(
        calls().getConvolutionForwardWorkspaceSize(
            args.handle, args.idesc.desc(), args.wdesc.desc(), args.cdesc.desc(), args.odesc.desc(), algo,
            workspaceSize),
        args);
  }

  // The largest workspace, over all algorithms, that cuDNN reports and that
  // fits what the caching allocator can give.  Failing queries are skipped.
  static size_t getMaxWorkspaceSize(const ConvolutionArgs& args) {
    const size_t max_block_size = calls().largestFreeBlock();
    size_t max_ws_size = 0;
    for (const algo_t algo : kAlgos) {
      size_t size = 0;
      const cudnnStatus_t status = calls().getConvolutionForwardWorkspaceSize(
          args.handle, args.idesc.desc(), args.wdesc.desc(), args.cdesc.desc(), args.odesc.desc(), algo, &size);
      if (status == CUDNN_STATUS_SUCCESS && size != 0 && size <= max_block_size && size > max_ws_size) {
        max_ws_size = size;
      }
    }
    return max_ws_size;
  }

  // Candidates in cuDNN's order: timed on the real tensors in benchmark
  // mode, from the heuristics otherwise; only successful ones, and only
  // deterministic ones when determinism is required.
  static std::vector<perf_t> findAlgorithms(ConvolutionArgs& args, bool benchmark) {
    perf_t results[kNumAlgos];
    int count = 0;
    if (benchmark) {
      const size_t ws_size = getMaxWorkspaceSize(args);
      const c10::DataPtr ws = allocate_workspace(ws_size);
      calls().refuseWhileCapturing("cudnnFind");
      AT_CUDNN_CHECK_WITH_SHAPES(
          calls().findConvolutionForwardAlgorithmEx(
              args.handle, args.idesc.desc(), args.input.const_data_ptr(), args.wdesc.desc(),
              args.weight.const_data_ptr(), args.cdesc.desc(), args.odesc.desc(), args.output.data_ptr(), kNumAlgos,
              &count, results, ws.get(), ws_size),
          args);
      // The timing runs touch much memory: give the cached blocks back.
      calls().emptyCache();
    } else {
      AT_CUDNN_CHECK_WITH_SHAPES(
          calls().getConvolutionForwardAlgorithm_v7(
              args.handle, args.idesc.desc(), args.wdesc.desc(), args.cdesc.desc(), args.odesc.desc(), kNumAlgos,
              &count, results),
          args);
    }
    std::vector<perf_t> valid;
    for (int i = 0; i < count; ++i) {
      const perf_t& perf = results[i];
      if (perf.status == CUDNN_STATUS_SUCCESS &&
          (!args.params.deterministic || perf.determinism == CUDNN_DETERMINISTIC)) {
        valid.push_back(perf);
      }
    }
    TORCH_CHECK(!valid.empty(), "no valid convolution algorithms available in CuDNN");
    return valid;
  }
};

template <typename T>
class AlgoIterator {
  using search = algorithm_search<T>;

 public:
  AlgoIterator(ConvolutionArgs& args, bool benchmark) : args(args), benchmark(benchmark) {}

  // IMPLICIT_PRECOMP_GEMM with the descriptor's math type.
  static std::vector<T> onlyDefaultAlgorithm(const ConvolutionArgs& args) {
    T perf;
    std::memset(&perf, 0, sizeof(perf));
    perf.algo = search::DEFAULT_ALGO;
    perf.mathType = legacyMathType(args.params.dataType, args.params.allow_tf32);
    search::getWorkspaceSize(args, perf.algo, &perf.memory);
    return {perf};
  }

  // Runs `f` with the cached algorithm, else with each candidate in order
  // until one succeeds, and caches the one that ran.  Out-of-memory and
  // cuDNN errors of a candidate move on to the next one.
  void try_all(const std::function<void(const T&)>& f) {
    const bool only_use_default = args.params.deterministic && !benchmark;
    auto& cache = search::cache();
    T algoPerf;
    if (!only_use_default && cache.find(args.params, &algoPerf)) {
      try {
        f(algoPerf);
        return;
      } catch (c10::OutOfMemoryError&) {
        calls().clearLastError();  // the error the failed run left
      } catch (...) {
        cache.erase(args.params);
        throw;
      }
    }
    const std::vector<T> candidates =
        only_use_default ? onlyDefaultAlgorithm(args) : search::findAlgorithms(args, benchmark);
    for (const T& candidate : candidates) {
      try {
        f(candidate);
        cache.insert(args.params, candidate);
        return;
      } catch (c10::OutOfMemoryError&) {
        calls().clearLastError();
      } catch (c10::CuDNNError&) {
        calls().clearLastError();
      }
    }
    TORCH_CHECK(false, "Unable to find a valid cuDNN algorithm to run convolution");
  }

 private:
  ConvolutionArgs& args;
  bool benchmark;
};

// Common setup of a cuDNN call: device, parameters, handle, descriptors.
void setupConvolutionArgs(
    ConvolutionArgs& args,
    at::MemoryFormat memory_format,
    at::IntArrayRef padding,
    at::IntArrayRef stride,
    at::IntArrayRef dilation,
    int64_t groups,
    bool deterministic,
    bool allow_tf32) {
  const Tensor& input = args.input;
  setConvolutionParams(
      &args.params, input, args.weight, padding, stride, dilation, groups, deterministic, allow_tf32, memory_format,
      calls().deviceOf(input).index());
  args.handle = calls().handle();
  args.idesc.set(input, memory_format);
  args.wdesc.set(args.weight, memory_format, 0);
  args.odesc.set(args.output, memory_format);
  args.cdesc.set(
      args.params.dataType, static_cast<int>(input.dim() - 2), args.params.padding, args.params.stride,
      args.params.dilation, static_cast<int>(args.params.groups), args.params.allow_tf32);
}

// Workspace and math type of a candidate's run.
c10::DataPtr prepareRun(ConvolutionArgs& args, const perf_t& fwdAlgPerf) {
  c10::DataPtr workspace = allocate_workspace(fwdAlgPerf.memory);
  if (args.params.dataType == CUDNN_DATA_FLOAT) {
    TORCH_INTERNAL_ASSERT(args.params.allow_tf32 || fwdAlgPerf.mathType == CUDNN_FMA_MATH);
  }
  AT_CUDNN_CHECK_WITH_SHAPES(cudnnSetConvolutionMathType(args.cdesc.mut_desc(), fwdAlgPerf.mathType), args);
  return workspace;
}

// Plain cuDNN convolution of tensors a 32-bit index can address (note:
// padding before stride).
void raw_cudnn_convolution_forward_out_32bit(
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
  const auto device_scope = calls().useDevice(calls().deviceOf(input));
  const at::MemoryFormat memory_format = compat::cudnnConvSuggestMemoryFormat(input, weight);
  ConvolutionArgs args{input, output, weight};
  setupConvolutionArgs(args, memory_format, padding, stride, dilation, groups, deterministic, allow_tf32);
  const cudnnDataType_t dataType = args.params.dataType;

  AlgoIterator<perf_t>(args, benchmark).try_all([&](const perf_t& fwdAlgPerf) {
    c10::DataPtr workspace = prepareRun(args, fwdAlgPerf);
    const ScalingConstant one(dataType, 1);
    const ScalingConstant zero(dataType, 0);
    AT_CUDNN_CHECK_WITH_SHAPES(
        calls().convolutionForward(
            args.handle, &one, args.idesc.desc(), input.const_data_ptr(), args.wdesc.desc(), weight.const_data_ptr(),
            args.cdesc.desc(), fwdAlgPerf.algo, fwdAlgPerf.memory == 0 ? nullptr : workspace.get(), fwdAlgPerf.memory,
            &zero, args.odesc.desc(), output.data_ptr()),
        args,
        "Forward algorithm: ",
        static_cast<int>(fwdAlgPerf.algo),
        "\n");
  });
}

}  // namespace

CudnnLegacyCalls& CudnnLegacyCalls::library() {
  static LibraryLegacyCalls calls;
  return calls;
}

void raw_cudnn_convolution_add_act_out_v7(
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
    cudnnActivationMode_t activation_mode,
    bool with_bias) {
  if (output.numel() == 0) {
    return;
  }
  checkOperandsOnOneDevice(
      [](const Tensor& t) { return calls().deviceOf(t); }, output, input, weight, &bias, &z);
  // cuDNN's legacy calls index with 32 bits: larger problems go through the
  // batch-splitting fallback.
  const int64_t max_elements = calls().indexLimits().max_elements;
  if (input.numel() > max_elements || output.numel() > max_elements) {
    raw_cudnn_convolution_add_act_fallback_out(
        output, input, weight, bias, z, alpha, stride, padding, dilation, groups, benchmark, deterministic,
        allow_tf32, activation_mode, with_bias);
    return;
  }
  const auto device_scope = calls().useDevice(calls().deviceOf(input));
  const at::MemoryFormat memory_format = compat::cudnnConvSuggestMemoryFormat(input, weight);
  ConvolutionArgs args{input, output, weight};
  setupConvolutionArgs(args, memory_format, padding, stride, dilation, groups, deterministic, allow_tf32);
  args.zdesc.set(z, memory_format);
  args.bdesc.set(bias.expand({1, bias.size(0)}), memory_format, output.dim());
  args.adesc.set(activation_mode);
  const cudnnDataType_t dataType = args.params.dataType;

  AlgoIterator<perf_t>(args, benchmark).try_all([&](const perf_t& fwdAlgPerf) {
    c10::DataPtr workspace = prepareRun(args, fwdAlgPerf);
    void* ws = fwdAlgPerf.memory == 0 ? nullptr : workspace.get();
    const ScalingConstant one(dataType, 1);
    const ScalingConstant zero(dataType, 0);
    const ScalingConstant alpha_(dataType, alpha);

    if (useFusedLegacyCall(fwdAlgPerf.mathType, fwdAlgPerf.algo, activation_mode)) {
      // The fused call always adds alpha * z: with alpha 0, z must not be
      // read (0 * NaN is NaN), so it reads a zeroed output instead (z may
      // alias the output in this call).
      const void* z_data = z.const_data_ptr();
      if (alpha == 0.0f) {
        output.zero_();
        z_data = output.const_data_ptr();
      }
      AT_CUDNN_CHECK_WITH_SHAPES(
          calls().convolutionBiasActivationForward(
              args.handle, &one, args.idesc.desc(), input.const_data_ptr(), args.wdesc.desc(),
              weight.const_data_ptr(), args.cdesc.desc(), fwdAlgPerf.algo, ws, fwdAlgPerf.memory, &alpha_,
              args.zdesc.desc(), z_data, args.bdesc.desc(), bias.const_data_ptr(), args.adesc.desc(),
              args.odesc.desc(), output.data_ptr()),
          args,
          "cudnnConvolutionBiasActivationForward: ",
          static_cast<int>(fwdAlgPerf.algo),
          "\n");
      return;
    }
    AT_CUDNN_CHECK_WITH_SHAPES(
        calls().convolutionForward(
            args.handle, &one, args.idesc.desc(), input.const_data_ptr(), args.wdesc.desc(), weight.const_data_ptr(),
            args.cdesc.desc(), fwdAlgPerf.algo, ws, fwdAlgPerf.memory, &zero, args.odesc.desc(), output.data_ptr()),
        args,
        "cudnnConvolutionForward: ",
        static_cast<int>(fwdAlgPerf.algo),
        "\n");
    if (with_bias) {
      AT_CUDNN_CHECK(calls().addTensor(
          args.handle, &one, args.bdesc.desc(), bias.const_data_ptr(), &one, args.odesc.desc(), output.data_ptr()));
    }
    if (alpha != 0.0f) {
      AT_CUDNN_CHECK(calls().addTensor(
          args.handle, &alpha_, args.zdesc.desc(), z.const_data_ptr(), &one, args.odesc.desc(), output.data_ptr()));
    }
    if (activation_mode != CUDNN_ACTIVATION_IDENTITY) {
      AT_CUDNN_CHECK(calls().activationForward(
          args.handle, args.adesc.desc(), &one, args.odesc.desc(), output.const_data_ptr(), &zero,
          args.odesc.desc(), output.data_ptr()));
    }
  });
}

void raw_cudnn_convolution_add_act_fallback_out(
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
    cudnnActivationMode_t activation_mode,
    bool with_bias) {
  if (output.numel() == 0) {
    return;
  }
  checkOperandsOnOneDevice(
      [](const Tensor& t) { return calls().deviceOf(t); }, output, input, weight, &bias, &z);
  const int64_t batch = output.size(0);
  const LegacyIndexLimits limits = calls().indexLimits();
  const BatchSplit plan =
      planBatchSplit(input.numel(), output.numel(), batch, limits.max_elements, limits.slice_elements);
  for (int64_t i = 0; i < plan.slices; ++i) {
    const int64_t start = i * plan.split;
    const int64_t length = std::min(plan.split, batch - start);
    raw_cudnn_convolution_forward_out_32bit(
        output.narrow(0, start, length), input.narrow(0, start, length), weight, padding, stride, dilation, groups,
        benchmark, deterministic, allow_tf32);
  }

  addBiasResidualActivationInPlace(output, bias, z, alpha, with_bias, activation_mode);
}

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
