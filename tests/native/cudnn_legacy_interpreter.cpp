// Test-only CPU interpreter of the cuDNN legacy-API calls that the fused
// convolution's legacy back end makes (cudnn_legacy_calls.h), and the
// module that runs the back end's real entry points over it with CPU
// tensors standing for device memory.  Nothing here ships with quorlin.
//
// Each call reads its descriptors back through cuDNN's own getters (they
// need no GPU), turns every address it is handed into a tensor with
// DeviceMemory::viewOn the current device, checks what cuDNN checks, and computes what cuDNN
// defines with ATen in float64:
//   convolutionForward                y = alpha * conv(x, w) + beta * y
//   convolutionBiasActivationForward  y = act(alpha1 * conv(x, w) + alpha2 * z + bias)
//   addTensor                         C = alpha * A + beta * C (A broadcast)
//   activationForward                 y = alpha * act(x) + beta * y
// With beta 0 the output is not read (it may hold anything); z of the fused
// call is always read.  The convolution rounds its operands as the math type
// allows (TF32 for float data unless FMA_MATH; half with
// TENSOR_OP_MATH_ALLOW_CONVERSION) and its result to the compute type, so a
// wrong math or compute type shows in float results.
//
// A configuration cuDNN refuses is refused with cuDNN's status and the
// reason recorded: descriptors whose dims disagree, data-type
// configurations outside cuDNN's tables, a fused call with an activation
// other than RELU or IDENTITY (IDENTITY only with IMPLICIT_PRECOMP_GEMM),
// a workspace smaller than the algorithm needs, an output overlapping an
// input, tensors beyond the index limit.  Addresses outside live
// allocations, calls outside the device scope or with another handle, and a
// timed search on a stream being captured fail with an error (a GPU would
// fault there, or break the capture).  A failed call's outputs hold values
// a caller must not use.
//
// Devices: two CUDA devices are modelled, and a current one (0 at first).
// A tensor's device is the place DeviceMemory gave its memory; making a
// device current moves the thread's allocation place with it (so the back
// end's workspaces and outputs under its device guard are that device's
// memory); each device has its own handle.  Memory of another device than
// the current one, and a handle of another device, fail the call.
//
// The test steers what the library would answer: the algorithms the
// heuristics and the timed search return, each algorithm's workspace size
// (negative: the algorithm does not support the problem), the largest free
// block, the memory available for workspaces, whether the stream is being
// captured, and the index limits.  Every call is recorded.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <cudnn.h>
#include <torch/extension.h>

#include "common/torch_compat.h"
#include "cuda/cudnn_convolution.h"
#include "cuda/cudnn_legacy_calls.h"
#include "cudnn_convolution_reference.h"
#include "device_memory.h"

