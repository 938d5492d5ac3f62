// A CPU interpreter of the cuBLAS / cuBLASLt calls of the GEMM operators
// (native/cuda/blas_calls.h), for the tests.
//
// Installed on the calling thread, it makes CPU tensors stand for device
// memory: the operators take their CUDA paths on CPU tensors, and every
// library call they make arrives here.  Each call is computed with ATen as
// the library defines it: column-major operands with their operations,
// leading dimensions and batch strides; alpha and beta through the handle's
// (or the matmul descriptor's) pointer mode; data, compute and scale types;
// the cuBLASLt epilogue with its bias and the FP8 scale factors; gemv with
// its increments (negative ones walk from the end), the triangular solves,
// and the batched LU (LAPACK's 1-based pivots), LU solve, QR (Householder
// form) and least squares with their status words, on arrays of matrix
// pointers read from device memory.  cuBLASLt
// descriptors, layouts and preferences are read back with cuBLASLt's own
// getters; the classic calls are taken as passed.
//
// What the library refuses with a status (a leading dimension below the row
// count, a type combination its tables do not list, FP8 operands not in TN
// form, a C operand that aliases D under another layout, ...) is refused
// with that status, and the reason is recorded.  What the library would not
// report but compute wrongly or crash on (an address outside every live
// allocation, alpha read from device memory in host pointer mode, batch
// outputs that overlap, an amax written over an operand) raises an error
// naming the call.  Anything the operators do not use and the interpreter
// does not model raises as well.
//
// Every call is recorded (its arguments as the library saw them) for the
// tests to inspect, as JSON through the quorlin_test_blas operators at the
// end of this file.
//
// Precision follows the compute type: fp64, fp32 (inputs rounded to TF32,
// fp16 or bf16 for the *_FAST_* types; TF32 also for cublasSgemm and
// cublasCgemm when the handle's math mode asks for it), and fp16 compute
// as a sequential fp16 accumulation.  The final combination with alpha,
// beta, C and the epilogue is computed in fp64 and rounded once into D.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Context.h>
#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>
#include <torch/library.h>

#include "cuda/blas_calls.h"
#include "device_memory.h"

namespace {

using quorlin::cuda::blas::BlasCalls;
using quorlin_test::DeviceMemory;

// ---------------------------------------------------------------------------
// Records

using Value = std::variant<int64_t, double, std::string>;

// Holds one recorded call as an ordered list of key/value pairs. The first key is always "call",
// and later keys keep the position where they were first set. The set overloads map each argument
// type to one variant alternative explicitly. Pointers become their integer address, so tests can
// compare the pointers the library was given.
class Record {
 public:
  explicit Record(std::string call) {
    put("call", std::move(call));
  }
  void set(const std::string& key, const std::string& text) {
    put(key, text);
  }
  void set(const std::string& key, const char* text) {
    put(key, std::string(text));
  }
  void set(const std::string& key, double value) {
    put(key, value);
  }
  void set(const std::string& key, int64_t value) {
    put(key, value);
  }
  // Needed alongside the int64_t and double overloads. An int argument converts equally well to
  // either of them, so a call without this overload would be ambiguous.
  void set(const std::string& key, int value) {
    put(key, static_cast<int64_t>(value));
  }
  void set(const std::string& key, const void* address) {
    put(key, static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(address)));
  }
  const std::vector<std::pair<std::string, Value>>& fields() const {
    return fields_;
  }

 private:
  // A linear scan that overwrites an existing key in place, so a key never appears twice and keeps
  // its first position. For example, interpret adds "status" and "refused" to a record that its
  // body may already have filled. Any key not yet present is appended at the end.
  void put(const std::string& key, Value value) {
    for (auto& field : fields_) {
      if (field.first == key) {
        field.second = std::move(value);
        return;
      }
    }
    fields_.emplace_back(key, std::move(value));
  }

  std::vector<std::pair<std::string, Value>> fields_;
};

// Escapes only the quote and the backslash. Every control byte (such as a newline in a refusal
// reason) becomes a space rather than an escape sequence. Bytes from 0x80 up pass through
// unchanged.
void writeJsonString(std::ostringstream& out, const std::string& text) {
  out << '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out << ' ';
    } else {
      out << c;
    }
  }
  out << '"';
}

// Writes a JSON array with one object per record, keeping each record's field order. A precision
// of 17 significant digits lets every double read back exactly. Non-finite doubles are written as
// the bare tokens NaN, Infinity and -Infinity. These lie outside strict JSON, but Python's json
// module parses them.
std::string toJson(const std::vector<Record>& records) {
  std::ostringstream out;
  out.precision(17);
  out << '[';
  for (size_t i = 0; i < records.size(); ++i) {
    out << (i ? ",{" : "{");
    const auto& fields = records[i].fields();
    for (size_t j = 0; j < fields.size(); ++j) {
      if (j) {
        out << ',';
      }
      writeJsonString(out, fields[j].first);
      out << ':';
      const Value& v = fields[j].second;
      if (const auto* s = std::get_if<std::string>(&v)) {
        writeJsonString(out, *s);
      } else if (const auto* d = std::get_if<double>(&v)) {
        if (std::isnan(*d)) {
          out << "NaN";
        } else if (std::isinf(*d)) {
          out << (*d > 0 ? "Infinity" : "-Infinity");
        } else {
          out << *d;
        }
      } else {
        // Neither a string nor a double, so the value holds the int64_t alternative.
        out << std::get<int64_t>(v);
      }
    }
    out << '}';
  }
  out << ']';
  return out.str();
}

// ---------------------------------------------------------------------------
// Refusals and faults

// What the library answers with a status.
struct Refused {
  // Thrown by value from require and caught only in interpret, which turns it into the returned
  // status and records the reason. In the shown code it carries INVALID_VALUE or NOT_SUPPORTED.
  cublasStatus_t status;
  std::string reason;
};

// The reason pieces are joined with c10::str only when the check fails, so passing several pieces
// costs nothing when ok is true.
template <typename... Args>
void require(bool ok, cublasStatus_t status, const Args&... reason) {
  if (!ok) {
    throw Refused{status, c10::str(reason...)};
  }
}

template <typename... Args>
void requireValid(bool ok, const Args&... reason) {
  require(ok, CUBLAS_STATUS_INVALID_VALUE, reason...);
}

template <typename... Args>
void requireSupported(bool ok, const Args&... reason) {
  require(ok, CUBLAS_STATUS_NOT_SUPPORTED, reason...);
}

// ---------------------------------------------------------------------------
// Names

const char* opName(cublasOperation_t op) {
  // Unknown values print as "?". Callers record the operation before they validate it, so a
  // refused call's record still shows the bad value.
  switch (op) {
    case CUBLAS_OP_N:
      return "N";
    case CUBLAS_OP_T:
      return "T";
    case CUBLAS_OP_C:
      return "C";
    default:
      return "?";
  }
}

// Types without a case print their numeric value. A refusal reason can therefore name a type the
// interpreter does not know.
std::string typeName(cudaDataType_t type) {
  switch (type) {
    case CUDA_R_16F:
      return "R_16F";
    case CUDA_R_16BF:
      return "R_16BF";
    case CUDA_R_32F:
      return "R_32F";
    case CUDA_R_64F:
      return "R_64F";
    case CUDA_C_32F:
      return "C_32F";
    case CUDA_C_64F:
      return "C_64F";
    case CUDA_R_8F_E4M3:
      return "R_8F_E4M3";
    case CUDA_R_8F_E5M2:
      return "R_8F_E5M2";
    case CUDA_R_8I:
      return "R_8I";
    case CUDA_R_32I:
      return "R_32I";
    default:
      return "cudaDataType " + std::to_string(static_cast<int>(type));
  }
}

std::string computeName(cublasComputeType_t type) {
  switch (type) {
    case CUBLAS_COMPUTE_16F:
      return "16F";
    case CUBLAS_COMPUTE_16F_PEDANTIC:
      return "16F_PEDANTIC";
    case CUBLAS_COMPUTE_32F:
      return "32F";
    case CUBLAS_COMPUTE_32F_PEDANTIC:
      return "32F_PEDANTIC";
    case CUBLAS_COMPUTE_32F_FAST_16F:
      return "32F_FAST_16F";
    case CUBLAS_COMPUTE_32F_FAST_16BF:
      return "32F_FAST_16BF";
    case CUBLAS_COMPUTE_32F_FAST_TF32:
      return "32F_FAST_TF32";
    case CUBLAS_COMPUTE_64F:
      return "64F";
    case CUBLAS_COMPUTE_64F_PEDANTIC:
      return "64F_PEDANTIC";
    case CUBLAS_COMPUTE_32I:
      return "32I";
    default:
      return "cublasComputeType " + std::to_string(static_cast<int>(type));
  }
}

std::string epilogueName(cublasLtEpilogue_t epilogue) {
  switch (epilogue) {
    case CUBLASLT_EPILOGUE_DEFAULT:
      return "DEFAULT";
    case CUBLASLT_EPILOGUE_RELU:
      return "RELU";
    case CUBLASLT_EPILOGUE_BIAS:
      return "BIAS";
    case CUBLASLT_EPILOGUE_RELU_BIAS:
      return "RELU_BIAS";
    case CUBLASLT_EPILOGUE_GELU:
      return "GELU";
    case CUBLASLT_EPILOGUE_GELU_BIAS:
      return "GELU_BIAS";
    default:
      return "cublasLtEpilogue " + std::to_string(static_cast<int>(epilogue));
  }
}

// The low four bits are decoded as the base mode. The reduced-precision flag is tested as a
// separate bit and appended, so a mode with both set prints as
// "TF32_TENSOR_OP|DISALLOW_REDUCED_PRECISION_REDUCTION". An unknown base prints as its number.
std::string mathModeName(cublasMath_t mode) {
  const int value = static_cast<int>(mode);
  std::string name;
  switch (value & 0xf) {
    case CUBLAS_DEFAULT_MATH:
      name = "DEFAULT";
      break;
    case CUBLAS_TENSOR_OP_MATH:
      name = "TENSOR_OP";
      break;
    case CUBLAS_PEDANTIC_MATH:
      name = "PEDANTIC";
      break;
    case CUBLAS_TF32_TENSOR_OP_MATH:
      name = "TF32_TENSOR_OP";
      break;
    default:
      name = std::to_string(value & 0xf);
  }
  if (value & CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION) {
    name += "|DISALLOW_REDUCED_PRECISION_REDUCTION";
  }
  return name;
}

// ---------------------------------------------------------------------------
// Types and operands

std::optional<at::ScalarType> scalarTypeOf(cudaDataType_t type) {
  // R_8I and R_32I have names but no ATen type here. For example, cublasSgemmEx with 8-bit integer
  // inputs passes sgemmExSupported but is then refused by requireScalarType.
  switch (type) {
    case CUDA_R_16F:
      return at::kHalf;
    case CUDA_R_16BF:
      return at::kBFloat16;
    case CUDA_R_32F:
      return at::kFloat;
    case CUDA_R_64F:
      return at::kDouble;
    case CUDA_C_32F:
      return at::kComplexFloat;
    case CUDA_C_64F:
      return at::kComplexDouble;
    case CUDA_R_8F_E4M3:
      return at::kFloat8_e4m3fn;
    case CUDA_R_8F_E5M2:
      return at::kFloat8_e5m2;
    default:
      return std::nullopt;
  }
}

at::ScalarType requireScalarType(cudaDataType_t type, const char* what) {
  const std::optional<at::ScalarType> st = scalarTypeOf(type);
  // An unknown type yields NOT_SUPPORTED rather than a hard error, so the library's answer is
  // reported as a status.
  requireSupported(st.has_value(), what, " of ", typeName(type), " is not a type this interpreter knows");
  return *st;
}

bool isComplex(cudaDataType_t type) {
  return type == CUDA_C_32F || type == CUDA_C_64F;
}

bool isFloat8(cudaDataType_t type) {
  return type == CUDA_R_8F_E4M3 || type == CUDA_R_8F_E5M2;
}

bool isValidOp(cublasOperation_t op) {
  return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C;
}

// A rows x cols column-major matrix with leading dimension `ld` at `address`
// in the memory of device `device`.
at::Tensor colMajor(
    int device,
    const void* address,
    at::ScalarType type,
    int64_t rows,
    int64_t cols,
    int64_t ld,
    const std::string& what) {
  // Strides {1, ld} put element (i, j) at i + j * ld elements from the address. For example, with
  // ld 4, element (2, 1) of a 3 x 2 matrix is element 6. DeviceMemory::viewOn is given the device
  // and `what`, so an operand outside that memory is reported under its own name.
  return DeviceMemory::viewOn(device, address, type, {rows, cols}, {1, ld}, what);
}

// For OP_N and OP_T the result is a view over the operand, with no copy. OP_C conjugates complex
// operands and, for real ones, is the same as OP_T. resolve_conj turns the lazy conjugation into
// plain values before conversions and mm see them. Every value other than N and T takes the
// default branch; callers check isValidOp first.
at::Tensor applyOp(const at::Tensor& x, cublasOperation_t op) {
  switch (op) {
    case CUBLAS_OP_N:
      return x;
    case CUBLAS_OP_T:
      return x.t();
    default:
      return x.is_complex() ? x.t().conj().resolve_conj() : x.t();
  }
}

// The rows and columns of X where op(X) is rows x cols.
std::pair<int64_t, int64_t> storedShape(cublasOperation_t op, int64_t rows, int64_t cols) {
  // For OP_N, X is stored as op(X) is. Otherwise rows and columns swap: op(A) of m x k with OP_T
  // means A is stored k x m.
  return op == CUBLAS_OP_N ? std::make_pair(rows, cols) : std::make_pair(cols, rows);
}

// fp32 values rounded to TF32 (10 mantissa bits, to nearest, ties away),
// as the tensor cores read them.
at::Tensor roundToTf32(const at::Tensor& x) {
  // Works on the float bit patterns. Complex tensors are viewed as pairs of floats, and
  // contiguous() is needed before the int view. Because floats are sign-magnitude, rounding the
  // magnitude bits rounds negative values symmetrically.
  at::Tensor real = x.is_complex() ? at::view_as_real(x.contiguous()) : x.contiguous();
  at::Tensor bits = real.view(at::kInt);
  // 0x1000 is half the weight of the lowest kept bit (bit 13), and ~0x1fff clears the 13 dropped
  // mantissa bits, keeping 10. For example, dropped bits of exactly 0x1000 carry into bit 13,
  // which is ties away from zero. A carry out of the mantissa raises the exponent, which is the
  // correct rounded value.
  bits = at::bitwise_and(bits + 0x1000, static_cast<int64_t>(~0x1fff));
  at::Tensor rounded = bits.view(at::kFloat);
  return x.is_complex() ? at::view_as_complex(rounded) : rounded;
}

at::ScalarType floatOf(bool complex) {
  return complex ? at::kComplexFloat : at::kFloat;
}

at::ScalarType doubleOf(bool complex) {
  return complex ? at::kComplexDouble : at::kDouble;
}

// op(A) x op(B) in the precision of `compute` (fp32 or fp64 result).
at::Tensor product(const at::Tensor& a, const at::Tensor& b, cublasComputeType_t compute) {
  // Operands are first converted to the compute type's input precision; the result is fp32 or fp64
  // for callers to widen. Complex data stays complex for the fp32, TF32 and fp64 cases. The
  // FAST_16F and FAST_16BF cases convert the inputs to half or bfloat16 and back to fp32 before
  // the fp32 mm.
  const bool complex = a.is_complex() || b.is_complex();
  switch (compute) {
    case CUBLAS_COMPUTE_64F:
    case CUBLAS_COMPUTE_64F_PEDANTIC:
      return at::mm(a.to(doubleOf(complex)), b.to(doubleOf(complex)));
    case CUBLAS_COMPUTE_32F:
    case CUBLAS_COMPUTE_32F_PEDANTIC:
      return at::mm(a.to(floatOf(complex)), b.to(floatOf(complex)));
    case CUBLAS_COMPUTE_32F_FAST_TF32:
      return at::mm(roundToTf32(a.to(floatOf(complex))), roundToTf32(b.to(floatOf(complex))));
    case CUBLAS_COMPUTE_32F_FAST_16F:
      return at::mm(a.to(at::kHalf).to(at::kFloat), b.to(at::kHalf).to(at::kFloat));
    case CUBLAS_COMPUTE_32F_FAST_16BF:
      return at::mm(a.to(at::kBFloat16).to(at::kFloat), b.to(at::kBFloat16).to(at::kFloat));
    case CUBLAS_COMPUTE_16F:
    case CUBLAS_COMPUTE_16F_PEDANTIC: {
      // Every partial sum rounded to fp16, term by term.
      const at::Tensor af = a.to(at::kFloat);
      const at::Tensor bf = b.to(at::kFloat);
      at::Tensor acc = at::zeros({a.size(0), b.size(1)}, at::kHalf);
      for (int64_t i = 0; i < a.size(1); ++i) {
        acc = (acc.to(at::kFloat) + af.select(1, i).unsqueeze(1) * bf.select(0, i).unsqueeze(0)).to(at::kHalf);
      }
      return acc.to(at::kFloat);
    }
    default:
      // A compute type not listed raises a c10::Error, which interpret reports as an error naming
      // the call, not as a status.
      TORCH_CHECK(false, "BlasInterpreter: compute type ", computeName(compute), " is not interpreted");
  }
}

// cuBLASLt's default minimum alignment of each matrix, and the largest that
// the interpreter measures.
constexpr uint32_t kMaxAlignment = 256;
// What FP8 matmuls need of every matrix: its pointer, rows and leading
// dimension in multiples of 16 bytes.
constexpr uint32_t kFp8Alignment = 16;

// Largest power of two, at most 256, dividing `address`: its alignment on a
// GPU too, since blocks start 256-byte aligned there as here.
uint32_t addressAlignment(const void* address) {
  // Doubles the candidate while the address is divisible by twice that value. An address ending in
  // 0x40 gives 64, an odd one gives 1, and an address divisible by 256 (including null) stops at
  // the cap of 256.
  const auto value = reinterpret_cast<uintptr_t>(address);
  uint32_t alignment = 1;
  while (alignment < kMaxAlignment && value % (alignment * 2) == 0) {
    alignment *= 2;
  }
  return alignment;
}

// Whether cuBLASLt has a kernel for a matrix of `type` that it is told is
// `preferred`-byte aligned: element-aligned is enough, except in FP8
// matmuls, whose kernels read every matrix in 16-byte vectors (see
// LtProblem's checks).
bool kernelExists(uint32_t preferred, cudaDataType_t type, bool fp8_matmul) {
  // Types without an ATen mapping count as one-byte elements. For example, an fp32 matrix that the
  // heuristic is told is 4-byte aligned has a kernel, while one told 2 does not. In an FP8 matmul
  // every matrix needs 16 bytes, so a bfloat16 C told 8 is refused.
  const std::optional<at::ScalarType> st = scalarTypeOf(type);
  const auto item = static_cast<uint32_t>(st.has_value() ? c10::elementSize(*st) : 1);
  return preferred >= (fp8_matmul ? kFp8Alignment : item);
}