namespace {

using namespace pybind11::literals;
using quorlin::cuda::cudnn::CudnnLegacyCalls;
using quorlin::cuda::cudnn::ForwardAlgorithmCache;
using quorlin::cuda::cudnn::LegacyCalls;
using quorlin::cuda::cudnn::LegacyIndexLimits;
using quorlin_test::DeviceMemory;
using perf_t = cudnnConvolutionFwdAlgoPerf_t;

// A refusal: the status cuDNN returns and why.
struct Refused {
  cudnnStatus_t status;
  std::string reason;
};

template <typename... Args>
[[noreturn]] void refuse(cudnnStatus_t status, const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  throw Refused{status, out.str()};
}

template <typename... Args>
void require(bool condition, cudnnStatus_t status, const Args&... args) {
  if (!condition) {
    refuse(status, args...);
  }
}

void checkGetter(cudnnStatus_t status, const char* what) {
  require(status == CUDNN_STATUS_SUCCESS, CUDNN_STATUS_BAD_PARAM, what, " cannot be read back: ",
          cudnnGetErrorString(status));
}

std::optional<at::ScalarType> scalarType(cudnnDataType_t type) {
  switch (type) {
    case CUDNN_DATA_FLOAT:
      return at::kFloat;
    case CUDNN_DATA_DOUBLE:
      return at::kDouble;
    case CUDNN_DATA_HALF:
      return at::kHalf;
    case CUDNN_DATA_BFLOAT16:
      return at::kBFloat16;
    case CUDNN_DATA_INT8:
      return at::kChar;
    case CUDNN_DATA_INT32:
      return at::kInt;
    case CUDNN_DATA_UINT8:
      return at::kByte;
    default:
      return std::nullopt;
  }
}

// --- descriptors, read back ---------------------------------------------------

struct Tensor {
  cudnnDataType_t type;
  std::vector<int64_t> dims;
  std::vector<int64_t> strides;
};

struct Filter {
  cudnnDataType_t type;
  cudnnTensorFormat_t format;
  std::vector<int64_t> dims;
};

struct Convolution {
  std::vector<int64_t> pad, stride, dilation;
  cudnnConvolutionMode_t mode;
  cudnnDataType_t compute;
  int groups;
  cudnnMathType_t math;
};

struct Activation {
  cudnnActivationMode_t mode;
  cudnnNanPropagation_t nan;
  double coef;
};

Tensor readTensor(cudnnTensorDescriptor_t desc, const char* what) {
  int dims[CUDNN_DIM_MAX];
  int strides[CUDNN_DIM_MAX];
  int nb = 0;
  cudnnDataType_t type{};
  checkGetter(cudnnGetTensorNdDescriptor(desc, CUDNN_DIM_MAX, &type, &nb, dims, strides), what);
  return {type, {dims, dims + nb}, {strides, strides + nb}};
}

Filter readFilter(cudnnFilterDescriptor_t desc) {
  int dims[CUDNN_DIM_MAX];
  int nb = 0;
  cudnnDataType_t type{};
  cudnnTensorFormat_t format{};
  checkGetter(cudnnGetFilterNdDescriptor(desc, CUDNN_DIM_MAX, &type, &format, &nb, dims), "the filter descriptor");
  return {type, format, {dims, dims + nb}};
}

Convolution readConvolution(cudnnConvolutionDescriptor_t desc) {
  constexpr int kMaxSpatial = CUDNN_DIM_MAX - 2;
  int pad[kMaxSpatial], stride[kMaxSpatial], dilation[kMaxSpatial];
  int length = 0;
  Convolution conv{};
  checkGetter(
      cudnnGetConvolutionNdDescriptor(desc, kMaxSpatial, &length, pad, stride, dilation, &conv.mode, &conv.compute),
      "the convolution descriptor");
  conv.pad.assign(pad, pad + length);
  conv.stride.assign(stride, stride + length);
  conv.dilation.assign(dilation, dilation + length);
  checkGetter(cudnnGetConvolutionGroupCount(desc, &conv.groups), "the group count");
  checkGetter(cudnnGetConvolutionMathType(desc, &conv.math), "the math type");
  return conv;
}

Activation readActivation(cudnnActivationDescriptor_t desc) {
  Activation act{};
  checkGetter(cudnnGetActivationDescriptor(desc, &act.mode, &act.nan, &act.coef), "the activation descriptor");
  return act;
}

int64_t numel(const std::vector<int64_t>& dims) {
  int64_t n = 1;
  for (const int64_t d : dims) {
    n *= d;
  }
  return n;
}

// Strides of a filter in its format: NCHW packed, or NHWC (channels
// innermost, then the spatial dimensions, then the output channels).
std::vector<int64_t> filterStrides(const Filter& f) {
  const size_t nb = f.dims.size();
  std::vector<int64_t> strides(nb);
  int64_t packed = 1;
  if (f.format == CUDNN_TENSOR_NHWC) {
    strides[1] = packed;
    packed *= f.dims[1];
    for (size_t d = nb - 1; d >= 2; --d) {
      strides[d] = packed;
      packed *= f.dims[d];
    }
    strides[0] = packed;
  } else {
    for (size_t d = nb; d-- > 0;) {
      strides[d] = packed;
      packed *= f.dims[d];
    }
  }
  return strides;
}

// --- the interpreter ------------------------------------------------------------

class Interpreter final : public CudnnLegacyCalls {
 public:
  // What the library answers.
  std::vector<std::tuple<int, int, int, int, int64_t>> heuristic;  // algo, math, status, determinism, memory
  std::vector<std::tuple<int, int, int, int, int64_t>> timed;
  std::map<int, int64_t> workspace_sizes;  // by algorithm; absent 0; negative: not supported
  int64_t largest_free_block = int64_t{1} << 30;
  int64_t memory = std::numeric_limits<int64_t>::max();  // workspaces above it are out of memory
  bool capturing = false;
  int64_t max_elements = 2147483647;
  int64_t slice_elements = int64_t{1024} * 1024 * 256;

  py::list log;

  void nameBuffers(const py::dict& buffers) {
    named_.clear();
    for (const auto& [name, tensor] : buffers) {
      named_.emplace_back(name.cast<std::string>(), tensor.cast<at::Tensor>());
    }
  }

  // Runs `entry` with this interpreter installed on the calling thread.
  template <typename Entry>
  void run(Entry&& entry) {
    LegacyCalls::Scope scope(*this);
    entry();
  }

  // --- device context ---

  // The devices it models.
  static constexpr int kDevices = 2;

  // Host memory and memory DeviceMemory does not know are the CPU; device
  // k's memory is CUDA device k.
  c10::Device deviceOf(const at::Tensor& t) override {
    return DeviceMemory::deviceOf(t);
  }

  std::unique_ptr<DeviceScope> useDevice(c10::Device device) override {
    record("useDevice")["device"] = device.str();
    return std::make_unique<Scope>(*this, device);
  }

  int currentDevice() const {
    return current_;
  }

  cudnnHandle_t handle() override {
    TORCH_CHECK(device_depth_ > 0, "interpreter: the cuDNN handle taken outside the device scope");
    return handleValue();
  }