// Writes `value` (fp64 or complex fp64) into `out`, rounding once.  Float8
// results saturate to the format's largest finite value, as cuBLASLt
// converts them.
void store(const at::Tensor& out, at::Tensor value) {
  const at::ScalarType type = out.scalar_type();
  if (type == at::kFloat8_e4m3fn) {
    // The clamp happens before the conversion in copy_, so out-of-range results land on the
    // largest finite value of the format.
    value = value.clamp(-448.0, 448.0);
  } else if (type == at::kFloat8_e5m2) {
    value = value.clamp(-57344.0, 57344.0);
  }
  // copy_ converts from fp64 (or complex fp64) to out's dtype in one step, which is the single
  // rounding of the result.
  out.copy_(value);
}

// ---------------------------------------------------------------------------
// The interpreter

class BlasInterpreter final : public BlasCalls {
 public:
  // One device per entry of `capabilities` (its compute capability);
  // device 0 is current.
  BlasInterpreter(std::vector<std::pair<int, int>> capabilities, int candidates)
      : capabilities_(std::move(capabilities)), candidates_(candidates), devices_(capabilities_.size()) {
    // devices_ is sized from capabilities_ after capabilities_ has been moved into. That works
    // only because capabilities_ is declared before devices_ and is therefore initialized first.
    // candidates_ is the number of algorithms the heuristic hands out; a negative value makes it
    // refuse.
    TORCH_CHECK(!capabilities_.empty(), "BlasInterpreter: no device");
  }

  std::string recordsJson() const {
    return toJson(records_);
  }

  // How many times the cuBLAS handle was asked for.
  int64_t handlesTaken() const {
    return handles_taken_;
  }

  // Only changes what streamCapturing answers. No other call here consults it.
  void setCapturing(bool capturing) {
    capturing_ = capturing;
  }

  // ---- The device

  // Device memory is what a recorded block of a device holds; host blocks
  // and memory the recorder never saw (made before the interpreter was
  // installed) are host memory.  A tensor without memory is on the current
  // device.
  int placeOf(const at::Tensor& t) const {
    // A tensor with no data pointer (for example, one with zero bytes) reports the current device.
    // Memory that DeviceMemory does not know as a live block counts as host memory.
    const void* data = t.has_storage() ? t.storage().data() : nullptr;
    if (data == nullptr) {
      return current_;
    }
    return DeviceMemory::isLive(data) ? DeviceMemory::placeOf(data, "tensor") : DeviceMemory::kHost;
  }

  // Real CUDA tensors are never device tensors here. Only CPU tensors whose memory DeviceMemory
  // places on a device count.
  bool isDeviceTensor(const at::Tensor& t) override {
    return t.is_cpu() && placeOf(t) != DeviceMemory::kHost;
  }