  c10::DataPtr allocateWorkspace(size_t bytes) override {
    TORCH_CHECK(device_depth_ > 0, "interpreter: a workspace allocated outside the device scope");
    record("allocateWorkspace")["bytes"] = bytes;
    TORCH_CHECK_WITH(
        OutOfMemoryError, static_cast<int64_t>(bytes) <= memory, "interpreter: out of memory for a workspace of ",
        bytes, " bytes");
    return c10::GetCPUAllocator()->allocate(bytes);
  }

  size_t largestFreeBlock() override {
    return static_cast<size_t>(largest_free_block);
  }

  void emptyCache() override {
    record("emptyCache");
  }

  void refuseWhileCapturing(const char* what) override {
    TORCH_CHECK(!capturing, "interpreter: ", what, " refused while the current stream is being captured");
  }

  void clearLastError() override {
    record("clearLastError");
  }

  ForwardAlgorithmCache& algorithmCache() override {
    return cache_;
  }

  LegacyIndexLimits indexLimits() override {
    return {max_elements, slice_elements};
  }

  // --- algorithm search ---

  cudnnStatus_t getConvolutionForwardWorkspaceSize(
      cudnnHandle_t handle,
      cudnnTensorDescriptor_t xDesc,
      cudnnFilterDescriptor_t wDesc,
      cudnnConvolutionDescriptor_t convDesc,
      cudnnTensorDescriptor_t yDesc,
      cudnnConvolutionFwdAlgo_t algo,
      size_t* sizeInBytes) override {
    return call("getConvolutionForwardWorkspaceSize", [&](py::dict& entry) {
      // A failed query leaves its output undefined: here the largest size a
      // caller would take, so that one that reads it anyway shows.
      *sizeInBytes = static_cast<size_t>(largest_free_block);
      checkHandle(handle);
      problem(xDesc, wDesc, convDesc, yDesc, entry);
      entry["algo"] = static_cast<int>(algo);
      *sizeInBytes = requiredWorkspace(algo);
    });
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
    return call("getConvolutionForwardAlgorithm_v7", [&](py::dict& entry) {
      checkHandle(handle);
      problem(xDesc, wDesc, convDesc, yDesc, entry);
      answer(heuristic, requestedAlgoCount, returnedAlgoCount, perfResults);
    });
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
    return call("findConvolutionForwardAlgorithmEx", [&](py::dict& entry) {
      // Its timing runs would break a CUDA-graph capture of the stream.
      TORCH_CHECK(!capturing, "interpreter: a timed search on a stream being captured");
      checkHandle(handle);
      const Problem p = problem(xDesc, wDesc, convDesc, yDesc, entry);
      operands(p, x, w, y, entry);
      entry["workspace"] = workspace(workSpace, workSpaceSizeInBytes);
      // The timing runs write the output.
      tensorView(p.y, y, "y").fill_(std::numeric_limits<double>::quiet_NaN());
      answer(timed, requestedAlgoCount, returnedAlgoCount, perfResults);
    });
  }

  // --- computations ---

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
    return call("convolutionForward", [&](py::dict& entry) {
      checkHandle(handle);
      const Problem p = problem(xDesc, wDesc, convDesc, yDesc, entry);
      const auto [xv, wv, yv] = operands(p, x, w, y, entry);
      runWorkspace(algo, workSpace, workSpaceSizeInBytes, entry);
      blend(convolve(p, xv, wv), alpha, beta, yv, p.y.type, entry);
    });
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
    return call("convolutionBiasActivationForward", [&](py::dict& entry) {
      checkHandle(handle);
      const Problem p = problem(xDesc, wDesc, convDesc, yDesc, entry);
      const Activation act = readActivation(activationDesc);
      entry["activation"] = describe(act);
      require(
          act.mode == CUDNN_ACTIVATION_RELU || act.mode == CUDNN_ACTIVATION_IDENTITY, CUDNN_STATUS_NOT_SUPPORTED,
          "the fused call takes RELU and IDENTITY only, got activation ", static_cast<int>(act.mode));
      require(
          act.mode != CUDNN_ACTIVATION_IDENTITY || algo == CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM,
          CUDNN_STATUS_NOT_SUPPORTED, "the fused call takes IDENTITY with IMPLICIT_PRECOMP_GEMM only, got algorithm ",
          static_cast<int>(algo));
      const Tensor zt = readTensor(zDesc, "the z descriptor");
      const Tensor bt = readTensor(biasDesc, "the bias descriptor");
      entry["z"] = describe(zt, z);
      entry["bias"] = describe(bt, bias);
      require(zt.dims == p.y.dims, CUDNN_STATUS_BAD_PARAM, "z dims ", dimsText(zt.dims), " differ from y's ",
              dimsText(p.y.dims));
      require(zt.type == p.y.type && bt.type == p.y.type, CUDNN_STATUS_NOT_SUPPORTED,
              "z and bias must have y's data type ", static_cast<int>(p.y.type), ", got ", static_cast<int>(zt.type),
              " and ", static_cast<int>(bt.type));
      std::vector<int64_t> bias_dims(p.y.dims.size(), 1);
      bias_dims[1] = p.y.dims[1];
      require(bt.dims == bias_dims, CUDNN_STATUS_BAD_PARAM, "bias dims ", dimsText(bt.dims), ", expected ",
              dimsText(bias_dims));
      checkIndexLimit(zt, "z");
      const auto [xv, wv, yv] = operands(p, x, w, y, entry);
      const at::Tensor zv = tensorView(zt, z, "z");
      const at::Tensor bv = tensorView(bt, bias, "bias");
      require(!overlaps(bv, yv), CUDNN_STATUS_BAD_PARAM, "bias overlaps y");
      require(z == y || !overlaps(zv, yv), CUDNN_STATUS_BAD_PARAM, "z overlaps y without being y");
      require(z != y || zt.strides == p.y.strides, CUDNN_STATUS_BAD_PARAM, "z is y with other strides");
      runWorkspace(algo, workSpace, workSpaceSizeInBytes, entry);
      const double a1 = scale(alpha1, p.y.type, "alpha1");
      const double a2 = scale(alpha2, p.y.type, "alpha2");
      entry["alpha1"] = a1;
      entry["alpha2"] = a2;
      at::Tensor result = convolve(p, xv, wv).mul(a1).add(zv.to(at::kDouble), a2).add(bv.to(at::kDouble));
      yv.copy_(activate(act, result));
    });
  }