  // Tensors on a non-CPU device keep their own device. CPU tensors map to cpu or cuda:k according
  // to where DeviceMemory placed their memory.
  c10::Device deviceOf(const at::Tensor& t) override {
    if (!t.is_cpu()) {
      return t.device();
    }
    const int place = placeOf(t);
    return place == DeviceMemory::kHost ? c10::Device(c10::kCPU)
                                        : c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(place));
  }

  // Undefined arguments are skipped. Every defined one must be in device memory and on the same
  // device as the first defined one, otherwise a c10::Error is raised, as the ATen check it stands
  // in for would raise.
  void checkAllSameGPU(at::CheckedFrom c, at::ArrayRef<at::TensorArg> tensors) override {
    const at::TensorArg* first = nullptr;
    for (const at::TensorArg& t : tensors) {
      if (!t->defined()) {
        continue;
      }
      TORCH_CHECK(
          isDeviceTensor(*t), "Tensor for ", t, " is not in device memory (while checking arguments for ", c, ")");
      if (first == nullptr) {
        first = &t;
        continue;
      }
      TORCH_CHECK(
          placeOf(*t) == placeOf(**first), "Expected tensor for ", t, " to have the same device as tensor for ",
          *first, "; but device ", placeOf(*t), " does not equal ", placeOf(**first),
          " (while checking arguments for ", c, ")");
    }
  }

  // The returned Scope switches current_ and restores the value it saw when destroyed. Nested
  // scopes must therefore end in reverse order. Its Placement member directs new tensors to that
  // device's memory for as long as the scope lives.
  std::unique_ptr<DeviceScope> useDevice(c10::Device device) override {
    const int index = deviceIndex(device, "useDevice");
    struct Scope final : DeviceScope {
      Scope(int& current, int device) : current(current), previous(current), placement(device) {
        current = device;
      }
      ~Scope() override {
        current = previous;
      }
      int& current;
      int previous;
      DeviceMemory::Placement placement;
    };
    return std::make_unique<Scope>(current_, index);
  }

  at::Tensor emptyOnDevice(c10::Device device, at::IntArrayRef sizes, const at::TensorOptions& options) override {
    // The Placement lives only for this statement, so just this allocation lands in the device's
    // memory. The tensor itself is a CPU tensor.
    const DeviceMemory::Placement placement(deviceIndex(device, "emptyOnDevice"));
    return at::empty(sizes, options.device(c10::kCPU));
  }

  std::pair<int, int> computeCapability() override {
    // Indexed by current_, so the answer follows useDevice. deviceIndex guarantees current_ stays
    // within capabilities_.
    return capabilities_[static_cast<size_t>(current_)];
  }

  // Every call resets the current device's math mode from the TF32 flags, so a setMathMode lasts
  // only until the next handle() call. The handle is the address of that device's token, which is
  // what checkHandle later compares against.
  cublasHandle_t handle() override {
    // As PyTorch hands out its handles: the math mode follows the TF32 flag.
    const bool tf32 = !at::NoTF32Guard::should_disable_tf32() && at::globalContext().allowTF32CuBLAS();
    dev().math_mode = tf32 ? CUBLAS_TF32_TENSOR_OP_MATH : CUBLAS_DEFAULT_MATH;
    ++handles_taken_;
    return reinterpret_cast<cublasHandle_t>(&dev().handle_token);
  }

  cublasLtHandle_t ltHandle() override {
    return reinterpret_cast<cublasLtHandle_t>(&dev().lt_handle_token);
  }

  cudaStream_t stream() override {
    return reinterpret_cast<cudaStream_t>(&dev().stream_token);
  }

  bool streamCapturing() override {
    return capturing_;
  }

  c10::DataPtr allocateWorkspace(size_t bytes) override {
    // Placement makes this one allocation count as memory of the current device.
    const DeviceMemory::Placement placement(current_);
    return c10::GetCPUAllocator()->allocate(bytes);
  }

  // ---- Handle state

  cublasStatus_t getMathMode(cublasHandle_t handle, cublasMath_t* mode) override {
    // Passed recorded = false, so a successful read adds no record. A refusal such as a null
    // `mode` is still recorded, because interpret records refusals regardless.
    return interpret("cublasGetMathMode", [&](Record& r) {
      checkHandle(handle);
      requireValid(mode != nullptr, "mode is null");
      *mode = dev().math_mode;
      r.set("mode", mathModeName(dev().math_mode));
    }, /*recorded=*/false);
  }

  cublasStatus_t setMathMode(cublasHandle_t handle, cublasMath_t mode) override {
    return interpret("cublasSetMathMode", [&](Record& r) {
      checkHandle(handle);
      // The mode is recorded before it is checked, so a refused call shows the mode it was given.
      // Only the low four bits are checked, so the reduced-precision flag may be set on any of the
      // four base modes.
      r.set("mode", mathModeName(mode));
      const int base = static_cast<int>(mode) & 0xf;
      requireValid(
          base == CUBLAS_DEFAULT_MATH || base == CUBLAS_TENSOR_OP_MATH || base == CUBLAS_PEDANTIC_MATH ||
              base == CUBLAS_TF32_TENSOR_OP_MATH,
          "invalid math mode ", static_cast<int>(mode));
      dev().math_mode = mode;
    });
  }

  cublasStatus_t getPointerMode(cublasHandle_t handle, cublasPointerMode_t* mode) override {
    return interpret("cublasGetPointerMode", [&](Record&) {
      checkHandle(handle);
      requireValid(mode != nullptr, "mode is null");
      *mode = dev().pointer_mode;
    }, /*recorded=*/false);
  }

  cublasStatus_t setPointerMode(cublasHandle_t handle, cublasPointerMode_t mode) override {
    return interpret("cublasSetPointerMode", [&](Record& r) {
      checkHandle(handle);
      // Recorded only after the check, so a refused record carries no mode.
      requireValid(mode == CUBLAS_POINTER_MODE_HOST || mode == CUBLAS_POINTER_MODE_DEVICE, "invalid pointer mode");
      r.set("mode", mode == CUBLAS_POINTER_MODE_HOST ? "HOST" : "DEVICE");
      dev().pointer_mode = mode;
    });
  }

  // ---- GEMM

  cublasStatus_t dgemm(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const double* alpha, const double* A, int lda, const double* B, int ldb, const double* beta, double* C,
      int ldc) override {
    // GemmArgs is filled positionally, so the order here must follow its field order. A single
    // GEMM has zero strides and one batch, and its alpha and beta have the data type itself.
    return classicGemm(
        "cublasDgemm", handle, {transa, transb, m, n, k, alpha, A, CUDA_R_64F, lda, 0, B, CUDA_R_64F, ldb, 0, beta, C,
                                CUDA_R_64F, ldc, 0, 1, CUBLAS_COMPUTE_64F, CUDA_R_64F});
  }

  cublasStatus_t sgemm(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const float* alpha, const float* A, int lda, const float* B, int ldb, const float* beta, float* C,
      int ldc) override {
    // singleCompute reads the current math mode at the moment of the call. A handle taken with
    // TF32 allowed therefore makes this a FAST_TF32 product.
    return classicGemm(
        "cublasSgemm", handle, {transa, transb, m, n, k, alpha, A, CUDA_R_32F, lda, 0, B, CUDA_R_32F, ldb, 0, beta, C,
                                CUDA_R_32F, ldc, 0, 1, singleCompute(), CUDA_R_32F});
  }

  cublasStatus_t zgemm(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda, const cuDoubleComplex* B, int ldb,
      const cuDoubleComplex* beta, cuDoubleComplex* C, int ldc) override {
    return classicGemm(
        "cublasZgemm", handle, {transa, transb, m, n, k, alpha, A, CUDA_C_64F, lda, 0, B, CUDA_C_64F, ldb, 0, beta, C,
                                CUDA_C_64F, ldc, 0, 1, CUBLAS_COMPUTE_64F, CUDA_C_64F});
  }

  cublasStatus_t cgemm(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const cuComplex* alpha, const cuComplex* A, int lda, const cuComplex* B, int ldb, const cuComplex* beta,
      cuComplex* C, int ldc) override {
    return classicGemm(
        "cublasCgemm", handle, {transa, transb, m, n, k, alpha, A, CUDA_C_32F, lda, 0, B, CUDA_C_32F, ldb, 0, beta, C,
                                CUDA_C_32F, ldc, 0, 1, singleCompute(), CUDA_C_32F});
  }

  cublasStatus_t sgemmEx(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const float* alpha, const void* A, cudaDataType Atype, int lda, const void* B, cudaDataType Btype, int ldb,
      const float* beta, void* C, cudaDataType Ctype, int ldc) override {
    // Compute is fixed at 32F and alpha and beta are read as floats whatever the data types are.
    // Only the type table limits A, B and C.
    return classicGemm(
        "cublasSgemmEx", handle, {transa, transb, m, n, k, alpha, A, Atype, lda, 0, B, Btype, ldb, 0, beta, C, Ctype,
                                  ldc, 0, 1, CUBLAS_COMPUTE_32F, CUDA_R_32F},
        &sgemmExSupported);
  }

  cublasStatus_t gemmEx(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const void* alpha, const void* A, cudaDataType Atype, int lda, const void* B, cudaDataType Btype, int ldb,
      const void* beta, void* C, cudaDataType Ctype, int ldc, cublasComputeType_t computeType,
      cublasGemmAlgo_t algo) override {
    // The algorithm is recorded but has no effect on the result. alpha and beta are read in the
    // type exScaleType derives: for example, compute 16F reads them as halves.
    return classicGemm(
        "cublasGemmEx", handle, {transa, transb, m, n, k, alpha, A, Atype, lda, 0, B, Btype, ldb, 0, beta, C, Ctype,
                                 ldc, 0, 1, computeType, exScaleType(computeType, Ctype)},
        &gemmExSupported, algo);
  }

  // ---- Strided-batched GEMM

  cublasStatus_t dgemmStridedBatched(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const double* alpha, const double* A, int lda, long long strideA, const double* B, int ldb, long long strideB,
      const double* beta, double* C, int ldc, long long strideC, int batchCount) override {
    // The trailing true marks the call as batched. It makes the strides and batch count appear in
    // the record and gives operand names a "[i]" suffix in errors.
    return classicGemm(
        "cublasDgemmStridedBatched", handle,
        {transa, transb, m, n, k, alpha, A, CUDA_R_64F, lda, strideA, B, CUDA_R_64F, ldb, strideB, beta, C,
         CUDA_R_64F, ldc, strideC, batchCount, CUBLAS_COMPUTE_64F, CUDA_R_64F, true});
  }

  cublasStatus_t sgemmStridedBatched(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const float* alpha, const float* A, int lda, long long strideA, const float* B, int ldb, long long strideB,
      const float* beta, float* C, int ldc, long long strideC, int batchCount) override {
    return classicGemm(
        "cublasSgemmStridedBatched", handle,
        {transa, transb, m, n, k, alpha, A, CUDA_R_32F, lda, strideA, B, CUDA_R_32F, ldb, strideB, beta, C,
         CUDA_R_32F, ldc, strideC, batchCount, singleCompute(), CUDA_R_32F, true});
  }

  cublasStatus_t zgemmStridedBatched(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda, long long strideA, const cuDoubleComplex* B,
      int ldb, long long strideB, const cuDoubleComplex* beta, cuDoubleComplex* C, int ldc, long long strideC,
      int batchCount) override {
    return classicGemm(
        "cublasZgemmStridedBatched", handle,
        {transa, transb, m, n, k, alpha, A, CUDA_C_64F, lda, strideA, B, CUDA_C_64F, ldb, strideB, beta, C,
         CUDA_C_64F, ldc, strideC, batchCount, CUBLAS_COMPUTE_64F, CUDA_C_64F, true});
  }

  cublasStatus_t cgemmStridedBatched(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const cuComplex* alpha, const cuComplex* A, int lda, long long strideA, const cuComplex* B, int ldb,
      long long strideB, const cuComplex* beta, cuComplex* C, int ldc, long long strideC, int batchCount) override {
    return classicGemm(
        "cublasCgemmStridedBatched", handle,
        {transa, transb, m, n, k, alpha, A, CUDA_C_32F, lda, strideA, B, CUDA_C_32F, ldb, strideB, beta, C,
         CUDA_C_32F, ldc, strideC, batchCount, singleCompute(), CUDA_C_32F, true});
  }

  cublasStatus_t gemmStridedBatchedEx(
      cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
      const void* alpha, const void* A, cudaDataType Atype, int lda, long long strideA, const void* B,
      cudaDataType Btype, int ldb, long long strideB, const void* beta, void* C, cudaDataType Ctype, int ldc,
      long long strideC, int batchCount, cublasComputeType_t computeType, cublasGemmAlgo_t algo) override {
    return classicGemm(
        "cublasGemmStridedBatchedEx", handle,
        {transa, transb, m, n, k, alpha, A, Atype, lda, strideA, B, Btype, ldb, strideB, beta, C, Ctype, ldc, strideC,
         batchCount, computeType, exScaleType(computeType, Ctype), true},
        &gemmExSupported, algo);
  }

  // ---- Dot products

  cublasStatus_t ddot(
      cublasHandle_t handle, int n, const double* x, int incx, const double* y, int incy, double* result) override {
    // Conjugation is off for the real and *dotu calls and on for *dotc. The execution type equals
    // the data type.
    return dot("cublasDdot", handle, n, x, incx, y, incy, result, CUDA_R_64F, CUDA_R_64F, false);
  }
  cublasStatus_t sdot(
      cublasHandle_t handle, int n, const float* x, int incx, const float* y, int incy, float* result) override {
    return dot("cublasSdot", handle, n, x, incx, y, incy, result, CUDA_R_32F, CUDA_R_32F, false);
  }
  cublasStatus_t zdotu(
      cublasHandle_t handle, int n, const cuDoubleComplex* x, int incx, const cuDoubleComplex* y, int incy,
      cuDoubleComplex* result) override {
    return dot("cublasZdotu", handle, n, x, incx, y, incy, result, CUDA_C_64F, CUDA_C_64F, false);
  }
  cublasStatus_t cdotu(
      cublasHandle_t handle, int n, const cuComplex* x, int incx, const cuComplex* y, int incy,
      cuComplex* result) override {
    return dot("cublasCdotu", handle, n, x, incx, y, incy, result, CUDA_C_32F, CUDA_C_32F, false);
  }
  cublasStatus_t zdotc(
      cublasHandle_t handle, int n, const cuDoubleComplex* x, int incx, const cuDoubleComplex* y, int incy,
      cuDoubleComplex* result) override {
    return dot("cublasZdotc", handle, n, x, incx, y, incy, result, CUDA_C_64F, CUDA_C_64F, true);
  }
  cublasStatus_t cdotc(
      cublasHandle_t handle, int n, const cuComplex* x, int incx, const cuComplex* y, int incy,
      cuComplex* result) override {
    return dot("cublasCdotc", handle, n, x, incx, y, incy, result, CUDA_C_32F, CUDA_C_32F, true);
  }
  cublasStatus_t dotEx(
      cublasHandle_t handle, int n, const void* x, cudaDataType xType, int incx, const void* y, cudaDataType yType,
      int incy, void* result, cudaDataType resultType, cudaDataType executionType) override {
    // The types are recorded before the table is checked, so a refused call still shows them.
    // dotBody records the rest, including the handle check, once the table has passed.
    return interpret("cublasDotEx", [&](Record& r) {
      r.set("x_type", typeName(xType));
      r.set("result_type", typeName(resultType));
      r.set("execution_type", typeName(executionType));
      // cuBLAS's table: x, y and the result of one type, executed in fp32
      // for the 16-bit types and in the type itself otherwise.
      const bool supported = xType == yType && xType == resultType &&
          ((xType == CUDA_R_16F || xType == CUDA_R_16BF || xType == CUDA_R_32F) ? executionType == CUDA_R_32F
           : (xType == CUDA_R_64F || xType == CUDA_C_32F || xType == CUDA_C_64F) ? executionType == xType
                                                                                  : false);
      requireSupported(
          supported, "no cublasDotEx for x ", typeName(xType), ", y ", typeName(yType), ", result ",
          typeName(resultType), " executed in ", typeName(executionType));
      dotBody(r, handle, n, x, incx, y, incy, result, xType, executionType, false);
    });
  }

  // ---- Matrix-vector products

  cublasStatus_t dgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const double* alpha,
      const double* A, int lda, const double* x, int incx, const double* beta, double* y, int incy) override {
    // The data type also serves as the type of alpha and beta.
    return gemvCall("cublasDgemv", handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy, CUDA_R_64F);
  }
  cublasStatus_t sgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const float* alpha,
      const float* A, int lda, const float* x, int incx, const float* beta, float* y, int incy) override {
    return gemvCall("cublasSgemv", handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy, CUDA_R_32F);
  }
  cublasStatus_t zgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const cuDoubleComplex* alpha,
      const cuDoubleComplex* A, int lda, const cuDoubleComplex* x, int incx, const cuDoubleComplex* beta,
      cuDoubleComplex* y, int incy) override {
    return gemvCall("cublasZgemv", handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy, CUDA_C_64F);
  }
  cublasStatus_t cgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const cuComplex* alpha,
      const cuComplex* A, int lda, const cuComplex* x, int incx, const cuComplex* beta, cuComplex* y,
      int incy) override {
    return gemvCall("cublasCgemv", handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy, CUDA_C_32F);
  }

  // ---- Triangular solves

  cublasStatus_t strsm(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans,
      cublasDiagType_t diag, int m, int n, const float* alpha, const float* A, int lda, float* B, int ldb) override {
    // The data type also serves as the type of alpha.
    return trsmCall("cublasStrsm", handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, CUDA_R_32F);
  }
  cublasStatus_t dtrsm(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans,
      cublasDiagType_t diag, int m, int n, const double* alpha, const double* A, int lda, double* B,
      int ldb) override {
    return trsmCall("cublasDtrsm", handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, CUDA_R_64F);
  }
  cublasStatus_t ctrsm(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans,
      cublasDiagType_t diag, int m, int n, const cuComplex* alpha, const cuComplex* A, int lda, cuComplex* B,
      int ldb) override {
    return trsmCall("cublasCtrsm", handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, CUDA_C_32F);
  }
  cublasStatus_t ztrsm(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo, cublasOperation_t trans,
      cublasDiagType_t diag, int m, int n, const cuDoubleComplex* alpha, const cuDoubleComplex* A, int lda,
      cuDoubleComplex* B, int ldb) override {
    return trsmCall("cublasZtrsm", handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, CUDA_C_64F);
  }

  cublasStatus_t strsmBatched(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const float* alpha, const float* const A[],
      int lda, float* const B[], int ldb, int batchCount) override {
    // A and B are device-memory arrays of matrix pointers. They are read through pointerArray.
    return trsmBatchedCall("cublasStrsmBatched", handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb,
        batchCount, CUDA_R_32F);
  }
  cublasStatus_t dtrsmBatched(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const double* alpha, const double* const A[],
      int lda, double* const B[], int ldb, int batchCount) override {
    return trsmBatchedCall("cublasDtrsmBatched", handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb,
        batchCount, CUDA_R_64F);
  }
  cublasStatus_t ctrsmBatched(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const cuComplex* alpha,
      const cuComplex* const A[], int lda, cuComplex* const B[], int ldb, int batchCount) override {
    return trsmBatchedCall("cublasCtrsmBatched", handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb,
        batchCount, CUDA_C_32F);
  }
  cublasStatus_t ztrsmBatched(cublasHandle_t handle, cublasSideMode_t side, cublasFillMode_t uplo,
      cublasOperation_t trans, cublasDiagType_t diag, int m, int n, const cuDoubleComplex* alpha,
      const cuDoubleComplex* const A[], int lda, cuDoubleComplex* const B[], int ldb, int batchCount) override {
    return trsmBatchedCall("cublasZtrsmBatched", handle, side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb,
        batchCount, CUDA_C_64F);
  }

  // ---- Batched LU, QR and least squares

  cublasStatus_t sgetrfBatched(cublasHandle_t handle, int n, float* const A[], int lda, int* P, int* info,
      int batchSize) override {
    // A null P selects factorization without row interchanges.
    return getrfBatchedCall("cublasSgetrfBatched", handle, n, A, lda, P, info, batchSize, CUDA_R_32F);
  }
  cublasStatus_t dgetrfBatched(cublasHandle_t handle, int n, double* const A[], int lda, int* P, int* info,
      int batchSize) override {
    return getrfBatchedCall("cublasDgetrfBatched", handle, n, A, lda, P, info, batchSize, CUDA_R_64F);
  }
  cublasStatus_t cgetrfBatched(cublasHandle_t handle, int n, cuComplex* const A[], int lda, int* P, int* info,
      int batchSize) override {
    return getrfBatchedCall("cublasCgetrfBatched", handle, n, A, lda, P, info, batchSize, CUDA_C_32F);
  }
  cublasStatus_t zgetrfBatched(cublasHandle_t handle, int n, cuDoubleComplex* const A[], int lda, int* P, int* info,
      int batchSize) override {
    return getrfBatchedCall("cublasZgetrfBatched", handle, n, A, lda, P, info, batchSize, CUDA_C_64F);
  }

  cublasStatus_t sgetrsBatched(cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs,
      const float* const Aarray[], int lda, const int* devIpiv, float* const Barray[], int ldb, int* info,
      int batchSize) override {
    // devIpiv holds getrf's 1-based pivots, n per matrix.
    return getrsBatchedCall("cublasSgetrsBatched", handle, trans, n, nrhs, Aarray, lda, devIpiv, Barray, ldb, info,
        batchSize, CUDA_R_32F);
  }
  cublasStatus_t dgetrsBatched(cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs,
      const double* const Aarray[], int lda, const int* devIpiv, double* const Barray[], int ldb, int* info,
      int batchSize) override {
    return getrsBatchedCall("cublasDgetrsBatched", handle, trans, n, nrhs, Aarray, lda, devIpiv, Barray, ldb, info,
        batchSize, CUDA_R_64F);
  }
  cublasStatus_t cgetrsBatched(cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs,
      const cuComplex* const Aarray[], int lda, const int* devIpiv, cuComplex* const Barray[], int ldb, int* info,
      int batchSize) override {
    return getrsBatchedCall("cublasCgetrsBatched", handle, trans, n, nrhs, Aarray, lda, devIpiv, Barray, ldb, info,
        batchSize, CUDA_C_32F);
  }
  cublasStatus_t zgetrsBatched(cublasHandle_t handle, cublasOperation_t trans, int n, int nrhs,
      const cuDoubleComplex* const Aarray[], int lda, const int* devIpiv, cuDoubleComplex* const Barray[], int ldb,
      int* info, int batchSize) override {
    return getrsBatchedCall("cublasZgetrsBatched", handle, trans, n, nrhs, Aarray, lda, devIpiv, Barray, ldb, info,
        batchSize, CUDA_C_64F);
  }

  cublasStatus_t sgelsBatched(cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs,
      float* const Aarray[], int lda, float* const Carray[], int ldc, int* info, int* devInfoArray,
      int batchSize) override {
    // info is a host status word, and devInfoArray holds one device int per matrix.
    return gelsBatchedCall("cublasSgelsBatched", handle, trans, m, n, nrhs, Aarray, lda, Carray, ldc, info,
        devInfoArray, batchSize, CUDA_R_32F);
  }
  cublasStatus_t dgelsBatched(cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs,
      double* const Aarray[], int lda, double* const Carray[], int ldc, int* info, int* devInfoArray,
      int batchSize) override {
    return gelsBatchedCall("cublasDgelsBatched", handle, trans, m, n, nrhs, Aarray, lda, Carray, ldc, info,
        devInfoArray, batchSize, CUDA_R_64F);
  }
  cublasStatus_t cgelsBatched(cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs,
      cuComplex* const Aarray[], int lda, cuComplex* const Carray[], int ldc, int* info, int* devInfoArray,
      int batchSize) override {
    return gelsBatchedCall("cublasCgelsBatched", handle, trans, m, n, nrhs, Aarray, lda, Carray, ldc, info,
        devInfoArray, batchSize, CUDA_C_32F);
  }
  cublasStatus_t zgelsBatched(cublasHandle_t handle, cublasOperation_t trans, int m, int n, int nrhs,
      cuDoubleComplex* const Aarray[], int lda, cuDoubleComplex* const Carray[], int ldc, int* info,
      int* devInfoArray, int batchSize) override {
    return gelsBatchedCall("cublasZgelsBatched", handle, trans, m, n, nrhs, Aarray, lda, Carray, ldc, info,
        devInfoArray, batchSize, CUDA_C_64F);
  }

  cublasStatus_t sgeqrfBatched(cublasHandle_t handle, int m, int n, float* const Aarray[], int lda,
      float* const TauArray[], int* info, int batchSize) override {
    // TauArray points to one tau vector per matrix, min(m, n) elements each.
    return geqrfBatchedCall("cublasSgeqrfBatched", handle, m, n, Aarray, lda, TauArray, info, batchSize, CUDA_R_32F);
  }
  cublasStatus_t dgeqrfBatched(cublasHandle_t handle, int m, int n, double* const Aarray[], int lda,
      double* const TauArray[], int* info, int batchSize) override {
    return geqrfBatchedCall("cublasDgeqrfBatched", handle, m, n, Aarray, lda, TauArray, info, batchSize, CUDA_R_64F);
  }
  cublasStatus_t cgeqrfBatched(cublasHandle_t handle, int m, int n, cuComplex* const Aarray[], int lda,
      cuComplex* const TauArray[], int* info, int batchSize) override {
    return geqrfBatchedCall("cublasCgeqrfBatched", handle, m, n, Aarray, lda, TauArray, info, batchSize, CUDA_C_32F);
  }
  cublasStatus_t zgeqrfBatched(cublasHandle_t handle, int m, int n, cuDoubleComplex* const Aarray[], int lda,
      cuDoubleComplex* const TauArray[], int* info, int batchSize) override {
    return geqrfBatchedCall("cublasZgeqrfBatched", handle, m, n, Aarray, lda, TauArray, info, batchSize, CUDA_C_64F);
  }

  // ---- cuBLASLt

  cublasStatus_t ltMatmulAlgoGetHeuristic(
      cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t operationDesc, cublasLtMatrixLayout_t Adesc,
      cublasLtMatrixLayout_t Bdesc, cublasLtMatrixLayout_t Cdesc, cublasLtMatrixLayout_t Ddesc,
      cublasLtMatmulPreference_t preference, int requestedAlgoCount,
      cublasLtMatmulHeuristicResult_t heuristicResultsArray[], int* returnAlgoCount) override {
    // Checks run in this order: the handle (a hard error), the result arrays and count, the
    // problem, the preference, the alignment of each matrix, and finally whether any candidate
    // exists. The first failing check decides the status.
    return interpret("cublasLtMatmulAlgoGetHeuristic", [&](Record& r) {
      TORCH_CHECK(lightHandle == ltHandle(), "cublasLtMatmulAlgoGetHeuristic: not PyTorch's current cuBLASLt handle");
      requireValid(returnAlgoCount != nullptr && heuristicResultsArray != nullptr, "null result arrays");
      requireValid(requestedAlgoCount > 0, "requestedAlgoCount ", requestedAlgoCount);
      r.set("requested", requestedAlgoCount);
      const LtProblem p = readProblem(operationDesc, Adesc, Bdesc, Cdesc, Ddesc, r);
      requireValid(preference != nullptr, "no preference");
      // This maximum is stored in each algorithm as its workspace. ltMatmul later refuses a run
      // given less workspace than this.
      const uint64_t max_workspace = prefAttribute<uint64_t>(preference, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES);
      // Each matrix's minimum alignment (256 bytes unless set): the
      // algorithms offered may rely on all of it, so the matmul holds each
      // pointer to what the heuristic was told of it.
      uint64_t alignments = 0;
      const std::pair<const char*, cublasLtMatmulPreferenceAttributes_t> matrices[] = {
          {"a", CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_A_BYTES}, {"b", CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_B_BYTES},
          {"c", CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES}, {"d", CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_D_BYTES}};
      const Layout* layouts[] = {&p.a, &p.b, &p.c, &p.d};
      // Packs the four alignments 16 bits each, A highest. If all four are 256, the word is A<<48
      // | B<<32 | C<<16 | D. ltMatmulBody unpacks it with a shift of 16 * (3 - i).
      for (int i = 0; i < 4; ++i) {
        const uint32_t preferred = prefAttribute<uint32_t>(preference, matrices[i].second);
        r.set(std::string("align_") + matrices[i].first, static_cast<int64_t>(preferred));
        // Any alignment above 256 or not a power of two is a hard error rather than a status,
        // since it would not fit the packing or the model.
        TORCH_CHECK(
            preferred > 0 && preferred <= kMaxAlignment && (preferred & (preferred - 1)) == 0, "a minimum alignment of ",
            preferred, " bytes for ", matrices[i].first, " is not interpreted");
        requireSupported(
            kernelExists(preferred, layouts[i]->type, p.fp8), "no ", p.fp8 ? "FP8 matmul kernel" : "kernel",
            " reads a ", typeName(layouts[i]->type), " ", matrices[i].first, " at ", preferred, "-byte alignment");
        alignments = (alignments << 16) | preferred;
      }
      r.set("max_workspace", static_cast<int64_t>(max_workspace));
      // A negative count of candidates: cuBLASLt has no heuristic for the
      // configuration at all, which it reports as a status.
      requireSupported(candidates_ >= 0, "no heuristic for this configuration");
      // A candidate count of zero succeeds with no algorithms. Otherwise at most
      // requestedAlgoCount results are filled.
      const int returned = std::min(requestedAlgoCount, candidates_);
      for (int i = 0; i < returned; ++i) {
        cublasLtMatmulHeuristicResult_t& result = heuristicResultsArray[i];
        // Zeroing first leaves every field the interpreter does not set at 0. data[0] marks the
        // algorithm as this heuristic's, data[1] is its index, data[2] the workspace, data[3] the
        // packed alignments and data[4] the problem's fingerprint, all checked by ltMatmulBody.
        std::memset(&result, 0, sizeof(result));
        result.algo.data[0] = kAlgoMagic;
        result.algo.data[1] = static_cast<uint64_t>(i);
        result.algo.data[2] = max_workspace;
        result.algo.data[3] = alignments;
        result.algo.data[4] = p.fingerprint;
        result.workspaceSize = max_workspace;
        result.state = CUBLAS_STATUS_SUCCESS;
        result.wavesCount = 1.0f;
      }
      *returnAlgoCount = returned;
      r.set("returned", returned);
    });
  }

  cublasStatus_t ltMatmul(
      cublasLtHandle_t lightHandle, cublasLtMatmulDesc_t computeDesc, const void* alpha, const void* A,
      cublasLtMatrixLayout_t Adesc, const void* B, cublasLtMatrixLayout_t Bdesc, const void* beta, const void* C,
      cublasLtMatrixLayout_t Cdesc, void* D, cublasLtMatrixLayout_t Ddesc, const cublasLtMatmulAlgo_t* algo,
      void* workspace, size_t workspaceSizeInBytes, cudaStream_t stream) override {
    // Set when an injected failure ends the body early. The body returns normally in that case, so
    // interpret records the call and reports success, and the status is then replaced below.
    bool failed = false;
    const cublasStatus_t status = interpret("cublasLtMatmul", [&](Record& r) {
      TORCH_CHECK(lightHandle == ltHandle(), "cublasLtMatmul: not PyTorch's current cuBLASLt handle");
      TORCH_CHECK(stream == this->stream(), "cublasLtMatmul: not on PyTorch's current stream");
      const LtProblem p = readProblem(computeDesc, Adesc, Bdesc, Cdesc, Ddesc, r);
      // The injected failure comes after readProblem, so descriptor and layout refusals still take
      // precedence. It comes before the algorithm, workspace and alignment checks, which it skips,
      // and each injected failure uses up one of the count.
      if (failing_lt_matmuls_ > 0) {
        // A run that fails part way: D holds anything (NaN here).
        --failing_lt_matmuls_;
        // D is viewed through its own layout's leading dimension, so only the m x n elements of D
        // are overwritten.
        colMajor(current_, D, requireScalarType(p.d.type, "D"), p.m, p.n, p.d.ld, "D")
            .fill_(std::numeric_limits<double>::quiet_NaN());
        r.set("failed", "CUBLAS_STATUS_EXECUTION_FAILED");
        failed = true;
        return;
      }
      ltMatmulBody(r, p, alpha, A, B, beta, C, D, algo, workspace, workspaceSizeInBytes);
    });
    // Reports EXECUTION_FAILED in place of the success that interpret returned for the injected
    // failure.
    return failed ? CUBLAS_STATUS_EXECUTION_FAILED : status;
  }

  // The next `count` cuBLASLt matmuls that the library would run fail
  // (CUBLAS_STATUS_EXECUTION_FAILED) after writing NaN into D.
  void failLtMatmuls(int count) {
    // Replaces any remaining count rather than adding to it. Zero stops injecting failures.
    failing_lt_matmuls_ = count;
  }

 private:
  // Written into data[0] of every algorithm the heuristic returns. ltMatmulBody refuses any
  // algorithm that does not carry it.
  static constexpr uint64_t kAlgoMagic = 0x51b1a5c0ffee0001ULL;

  // ---- Common

  // Runs `body` for the call `name`: a refusal becomes the status it
  // carries (and is recorded with its reason); any other error propagates,
  // named after the call.
  template <typename Body>
  cublasStatus_t interpret(const char* name, Body&& body, bool recorded = true) {
    // A fresh record per call. A Refused becomes the returned status, and its record is kept even
    // when recorded is false. A c10::Error is raised again prefixed with the call name, and its
    // record is dropped. Other exception types propagate untouched.
    Record r(name);
    try {
      body(r);
    } catch (const Refused& refused) {
      // Only the two statuses that require's callers raise are distinguished here.
      r.set("status", refused.status == CUBLAS_STATUS_INVALID_VALUE ? "CUBLAS_STATUS_INVALID_VALUE"
                                                                     : "CUBLAS_STATUS_NOT_SUPPORTED");
      r.set("refused", refused.reason);
      records_.push_back(std::move(r));
      return refused.status;
    } catch (const c10::Error& e) {
      // The new error carries the original message without its backtrace.
      TORCH_CHECK(false, "BlasInterpreter: ", name, ": ", e.what_without_backtrace());
    }
    if (recorded) {
      records_.push_back(std::move(r));
    }
    return CUBLAS_STATUS_SUCCESS;
  }

  void checkHandle(cublasHandle_t handle) {
    // The handle must be the current device's token. A handle taken on one device and used after
    // useDevice switched devices is a hard error.
    TORCH_CHECK(
        handle == reinterpret_cast<cublasHandle_t>(&dev().handle_token),
        "not PyTorch's cuBLAS handle of the current device ", current_, " (", handle, ")");
  }

  // cublasSgemm and cublasCgemm: fp32, or TF32 when the math mode asks.
  cublasComputeType_t singleCompute() const {
    // Only the low four bits are compared, so the reduced-precision flag does not hide a TF32
    // mode.
    return (static_cast<int>(dev().math_mode) & 0xf) == CUBLAS_TF32_TENSOR_OP_MATH ? CUBLAS_COMPUTE_32F_FAST_TF32
                                                                               : CUBLAS_COMPUTE_32F;
  }

  // A scalar (alpha, beta) of `type` at `address`, read as the pointer mode
  // says: host memory in host mode, device memory in device mode.
  c10::complex<double> readScalar(const void* address, cudaDataType_t type, bool device, const char* what) {
    // A null pointer is a hard error. In device mode the scalar must lie in the current device's
    // memory, as viewOn requires. In host mode device memory is refused and the value is read in
    // place. Real types come back with a zero imaginary part, and complex types read both halves.
    TORCH_CHECK(address != nullptr, what, " is null");
    const at::ScalarType st = requireScalarType(type, what);
    if (device) {
      return DeviceMemory::viewOn(current_, address, st, 1, what).to(at::kComplexDouble).item<c10::complex<double>>();
    }
    TORCH_CHECK(
        !isDeviceMemory(address), what, " (", address,
        ") is device memory, but the pointer mode is host: the library would read it on the host");
    const at::Tensor host = at::from_blob(const_cast<void*>(address), {1}, at::TensorOptions().dtype(st));
    return host.to(at::kComplexDouble).item<c10::complex<double>>();
  }

  // The imaginary part is recorded only when non-zero, so real calls carry just the key itself.
  static void recordScalar(Record& r, const char* key, c10::complex<double> value) {
    r.set(key, value.real());
    if (value.imag() != 0.0) {
      r.set(std::string(key) + "_imag", value.imag());
    }
  }

  // ---- Classic GEMMs

  struct GemmArgs {
    // Callers build this positionally with brace initialization, so reordering fields would
    // silently change what every GEMM wrapper passes.
    cublasOperation_t transa, transb;
    int m, n, k;
    const void* alpha;
    const void* a;
    cudaDataType_t a_type;
    int lda;
    long long stride_a;
    const void* b;
    cudaDataType_t b_type;
    int ldb;
    long long stride_b;
    const void* beta;
    void* c;
    cudaDataType_t c_type;
    int ldc;
    long long stride_c;
    int batches;
    cublasComputeType_t compute;
    cudaDataType_t scale_type;
    // Left false by the single-GEMM wrappers, which omit it from their brace lists.
    bool batched = false;
  };

  using TypeTable = bool (*)(cublasComputeType_t, cudaDataType_t, cudaDataType_t, cudaDataType_t);

  // cuBLAS's table for cublasSgemmEx (fp32 compute and scalars).
  static bool sgemmExSupported(cublasComputeType_t, cudaDataType_t a, cudaDataType_t b, cudaDataType_t c) {
    // The compute type is ignored. A and B must match: 16F or 16BF inputs may write C of their own
    // type or R_32F, while R_8I and R_32F inputs write R_32F only.
    if (a != b) {
      return false;
    }
    switch (a) {
      case CUDA_R_16BF:
      case CUDA_R_16F:
        return c == a || c == CUDA_R_32F;
      case CUDA_R_8I:
      case CUDA_R_32F:
        return c == CUDA_R_32F;
      default:
        return false;
    }
  }

  // cuBLAS's table for cublasGemmEx and cublasGemmStridedBatchedEx.
  static bool gemmExSupported(cublasComputeType_t compute, cudaDataType_t a, cudaDataType_t b, cudaDataType_t c) {
    // A and B must match. The 32F compute types accept the sgemmEx combinations plus C_32F
    // throughout. The FAST types accept R_32F or C_32F throughout, 64F accepts R_64F or C_64F
    // throughout, and 16F accepts R_16F only.
    if (a != b) {
      return false;
    }
    switch (compute) {
      case CUBLAS_COMPUTE_16F:
      case CUBLAS_COMPUTE_16F_PEDANTIC:
        return a == CUDA_R_16F && c == CUDA_R_16F;
      case CUBLAS_COMPUTE_32F:
      case CUBLAS_COMPUTE_32F_PEDANTIC:
        return sgemmExSupported(compute, a, b, c) || (a == CUDA_C_32F && c == CUDA_C_32F);
      case CUBLAS_COMPUTE_32F_FAST_16F:
      case CUBLAS_COMPUTE_32F_FAST_16BF:
      case CUBLAS_COMPUTE_32F_FAST_TF32:
        return (a == CUDA_R_32F && c == CUDA_R_32F) || (a == CUDA_C_32F && c == CUDA_C_32F);
      case CUBLAS_COMPUTE_64F:
      case CUBLAS_COMPUTE_64F_PEDANTIC:
        return (a == CUDA_R_64F && c == CUDA_R_64F) || (a == CUDA_C_64F && c == CUDA_C_64F);
      default:
        return false;
    }
  }

  // The type of alpha and beta that a compute type implies.
  static cudaDataType_t exScaleType(cublasComputeType_t compute, cudaDataType_t c_type) {
    // For example, compute 32F with half A, B and C reads alpha and beta as floats, while compute
    // 16F reads them as halves. The 64F types read doubles, complex when C is complex.
    switch (compute) {
      case CUBLAS_COMPUTE_16F:
      case CUBLAS_COMPUTE_16F_PEDANTIC:
        return CUDA_R_16F;
      case CUBLAS_COMPUTE_64F:
      case CUBLAS_COMPUTE_64F_PEDANTIC:
        return isComplex(c_type) ? CUDA_C_64F : CUDA_R_64F;
      default:
        return isComplex(c_type) ? CUDA_C_32F : CUDA_R_32F;
    }
  }

  cublasStatus_t classicGemm(
      const char* name,
      cublasHandle_t handle,
      const GemmArgs& g,
      TypeTable table = nullptr,
      std::optional<cublasGemmAlgo_t> algo = std::nullopt) {
    // Every argument is recorded before any check, so a refused call's record is complete. The
    // checks then run in a fixed order, and the first failure decides the status.
    return interpret(name, [&](Record& r) {
      checkHandle(handle);
      r.set("transa", opName(g.transa));
      r.set("transb", opName(g.transb));
      r.set("m", g.m);
      r.set("n", g.n);
      r.set("k", g.k);
      r.set("lda", g.lda);
      r.set("ldb", g.ldb);
      r.set("ldc", g.ldc);
      if (g.batched) {
        r.set("stridea", static_cast<int64_t>(g.stride_a));
        r.set("strideb", static_cast<int64_t>(g.stride_b));
        r.set("stridec", static_cast<int64_t>(g.stride_c));
        r.set("batches", g.batches);
      }
      r.set("a_type", typeName(g.a_type));
      r.set("b_type", typeName(g.b_type));
      r.set("c_type", typeName(g.c_type));
      r.set("compute", computeName(g.compute));
      r.set("math_mode", mathModeName(dev().math_mode));
      r.set("pointer_mode", dev().pointer_mode == CUBLAS_POINTER_MODE_HOST ? "HOST" : "DEVICE");
      r.set("a", g.a);
      r.set("b", g.b);
      r.set("c", static_cast<const void*>(g.c));
      if (algo.has_value()) {
        r.set("algo", static_cast<int>(*algo));
      }

      requireValid(isValidOp(g.transa) && isValidOp(g.transb), "invalid operation");
      requireValid(g.m >= 0 && g.n >= 0 && g.k >= 0, "negative size");
      requireValid(g.batches >= 0, "negative batch count");
      // The stored A has m rows for OP_N and k rows otherwise. max(1, ·) means lda must be at
      // least 1 even when that count is 0. For example, transa T with m = 5 and k = 3 needs lda of
      // at least 3.
      requireValid(
          g.lda >= std::max(1, g.transa == CUBLAS_OP_N ? g.m : g.k), "lda ", g.lda, " is below the ",
          g.transa == CUBLAS_OP_N ? "m " : "k ", g.transa == CUBLAS_OP_N ? g.m : g.k, " rows of A");
      requireValid(
          g.ldb >= std::max(1, g.transb == CUBLAS_OP_N ? g.k : g.n), "ldb ", g.ldb, " is below the ",
          g.transb == CUBLAS_OP_N ? "k " : "n ", g.transb == CUBLAS_OP_N ? g.k : g.n, " rows of B");
      requireValid(g.ldc >= std::max(1, g.m), "ldc ", g.ldc, " is below the m ", g.m, " rows of C");
      // Only the Ex calls pass a table. The typed calls fix their types and skip this check.
      if (table != nullptr) {
        requireSupported(
            table(g.compute, g.a_type, g.b_type, g.c_type), "no ", name, " for compute ", computeName(g.compute),
            " with A ", typeName(g.a_type), ", B ", typeName(g.b_type), " and C ", typeName(g.c_type));
      }
      // Follows the table, so a combination the table accepts but ATen cannot view (R_8I) is still
      // refused with NOT_SUPPORTED.
      const at::ScalarType a_st = requireScalarType(g.a_type, "A");
      const at::ScalarType b_st = requireScalarType(g.b_type, "B");
      const at::ScalarType c_st = requireScalarType(g.c_type, "C");

      // alpha and beta are read before the empty-problem return, so a mismatch between scalar
      // location and pointer mode is caught even when m or n is 0.
      const bool device_scalars = dev().pointer_mode == CUBLAS_POINTER_MODE_DEVICE;
      const c10::complex<double> alpha = readScalar(g.alpha, g.scale_type, device_scalars, "alpha");
      const c10::complex<double> beta = readScalar(g.beta, g.scale_type, device_scalars, "beta");
      recordScalar(r, "alpha", alpha);
      recordScalar(r, "beta", beta);
      // Nothing is read or written when there is no output. k = 0 still reaches the loop, where C
      // becomes beta * C.
      if (g.m == 0 || g.n == 0 || g.batches == 0) {
        return;
      }
      if (g.batches > 1) {
        // Each C_i is written by the same call: they must not share memory.
        const int64_t span = static_cast<int64_t>(g.ldc) * (g.n - 1) + g.m;
        TORCH_CHECK(
            std::llabs(g.stride_c) >= span, "the batch's C matrices overlap (stridec ", g.stride_c, ", ldc ", g.ldc,
            ", ", g.m, " x ", g.n, ")");
      }
      const auto [a_rows, a_cols] = storedShape(g.transa, g.m, g.k);
      const auto [b_rows, b_cols] = storedShape(g.transb, g.k, g.n);
      const int64_t item_a = static_cast<int64_t>(c10::elementSize(a_st));
      const int64_t item_b = static_cast<int64_t>(c10::elementSize(b_st));
      const int64_t item_c = static_cast<int64_t>(c10::elementSize(c_st));
      const bool complex = isComplex(g.c_type);
      for (int64_t i = 0; i < g.batches; ++i) {
        const std::string suffix = g.batched ? "[" + std::to_string(i) + "]" : "";
        // Strides are counted in elements, so each operand's offset in bytes uses its own element
        // size.
        const auto* a = static_cast<const char*>(g.a) + i * g.stride_a * item_a;
        const auto* b = static_cast<const char*>(g.b) + i * g.stride_b * item_b;
        auto* c = static_cast<char*>(g.c) + i * g.stride_c * item_c;
        const at::Tensor c_view = colMajor(current_, c, c_st, g.m, g.n, g.ldc, "C" + suffix);
        at::Tensor value;
        // With k = 0, A and B are not viewed at all, so they may be null or anywhere.
        if (g.k == 0) {
          value = at::zeros({g.m, g.n}, doubleOf(complex));
        } else {
          const at::Tensor op_a = applyOp(colMajor(current_, a, a_st, a_rows, a_cols, g.lda, "A" + suffix), g.transa);
          const at::Tensor op_b = applyOp(colMajor(current_, b, b_st, b_rows, b_cols, g.ldb, "B" + suffix), g.transb);
          value = product(op_a, op_b, g.compute).to(doubleOf(complex));
        }
        // The combination is done in fp64 (complex fp64 for complex C), and store rounds it once
        // into C's type.
        value = value * scalarFor(alpha, complex);
        if (beta != c10::complex<double>(0.0, 0.0)) {
          // With beta 0, C is not read (it may hold anything).
          value = value + c_view.to(doubleOf(complex)) * scalarFor(beta, complex);
        }
        store(c_view, value);
      }
    });
  }

  // For real data only the real part is used, so the result tensor stays real rather than being
  // promoted to complex by the scalar.
  static at::Scalar scalarFor(c10::complex<double> value, bool complex) {
    return complex ? at::Scalar(value) : at::Scalar(value.real());
  }

  // ---- Dot products

  template <typename T>
  cublasStatus_t dot(
      const char* name,
      cublasHandle_t handle,
      int n,
      const T* x,
      int incx,
      const T* y,
      int incy,
      T* result,
      cudaDataType_t type,
      cudaDataType_t execution,
      bool conjugate_x) {
    return interpret(name, [&](Record& r) {
      dotBody(r, handle, n, x, incx, y, incy, result, type, execution, conjugate_x);
    });
  }

  // A vector of n elements `inc` apart; a negative `inc` walks from the
  // end, as BLAS defines it.
  at::Tensor vector(const void* address, at::ScalarType type, int n, int inc, const char* what) const {
    // The view starts at the address and steps |inc|. For a negative inc, flip puts the highest
    // address first, which BLAS numbers as element 0. For example, n = 3 and inc = -2 read memory
    // elements 4, 2, 0 in that order.
    if (inc >= 0) {
      return DeviceMemory::viewOn(current_, address, type, {n}, {inc}, what);
    }
    return DeviceMemory::viewOn(current_, address, type, {n}, {-static_cast<int64_t>(inc)}, what).flip(0);
  }

  void dotBody(
      Record& r,
      cublasHandle_t handle,
      int n,
      const void* x,
      int incx,
      const void* y,
      int incy,
      void* result,
      cudaDataType_t type,
      cudaDataType_t execution,
      bool conjugate_x) {
    // For n <= 0, x and y are not read and the result is 0, but it is still written. Products and
    // the sum are formed in the execution type: half vectors with R_32F execution are summed in
    // fp32, then stored once into the result's type, which is x's type.
    checkHandle(handle);
    r.set("n", n);
    r.set("incx", incx);
    r.set("incy", incy);
    r.set("x", x);
    r.set("y", y);
    r.set("result", static_cast<const void*>(result));
    r.set("pointer_mode", dev().pointer_mode == CUBLAS_POINTER_MODE_HOST ? "HOST" : "DEVICE");
    const at::ScalarType st = requireScalarType(type, "x");
    const bool complex = isComplex(type);
    at::Tensor value = at::zeros({}, doubleOf(complex));
    if (n > 0) {
      const at::ScalarType exec = requireScalarType(execution, "execution");
      at::Tensor xs = vector(x, st, n, incx, "x").to(exec);
      const at::Tensor ys = vector(y, st, n, incy, "y").to(exec);
      if (conjugate_x) {
        // With conjugation the result is the sum of conj(x_i) * y_i.
        xs = xs.conj();
      }
      value = (xs * ys).sum().to(doubleOf(complex));
    }
    TORCH_CHECK(result != nullptr, "result is null");
    // Where the result goes follows the handle's pointer mode. Device mode writes into the current
    // device's memory, and host mode refuses device memory and writes in place.
    if (dev().pointer_mode == CUBLAS_POINTER_MODE_DEVICE) {
      store(DeviceMemory::viewOn(current_, result, st, 1, "result"), value.reshape({1}));
    } else {
      TORCH_CHECK(
          !isDeviceMemory(result), "result (", result,
          ") is device memory, but the pointer mode is host: the library would write it on the host");
      store(at::from_blob(result, {1}, at::TensorOptions().dtype(st)), value.reshape({1}));
    }
  }

  // ---- Matrix-vector products and solvers

  // A vector of n elements `inc` apart, as a view that can be written, and
  // the order in which BLAS numbers them: a negative `inc` walks from the
  // end, so element 0 is the view's last.
  struct Strided {
    // view is in memory order and reversed says whether BLAS numbers it backwards. read presents
    // BLAS order, and write flips back before storing, so BLAS element 0 lands at the view's last
    // position.
    at::Tensor view;
    bool reversed;
    at::Tensor read() const {
      return reversed ? view.flip(0) : view;
    }
    void write(const at::Tensor& value) const {
      store(view, reversed ? value.flip(0) : value);
    }
  };

  // Unlike `vector`, this keeps the unflipped view. at::flip returns a copy, so writing through a
  // flipped tensor would never reach memory.
  Strided strided(const void* address, at::ScalarType type, int n, int inc, const std::string& what) {
    const int64_t step = inc < 0 ? -static_cast<int64_t>(inc) : inc;
    return {DeviceMemory::viewOn(current_, address, type, {n}, {step}, what), inc < 0};
  }

  cublasStatus_t gemvCall(
      const char* name,
      cublasHandle_t handle,
      cublasOperation_t trans,
      int m,
      int n,
      const void* alpha_ptr,
      const void* A,
      int lda,
      const void* x,
      int incx,
      const void* beta_ptr,
      void* y,
      int incy,
      cudaDataType_t type) {
    // lda is checked against m for every operation, since A is stored m x n whatever trans is.
    // Zero increments are refused before any memory is read.
    return interpret(name, [&](Record& r) {
      checkHandle(handle);
      r.set("trans", opName(trans));
      r.set("m", m);
      r.set("n", n);
      r.set("lda", lda);
      r.set("incx", incx);
      r.set("incy", incy);
      r.set("math_mode", mathModeName(dev().math_mode));
      r.set("pointer_mode", dev().pointer_mode == CUBLAS_POINTER_MODE_HOST ? "HOST" : "DEVICE");
      r.set("a", A);
      r.set("x", x);
      r.set("y", static_cast<const void*>(y));
      requireValid(isValidOp(trans), "invalid operation");
      requireValid(m >= 0 && n >= 0, "negative size");
      requireValid(lda >= std::max(1, m), "lda ", lda, " is below the m ", m, " rows of A");
      requireValid(incx != 0 && incy != 0, "incx ", incx, " and incy ", incy, " must not be zero");
      const bool device_scalars = dev().pointer_mode == CUBLAS_POINTER_MODE_DEVICE;
      const c10::complex<double> alpha = readScalar(alpha_ptr, type, device_scalars, "alpha");
      const c10::complex<double> beta = readScalar(beta_ptr, type, device_scalars, "beta");
      recordScalar(r, "alpha", alpha);
      recordScalar(r, "beta", beta);
      const at::ScalarType st = requireScalarType(type, "A");
      const bool complex = isComplex(type);
      // op(A) is x_len columns by y_len rows.
      const int x_len = trans == CUBLAS_OP_N ? n : m;
      const int y_len = trans == CUBLAS_OP_N ? m : n;
      // An empty y ends the call before x, A or y is viewed.
      if (y_len == 0) {
        return;
      }
      const Strided ys = strided(y, st, y_len, incy, "y");
      at::Tensor value = at::zeros({y_len}, doubleOf(complex));
      // When x is empty or alpha is 0, A and x are never read, and y becomes beta * y.
      if (x_len > 0 && alpha != c10::complex<double>(0.0, 0.0)) {
        // Single precision as cublasSgemm computes it: TF32 when the math
        // mode allows it.
        const cublasComputeType_t compute =
            (type == CUDA_R_64F || type == CUDA_C_64F) ? CUBLAS_COMPUTE_64F : singleCompute();
        r.set("compute", computeName(compute));
        const at::Tensor a = applyOp(colMajor(current_, A, st, m, n, lda, "A"), trans);
        const at::Tensor xs = strided(x, st, x_len, incx, "x").read();
        // x becomes a one-column matrix for product, so gemv shares the GEMM precision rules. The
        // column of results is then scaled in fp64.
        value = product(a, xs.unsqueeze(1), compute).to(doubleOf(complex)).squeeze(1) * scalarFor(alpha, complex);
      }
      if (beta != c10::complex<double>(0.0, 0.0)) {
        // With beta 0, y is not read (it may hold anything).
        value = value + ys.read().to(doubleOf(complex)) * scalarFor(beta, complex);
      }
      // y is written once, in its own order, with one rounding.
      ys.write(value);
    });
  }

  // The `count` device pointers of a batched call's array, itself in device
  // memory, as the library reads them.  `written`: the call writes the
  // matrices, so two entries must not name the same one.
  std::vector<const void*> pointerArray(const void* array, int count, const char* what, bool written) {
    // A count of 0 returns at once, so the array may then be null. Each entry is read as a 64-bit
    // integer from the current device's memory. Duplicate entries are checked, pairwise, only for
    // arrays whose matrices are written; read-only arrays may repeat a matrix.
    std::vector<const void*> pointers;
    if (count == 0) {
      return pointers;
    }
    TORCH_CHECK(
        array != nullptr && isDeviceMemory(array), what, " (", array,
        ") is not device memory: the library reads the array of matrices on the device");
    const at::Tensor values = DeviceMemory::viewOn(current_, array, at::kLong, count, what);
    for (int64_t i = 0; i < count; ++i) {
      pointers.push_back(reinterpret_cast<const void*>(static_cast<uintptr_t>(values[i].item<int64_t>())));
    }
    for (size_t i = 0; written && i < pointers.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        TORCH_CHECK(pointers[i] != pointers[j], what, "[", j, "] and [", i, "] are the same matrix, written by both");
      }
    }
    return pointers;
  }

  // `count` ints at `address` in device memory (pivots, per-matrix status).
  at::Tensor deviceInts(const void* address, int64_t count, const char* what) {
    // Written by the library on the device, so host memory is a hard error. The view has `count`
    // 32-bit ints on the current device.
    TORCH_CHECK(
        address != nullptr && isDeviceMemory(address), what, " (", address,
        ") is not device memory: the library writes it on the device");
    return DeviceMemory::viewOn(current_, address, at::kInt, count, what);
  }

  // The host status word of the batched LU / QR / least-squares calls: 0,
  // or -i when the i-th argument (the handle being the first) is invalid,
  // in which case the call answers CUBLAS_STATUS_INVALID_VALUE.
  class HostInfo {
   public:
    // info must be a non-null host pointer, and it is set to 0 first, so a call that passes every
    // check leaves 0. require stores -position, records it under "info" and refuses with
    // INVALID_VALUE. Checks run in argument order, so the first bad argument decides the value.
    HostInfo(int* info, Record& r) : info_(info), r_(r) {
      TORCH_CHECK(info != nullptr, "info is null");
      TORCH_CHECK(
          !isDeviceMemory(info), "info (", static_cast<const void*>(info),
          ") is device memory: the library writes this status on the host");
      *info_ = 0;
    }
    template <typename... Args>
    void require(bool ok, int position, const Args&... reason) {
      if (!ok) {
        *info_ = -position;
        r_.set("info", -position);
        requireValid(false, reason...);
      }
    }

   private:
    int* info_;
    Record& r_;
  };

  // Any other value is an invalid fill mode.
  static bool isValidFill(cublasFillMode_t uplo) {
    return uplo == CUBLAS_FILL_MODE_LOWER || uplo == CUBLAS_FILL_MODE_UPPER;
  }

  void recordTrsm(
      Record& r,
      cublasSideMode_t side,
      cublasFillMode_t uplo,
      cublasOperation_t trans,
      cublasDiagType_t diag,
      int m,
      int n,
      int lda,
      int ldb) {
    // Everything is recorded before it is validated, so a refused record shows the bad values. A's
    // order is m for a left solve and n for a right one. ldb is checked against m on either side.
    r.set("side", side == CUBLAS_SIDE_LEFT ? "LEFT" : side == CUBLAS_SIDE_RIGHT ? "RIGHT" : "?");
    r.set("uplo", uplo == CUBLAS_FILL_MODE_LOWER ? "LOWER" : uplo == CUBLAS_FILL_MODE_UPPER ? "UPPER" : "?");
    r.set("trans", opName(trans));
    r.set("diag", diag == CUBLAS_DIAG_UNIT ? "UNIT" : diag == CUBLAS_DIAG_NON_UNIT ? "NON_UNIT" : "?");
    r.set("m", m);
    r.set("n", n);
    r.set("lda", lda);
    r.set("ldb", ldb);
    r.set("pointer_mode", dev().pointer_mode == CUBLAS_POINTER_MODE_HOST ? "HOST" : "DEVICE");
    requireValid(side == CUBLAS_SIDE_LEFT || side == CUBLAS_SIDE_RIGHT, "invalid side");
    requireValid(isValidFill(uplo), "invalid fill mode");
    requireValid(isValidOp(trans), "invalid operation");
    requireValid(diag == CUBLAS_DIAG_UNIT || diag == CUBLAS_DIAG_NON_UNIT, "invalid diagonal type");
    requireValid(m >= 0 && n >= 0, "negative size");
    const int order = side == CUBLAS_SIDE_LEFT ? m : n;
    requireValid(lda >= std::max(1, order), "lda ", lda, " is below the ", order, " rows of A");
    requireValid(ldb >= std::max(1, m), "ldb ", ldb, " is below the m ", m, " rows of B");
  }

  // op(A) X = alpha B (left) or X op(A) = alpha B (right), X over B.  Only
  // A's `uplo` triangle is read, and not its diagonal when it is a unit one.
  void solveTriangular(
      cublasSideMode_t side,
      cublasFillMode_t uplo,
      cublasOperation_t trans,
      cublasDiagType_t diag,
      int m,
      int n,
      c10::complex<double> alpha,
      const void* A,
      int lda,
      const void* B,
      int ldb,
      cudaDataType_t type,
      const std::string& suffix) {
    // An empty B means neither A nor B is read.
    if (m == 0 || n == 0) {
      return;
    }
    const at::ScalarType st = requireScalarType(type, "B");
    const bool complex = isComplex(type);
    const at::Tensor b = colMajor(current_, B, st, m, n, ldb, "B" + suffix);
    if (alpha == c10::complex<double>(0.0, 0.0)) {
      // With alpha 0 the result is zero whatever A holds, so A is never viewed.
      b.zero_();  // A is not read
      return;
    }
    const bool left = side == CUBLAS_SIDE_LEFT;
    const int order = left ? m : n;
    const bool upper = uplo == CUBLAS_FILL_MODE_UPPER;
    const at::Tensor a = colMajor(current_, A, st, order, order, lda, "A" + suffix);
    // triu and tril return new tensors. A's other triangle is never used, and setting a unit
    // diagonal changes only the copy, not A.
    at::Tensor triangle = upper ? a.triu() : a.tril();
    if (diag == CUBLAS_DIAG_UNIT) {
      triangle.diagonal().fill_(1);
    }
    // Transposing swaps the triangles: an upper A under OP_T or OP_C gives a lower op(A). left =
    // false makes linalg_solve_triangular solve X op(A) = alpha B.
    const bool op_upper = upper != (trans != CUBLAS_OP_N);
    const at::Tensor value = at::linalg_solve_triangular(
        applyOp(triangle, trans).to(doubleOf(complex)), b.to(doubleOf(complex)) * scalarFor(alpha, complex),
        op_upper, left);
    store(b, value);
  }

  cublasStatus_t trsmCall(
      const char* name,
      cublasHandle_t handle,
      cublasSideMode_t side,
      cublasFillMode_t uplo,
      cublasOperation_t trans,
      cublasDiagType_t diag,
      int m,
      int n,
      const void* alpha_ptr,
      const void* A,
      int lda,
      void* B,
      int ldb,
      cudaDataType_t type) {
    // Pointer mode is checked only when alpha is read, which happens after the argument checks.
    return interpret(name, [&](Record& r) {
      checkHandle(handle);
      r.set("a", A);
      r.set("b", static_cast<const void*>(B));
      recordTrsm(r, side, uplo, trans, diag, m, n, lda, ldb);
      const c10::complex<double> alpha =
          readScalar(alpha_ptr, type, dev().pointer_mode == CUBLAS_POINTER_MODE_DEVICE, "alpha");
      recordScalar(r, "alpha", alpha);
      solveTriangular(side, uplo, trans, diag, m, n, alpha, A, lda, B, ldb, type, "");
    });
  }

  cublasStatus_t trsmBatchedCall(
      const char* name,
      cublasHandle_t handle,
      cublasSideMode_t side,
      cublasFillMode_t uplo,
      cublasOperation_t trans,
      cublasDiagType_t diag,
      int m,
      int n,
      const void* alpha_ptr,
      const void* A,
      int lda,
      const void* B,
      int ldb,
      int batchCount,
      cudaDataType_t type) {
    // The batch count is checked after recordTrsm's checks. One alpha serves every matrix. B's
    // entries must be distinct because each B is overwritten, while A's may repeat.
    return interpret(name, [&](Record& r) {
      checkHandle(handle);
      r.set("batches", batchCount);
      recordTrsm(r, side, uplo, trans, diag, m, n, lda, ldb);
      requireValid(batchCount >= 0, "negative batch count");
      const c10::complex<double> alpha =
          readScalar(alpha_ptr, type, dev().pointer_mode == CUBLAS_POINTER_MODE_DEVICE, "alpha");
      recordScalar(r, "alpha", alpha);
      const std::vector<const void*> as = pointerArray(A, batchCount, "A array", false);
      const std::vector<const void*> bs = pointerArray(B, batchCount, "B array", true);
      for (int i = 0; i < batchCount; ++i) {
        solveTriangular(
            side, uplo, trans, diag, m, n, alpha, as[i], lda, bs[i], ldb, type, "[" + std::to_string(i) + "]");
      }
    });
  }

  // LU without row interchanges, in place, as LAPACK's unblocked getf2
  // does it; the 1-based index of the first zero pivot, or 0.
  static int luWithoutPivoting(const at::Tensor& a) {
    // Step k divides the entries below the pivot by it, then subtracts their outer product with
    // the pivot row from the trailing block. A zero pivot leaves its column undivided, the
    // elimination continues, and only the first zero is reported, 1-based. For example, [[0, 1],
    // [1, 1]] gives 1.
    int info = 0;
    const int64_t n = a.size(0);
    for (int64_t k = 0; k < n; ++k) {
      const at::Tensor pivot = a[k][k].clone();
      const int64_t rest = n - k - 1;
      if (pivot.abs().item<double>() != 0.0) {
        a.select(1, k).narrow(0, k + 1, rest).div_(pivot);
      } else if (info == 0) {
        info = static_cast<int>(k + 1);
      }
      if (rest > 0) {
        const at::Tensor column = a.select(1, k).narrow(0, k + 1, rest);
        const at::Tensor row = a.select(0, k).narrow(0, k + 1, rest);
        a.narrow(0, k + 1, rest).narrow(1, k + 1, rest).sub_(at::outer(column, row));
      }
    }
    return info;
  }

  cublasStatus_t getrfBatchedCall(
      const char* name,
      cublasHandle_t handle,
      int n,
      const void* A,
      int lda,
      int* P,
      int* info,
      int batchSize,
      cudaDataType_t type) {
    // Pointer arrays are read before the batch-size-0 return. With no matrices, info and P are
    // never touched.
    return interpret(name, [&](Record& r) {
      checkHandle(handle);
      r.set("n", n);
      r.set("lda", lda);
      r.set("batches", batchSize);
      r.set("pivoting", P != nullptr ? "yes" : "no");
      requireValid(n >= 0, "negative size");
      requireValid(lda >= std::max(1, n), "lda ", lda, " is below the n ", n, " rows of A");
      requireValid(batchSize >= 0, "negative batch count");
      const at::ScalarType st = requireScalarType(type, "A");
      const std::vector<const void*> as = pointerArray(A, batchSize, "A array", true);
      if (batchSize == 0) {
        return;
      }
      // Pivots of matrix i at P[i * n], 1-based as LAPACK's: row j was
      // interchanged with row P[i * n + j].  Null P: no interchanges.
      const at::Tensor infos = deviceInts(info, batchSize, "info array");
      const std::optional<at::Tensor> pivots =
          P == nullptr ? std::nullopt : std::optional<at::Tensor>(deviceInts(P, int64_t{batchSize} * n, "pivots"));
      for (int i = 0; i < batchSize; ++i) {
        const at::Tensor a = colMajor(current_, as[i], st, n, n, lda, "A[" + std::to_string(i) + "]");
        if (n == 0) {
          // An empty matrix has nothing to factor and reports success without touching pivots.
          infos[i].fill_(0);
        } else if (pivots.has_value()) {
          // ATen returns L (unit diagonal implied) and U packed in one matrix, with 1-based int32
          // pivots and the first zero-pivot index as status, the same form getrf writes back.
          const auto [lu, pivot, status] = at::linalg_lu_factor_ex(a);
          a.copy_(lu);
          pivots->narrow(0, int64_t{i} * n, n).copy_(pivot);
          infos[i].copy_(status);
        } else {
          // Factored on a copy, which is written back in full.
          const at::Tensor lu = a.clone();
          infos[i].fill_(luWithoutPivoting(lu));
          a.copy_(lu);
        }
      }
    });
  }

  // The order of rows after the interchanges of `pivots` (1-based, as
  // getrf leaves them), applied first to last, or last to first to undo them.
  static at::Tensor rowOrder(const at::Tensor& pivots, int n, bool undo, const std::string& what) {
    // Applies the interchanges as swaps of an index list, and index_select then moves the rows.
    // For example, pivots [3, 3, 3] forward give [2, 0, 1], so b becomes [b2, b0, b1], as
    // sequential swaps would. Undone from last to first they give [1, 2, 0], the inverse. A pivot
    // outside 1..n is a hard error.
    std::vector<int64_t> order(n);
    for (int j = 0; j < n; ++j) {
      order[j] = j;
    }
    const at::Tensor p = pivots.to(at::kLong).contiguous();
    const int64_t* values = p.const_data_ptr<int64_t>();
    for (int step = 0; step < n; ++step) {
      const int j = undo ? n - 1 - step : step;
      TORCH_CHECK(values[j] >= 1 && values[j] <= n, what, "[", j, "] = ", values[j], " is not a row of 1..", n);
      std::swap(order[j], order[values[j] - 1]);
    }
    return at::tensor(order, at::kLong);
  }

  cublasStatus_t getrsBatchedCall(
      const char* name,
      cublasHandle_t handle,
      cublasOperation_t trans,
      int n,
      int nrhs,
      const void* A,
      int lda,
      const int* devIpiv,
      const void* B,
      int ldb,
      int* info,
      int batchSize,
      cudaDataType_t type) {
    // The positions follow cuBLAS's argument order with the handle as 1, so trans is 2, lda 6, ldb
    // 9 and the batch count 11.
    return interpret(name, [&](Record& r) {
      checkHandle(handle);
      r.set("trans", opName(trans));
      r.set("n", n);
      r.set("nrhs", nrhs);
      r.set("lda", lda);
      r.set("ldb", ldb);
      r.set("batches", batchSize);
      HostInfo status(info, r);
      status.require(isValidOp(trans), 2, "invalid operation");
      status.require(n >= 0, 3, "negative n");
      status.require(nrhs >= 0, 4, "negative nrhs");
      status.require(lda >= std::max(1, n), 6, "lda ", lda, " is below the n ", n, " rows of A");
      status.require(ldb >= std::max(1, n), 9, "ldb ", ldb, " is below the n ", n, " rows of B");
      status.require(batchSize >= 0, 11, "negative batch count");
      const at::ScalarType st = requireScalarType(type, "A");
      const bool complex = isComplex(type);
      const std::vector<const void*> as = pointerArray(A, batchSize, "A array", false);
      const std::vector<const void*> bs = pointerArray(B, batchSize, "B array", true);
      // Pointer arrays are still read for a non-empty batch, but pivots, A and B are not when n or
      // nrhs is 0.
      if (batchSize == 0 || n == 0 || nrhs == 0) {
        return;
      }
      const at::Tensor pivots = deviceInts(devIpiv, int64_t{batchSize} * n, "pivots");
      for (int i = 0; i < batchSize; ++i) {
        const std::string suffix = "[" + std::to_string(i) + "]";
        // A is copied to fp64 so that L and U can be split without writing to A. lower adds the
        // implied unit diagonal to the strict lower part.
        const at::Tensor lu = colMajor(current_, as[i], st, n, n, lda, "A" + suffix).to(doubleOf(complex));
        const at::Tensor b = colMajor(current_, bs[i], st, n, nrhs, ldb, "B" + suffix);
        const at::Tensor piv = pivots.narrow(0, int64_t{i} * n, n);
        const at::Tensor lower = lu.tril(-1) + at::eye(n, lu.options());
        const at::Tensor upper = lu.triu();
        at::Tensor x = b.to(doubleOf(complex));
        if (trans == CUBLAS_OP_N) {
          // A = P L U: x = U^-1 L^-1 P^T b.
          x = x.index_select(0, rowOrder(piv, n, false, "pivots" + suffix));
          x = at::linalg_solve_triangular(lower, x, /*upper=*/false, /*left=*/true, /*unitriangular=*/true);
          x = at::linalg_solve_triangular(upper, x, /*upper=*/true);
        } else {
          // op(A) = op(U) op(L) P^T: x = P op(L)^-1 op(U)^-1 b.
          x = at::linalg_solve_triangular(applyOp(upper, trans), x, /*upper=*/false);
          x = at::linalg_solve_triangular(applyOp(lower, trans), x, /*upper=*/true, /*left=*/true,
                                          /*unitriangular=*/true);
          x = x.index_select(0, rowOrder(piv, n, true, "pivots" + suffix));
        }
        // B is overwritten with the solution, rounded once into its type.
        store(b, x);
      }
    });
  }

  cublasStatus_t gelsBatchedCall(
      const char* name,
      cublasHandle_t handle,
      cublasOperation_t trans,
      int m,
      int n,
      int nrhs,
      const void* A,
      int lda,
      const void* C,
      int ldc,
      int* info,
      int* devInfoArray,
      int batchSize,
      cudaDataType_t type) {
    // The positions follow cuBLAS's argument order with the handle as 1. A trans that is valid but
    // not N passes status.require, so it is refused with NOT_SUPPORTED while info stays 0.
    return interpret(name, [&](Record& r) {
      checkHandle(handle);
      r.set("trans", opName(trans));
      r.set("m", m);
      r.set("n", n);
      r.set("nrhs", nrhs);
      r.set("lda", lda);
      r.set("ldc", ldc);
      r.set("batches", batchSize);
      HostInfo status(info, r);
      status.require(isValidOp(trans), 2, "invalid operation");
      requireSupported(trans == CUBLAS_OP_N, "only the non-transposed problem is supported");
      status.require(m >= 0, 3, "negative m");
      status.require(n >= 0 && n <= m, 4, "n ", n, " is not in 0..m (", m, "): only overdetermined systems");
      status.require(nrhs >= 0, 5, "negative nrhs");
      status.require(lda >= std::max(1, m), 7, "lda ", lda, " is below the m ", m, " rows of A");
      status.require(ldc >= std::max(1, m), 9, "ldc ", ldc, " is below the m ", m, " rows of C");
      status.require(batchSize >= 0, 12, "negative batch count");
      const at::ScalarType st = requireScalarType(type, "A");
      // Both arrays are written, so neither may name one matrix twice.
      const std::vector<const void*> as = pointerArray(A, batchSize, "A array", true);
      const std::vector<const void*> cs = pointerArray(C, batchSize, "C array", true);
      if (batchSize == 0) {
        return;
      }
      // Per matrix: A := its QR factors (geqrf's form), C := Q^H C with the
      // solution R^-1 (Q^H C) in its first n rows; or, when R has a zero on
      // its diagonal, devInfo := its 1-based index and C stays Q^H C.
      const at::Tensor infos = deviceInts(devInfoArray, batchSize, "devInfoArray");
      for (int i = 0; i < batchSize; ++i) {
        const std::string suffix = "[" + std::to_string(i) + "]";
        const at::Tensor a = colMajor(current_, as[i], st, m, n, lda, "A" + suffix);
        const at::Tensor c = colMajor(current_, cs[i], st, m, nrhs, ldc, "C" + suffix);
        // Each matrix starts at success. With nrhs = 0, A is not factored and C is not touched.
        // With n = 0, A is untouched and C is zeroed.
        infos[i].fill_(0);
        if (nrhs == 0) {
          continue;
        }
        if (n == 0) {
          c.zero_();
          continue;
        }
        // geqrf's packed factors overwrite A. ormqr with transpose applies Q^H (the conjugate
        // transpose for complex data) to C.
        const auto [qr, tau] = at::geqrf(a);
        a.copy_(qr);
        at::Tensor qc = at::ormqr(qr, tau, c, /*left=*/true, /*transpose=*/true);
        // The first zero on R's diagonal is reported 1-based. For example, |diag R| = [2, 0, 3]
        // gives info 2, and C is left holding Q^H C unsolved. Otherwise the top n rows are
        // replaced by R^-1 of them, and the rest of Q^H C remains below.
        const at::Tensor r_diagonal = qr.diagonal().abs().to(at::kDouble);
        const at::Tensor zeros = (r_diagonal == 0).nonzero();
        if (zeros.numel() > 0) {
          infos[i].fill_(zeros[0][0].item<int64_t>() + 1);
        } else {
          qc.narrow(0, 0, n).copy_(
              at::linalg_solve_triangular(qr.narrow(0, 0, n).triu(), qc.narrow(0, 0, n), /*upper=*/true));
        }
        c.copy_(qc);
      }
    });
  }

  cublasStatus_t geqrfBatchedCall(
      const char* name,
      cublasHandle_t handle,
      int m,
      int n,
      const void* A,
      int lda,
      const void* TauArray,
      int* info,
      int batchSize,
      cudaDataType_t type) {
    // The positions follow cuBLAS's argument order with the handle as 1, so lda is 5 and the batch
    // count 8.
    return interpret(name, [&](Record& r) {
      checkHandle(handle);
      r.set("m", m);
      r.set("n", n);
      r.set("lda", lda);
      r.set("batches", batchSize);
      HostInfo status(info, r);
      status.require(m >= 0, 2, "negative m");
      status.require(n >= 0, 3, "negative n");
      status.require(lda >= std::max(1, m), 5, "lda ", lda, " is below the m ", m, " rows of A");
      status.require(batchSize >= 0, 8, "negative batch count");
      const at::ScalarType st = requireScalarType(type, "A");
      const std::vector<const void*> as = pointerArray(A, batchSize, "A array", true);
      const std::vector<const void*> taus = pointerArray(TauArray, batchSize, "tau array", true);
      // When m or n is 0 there are no reflectors. The pointer arrays are still read, but no A or
      // tau is touched.
      const int reflectors = std::min(m, n);
      for (int i = 0; i < batchSize && reflectors > 0; ++i) {
        // R on and above the diagonal, the Householder vectors below it
        // (unit first element implied), their scalars in tau: LAPACK's form.
        const std::string suffix = "[" + std::to_string(i) + "]";
        const at::Tensor a = colMajor(current_, as[i], st, m, n, lda, "A" + suffix);
        // Each tau holds min(m, n) scalars, one per reflector.
        const at::Tensor tau = DeviceMemory::viewOn(current_, taus[i], st, reflectors, "tau" + suffix);
        const auto [qr, scalars] = at::geqrf(a);
        a.copy_(qr);
        tau.copy_(scalars);
      }
    });
  }

  // ---- cuBLASLt

  struct Layout {
    // rows and cols are as stored, before op is applied, and ld is counted in elements.
    cudaDataType_t type;
    int64_t rows;
    int64_t cols;
    int64_t ld;
  };

  // A matmul as cuBLASLt reads it from its descriptors.
  struct LtProblem {
    // These are the descriptor's values as read. pointer_mode is kept as the raw int. bias_type is
    // set only for bias epilogues, and fingerprint identifies the problem for the algorithm check.
    cublasComputeType_t compute;
    cudaDataType_t scale_type;
    int32_t pointer_mode;
    cublasOperation_t transa, transb;
    cublasLtEpilogue_t epilogue;
    bool bias_epilogue;
    const void* bias;
    cudaDataType_t bias_type;
    const void* a_scale;
    const void* b_scale;
    const void* d_scale;
    const void* amax_d;
    int8_t fast_accum;
    Layout a, b, c, d;
    int64_t m, n, k;
    bool fp8;
    uint64_t fingerprint;
  };

  template <typename T>
  static T descAttribute(cublasLtMatmulDesc_t desc, cublasLtMatmulDescAttributes_t attr) {
    // T must have the attribute's exact size. For example, the epilogue is read as uint32_t and
    // FAST_ACCUM as int8_t, and a failing read or a size mismatch is a hard error, not a status.
    T value{};
    size_t written = 0;
    const cublasStatus_t status = cublasLtMatmulDescGetAttribute(desc, attr, &value, sizeof(T), &written);
    TORCH_CHECK(
        status == CUBLAS_STATUS_SUCCESS && written == sizeof(T), "cannot read matmul descriptor attribute ",
        static_cast<int>(attr), " (status ", static_cast<int>(status), ", ", written, " bytes)");
    return value;
  }

  template <typename T>
  static T layoutAttribute(cublasLtMatrixLayout_t layout, cublasLtMatrixLayoutAttribute_t attr) {
    // The same exact-size rule as descAttribute, for layout attributes.
    T value{};
    size_t written = 0;
    const cublasStatus_t status = cublasLtMatrixLayoutGetAttribute(layout, attr, &value, sizeof(T), &written);
    TORCH_CHECK(
        status == CUBLAS_STATUS_SUCCESS && written == sizeof(T), "cannot read matrix layout attribute ",
        static_cast<int>(attr));
    return value;
  }

  template <typename T>
  static T prefAttribute(cublasLtMatmulPreference_t pref, cublasLtMatmulPreferenceAttributes_t attr) {
    // The same exact-size rule, for preference attributes.
    T value{};
    size_t written = 0;
    const cublasStatus_t status = cublasLtMatmulPreferenceGetAttribute(pref, attr, &value, sizeof(T), &written);
    TORCH_CHECK(
        status == CUBLAS_STATUS_SUCCESS && written == sizeof(T), "cannot read preference attribute ",
        static_cast<int>(attr));
    return value;
  }

  static Layout readLayout(cublasLtMatrixLayout_t layout, const char* name, Record& r) {
    requireValid(layout != nullptr, "no layout for ", name);
    Layout l;
    // Type, rows, columns and ld are recorded before the order and batch checks. "ld" + name gives
    // keys such as "lda", matching those of the classic GEMM records. Row-major or batched layouts
    // raise because they are not modeled, and an ld below the row count is refused.
    l.type = static_cast<cudaDataType_t>(layoutAttribute<uint32_t>(layout, CUBLASLT_MATRIX_LAYOUT_TYPE));
    l.rows = static_cast<int64_t>(layoutAttribute<uint64_t>(layout, CUBLASLT_MATRIX_LAYOUT_ROWS));
    l.cols = static_cast<int64_t>(layoutAttribute<uint64_t>(layout, CUBLASLT_MATRIX_LAYOUT_COLS));
    l.ld = layoutAttribute<int64_t>(layout, CUBLASLT_MATRIX_LAYOUT_LD);
    const auto order = layoutAttribute<int32_t>(layout, CUBLASLT_MATRIX_LAYOUT_ORDER);
    const auto batch = layoutAttribute<int32_t>(layout, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT);
    const std::string key(name);
    r.set(key + "_type", typeName(l.type));
    r.set(key + "_rows", l.rows);
    r.set(key + "_cols", l.cols);
    r.set("ld" + key, l.ld);
    TORCH_CHECK(order == CUBLASLT_ORDER_COL, name, ": only column-major layouts are interpreted");
    TORCH_CHECK(batch == 1, name, ": batched cuBLASLt layouts are not interpreted");
    requireValid(l.ld >= std::max<int64_t>(1, l.rows), "ld", name, " ", l.ld, " is below its ", l.rows, " rows");
    return l;
  }

  // cuBLASLt's FP8 table (compute 32F, scale 32F): C 16BF with a 16BF bias
  // and a D of 16BF or E4M3; C 16F with a 16F bias and a D of 16F or E4M3;
  // C 32F with a 16BF bias and a 32F D; an E5M2 D only with an E5M2
  // operand; never two E5M2 operands.
  static bool fp8Supported(const LtProblem& p) {
    // Both operands must be Float8, so an FP8 operand paired with a non-FP8 one is refused here.
    // For example, E4M3 x E5M2 with a 16BF C and an E5M2 D is supported, while E4M3 x E4M3 with an
    // E5M2 D is not.
    const cudaDataType_t a = p.a.type, b = p.b.type, c = p.c.type, d = p.d.type;
    if (!isFloat8(a) || !isFloat8(b) || (a == CUDA_R_8F_E5M2 && b == CUDA_R_8F_E5M2)) {
      return false;
    }
    const bool e5m2_operand = a == CUDA_R_8F_E5M2 || b == CUDA_R_8F_E5M2;
    switch (c) {
      case CUDA_R_16BF:
      case CUDA_R_16F:
        return (!p.bias_epilogue || p.bias_type == c) &&
            (d == c || d == CUDA_R_8F_E4M3 || (d == CUDA_R_8F_E5M2 && e5m2_operand));
      case CUDA_R_32F:
        return d == CUDA_R_32F && (!p.bias_epilogue || p.bias_type == CUDA_R_16BF);
      default:
        return false;
    }
  }

  // cuBLASLt's table for the other types (A and B alike, C and D alike).
  static bool ltSupported(const LtProblem& p) {
    // For example, compute 32F with 16F A and B, R_32F C and D and an R_32F scale type is
    // supported. 32F A and B with a 16F C and D are not. Complex 32F data needs a C_32F scale
    // type.
    const cudaDataType_t ab = p.a.type, cd = p.c.type;
    if (p.b.type != ab || p.d.type != cd) {
      return false;
    }
    switch (p.compute) {
      case CUBLAS_COMPUTE_64F:
      case CUBLAS_COMPUTE_64F_PEDANTIC:
        return ab == cd && ((ab == CUDA_R_64F && p.scale_type == CUDA_R_64F) ||
                            (ab == CUDA_C_64F && p.scale_type == CUDA_C_64F));
      case CUBLAS_COMPUTE_32F:
      case CUBLAS_COMPUTE_32F_PEDANTIC:
        if (ab == CUDA_C_32F) {
          return cd == ab && p.scale_type == CUDA_C_32F;
        }
        return p.scale_type == CUDA_R_32F &&
            (ab == CUDA_R_32F ? cd == ab : (ab == CUDA_R_16F || ab == CUDA_R_16BF) && (cd == ab || cd == CUDA_R_32F));
      case CUBLAS_COMPUTE_32F_FAST_16F:
      case CUBLAS_COMPUTE_32F_FAST_16BF:
      case CUBLAS_COMPUTE_32F_FAST_TF32:
        return ab == cd && ((ab == CUDA_R_32F && p.scale_type == CUDA_R_32F) ||
                            (ab == CUDA_C_32F && p.scale_type == CUDA_C_32F));
      case CUBLAS_COMPUTE_16F:
      case CUBLAS_COMPUTE_16F_PEDANTIC:
        return ab == CUDA_R_16F && cd == CUDA_R_16F && p.scale_type == CUDA_R_16F;
      default:
        return false;
    }
  }

  // Reads and checks what cuBLASLt would check before it runs anything.
  LtProblem readProblem(
      cublasLtMatmulDesc_t desc,
      cublasLtMatrixLayout_t Adesc,
      cublasLtMatrixLayout_t Bdesc,
      cublasLtMatrixLayout_t Cdesc,
      cublasLtMatrixLayout_t Ddesc,
      Record& r) {
    // Every attribute is read and recorded before anything is checked, so a refused record holds
    // the whole descriptor. A pointer mode outside HOST and DEVICE, or a C scale, raises because
    // it is not modeled.
    requireValid(desc != nullptr, "no matmul descriptor");
    LtProblem p{};
    p.compute = static_cast<cublasComputeType_t>(descAttribute<int32_t>(desc, CUBLASLT_MATMUL_DESC_COMPUTE_TYPE));
    p.scale_type = static_cast<cudaDataType_t>(descAttribute<int32_t>(desc, CUBLASLT_MATMUL_DESC_SCALE_TYPE));
    p.pointer_mode = descAttribute<int32_t>(desc, CUBLASLT_MATMUL_DESC_POINTER_MODE);
    p.transa = static_cast<cublasOperation_t>(descAttribute<int32_t>(desc, CUBLASLT_MATMUL_DESC_TRANSA));
    p.transb = static_cast<cublasOperation_t>(descAttribute<int32_t>(desc, CUBLASLT_MATMUL_DESC_TRANSB));
    // Read only to refuse anything other than N.
    const auto transc = static_cast<cublasOperation_t>(descAttribute<int32_t>(desc, CUBLASLT_MATMUL_DESC_TRANSC));
    p.epilogue = static_cast<cublasLtEpilogue_t>(descAttribute<uint32_t>(desc, CUBLASLT_MATMUL_DESC_EPILOGUE));
    p.bias = descAttribute<const void*>(desc, CUBLASLT_MATMUL_DESC_BIAS_POINTER);
    // Kept signed: a negative value means the type was left unset, and it is then resolved below.
    const int32_t bias_type = descAttribute<int32_t>(desc, CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE);
    p.a_scale = descAttribute<const void*>(desc, CUBLASLT_MATMUL_DESC_A_SCALE_POINTER);
    p.b_scale = descAttribute<const void*>(desc, CUBLASLT_MATMUL_DESC_B_SCALE_POINTER);
    const void* c_scale = descAttribute<const void*>(desc, CUBLASLT_MATMUL_DESC_C_SCALE_POINTER);
    p.d_scale = descAttribute<const void*>(desc, CUBLASLT_MATMUL_DESC_D_SCALE_POINTER);
    p.amax_d = descAttribute<const void*>(desc, CUBLASLT_MATMUL_DESC_AMAX_D_POINTER);
    p.fast_accum = descAttribute<int8_t>(desc, CUBLASLT_MATMUL_DESC_FAST_ACCUM);

    r.set("compute", computeName(p.compute));
    r.set("scale_type", typeName(p.scale_type));
    r.set("pointer_mode", p.pointer_mode == CUBLASLT_POINTER_MODE_HOST ? "HOST" : "DEVICE");
    r.set("transa", opName(p.transa));
    r.set("transb", opName(p.transb));
    r.set("epilogue", epilogueName(p.epilogue));
    r.set("bias", p.bias);
    r.set("bias_type", bias_type < 0 ? std::string("default") : typeName(static_cast<cudaDataType_t>(bias_type)));
    r.set("a_scale", p.a_scale);
    r.set("b_scale", p.b_scale);
    r.set("d_scale", p.d_scale);
    r.set("amax_d", p.amax_d);
    r.set("fast_accum", static_cast<int64_t>(p.fast_accum));

    TORCH_CHECK(
        p.pointer_mode == CUBLASLT_POINTER_MODE_HOST || p.pointer_mode == CUBLASLT_POINTER_MODE_DEVICE,
        "pointer mode ", p.pointer_mode, " is not interpreted");
    TORCH_CHECK(c_scale == nullptr, "a C scale factor is not interpreted");
    requireValid(isValidOp(p.transa) && isValidOp(p.transb), "invalid operation");
    requireSupported(transc == CUBLAS_OP_N, "TRANSC must be N");
    // Any epilogue beyond these six raises because it is not modeled. Only the three *_BIAS cases
    // read a bias.
    switch (p.epilogue) {
      case CUBLASLT_EPILOGUE_DEFAULT:
      case CUBLASLT_EPILOGUE_RELU:
      case CUBLASLT_EPILOGUE_GELU:
        p.bias_epilogue = false;
        break;
      case CUBLASLT_EPILOGUE_BIAS:
      case CUBLASLT_EPILOGUE_RELU_BIAS:
      case CUBLASLT_EPILOGUE_GELU_BIAS:
        p.bias_epilogue = true;
        break;
      default:
        TORCH_CHECK(false, "epilogue ", epilogueName(p.epilogue), " is not interpreted");
    }

    p.a = readLayout(Adesc, "a", r);
    p.b = readLayout(Bdesc, "b", r);
    p.c = readLayout(Cdesc, "c", r);
    p.d = readLayout(Ddesc, "d", r);
    // m and k come from A's stored shape through transa. For example, an FP8 A stored 16 x 16
    // under OP_T gives m = k = 16.
    std::tie(p.m, p.k) = storedShape(p.transa, p.a.rows, p.a.cols);
    int64_t b_k = 0;
    std::tie(b_k, p.n) = storedShape(p.transb, p.b.rows, p.b.cols);
    r.set("m", p.m);
    r.set("n", p.n);
    r.set("k", p.k);
    // op(B)'s rows must equal k, and C and D must both be m x n.
    requireValid(b_k == p.k, "op(A) is ", p.m, " x ", p.k, " but op(B) has ", b_k, " rows");
    requireValid(p.c.rows == p.m && p.c.cols == p.n, "C is ", p.c.rows, " x ", p.c.cols, ", not ", p.m, " x ", p.n);
    requireValid(p.d.rows == p.m && p.d.cols == p.n, "D is ", p.d.rows, " x ", p.d.cols, ", not ", p.m, " x ", p.n);

    // Set when either operand is Float8. fp8Supported then refuses unless both operands are.
    p.fp8 = isFloat8(p.a.type) || isFloat8(p.b.type);
    if (p.bias_epilogue) {
      // An explicit bias type is used as given and judged by the type tables below.
      if (bias_type >= 0) {
        p.bias_type = static_cast<cudaDataType_t>(bias_type);
      } else {
        // The default is D's type, except where an FP8 kernel's bias type
        // differs from its D's (a Float8 or 32F D).
        requireValid(
            !(p.fp8 && (isFloat8(p.d.type) || p.d.type == CUDA_R_32F)), "an FP8 matmul with a D of ",
            typeName(p.d.type), " needs CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE");
        p.bias_type = p.d.type;
      }
      requireValid(p.bias != nullptr, "epilogue ", epilogueName(p.epilogue), " without a bias pointer");
    }
    // The FP8 checks run in this order: compute and scale type, TN form, type table, 16-byte
    // dimensions, then D scale and amax.
    if (p.fp8) {
      requireSupported(
          p.compute == CUBLAS_COMPUTE_32F && p.scale_type == CUDA_R_32F, "an FP8 matmul needs compute 32F and scale "
          "type R_32F, got ", computeName(p.compute), " and ", typeName(p.scale_type));
      requireSupported(
          p.transa == CUBLAS_OP_T && p.transb == CUBLAS_OP_N, "FP8 matmuls take A transposed and B not (TN), got ",
          opName(p.transa), opName(p.transb));
      requireSupported(
          fp8Supported(p), "no FP8 matmul for A ", typeName(p.a.type), ", B ", typeName(p.b.type), ", C ",
          typeName(p.c.type), ", D ", typeName(p.d.type),
          p.bias_epilogue ? ", bias " + typeName(p.bias_type) : std::string(", no bias"));
      // The cuBLAS documentation, cuBLASLt API, cublasLtMatmul(): "To use
      // FP8 kernels, the following set of requirements must be satisfied:
      // All matrix dimensions must meet the optimal requirements listed in
      // Tensor Core Usage (i.e. pointers and matrix dimension must support
      // 16-byte alignment)".  Tensor Core Usage (cuBLAS API) lists them per
      // matrix: the rows, the leading dimension (each times the element
      // size) and the pointer in multiples of 16 bytes.  So for C and D as
      // for A and B; the pointers are held to it through the alignment the
      // heuristic is told (kernelExists).
      for (const auto& [name, l] : {std::pair<const char*, const Layout&>{"A", p.a}, {"B", p.b}, {"C", p.c},
                                    {"D", p.d}}) {
        // For example, an E4M3 A with ld 24 has 24-byte columns and is refused. A bfloat16 C with
        // ld 20 has 40 bytes and is refused too, while 16 rows of bfloat16 (32 bytes) pass.
        const int64_t item = static_cast<int64_t>(c10::elementSize(requireScalarType(l.type, name)));
        requireValid(
            (l.rows * item) % kFp8Alignment == 0 && (l.ld * item) % kFp8Alignment == 0,
            "an FP8 matmul needs the rows and leading dimension of each matrix in multiples of 16 bytes; ", name,
            " has ", l.rows, " rows and ld ", l.ld, " of ", typeName(l.type));
      }
      // A and B scales are allowed with any D. Only the D scale and amax require a Float8 D.
      requireValid(
          (p.d_scale == nullptr && p.amax_d == nullptr) || isFloat8(p.d.type),
          "D scale and amax are for a Float8 D only, D is ", typeName(p.d.type));
    } else {
      // Outside FP8, no scale or amax pointer may be set at all.
      requireValid(
          p.a_scale == nullptr && p.b_scale == nullptr && p.d_scale == nullptr && p.amax_d == nullptr,
          "scale factors and amax are for FP8 matmuls only");
      requireSupported(
          ltSupported(p), "no cuBLASLt matmul for compute ", computeName(p.compute), ", scale type ",
          typeName(p.scale_type), ", A ", typeName(p.a.type), ", B ", typeName(p.b.type), ", C ",
          typeName(p.c.type), ", D ", typeName(p.d.type));
      requireSupported(
          !p.bias_epilogue || p.bias_type == p.d.type, "a bias of ", typeName(p.bias_type), " with a D of ",
          typeName(p.d.type));
    }

    // The key covers the descriptor's settings, whether each pointer is set (not its address), and
    // each layout's type and shape. Changing FAST_ACCUM after the heuristic therefore changes the
    // fingerprint and is refused, while moving a pointer is not.
    std::ostringstream key;
    key << p.compute << ',' << p.scale_type << ',' << p.pointer_mode << ',' << p.transa << ',' << p.transb << ','
        << p.epilogue << ',' << (p.bias != nullptr) << ',' << bias_type << ',' << (p.a_scale != nullptr)
        << (p.b_scale != nullptr) << (p.d_scale != nullptr) << (p.amax_d != nullptr) << ','
        << static_cast<int>(p.fast_accum);
    // (Not the leading dimensions: an algorithm runs on any that the
    // alignment it was chosen for allows.)
    for (const Layout& l : {p.a, p.b, p.c, p.d}) {
      key << ';' << l.type << ',' << l.rows << ',' << l.cols;
    }
    // Only equality with the value stored in the algorithm matters. The hash is never interpreted.
    p.fingerprint = std::hash<std::string>{}(key.str());
    return p;
  }

  // The bytes [begin, end) that a matrix of layout `l` at `address` covers.
  static std::pair<uintptr_t, uintptr_t> bytesOf(const void* address, const Layout& l) {
    // Spans from the first element to the last element of the last column, (cols - 1) * ld + rows
    // elements. For example, a 16 x 16 E4M3 matrix with ld 16 covers 256 bytes. An empty matrix
    // covers no bytes.
    const auto begin = reinterpret_cast<uintptr_t>(address);
    if (l.rows == 0 || l.cols == 0) {
      return {begin, begin};
    }
    const int64_t item = static_cast<int64_t>(c10::elementSize(requireScalarType(l.type, "matrix")));
    return {begin, begin + static_cast<uintptr_t>(((l.cols - 1) * l.ld + l.rows) * item)};
  }

  // The library writes amax when the matmul completes: on memory that the
  // matmul also reads or writes, it would corrupt that operand.  C counts
  // only when it is read (`c_read`: beta is not 0).
  static void checkAmaxApart(
      const LtProblem& p,
      const void* A,
      const void* B,
      const void* C,
      bool c_read,
      const void* D) {
    // amax occupies four bytes, which must end at or before each range's start or begin at or
    // after its end. A null operand or an unread C gives the range [0, 0), which never conflicts.
    // The bias is measured as an m x 1 column of its type.
    const auto amax = reinterpret_cast<uintptr_t>(p.amax_d);
    const auto scalar = [](const void* address, int64_t bytes) {
      const auto begin = reinterpret_cast<uintptr_t>(address);
      return std::make_pair(begin, address == nullptr ? begin : begin + static_cast<uintptr_t>(bytes));
    };
    const std::pair<const char*, std::pair<uintptr_t, uintptr_t>> operands[] = {
        {"A", bytesOf(A, p.a)},
        {"B", bytesOf(B, p.b)},
        {"C", c_read ? bytesOf(C, p.c) : scalar(nullptr, 0)},
        {"D", bytesOf(D, p.d)},
        {"the bias", p.bias_epilogue ? bytesOf(p.bias, Layout{p.bias_type, p.m, 1, p.m}) : scalar(nullptr, 0)},
        {"the A scale", scalar(p.a_scale, sizeof(float))},
        {"the B scale", scalar(p.b_scale, sizeof(float))},
        {"the D scale", scalar(p.d_scale, sizeof(float))},
    };
    for (const auto& [name, bytes] : operands) {
      TORCH_CHECK(
          amax + sizeof(float) <= bytes.first || bytes.second <= amax, "amax (", p.amax_d, ") lies in the memory of ",
          name, ", which the matmul reads or writes");
    }
  }

  // A one-element float scale factor in device memory (1 when absent).
  double readScale(const void* address, const char* what) const {
    // An absent factor is 1, so the non-FP8 path multiplies by 1. A present one is always read as
    // a float from the current device's memory, whatever the pointer mode is.
    if (address == nullptr) {
      return 1.0;
    }
    return DeviceMemory::viewOn(current_, address, at::kFloat, 1, what).item<double>();
  }

  void ltMatmulBody(
      Record& r,
      const LtProblem& p,
      const void* alpha_ptr,
      const void* A,
      const void* B,
      const void* beta_ptr,
      const void* C,
      void* D,
      const cublasLtMatmulAlgo_t* algo,
      void* workspace,
      size_t workspace_size) {
    // Checks run in this order: the algorithm's origin, its fingerprint, the workspace size and
    // memory, each pointer's memory and alignment, C against D, then alpha and beta. The first
    // failure decides the status.
    r.set("a", A);
    r.set("b", B);
    r.set("c", C);
    r.set("d", static_cast<const void*>(D));
    r.set("workspace", static_cast<int64_t>(workspace_size));
    requireValid(algo != nullptr && algo->data[0] == kAlgoMagic, "the algorithm does not come from the heuristic");
    r.set("candidate", static_cast<int64_t>(algo->data[1]));
    requireValid(
        algo->data[4] == p.fingerprint,
        "the algorithm was chosen by the heuristic for another problem (descriptors or layouts differ)");
    // For example, an algorithm chosen for a 1024-byte workspace is refused when the matmul gets
    // 512 bytes.
    requireValid(
        workspace_size >= algo->data[2], "the algorithm was chosen for a workspace of ", algo->data[2],
        " bytes, the matmul gets ", workspace_size);
    if (workspace_size > 0) {
      // The view only checks that the workspace lies in device memory. Its contents are never
      // used.
      DeviceMemory::viewOn(current_, workspace, at::kByte, static_cast<int64_t>(workspace_size), "workspace");
    }
    // Every pointer, C's too (read or not), must be as aligned as the
    // heuristic was told: the algorithm may rely on it.
    const char* names[] = {"A", "B", "C", "D"};
    const void* pointers[] = {A, B, C, D};
    for (int i = 0; i < 4; ++i) {
      TORCH_CHECK(pointers[i] != nullptr && DeviceMemory::isLive(pointers[i]), names[i], " (", pointers[i],
                  ") is not device memory");
      // A sits in the top 16 bits (shift 48) and D in the bottom (shift 0). For example, A placed
      // one byte into a 256-byte-aligned block measures 1, below the 256 told, and is refused with
      // NOT_SUPPORTED.
      const uint32_t told = static_cast<uint32_t>((algo->data[3] >> (16 * (3 - i))) & 0xffff);
      const uint32_t actual = addressAlignment(pointers[i]);
      requireSupported(
          actual >= told, names[i], " is ", actual, "-byte aligned, the algorithm was chosen for ", told,
          "-byte alignment");
    }
    // In place (C is D) only with one layout for both.
    requireValid(
        C != D || (p.c.type == p.d.type && p.c.ld == p.d.ld), "C and D share memory under different layouts");

    const bool device_scalars = p.pointer_mode == CUBLASLT_POINTER_MODE_DEVICE;
    // Only the real parts are used. Where they are read follows the matmul descriptor's pointer
    // mode, not the handle's.
    const double alpha = readScalar(alpha_ptr, p.scale_type, device_scalars, "alpha").real();
    const double beta = readScalar(beta_ptr, p.scale_type, device_scalars, "beta").real();
    r.set("alpha", alpha);
    r.set("beta", beta);
    // cuBLASLt reads C only for a non-zero beta: with beta 0 its pointer
    // and layout only describe the problem.
    const bool c_read = beta != 0.0;
    // Scale factors are read from device memory whatever the pointer mode is. Each absent one
    // counts as 1.
    const double a_scale = readScale(p.a_scale, "A scale");
    const double b_scale = readScale(p.b_scale, "B scale");
    const double d_scale = readScale(p.d_scale, "D scale");
    if (p.amax_d != nullptr) {
      checkAmaxApart(p, A, B, C, c_read, D);
    }
    if (p.fp8) {
      r.set("a_scale_value", a_scale);
      r.set("b_scale_value", b_scale);
      r.set("d_scale_value", d_scale);
    }

    const at::Tensor a =
        applyOp(colMajor(current_, A, requireScalarType(p.a.type, "A"), p.a.rows, p.a.cols, p.a.ld, "A"), p.transa);
    const at::Tensor b =
        applyOp(colMajor(current_, B, requireScalarType(p.b.type, "B"), p.b.rows, p.b.cols, p.b.ld, "B"), p.transb);
    const at::Tensor d = colMajor(current_, D, requireScalarType(p.d.type, "D"), p.m, p.n, p.d.ld, "D");
    // With k = 0 the product is zero, so C and the bias alone make up the result.
    at::Tensor value = p.k == 0 ? at::zeros({p.m, p.n}, at::kDouble) : product(a, b, p.compute).to(at::kDouble);
    // The operand scales multiply only the product, not C or the bias. For example, alpha 1 with
    // scales 0.5 and 4 doubles the product.
    value = value * (alpha * a_scale * b_scale);
    if (c_read) {
      const at::Tensor c = colMajor(current_, C, requireScalarType(p.c.type, "C"), p.m, p.n, p.c.ld, "C");
      value = value + c.to(at::kDouble) * beta;
    }
    if (p.bias_epilogue) {
      const at::Tensor bias = DeviceMemory::viewOn(current_, p.bias, requireScalarType(p.bias_type, "bias"), p.m, "bias");
      // A bias of m elements is added to every column, that is, one value per row of D.
      value = value + bias.to(at::kDouble).unsqueeze(1);
    }
    if (p.epilogue == CUBLASLT_EPILOGUE_RELU || p.epilogue == CUBLASLT_EPILOGUE_RELU_BIAS) {
      value = value.clamp_min(0.0);
    } else if (p.epilogue == CUBLASLT_EPILOGUE_GELU || p.epilogue == CUBLASLT_EPILOGUE_GELU_BIAS) {
      // The tanh approximation of GELU.
      value = at::gelu(value, "tanh");
    }
    // The D scale applies last, after the epilogue, and store saturates a Float8 D.
    store(d, value * d_scale);
    if (p.amax_d != nullptr) {
      // Of the result before the D scale, written on completion.
      const double amax = p.m * p.n == 0 ? 0.0 : value.abs().max().item<double>();
      DeviceMemory::viewOn(current_, p.amax_d, at::kFloat, 1, "amax").fill_(amax);
      r.set("amax_value", amax);
    }
  }

  // What each device has of its own: handles (with their state) and stream.
  struct Device {
    // Each device starts in default math mode with host pointer mode. The three char members exist
    // only for their distinct addresses, and their values are never used.
    cublasMath_t math_mode = CUBLAS_DEFAULT_MATH;
    cublasPointerMode_t pointer_mode = CUBLAS_POINTER_MODE_HOST;
    // Distinct addresses that stand for the handles and the stream.
    char handle_token = 0;
    char lt_handle_token = 0;
    char stream_token = 0;
  };

  Device& dev() {
    // Follows current_, so after useDevice the handle, stream and handle state are those of the
    // new device.
    return devices_[static_cast<size_t>(current_)];
  }
  const Device& dev() const {
    return devices_[static_cast<size_t>(current_)];
  }

  // Whether `address` lies in the memory of a device (any device).
  static bool isDeviceMemory(const void* address) {
    // The memory must be a live block that DeviceMemory places on a device, not on the host.
    return DeviceMemory::isLive(address) && DeviceMemory::placeOf(address, "address") != DeviceMemory::kHost;
  }

  // The index of `device`, one of the interpreter's devices (an index-less
  // CUDA device means the current one).
  int deviceIndex(c10::Device device, const char* what) const {
    TORCH_CHECK(device.is_cuda(), "BlasInterpreter: ", what, ": ", device, " is not a GPU");
    // A CUDA device without an index means current_. Any index outside the configured devices is a
    // hard error.
    const int index = device.has_index() ? device.index() : current_;
    TORCH_CHECK(
        index >= 0 && index < static_cast<int>(devices_.size()), "BlasInterpreter: ", what, ": there is no device ",
        index, " (", devices_.size(), " devices)");
    return index;
  }

  // candidates_ is the heuristic's algorithm count (negative: refuse), current_ indexes devices_,
  // failing_lt_matmuls_ counts injected failures, and records_ grows with every recorded call
  // until the session ends.
  std::vector<std::pair<int, int>> capabilities_;
  int candidates_;
  std::vector<Device> devices_;
  int current_ = 0;
  bool capturing_ = false;
  int64_t handles_taken_ = 0;
  int failing_lt_matmuls_ = 0;
  std::vector<Record> records_;
};

// ---------------------------------------------------------------------------
// Installation on the calling thread, through test operators.

struct Session {
  // Members are destroyed in reverse order: sequential first, then scope uninstalls the
  // interpreter as the thread's BlasCalls, then the interpreter, the placement and finally the
  // memory. Nothing can reach the interpreter after its memory is gone.
  DeviceMemory memory;
  // New tensors of the thread are device 0's memory unless placed otherwise.
  DeviceMemory::Placement placement{0};
  BlasInterpreter interpreter;
  quorlin::utils::InstalledCalls<BlasCalls>::Scope scope;
  std::optional<DeviceMemory::Sequential> sequential;

  Session(std::vector<std::pair<int, int>> capabilities, int candidates)
      : interpreter(std::move(capabilities), candidates), scope(interpreter) {}
};

// One session per thread. Installing the interpreter on one thread does not affect others.
thread_local std::unique_ptr<Session> session;

// `capabilities` holds (major, minor) of each device in turn.
void interpreterBegin(at::IntArrayRef capabilities, int64_t candidates) {
  // Capabilities come flattened in pairs. For example, [8, 0, 9, 0] gives two devices, (8, 0) and
  // (9, 0). An empty or odd-length list is an error.
  TORCH_CHECK(session == nullptr, "interpreter_begin: the BLAS interpreter is already installed on this thread");
  TORCH_CHECK(
      !capabilities.empty() && capabilities.size() % 2 == 0,
      "interpreter_begin: expected (major, minor) of each device, got ", capabilities);
  std::vector<std::pair<int, int>> devices;
  for (size_t i = 0; i < capabilities.size(); i += 2) {
    devices.emplace_back(static_cast<int>(capabilities[i]), static_cast<int>(capabilities[i + 1]));
  }
  session = std::make_unique<Session>(std::move(devices), static_cast<int>(candidates));
}