  cudnnStatus_t addTensor(
      cudnnHandle_t handle,
      const void* alpha,
      cudnnTensorDescriptor_t aDesc,
      const void* A,
      const void* beta,
      cudnnTensorDescriptor_t cDesc,
      void* C) override {
    return call("addTensor", [&](py::dict& entry) {
      checkHandle(handle);
      const Tensor at_ = readTensor(aDesc, "the A descriptor");
      const Tensor ct = readTensor(cDesc, "the C descriptor");
      entry["a"] = describe(at_, A);
      entry["c"] = describe(ct, C);
      require(at_.dims.size() == ct.dims.size(), CUDNN_STATUS_BAD_PARAM, "A has ", at_.dims.size(), " dims, C ",
              ct.dims.size());
      for (size_t d = 0; d < ct.dims.size(); ++d) {
        require(at_.dims[d] == ct.dims[d] || at_.dims[d] == 1, CUDNN_STATUS_BAD_PARAM, "A dims ",
                dimsText(at_.dims), " do not broadcast to C dims ", dimsText(ct.dims));
      }
      require(at_.type == ct.type, CUDNN_STATUS_NOT_SUPPORTED, "A and C of different data types");
      checkIndexLimit(at_, "A");
      checkIndexLimit(ct, "C");
      const at::Tensor av = tensorView(at_, A, "A");
      const at::Tensor cv = tensorView(ct, C, "C");
      require(!overlaps(av, cv), CUDNN_STATUS_BAD_PARAM, "A overlaps C");
      blend(av.to(at::kDouble).expand(cv.sizes()), alpha, beta, cv, ct.type, entry);
    });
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
    return call("activationForward", [&](py::dict& entry) {
      checkHandle(handle);
      const Activation act = readActivation(activationDesc);
      const Tensor xt = readTensor(xDesc, "the x descriptor");
      const Tensor yt = readTensor(yDesc, "the y descriptor");
      entry["activation"] = describe(act);
      entry["x"] = describe(xt, x);
      entry["y"] = describe(yt, y);
      require(act.mode != CUDNN_ACTIVATION_IDENTITY, CUDNN_STATUS_BAD_PARAM,
              "IDENTITY is an activation of the fused call only");
      require(xt.dims == yt.dims && xt.type == yt.type, CUDNN_STATUS_BAD_PARAM, "x and y descriptors differ");
      require(x != y || xt.strides == yt.strides, CUDNN_STATUS_BAD_PARAM, "in place with other strides");
      checkIndexLimit(xt, "x");
      const at::Tensor xv = tensorView(xt, x, "x");
      const at::Tensor yv = tensorView(yt, y, "y");
      require(x == y || !overlaps(xv, yv), CUDNN_STATUS_BAD_PARAM, "x overlaps y without being y");
      blend(activate(act, xv.to(at::kDouble)), alpha, beta, yv, yt.type, entry);
    });
  }

 private:
  struct Scope final : DeviceScope {
    Scope(Interpreter& owner, c10::Device device)
        : owner(owner), previous_device(owner.current_), previous_place(DeviceMemory::allocationPlace()) {
      TORCH_CHECK(
          device.is_cuda() && device.has_index() && device.index() < kDevices, "interpreter: device ", device,
          " made current; the interpreter models CUDA devices 0 to ", kDevices - 1);
      owner.current_ = device.index();
      DeviceMemory::allocationPlace() = device.index();
      ++owner.device_depth_;
    }
    ~Scope() override {
      --owner.device_depth_;
      owner.current_ = previous_device;
      DeviceMemory::allocationPlace() = previous_place;
    }
    Interpreter& owner;
    int previous_device;
    int previous_place;
  };

  // x, w, y and the convolution of one call, checked against each other.
  struct Problem {
    Tensor x;
    Filter w;
    Tensor y;
    Convolution conv;
  };

  // The current device's handle.
  cudnnHandle_t handleValue() {
    return reinterpret_cast<cudnnHandle_t>(&handle_tags_[current_]);
  }

  void checkHandle(cudnnHandle_t handle) {
    checkDevice();
    TORCH_CHECK(handle == handleValue(), "interpreter: a call on device ", current_, " with handle ",
                static_cast<void*>(handle), ", not the one handed out for it");
  }

  void checkDevice() {
    TORCH_CHECK(device_depth_ > 0, "interpreter: a cuDNN call outside the device scope");
  }

  // A new entry of the log (a dict shared with it).
  py::dict record(const char* name) {
    py::dict entry;
    entry["call"] = name;
    log.append(entry);
    return entry;
  }

  // Runs a call's body: a refusal becomes its status (recorded); other
  // errors propagate (a GPU would fault).
  template <typename Body>
  cudnnStatus_t call(const char* name, Body&& body) {
    py::dict entry = record(name);
    try {
      body(entry);
    } catch (const Refused& refused) {
      entry["refused"] = refused.reason;
      entry["status"] = cudnnGetErrorString(refused.status);
      return refused.status;
    }
    return CUDNN_STATUS_SUCCESS;
  }

  static std::string dimsText(const std::vector<int64_t>& dims) {
    std::ostringstream out;
    out << c10::IntArrayRef(dims);
    return out.str();
  }

  // The named tensor whose storage holds `address`, and the offset from its
  // data in elements.
  py::tuple bufferOf(const void* address) const {
    const auto a = reinterpret_cast<uintptr_t>(address);
    for (const auto& [name, t] : named_) {
      const auto begin = reinterpret_cast<uintptr_t>(t.storage().data());
      const auto end = begin + t.storage().nbytes();
      if (a >= begin && a < end) {
        const auto data = reinterpret_cast<uintptr_t>(t.data_ptr());
        const auto offset = static_cast<int64_t>(a) - static_cast<int64_t>(data);
        return py::make_tuple(name, offset / static_cast<int64_t>(t.element_size()));
      }
    }
    return py::make_tuple(DeviceMemory::isLive(address) ? "unnamed" : "nowhere", 0);
  }

  py::dict describe(const Tensor& t, const void* address) const {
    py::dict d;
    d["type"] = static_cast<int>(t.type);
    d["dims"] = t.dims;
    d["strides"] = t.strides;
    d["buffer"] = bufferOf(address);
    return d;
  }

  static py::dict describe(const Activation& act) {
    py::dict d;
    d["mode"] = static_cast<int>(act.mode);
    d["nan"] = static_cast<int>(act.nan);
    d["coef"] = act.coef;
    return d;
  }

  void checkIndexLimit(const Tensor& t, const char* what) const {
    require(numel(t.dims) <= max_elements, CUDNN_STATUS_NOT_SUPPORTED, what, " has ", numel(t.dims),
            " elements, beyond the limit of ", max_elements);
  }