// Places the calling thread's new tensors (-1: host memory, k: device k);
// returns the previous place.
int64_t interpreterPlace(int64_t place) {
  TORCH_CHECK(session != nullptr, "interpreter_place: the BLAS interpreter is not installed on this thread");
  // The new place is set without a range check and takes effect for the thread's next allocations.
  const int previous = DeviceMemory::allocationPlace();
  DeviceMemory::allocationPlace() = static_cast<int>(place);
  return previous;
}

// With `bytes` > 0, the calling thread's new tensors are carved one after
// another from a buffer of that size (DeviceMemory::Sequential); 0 ends it.
void interpreterSequential(int64_t bytes) {
  TORCH_CHECK(session != nullptr, "interpreter_sequential: the BLAS interpreter is not installed on this thread");
  // The old buffer is released before any new one is made. A size of 0 or less just ends
  // sequential carving.
  session->sequential.reset();
  if (bytes > 0) {
    session->sequential.emplace(static_cast<size_t>(bytes));
  }
}

// The place of `t`'s memory: -1 for host memory (or memory the recorder
// never saw), k for device k.
int64_t interpreterPlaceOf(const at::Tensor& t) {
  // Works without a session: any memory DeviceMemory does not know as live reports -1.
  const void* data = t.has_storage() ? t.storage().data() : nullptr;
  return data != nullptr && DeviceMemory::isLive(data) ? DeviceMemory::placeOf(data, "interpreter_place_of")
                                                       : DeviceMemory::kHost;
}