  Problem problem(
      cudnnTensorDescriptor_t xDesc,
      cudnnFilterDescriptor_t wDesc,
      cudnnConvolutionDescriptor_t convDesc,
      cudnnTensorDescriptor_t yDesc,
      py::dict& entry) {
    checkDevice();
    Problem p{readTensor(xDesc, "the x descriptor"), readFilter(wDesc), readTensor(yDesc, "the y descriptor"),
              readConvolution(convDesc)};
    entry["x"] = py::dict("type"_a = static_cast<int>(p.x.type), "dims"_a = p.x.dims, "strides"_a = p.x.strides);
    entry["w"] = py::dict("type"_a = static_cast<int>(p.w.type), "dims"_a = p.w.dims,
                          "format"_a = static_cast<int>(p.w.format));
    entry["y"] = py::dict("type"_a = static_cast<int>(p.y.type), "dims"_a = p.y.dims, "strides"_a = p.y.strides);
    entry["pad"] = p.conv.pad;
    entry["stride"] = p.conv.stride;
    entry["dilation"] = p.conv.dilation;
    entry["mode"] = static_cast<int>(p.conv.mode);
    entry["compute"] = static_cast<int>(p.conv.compute);
    entry["groups"] = p.conv.groups;
    entry["math"] = static_cast<int>(p.conv.math);

    const size_t nb = p.x.dims.size();
    require(nb == 4 || nb == 5, CUDNN_STATUS_NOT_SUPPORTED, "x has ", nb, " dims");
    require(p.w.dims.size() == nb && p.y.dims.size() == nb, CUDNN_STATUS_BAD_PARAM, "x, w and y have ", nb, ", ",
            p.w.dims.size(), " and ", p.y.dims.size(), " dims");
    require(p.conv.pad.size() == nb - 2, CUDNN_STATUS_BAD_PARAM, "the convolution has ", p.conv.pad.size(),
            " spatial dims, x ", nb - 2);
    require(p.x.type == p.w.type && p.x.type == p.y.type, CUDNN_STATUS_NOT_SUPPORTED, "x, w and y of data types ",
            static_cast<int>(p.x.type), ", ", static_cast<int>(p.w.type), ", ", static_cast<int>(p.y.type));
    require(quorlin_test::convolutionComputeTypeSupported(p.x.type, p.conv.compute), CUDNN_STATUS_NOT_SUPPORTED, "data type ",
            static_cast<int>(p.x.type), " computing in ", static_cast<int>(p.conv.compute));
    require(p.w.format == CUDNN_TENSOR_NCHW || p.w.format == CUDNN_TENSOR_NHWC, CUDNN_STATUS_NOT_SUPPORTED,
            "filter format ", static_cast<int>(p.w.format));
    require(p.conv.mode == CUDNN_CROSS_CORRELATION || p.conv.mode == CUDNN_CONVOLUTION, CUDNN_STATUS_BAD_PARAM,
            "convolution mode ", static_cast<int>(p.conv.mode));
    require(p.conv.groups >= 1 && p.w.dims[0] % p.conv.groups == 0 && p.x.dims[1] == p.w.dims[1] * p.conv.groups,
            CUDNN_STATUS_BAD_PARAM, "x has ", p.x.dims[1], " channels, the filter ", p.w.dims[0], " x ",
            p.w.dims[1], " in ", p.conv.groups, " groups");
    int out[CUDNN_DIM_MAX];
    const cudnnStatus_t status =
        cudnnGetConvolutionNdForwardOutputDim(convDesc, xDesc, wDesc, static_cast<int>(nb), out);
    require(status == CUDNN_STATUS_SUCCESS, status, "cuDNN finds no output dims for x, w and the convolution");
    const std::vector<int64_t> expected(out, out + nb);
    require(p.y.dims == expected, CUDNN_STATUS_BAD_PARAM, "y dims ", dimsText(p.y.dims), ", the convolution gives ",
            dimsText(expected));
    checkIndexLimit(p.x, "x");
    checkIndexLimit(p.y, "y");
    return p;
  }

  at::Tensor tensorView(const Tensor& t, const void* address, const char* what) const {
    const auto type = scalarType(t.type);
    require(type.has_value(), CUDNN_STATUS_NOT_SUPPORTED, what, " of data type ", static_cast<int>(t.type));
    return DeviceMemory::viewOn(current_, address, *type, t.dims, t.strides, what);
  }

  std::tuple<at::Tensor, at::Tensor, at::Tensor> operands(
      const Problem& p, const void* x, const void* w, void* y, py::dict& entry) const {
    entry["x"]["buffer"] = bufferOf(x);
    entry["w"]["buffer"] = bufferOf(w);
    entry["y"]["buffer"] = bufferOf(y);
    const at::Tensor xv = tensorView(p.x, x, "x");
    const at::Tensor wv =
        DeviceMemory::viewOn(current_, w, *scalarType(p.w.type), p.w.dims, filterStrides(p.w), "w");
    const at::Tensor yv = tensorView(p.y, y, "y");
    require(!overlaps(xv, yv) && !overlaps(wv, yv), CUDNN_STATUS_BAD_PARAM, "y overlaps x or w");
    return {xv, wv, yv};
  }

  static bool overlaps(const at::Tensor& a, const at::Tensor& b) {
    const auto a0 = reinterpret_cast<uintptr_t>(a.data_ptr());
    const auto b0 = reinterpret_cast<uintptr_t>(b.data_ptr());
    const auto extent = [](const at::Tensor& t) {
      int64_t last = 0;
      for (int64_t d = 0; d < t.dim(); ++d) {
        last += (t.size(d) - 1) * t.stride(d);
      }
      return static_cast<uintptr_t>((last + 1) * t.element_size());
    };
    return a.numel() > 0 && b.numel() > 0 && a0 < b0 + extent(b) && b0 < a0 + extent(a);
  }

  int64_t requiredWorkspace(cudnnConvolutionFwdAlgo_t algo) const {
    const auto it = workspace_sizes.find(static_cast<int>(algo));
    const int64_t size = it == workspace_sizes.end() ? 0 : it->second;
    require(size >= 0, CUDNN_STATUS_NOT_SUPPORTED, "algorithm ", static_cast<int>(algo),
            " does not support this convolution");
    return size;
  }

  // The bytes of the workspace handed to a call, checked to be live memory.
  int64_t workspace(void* address, size_t bytes) const {
    if (bytes > 0) {
      DeviceMemory::viewOn(current_, address, at::kByte, static_cast<int64_t>(bytes), "workspace");
    }
    return static_cast<int64_t>(bytes);
  }