// Whether the current stream counts as being captured into a CUDA graph.
void interpreterCapturing(bool capturing) {
  TORCH_CHECK(session != nullptr, "interpreter_capturing: the BLAS interpreter is not installed on this thread");
  // Only changes what streamCapturing answers for this thread's interpreter.
  session->interpreter.setCapturing(capturing);
}

void interpreterFailLtMatmuls(int64_t count) {
  TORCH_CHECK(session != nullptr, "interpreter_fail_lt_matmuls: the BLAS interpreter is not installed on this thread");
  // Replaces any count still pending.
  session->interpreter.failLtMatmuls(static_cast<int>(count));
}

std::string interpreterRecords() {
  TORCH_CHECK(session != nullptr, "interpreter_records: the BLAS interpreter is not installed on this thread");
  // A snapshot. Records keep accumulating until interpreter_end.
  return session->interpreter.recordsJson();
}

int64_t interpreterHandlesTaken() {
  TORCH_CHECK(session != nullptr, "interpreter_handles_taken: the BLAS interpreter is not installed on this thread");
  return session->interpreter.handlesTaken();
}

std::string interpreterEnd() {
  TORCH_CHECK(session != nullptr, "interpreter_end: the BLAS interpreter is not installed on this thread");
  // Read before reset, since reset destroys the interpreter along with its records.
  std::string records = session->interpreter.recordsJson();
  session.reset();
  return records;
}