  void runWorkspace(cudnnConvolutionFwdAlgo_t algo, void* address, size_t bytes, py::dict& entry) const {
    entry["algo"] = static_cast<int>(algo);
    entry["workspace"] = workspace(address, bytes);
    const int64_t required = requiredWorkspace(algo);
    require(static_cast<int64_t>(bytes) >= required, CUDNN_STATUS_BAD_PARAM, "algorithm ", static_cast<int>(algo),
            " needs a workspace of ", required, " bytes, got ", bytes);
  }

  static double scale(const void* factor, cudnnDataType_t output_type, const char* what) {
    TORCH_CHECK(factor != nullptr, "interpreter: null ", what);
    if (output_type == CUDNN_DATA_DOUBLE) {
      return *static_cast<const double*>(factor);
    }
    return static_cast<double>(*static_cast<const float*>(factor));
  }

  // output = alpha * value + beta * output, the output not read when beta
  // is 0; the factors recorded.
  static void blend(
      const at::Tensor& value,
      const void* alpha,
      const void* beta,
      const at::Tensor& output,
      cudnnDataType_t output_type,
      py::dict& entry) {
    const double a = scale(alpha, output_type, "alpha");
    const double b = scale(beta, output_type, "beta");
    entry["alpha"] = a;
    entry["beta"] = b;
    at::Tensor result = value.mul(a);
    if (b != 0.0) {
      result = result.add(output.to(at::kDouble), b);
    }
    output.copy_(result);
  }

  // conv(x, w) in float64 from the operands as the math type rounds them,
  // rounded to the compute type.
  static at::Tensor convolve(const Problem& p, const at::Tensor& x, const at::Tensor& w) {
    at::Tensor x64 = x.to(at::kDouble);
    at::Tensor w64 = w.to(at::kDouble);
    if (p.x.type == CUDNN_DATA_FLOAT) {
      if (p.conv.math == CUDNN_DEFAULT_MATH || p.conv.math == CUDNN_TENSOR_OP_MATH) {
        x64 = quorlin_test::roundedToTF32(x64).to(at::kDouble);
        w64 = quorlin_test::roundedToTF32(w64).to(at::kDouble);
      } else if (p.conv.math == CUDNN_TENSOR_OP_MATH_ALLOW_CONVERSION) {
        x64 = x64.to(at::kHalf).to(at::kDouble);
        w64 = w64.to(at::kHalf).to(at::kDouble);
      }
    }
    if (p.conv.mode == CUDNN_CONVOLUTION) {
      std::vector<int64_t> spatial;
      for (int64_t d = 2; d < w64.dim(); ++d) {
        spatial.push_back(d);
      }
      w64 = w64.flip(spatial);
    }
    const std::vector<int64_t> no_output_padding(p.conv.pad.size(), 0);
    const at::Tensor result = at::convolution(
        x64, w64, std::nullopt, p.conv.stride, p.conv.pad, p.conv.dilation, false, no_output_padding, p.conv.groups);
    return result.to(*scalarType(p.conv.compute)).to(at::kDouble);
  }

  // NaN propagates whatever the descriptor says: a result that depends on
  // cuDNN dropping a NaN is not one to rely on.
  static at::Tensor activate(const Activation& act, const at::Tensor& t) {
    switch (act.mode) {
      case CUDNN_ACTIVATION_SIGMOID:
        return t.sigmoid();
      case CUDNN_ACTIVATION_RELU:
        return at::where(t < 0, at::zeros_like(t), t);
      case CUDNN_ACTIVATION_TANH:
        return t.tanh();
      case CUDNN_ACTIVATION_CLIPPED_RELU:
        return at::where(t < 0, at::zeros_like(t), at::where(t > act.coef, at::full_like(t, act.coef), t));
      case CUDNN_ACTIVATION_ELU:
        return at::where(t < 0, t.exp().sub(1).mul(act.coef), t);
      case CUDNN_ACTIVATION_SWISH:
        return t.mul(t.mul(act.coef).sigmoid());
      case CUDNN_ACTIVATION_IDENTITY:
        return t;
      default:
        refuse(CUDNN_STATUS_BAD_PARAM, "activation mode ", static_cast<int>(act.mode));
    }
  }

  void answer(const std::vector<std::tuple<int, int, int, int, int64_t>>& candidates, int requested, int* returned,
              perf_t* results) const {
    require(requested >= 1 && returned != nullptr && results != nullptr, CUDNN_STATUS_BAD_PARAM,
            "no room for the results");
    int count = 0;
    for (const auto& [algo, math, status, determinism, bytes] : candidates) {
      if (count == requested) {
        break;
      }
      perf_t& perf = results[count];
      std::memset(&perf, 0, sizeof(perf));
      perf.algo = static_cast<cudnnConvolutionFwdAlgo_t>(algo);
      perf.mathType = static_cast<cudnnMathType_t>(math);
      perf.status = static_cast<cudnnStatus_t>(status);
      perf.determinism = static_cast<cudnnDeterminism_t>(determinism);
      perf.memory = static_cast<size_t>(bytes);
      perf.time = static_cast<float>(count);
      ++count;
    }
    *returned = count;
  }