// Statuses other than these three collapse into "another status". For example, an injected
// EXECUTION_FAILED reads that way.
const char* statusName(cublasStatus_t status) {
  switch (status) {
    case CUBLAS_STATUS_SUCCESS:
      return "CUBLAS_STATUS_SUCCESS";
    case CUBLAS_STATUS_INVALID_VALUE:
      return "CUBLAS_STATUS_INVALID_VALUE";
    case CUBLAS_STATUS_NOT_SUPPORTED:
      return "CUBLAS_STATUS_NOT_SUPPORTED";
    default:
      return "another status";
  }
}

// The calling thread's BlasCalls asked directly, for the interpreter's own
// tables: the status of a cublasGemmEx on 2 x 2 matrices of these types
// (alpha and beta zero).
std::string gemmExStatus(int64_t ab_type, int64_t c_type, int64_t compute) {
  // Goes through the thread's current BlasCalls, which is the interpreter while a session is
  // installed. The 64-byte buffers fit a 2 x 2 matrix of the largest type (4 x 16 bytes). The two
  // zero doubles cover any scale type up to complex fp64 in host pointer mode. A serves as both A
  // and B, and with beta zero C is not read.
  BlasCalls& calls = BlasCalls::current();
  const auto bytes = at::TensorOptions().dtype(at::kByte);
  const at::Tensor a = at::zeros({64}, bytes);
  const at::Tensor c = at::zeros({64}, bytes);
  const double zero[2] = {0.0, 0.0};
  return statusName(calls.gemmEx(
      calls.handle(), CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, zero, a.data_ptr(), static_cast<cudaDataType>(ab_type), 2,
      a.data_ptr(), static_cast<cudaDataType>(ab_type), 2, zero, c.data_ptr(), static_cast<cudaDataType>(c_type), 2,
      static_cast<cublasComputeType_t>(compute), CUBLAS_GEMM_DEFAULT_TENSOR_OP));
}

// ... and the status of cuBLASLt's heuristic for an m x n x k matmul with
// these types, operations and leading dimension of A (a bias of
// `bias_type` when it is not negative).
std::string ltHeuristicStatus(
    int64_t ab_type,
    int64_t cd_type,
    int64_t compute,
    int64_t scale_type,
    c10::string_view trans,
    int64_t m,
    int64_t n,
    int64_t k,
    int64_t lda,
    int64_t bias_type) {
  TORCH_CHECK(trans.size() == 2, "lt_heuristic_status: expected two transpose characters");
  // 'n' means OP_N and any other character means OP_T.
  auto op = [](char c) { return c == 'n' ? CUBLAS_OP_N : CUBLAS_OP_T; };
  const auto ab = static_cast<cudaDataType_t>(ab_type);
  const auto cd = static_cast<cudaDataType_t>(cd_type);
  cublasLtMatmulDesc_t desc = nullptr;
  cublasLtMatrixLayout_t layouts[3] = {nullptr, nullptr, nullptr};
  cublasLtMatmulPreference_t preference = nullptr;
  const auto compute_type = static_cast<cublasComputeType_t>(compute);
  TORCH_CHECK(
      cublasLtMatmulDescCreate(&desc, compute_type, static_cast<cudaDataType_t>(scale_type)) == CUBLAS_STATUS_SUCCESS &&
      cublasLtMatmulPreferenceCreate(&preference) == CUBLAS_STATUS_SUCCESS);
  const cublasOperation_t transa = op(trans[0]);
  const cublasOperation_t transb = op(trans[1]);
  cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_TRANSA, &transa, sizeof(transa));
  cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_TRANSB, &transb, sizeof(transb));
  if (bias_type >= 0) {
    // Only whether the bias is non-null matters to the heuristic, which never dereferences it, so
    // any non-null address serves.
    const void* bias = reinterpret_cast<const void*>(uintptr_t{256});
    const int32_t type = static_cast<int32_t>(bias_type);
    const cublasLtEpilogue_t epilogue = CUBLASLT_EPILOGUE_BIAS;
    cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_BIAS_POINTER, &bias, sizeof(bias));
    cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE, &type, sizeof(type));
    cublasLtMatmulDescSetAttribute(desc, CUBLASLT_MATMUL_DESC_EPILOGUE, &epilogue, sizeof(epilogue));
  }
  const bool ta = transa != CUBLAS_OP_N;
  const bool tb = transb != CUBLAS_OP_N;
  // For example, trans "tn" with m = 2, n = 3, k = 4 gives A stored 4 x 2 with the given lda, B 4
  // x 3 with ld 4, and C and D sharing one 2 x 3 layout with ld 2. The statuses of the attribute
  // setters are not checked.
  TORCH_CHECK(
      cublasLtMatrixLayoutCreate(&layouts[0], ab, ta ? k : m, ta ? m : k, lda) == CUBLAS_STATUS_SUCCESS &&
      cublasLtMatrixLayoutCreate(&layouts[1], ab, tb ? n : k, tb ? k : n, tb ? n : k) == CUBLAS_STATUS_SUCCESS &&
      cublasLtMatrixLayoutCreate(&layouts[2], cd, m, n, m) == CUBLAS_STATUS_SUCCESS);
  BlasCalls& calls = BlasCalls::current();
  cublasLtMatmulHeuristicResult_t result{};
  int returned = 0;
  const cublasStatus_t status = calls.ltMatmulAlgoGetHeuristic(
      calls.ltHandle(), desc, layouts[0], layouts[1], layouts[2], layouts[2], preference, 1, &result, &returned);
  for (cublasLtMatrixLayout_t layout : layouts) {
    cublasLtMatrixLayoutDestroy(layout);
  }
  cublasLtMatmulPreferenceDestroy(preference);
  cublasLtMatmulDescDestroy(desc);
  return statusName(status);
}

// ... and the status of a 16 x 16 x 16 FP8 cuBLASLt matmul D = A^T B
// (E4M3 operands, a BFloat16 C that is not read, an E4M3 D with amax) made
// as the library expects it, except for one `fault`: "stream" (another
// stream), "workspace" (less workspace than the heuristic was told of),
// "alignment" (A one byte into its allocation, the heuristic told it is
// 256-byte aligned), "c_alignment" (C 8 bytes into its allocation, told
// the same), "c_told_8" (the heuristic told C is 8-byte aligned), "problem"
// (the descriptor changed after the heuristic), "c_is_d" (C at D's address,
// under C's layout), "amax_on_c" (amax in C's memory, C read: beta 1),
// "amax_on_unread_c" (amax in C's memory, beta 0: no fault), "lda", "ldc"
// or "ldd" (no multiple of 16 bytes) or "alpha_on_device" (alpha in device
// memory, host pointer mode).  The status of the first call that did not
// succeed.
std::string ltMatmulStatus(c10::string_view fault_text) {
  // Builds an FP8 matmul that passes every check, then changes just the named thing. An unknown
  // name is an error. The "stream" fault makes ltMatmul raise an error instead of returning a
  // status.
  const std::string fault(fault_text);
  const std::string faults[] = {"",         "stream",   "workspace", "alignment",        "c_alignment",
                                "c_told_8", "problem",  "c_is_d",    "amax_on_c",        "amax_on_unread_c",
                                "lda",      "ldc",      "ldd",       "alpha_on_device"};
  TORCH_CHECK(
      std::find(std::begin(faults), std::end(faults), fault) != std::end(faults), "lt_matmul_status: unknown fault '",
      fault, "'");
  constexpr int64_t n = 16;
  constexpr size_t workspace_size = 1024;
  // ld 24 of E4M3 is 24 bytes, and ld 20 of bfloat16 is 40 bytes, neither a multiple of 16. Four
  // bfloat16 elements put C 8 bytes into its block.
  const int64_t lda = fault == "lda" ? 24 : n;
  const int64_t ldc = fault == "ldc" ? 20 : n;
  const int64_t ldd = fault == "ldd" ? 24 : n;
  const int64_t c_offset = fault == "c_alignment" ? 4 : 0;  // elements
  const auto fp8 = [](int64_t count) { return at::zeros({count}).to(at::kFloat8_e4m3fn); };
  // One extra byte keeps A, shifted by one byte for the "alignment" fault, inside its allocation.
  const at::Tensor a = fp8(lda * n + 1);
  const at::Tensor b = fp8(n * n);
  // The extra c_offset elements keep the shifted C inside its allocation.
  const at::Tensor c = at::zeros({ldc * n + c_offset}, at::kBFloat16);
  const at::Tensor d = fp8(ldd * n);
  const at::Tensor amax = at::zeros({1});
  const at::Tensor device_alpha = at::ones({1});
  const at::Tensor workspace = at::empty({static_cast<int64_t>(workspace_size)}, at::kByte);
  const float alpha = 1.0f;
  // beta is 1 only for "amax_on_c", so C is read there. With "amax_on_unread_c" it is 0 and the
  // overlap is allowed.
  const float beta = fault == "amax_on_c" ? 1.0f : 0.0f;

  using Desc = std::unique_ptr<cublasLtMatmulDescOpaque_t, decltype(&cublasLtMatmulDescDestroy)>;
  using Layout = std::unique_ptr<cublasLtMatrixLayoutOpaque_t, decltype(&cublasLtMatrixLayoutDestroy)>;
  using Preference = std::unique_ptr<cublasLtMatmulPreferenceOpaque_t, decltype(&cublasLtMatmulPreferenceDestroy)>;
  // Every matrix is 16 x 16 and differs only in type and ld. unique_ptr destroys each layout when
  // the function returns.
  const auto layout = [](cudaDataType_t type, int64_t ld) {
    cublasLtMatrixLayout_t raw = nullptr;
    TORCH_CHECK(cublasLtMatrixLayoutCreate(&raw, type, n, n, ld) == CUBLAS_STATUS_SUCCESS);
    return Layout(raw, &cublasLtMatrixLayoutDestroy);
  };
  cublasLtMatmulDesc_t raw_desc = nullptr;
  TORCH_CHECK(cublasLtMatmulDescCreate(&raw_desc, CUBLAS_COMPUTE_32F, CUDA_R_32F) == CUBLAS_STATUS_SUCCESS);
  const Desc desc(raw_desc, &cublasLtMatmulDescDestroy);
  const cublasOperation_t transa = CUBLAS_OP_T;
  const bool amax_on_c = fault == "amax_on_c" || fault == "amax_on_unread_c";
  // amax placed at C's first element.
  const void* amax_ptr = amax_on_c ? c.const_data_ptr() : amax.const_data_ptr();
  cublasLtMatmulDescSetAttribute(desc.get(), CUBLASLT_MATMUL_DESC_TRANSA, &transa, sizeof(transa));
  cublasLtMatmulDescSetAttribute(desc.get(), CUBLASLT_MATMUL_DESC_AMAX_D_POINTER, &amax_ptr, sizeof(amax_ptr));
  const Layout a_layout = layout(CUDA_R_8F_E4M3, lda);
  const Layout b_layout = layout(CUDA_R_8F_E4M3, n);
  const Layout c_layout = layout(CUDA_R_16BF, ldc);
  const Layout d_layout = layout(CUDA_R_8F_E4M3, ldd);
  cublasLtMatmulPreference_t raw_preference = nullptr;
  TORCH_CHECK(cublasLtMatmulPreferenceCreate(&raw_preference) == CUBLAS_STATUS_SUCCESS);
  const Preference preference(raw_preference, &cublasLtMatmulPreferenceDestroy);
  cublasLtMatmulPreferenceSetAttribute(
      preference.get(), CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &workspace_size, sizeof(workspace_size));
  // (A, B and D are left at cuBLASLt's default, 256 bytes.)
  if (fault == "c_told_8") {
    // The heuristic is told C is only 8-byte aligned, below the 16 that FP8 kernels need, so it
    // answers NOT_SUPPORTED.
    const uint32_t told = 8;
    cublasLtMatmulPreferenceSetAttribute(
        preference.get(), CUBLASLT_MATMUL_PREF_MIN_ALIGNMENT_C_BYTES, &told, sizeof(told));
  }

  BlasCalls& calls = BlasCalls::current();
  cublasLtMatmulHeuristicResult_t result{};
  int returned = 0;
  cublasStatus_t status = calls.ltMatmulAlgoGetHeuristic(
      calls.ltHandle(), desc.get(), a_layout.get(), b_layout.get(), c_layout.get(), d_layout.get(), preference.get(),
      1, &result, &returned);
  // A refused heuristic ends the test there, and its status is returned without any matmul.
  if (status != CUBLAS_STATUS_SUCCESS) {
    return statusName(status);
  }
  TORCH_CHECK(returned == 1, "lt_matmul_status: the heuristic returned no algorithm");
  if (fault == "problem") {
    // Changing FAST_ACCUM after the heuristic changes the fingerprint, so the matmul refuses the
    // algorithm.
    const int8_t fast_accum = 1;
    cublasLtMatmulDescSetAttribute(desc.get(), CUBLASLT_MATMUL_DESC_FAST_ACCUM, &fast_accum, sizeof(fast_accum));
  }
  // Its address stands for a stream other than the interpreter's.
  char other_stream = 0;
  // For "c_is_d", C is given D's address while keeping C's bfloat16 layout. The offset is counted
  // in bfloat16 elements.
  const void* c_ptr = fault == "c_is_d" ? d.const_data_ptr() : c.const_data_ptr<at::BFloat16>() + c_offset;
  // Half the workspace is 512 bytes, less than the 1024 told to the heuristic.
  status = calls.ltMatmul(
      calls.ltHandle(), desc.get(), fault == "alpha_on_device" ? device_alpha.const_data_ptr() : &alpha,
      static_cast<const char*>(a.const_data_ptr()) + (fault == "alignment" ? 1 : 0), a_layout.get(),
      b.const_data_ptr(), b_layout.get(), &beta, c_ptr, c_layout.get(), d.data_ptr(), d_layout.get(), &result.algo,
      workspace.data_ptr(), fault == "workspace" ? workspace_size / 2 : workspace_size,
      fault == "stream" ? reinterpret_cast<cudaStream_t>(&other_stream) : calls.stream());
  return statusName(status);
}

}  // namespace

// Registers the test operators in the quorlin_test_blas namespace. A fragment allows other files
// to add to that namespace. Schema ints arrive as int64_t and str as c10::string_view.
TORCH_LIBRARY_FRAGMENT(quorlin_test_blas, m) {
  m.def("interpreter_begin(int[] capabilities, int candidates) -> ()", &interpreterBegin);
  m.def("interpreter_place(int place) -> int", &interpreterPlace);
  m.def("interpreter_capturing(bool capturing) -> ()", &interpreterCapturing);
  m.def("interpreter_place_of(Tensor t) -> int", &interpreterPlaceOf);
  m.def("interpreter_sequential(int bytes) -> ()", &interpreterSequential);
  m.def("interpreter_fail_lt_matmuls(int count) -> ()", &interpreterFailLtMatmuls);
  m.def("interpreter_records() -> str", &interpreterRecords);
  m.def("interpreter_end() -> str", &interpreterEnd);
  m.def("interpreter_handles_taken() -> int", &interpreterHandlesTaken);
  m.def("gemm_ex_status(int ab_type, int c_type, int compute) -> str", &gemmExStatus);
  m.def(
      "lt_heuristic_status(int ab_type, int cd_type, int compute, int scale_type, str trans, int m, int n, int k, "
      "int lda, int bias_type) -> str",
      &ltHeuristicStatus);
  m.def("lt_matmul_status(str fault) -> str", &ltMatmulStatus);
}