  std::vector<std::pair<std::string, at::Tensor>> named_;
  ForwardAlgorithmCache cache_;
  int device_depth_ = 0;
  int current_ = 0;
  char handle_tags_[kDevices] = {};
};

// DeviceMemory for a `with` block in Python.
class Memory {
 public:
  void enter() {
    TORCH_CHECK(!memory_, "DeviceMemory already active");
    memory_ = std::make_unique<DeviceMemory>();
  }
  void exit() {
    memory_.reset();
  }

 private:
  std::unique_ptr<DeviceMemory> memory_;
};

using Entry = void (*)(
    const at::Tensor&,
    const at::Tensor&,
    const at::Tensor&,
    const at::Tensor&,
    const at::Tensor&,
    float,
    at::IntArrayRef,
    at::IntArrayRef,
    at::IntArrayRef,
    int64_t,
    bool,
    bool,
    bool,
    cudnnActivationMode_t,
    bool);

// Calls a back-end entry point, with the production argument list, over
// the interpreter.
auto entryPoint(Entry entry) {
  return [entry](Interpreter& self, const at::Tensor& output, const at::Tensor& input, const at::Tensor& weight,
                 const at::Tensor& bias, const at::Tensor& z, double alpha, std::vector<int64_t> stride,
                 std::vector<int64_t> padding, std::vector<int64_t> dilation, int64_t groups, bool benchmark,
                 bool deterministic, bool allow_tf32, int activation_mode, bool with_bias) {
    self.run([&] {
      entry(output, input, weight, bias, z, static_cast<float>(alpha), stride, padding, dilation, groups, benchmark,
            deterministic, allow_tf32, static_cast<cudnnActivationMode_t>(activation_mode), with_bias);
    });
  };
}

// What stands behind the interface: the real library's index limits, and
// whose calls and algorithm cache each thread sees while `interpreter` is
// installed on the calling thread and after.
py::dict libraryState(Interpreter& interpreter) {
  CudnnLegacyCalls& library = CudnnLegacyCalls::library();
  const LegacyIndexLimits limits = library.indexLimits();
  py::dict state;
  state["limits"] = py::make_tuple(limits.max_elements, limits.slice_elements);
  bool library_elsewhere = false;
  bool one_cache = false;
  {
    LegacyCalls::Scope scope(interpreter);
    state["installed_here"] = &LegacyCalls::current() == &interpreter;
    const ForwardAlgorithmCache* cache_here = &library.algorithmCache();
    std::thread other([&] {
      library_elsewhere = &LegacyCalls::current() == &library;
      one_cache = &CudnnLegacyCalls::library().algorithmCache() == cache_here;
    });
    other.join();
  }
  state["library_elsewhere"] = library_elsewhere;
  state["one_cache"] = one_cache;
  state["library_after"] = &LegacyCalls::current() == &library;
  return state;
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  namespace cudnn = quorlin::cuda::cudnn;
  py::class_<Memory>(m, "DeviceMemory")
      .def(py::init<>())
      .def("__enter__", [](Memory& self) { self.enter(); })
      .def("__exit__", [](Memory& self, py::args) { self.exit(); });
  py::class_<Interpreter>(m, "Interpreter")
      .def(py::init<>())
      .def_readwrite("heuristic", &Interpreter::heuristic)
      .def_readwrite("timed", &Interpreter::timed)
      .def_readwrite("workspace_sizes", &Interpreter::workspace_sizes)
      .def_readwrite("largest_free_block", &Interpreter::largest_free_block)
      .def_readwrite("memory", &Interpreter::memory)
      .def_readwrite("capturing", &Interpreter::capturing)
      .def_readwrite("max_elements", &Interpreter::max_elements)
      .def_readwrite("slice_elements", &Interpreter::slice_elements)
      .def_readonly("log", &Interpreter::log)
      .def_property_readonly("current_device", &Interpreter::currentDevice)
      .def("name_buffers", &Interpreter::nameBuffers)
      .def("add_act_out_v7", entryPoint(&cudnn::raw_cudnn_convolution_add_act_out_v7))
      .def("add_act_fallback_out", entryPoint(&cudnn::raw_cudnn_convolution_add_act_fallback_out));
  m.def("library_state", &libraryState);
  // Tensors made within `with on(k)` are memory of device k.
  py::class_<quorlin_test::PlacementScope>(m, "PlacementScope", py::module_local())
      .def("__enter__", [](quorlin_test::PlacementScope& p) { p.enter(); })
      .def("__exit__", [](quorlin_test::PlacementScope& p, py::args) { p.exit(); });
  m.def("on", [](int device) { return new quorlin_test::PlacementScope(device); });
  m.def("suggest_memory_format", [](const at::Tensor& input, const at::Tensor& weight) {
    return static_cast<int>(quorlin::compat::cudnnConvSuggestMemoryFormat(input, weight));
  });
}
