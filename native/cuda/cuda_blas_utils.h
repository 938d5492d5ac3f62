#pragma once

// Host-side decisions of the cuBLAS / cuBLASLt call layer, as pure inline
// functions: transpose characters, leading-dimension fix-ups, argument range
// checks, compute-type and math-mode choice (checked against cuBLAS's
// cublasGemmEx table), epilogue choice, the FP8 matmul's descriptor plan
// (checked against cuBLASLt's FP8 table), workspace-size parsing and
// heuristic-candidate selection.
//
// Only cuBLAS's type headers are used here (no cuBLAS, CUDA runtime or
// PyTorch calls), so this header compiles into a plain host program and the
// rules can be tested without a GPU.  cuda_blas.cpp turns the results into
// cuBLAS calls and PyTorch errors.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <cublasLt.h>
#include <cublas_api.h>

namespace quorlin {
namespace cuda {
namespace blas {

// Epilogue fused into a cuBLASLt GEMM.  GELU is the tanh form (as cuBLASLt
// computes it).
enum class GEMMAndBiasActivationEpilogue : int32_t {
  None = 0,
  RELU = 1,
  GELU = 2,
};

namespace utils {

// Largest size, leading dimension or increment cuBLAS's 32-bit API takes.
inline constexpr int64_t kBlasIntMax = std::numeric_limits<int>::max();

// ---------------------------------------------------------------------------
// Transpose characters.

// 'n'/'N', 't'/'T' and 'c'/'C'; nullopt for anything else.
inline std::optional<cublasOperation_t> cublasOpFromChar(char op) {
  switch (op) {
    case 'n':
    case 'N':
      return CUBLAS_OP_N;
    case 't':
    case 'T':
      return CUBLAS_OP_T;
    case 'c':
    case 'C':
      return CUBLAS_OP_C;
    default:
      return std::nullopt;
  }
}

inline std::string cublasOpFromCharError(char op) {
  std::string msg = "_cublasOpFromChar input should be 't', 'n' or 'c' but got `";
  msg += op;
  msg += "`";
  return msg;
}

// ---------------------------------------------------------------------------
// Leading-dimension fix-ups.  cuBLAS rejects a leading dimension below the
// row count even where the matrix has one column (or row) and the value is
// never used; PyTorch hands such degenerate strides over, so they are
// replaced before the range checks.

inline int64_t max1(int64_t x) {
  return x > 0 ? x : 1;
}

inline bool isNoTranspose(char op) {
  return op == 'n' || op == 'N';
}

inline void adjustLdLevel3(
    char transa,
    char transb,
    int64_t m,
    int64_t n,
    int64_t k,
    int64_t* lda,
    int64_t* ldb,
    int64_t* ldc) {
  if (n <= 1) {
    *ldc = max1(m);
  }
  if (isNoTranspose(transa)) {
    if (k <= 1) {
      *lda = max1(m);
    }
  } else if (m <= 1) {
    *lda = max1(k);
  }
  if (isNoTranspose(transb)) {
    if (n <= 1) {
      *ldb = max1(k);
    }
  } else if (k <= 1) {
    *ldb = max1(n);
  }
}

inline void adjustLdLevel2(int64_t m, int64_t n, int64_t* lda) {
  if (n <= 1) {
    *lda = max1(m);
  }
}

// ---------------------------------------------------------------------------
// Range checks of the 32-bit cuBLAS API.

enum class BlasArgKind {
  Size,  // 0 .. kBlasIntMax
  Positive,  // 1 .. kBlasIntMax: leading dimensions and increments
};

// The error message when `value` is out of range for an argument of `kind`,
// else nullopt.  `label` names the wrapper, e.g. "gemm<double>".
inline std::optional<std::string> blasArgRangeError(
    std::string_view label,
    std::string_view name,
    int64_t value,
    BlasArgKind kind) {
  const int64_t low = kind == BlasArgKind::Size ? 0 : 1;
  if (value >= low && value <= kBlasIntMax) {
    return std::nullopt;
  }
  std::string msg = "at::cuda::blas::";
  msg += label;
  msg += " argument ";
  msg += name;
  msg += kind == BlasArgKind::Size ? " must be non-negative and less than " : " must be positive and less than ";
  msg += std::to_string(kBlasIntMax);
  msg += " but got ";
  msg += std::to_string(value);
  return msg;
}

// ---------------------------------------------------------------------------
// Compute types and math modes.

inline bool isPedanticMathMode(cublasMath_t mode) {
  return (static_cast<int>(mode) & 0xf) == CUBLAS_PEDANTIC_MATH;
}

// cuBLAS's rule for a compute type given as a cudaDataType (the rule of the
// cudaDataType overloads of cublasGemmEx), for the types this layer uses.
inline std::optional<cublasComputeType_t> computeTypeFromDataType(cudaDataType_t type, cublasMath_t mode) {
  const bool pedantic = isPedanticMathMode(mode);
  switch (type) {
    case CUDA_R_16F:
      return pedantic ? CUBLAS_COMPUTE_16F_PEDANTIC : CUBLAS_COMPUTE_16F;
    case CUDA_R_32F:
    case CUDA_C_32F:
      return pedantic ? CUBLAS_COMPUTE_32F_PEDANTIC : CUBLAS_COMPUTE_32F;
    case CUDA_R_64F:
    case CUDA_C_64F:
      return pedantic ? CUBLAS_COMPUTE_64F_PEDANTIC : CUBLAS_COMPUTE_64F;
    default:
      return std::nullopt;
  }
}

// cuBLAS's documented cublasGemmEx combinations of compute type, A/B type
// and C type (the scale type follows from the compute type).
inline bool gemmExSupported(cublasComputeType_t compute, cudaDataType_t ab_type, cudaDataType_t c_type) {
  switch (compute) {
    case CUBLAS_COMPUTE_16F:
    case CUBLAS_COMPUTE_16F_PEDANTIC:
      return ab_type == CUDA_R_16F && c_type == CUDA_R_16F;
    case CUBLAS_COMPUTE_32I:
    case CUBLAS_COMPUTE_32I_PEDANTIC:
      return ab_type == CUDA_R_8I && c_type == CUDA_R_32I;
    case CUBLAS_COMPUTE_32F:
    case CUBLAS_COMPUTE_32F_PEDANTIC:
      switch (ab_type) {
        case CUDA_R_16BF:
        case CUDA_R_16F:
          return c_type == ab_type || c_type == CUDA_R_32F;
        case CUDA_R_8I:
        case CUDA_R_32F:
          return c_type == CUDA_R_32F;
        case CUDA_C_8I:
        case CUDA_C_32F:
          return c_type == CUDA_C_32F;
        default:
          return false;
      }
    case CUBLAS_COMPUTE_32F_FAST_16F:
    case CUBLAS_COMPUTE_32F_FAST_16BF:
    case CUBLAS_COMPUTE_32F_FAST_TF32:
      return (ab_type == CUDA_R_32F && c_type == CUDA_R_32F) || (ab_type == CUDA_C_32F && c_type == CUDA_C_32F);
    case CUBLAS_COMPUTE_64F:
    case CUBLAS_COMPUTE_64F_PEDANTIC:
      return (ab_type == CUDA_R_64F && c_type == CUDA_R_64F) || (ab_type == CUDA_C_64F && c_type == CUDA_C_64F);
    default:
      return false;
  }
}

inline bool isFloat32DataType(cudaDataType_t type) {
  return type == CUDA_R_32F || type == CUDA_C_32F;
}

// The compute type cublasGemmEx_ runs with: cuBLAS's mapping of the
// requested cudaDataType, then PyTorch's TF32 rule: plain fp32 compute
// becomes fast TF32 when PyTorch allows TF32 for cuBLAS and no NoTF32Guard
// is active.  cuBLAS documents the *_FAST_* compute types for 32-bit float
// A, B and C only, so a BF16 or Half GEMM keeps plain fp32 compute.
inline std::optional<cublasComputeType_t> gemmExComputeType(
    cudaDataType_t a_type,
    cudaDataType_t b_type,
    cudaDataType_t c_type,
    cudaDataType_t requested,
    cublasMath_t mode,
    bool disable_tf32,
    bool allow_tf32) {
  const std::optional<cublasComputeType_t> type = computeTypeFromDataType(requested, mode);
  if (type == CUBLAS_COMPUTE_32F && !disable_tf32 && allow_tf32 && isFloat32DataType(a_type) &&
      b_type == a_type && c_type == a_type) {
    return CUBLAS_COMPUTE_32F_FAST_TF32;
  }
  return type;
}

// Math mode of the Half / BFloat16 GEMMs: reduced-precision reductions are
// forbidden unless PyTorch allows them.
inline cublasMath_t reducedPrecisionMathMode(bool allow_reduced_precision) {
  return allow_reduced_precision ? CUBLAS_DEFAULT_MATH : CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION;
}

// cuBLASLt compute and scale types of try_gemm_and_bias<T>.
struct LtGemmTypes {
  cublasComputeType_t compute;
  cudaDataType_t scale;
};

inline LtGemmTypes ltGemmTypesDouble() {
  return {CUBLAS_COMPUTE_64F, CUDA_R_64F};
}

inline LtGemmTypes ltGemmTypesFloat(bool allow_tf32) {
  return {allow_tf32 ? CUBLAS_COMPUTE_32F_FAST_TF32 : CUBLAS_COMPUTE_32F, CUDA_R_32F};
}

inline LtGemmTypes ltGemmTypesBFloat16() {
  return {CUBLAS_COMPUTE_32F, CUDA_R_32F};
}

// `fp16_veto` is the per-thread "disallow fp16 compute" value; it only
// matters when PyTorch allows fp16 reductions.
inline LtGemmTypes ltGemmTypesHalf(bool allow_fp16_reduction, bool fp16_veto) {
  if (allow_fp16_reduction && !fp16_veto) {
    return {CUBLAS_COMPUTE_16F, CUDA_R_16F};
  }
  return {CUBLAS_COMPUTE_32F, CUDA_R_32F};
}

// ---------------------------------------------------------------------------
// cuBLASLt epilogues.

inline cublasLtEpilogue_t epilogueFor(GEMMAndBiasActivationEpilogue activation, bool has_bias) {
  switch (activation) {
    case GEMMAndBiasActivationEpilogue::RELU:
      return has_bias ? CUBLASLT_EPILOGUE_RELU_BIAS : CUBLASLT_EPILOGUE_RELU;
    case GEMMAndBiasActivationEpilogue::GELU:
      return has_bias ? CUBLASLT_EPILOGUE_GELU_BIAS : CUBLASLT_EPILOGUE_GELU;
    default:
      return has_bias ? CUBLASLT_EPILOGUE_BIAS : CUBLASLT_EPILOGUE_DEFAULT;
  }
}

// ---------------------------------------------------------------------------
// cuBLASLt FP8 matmul (scaled_gemm): which descriptors it sets.

inline bool isFloat8DataType(cudaDataType_t type) {
  return type == CUDA_R_8F_E4M3 || type == CUDA_R_8F_E5M2;
}

// The dtype names PyTorch users know, for messages.
inline std::string scaledGemmTypeName(cudaDataType_t type) {
  switch (type) {
    case CUDA_R_8F_E4M3:
      return "Float8_e4m3fn";
    case CUDA_R_8F_E5M2:
      return "Float8_e5m2";
    case CUDA_R_16F:
      return "Half";
    case CUDA_R_16BF:
      return "BFloat16";
    case CUDA_R_32F:
      return "Float";
    default:
      return "cudaDataType " + std::to_string(static_cast<int>(type));
  }
}

// The FP8 combinations cuBLASLt documents for cublasLtMatmul (compute
// CUBLAS_COMPUTE_32F, scale CUDA_R_32F): A and B are E4M3 or E5M2 but not
// both E5M2; C is 16BF, 16F or 32F; a 16-bit C goes with a D of its own
// type, E4M3 or (with an E5M2 operand) E5M2, and a bias of C's type; a 32F C
// goes with a 32F D and a 16BF bias.
inline bool fp8MatmulSupported(
    cudaDataType_t a_type,
    cudaDataType_t b_type,
    cudaDataType_t c_type,
    cudaDataType_t d_type,
    cudaDataType_t bias_type) {
  if (!isFloat8DataType(a_type) || !isFloat8DataType(b_type) ||
      (a_type == CUDA_R_8F_E5M2 && b_type == CUDA_R_8F_E5M2)) {
    return false;
  }
  const bool e5m2_operand = a_type == CUDA_R_8F_E5M2 || b_type == CUDA_R_8F_E5M2;
  switch (c_type) {
    case CUDA_R_16BF:
    case CUDA_R_16F:
      return bias_type == c_type &&
          (d_type == c_type || d_type == CUDA_R_8F_E4M3 || (d_type == CUDA_R_8F_E5M2 && e5m2_operand));
    case CUDA_R_32F:
      return d_type == CUDA_R_32F && bias_type == CUDA_R_16BF;
    default:
      return false;
  }
}

// What the FP8 GEMM is asked to do.
struct ScaledGemmRequest {
  cudaDataType_t a_type;
  cudaDataType_t b_type;
  cudaDataType_t d_type;
  // A residual added as the C operand (beta 1); absent: beta 0.
  std::optional<cudaDataType_t> residual_type;
  // A bias added in the epilogue.
  std::optional<cudaDataType_t> bias_type;
  bool scale_a = false;
  bool scale_b = false;
  bool scale_result = false;
};

// How scaled_gemm describes the GEMM to cuBLASLt.
struct ScaledGemmPlan {
  cublasComputeType_t compute_type = CUBLAS_COMPUTE_32F;
  cudaDataType_t scale_type = CUDA_R_32F;
  cudaDataType_t a_type;
  cudaDataType_t b_type;
  // C's layout type: the residual's, else (D is Float8, for which cuBLASLt
  // has no Float8 C) the bias type or 16F, else D's.
  cudaDataType_t c_type;
  cudaDataType_t d_type;
  // CUBLASLT_MATMUL_DESC_BIAS_DATA_TYPE, set with the bias pointer.
  std::optional<cudaDataType_t> bias_type;
  bool set_a_scale = false;
  bool set_b_scale = false;
  // The D scale and the amax of D exist for a Float8 D only.
  bool set_d_scale = false;
  bool set_amax_d = false;
  // C is read (the residual, beta 1); otherwise no C pointer is passed and
  // beta is 0.
  bool pass_c = false;
};

// The plan, or why cuBLASLt cannot run the request (`error`).
struct ScaledGemmPlanResult {
  std::optional<ScaledGemmPlan> plan;
  std::string error;
};

inline ScaledGemmPlanResult planScaledGemm(const ScaledGemmRequest& request) {
  const auto fail = [](std::string error) { return ScaledGemmPlanResult{std::nullopt, std::move(error)}; };
  const auto name = scaledGemmTypeName;
  if (!isFloat8DataType(request.a_type) || !isFloat8DataType(request.b_type)) {
    return fail(
        "expected mat1 and mat2 of Float8_e4m3fn or Float8_e5m2, got " + name(request.a_type) + " and " +
        name(request.b_type));
  }
  if (request.a_type == CUDA_R_8F_E5M2 && request.b_type == CUDA_R_8F_E5M2) {
    return fail("Multiplication of two Float8_e5m2 matrices is not supported");
  }
  const cudaDataType_t d = request.d_type;
  const bool float8_d = isFloat8DataType(d);
  if (!(float8_d || d == CUDA_R_16F || d == CUDA_R_16BF || d == CUDA_R_32F)) {
    return fail("expected an output of Float8_e4m3fn, Float8_e5m2, Half, BFloat16 or Float, got " + name(d));
  }
  if (d == CUDA_R_8F_E5M2 && request.a_type != CUDA_R_8F_E5M2 && request.b_type != CUDA_R_8F_E5M2) {
    return fail("a Float8_e5m2 output needs a Float8_e5m2 operand; cuBLASLt has no such kernel for two " +
                name(request.a_type) + " operands");
  }
  if (request.scale_result && !float8_d) {
    return fail("scale_result scales a Float8 output only, got an output of " + name(d));
  }
  if (request.residual_type.has_value()) {
    const cudaDataType_t r = *request.residual_type;
    const bool ok = float8_d ? (r == CUDA_R_16F || r == CUDA_R_16BF) : r == d;
    if (!ok) {
      return fail(
          "expected a residual of " + (float8_d ? std::string("Half or BFloat16 with a Float8 output") : name(d)) +
          ", got " + name(r));
    }
  }
  // Without a bias, the bias type only decides C's layout for a Float8 D.
  cudaDataType_t bias = float8_d ? request.residual_type.value_or(CUDA_R_16F) : (d == CUDA_R_16F ? d : CUDA_R_16BF);
  if (request.bias_type.has_value()) {
    bias = *request.bias_type;
    if (float8_d) {
      if (bias != CUDA_R_16F && bias != CUDA_R_16BF) {
        return fail("expected a bias of Half or BFloat16 with a Float8 output, got " + name(bias));
      }
      if (request.residual_type.has_value() && *request.residual_type != bias) {
        return fail(
            "with a Float8 output, the bias and the residual share C's type and must have one dtype, got a bias of " +
            name(bias) + " and a residual of " + name(*request.residual_type));
      }
    } else {
      const cudaDataType_t expected = d == CUDA_R_16F ? CUDA_R_16F : CUDA_R_16BF;
      if (bias != expected) {
        return fail("expected a bias of " + name(expected) + " with an output of " + name(d) + ", got " + name(bias));
      }
    }
  }

  ScaledGemmPlan plan;
  plan.a_type = request.a_type;
  plan.b_type = request.b_type;
  plan.d_type = d;
  plan.c_type = request.residual_type.value_or(float8_d ? bias : d);
  if (request.bias_type.has_value()) {
    plan.bias_type = bias;
  }
  plan.set_a_scale = request.scale_a;
  plan.set_b_scale = request.scale_b;
  plan.set_d_scale = request.scale_result;
  plan.set_amax_d = float8_d;
  plan.pass_c = request.residual_type.has_value();
  if (!fp8MatmulSupported(plan.a_type, plan.b_type, plan.c_type, plan.d_type, bias)) {
    return fail(
        "no cuBLASLt FP8 kernel for A " + name(plan.a_type) + ", B " + name(plan.b_type) + ", C " +
        name(plan.c_type) + ", D " + name(plan.d_type) + " and bias " + name(bias));
  }
  return {plan, ""};
}

// ---------------------------------------------------------------------------
// cuBLASLt workspace size from CUBLASLT_WORKSPACE_SIZE (a count of KiB).

inline constexpr size_t kDefaultWorkspaceKiB = 1024;

struct WorkspaceSize {
  size_t bytes;
  // Why the variable was not used, for the warning; empty when it was used
  // (or unset).
  std::string problem;
};

// `text` is the variable's value, or null when it is unset.  Accepts what
// std::stoi accepts (leading white space, optional sign, decimal digits,
// anything after the digits ignored) as long as the count is a non-negative
// 32-bit value whose byte size fits in size_t; anything else gives the
// default with a reason.
inline WorkspaceSize parseWorkspaceSize(const char* text) {
  const WorkspaceSize fallback{kDefaultWorkspaceKiB * 1024, ""};
  if (text == nullptr) {
    return fallback;
  }
  const char* p = text;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) {
    ++p;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (!std::isdigit(static_cast<unsigned char>(*p))) {
    return {fallback.bytes, "is not a number"};
  }
  // Accumulate with saturation so that any number of digits is safe.
  uint64_t count = 0;
  bool too_large = false;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    count = count * 10 + static_cast<uint64_t>(*p - '0');
    if (count > static_cast<uint64_t>(kBlasIntMax)) {
      too_large = true;
      count = static_cast<uint64_t>(kBlasIntMax) + 1;
    }
  }
  if (negative && count != 0) {
    return {fallback.bytes, "is negative"};
  }
  if (too_large) {
    return {fallback.bytes, "is out of range"};
  }
  if (count > std::numeric_limits<size_t>::max() / 1024) {
    return {fallback.bytes, "is out of range"};
  }
  return {static_cast<size_t>(count) * 1024, ""};
}

// ---------------------------------------------------------------------------
// Buffer alignment for cuBLASLt's heuristic.  Unless told otherwise, the
// heuristic assumes every matrix is 256-byte aligned and may propose kernels
// that refuse to run on a view that starts mid-allocation; the preference's
// minimum-alignment attributes carry the real alignment instead.

inline constexpr uint32_t kMaxBufferAlignment = 256;

// Largest power of two, at most 256, that divides `address` (256 for null).
inline uint32_t bufferAlignment(uintptr_t address) {
  uint32_t alignment = 1;
  while (alignment < kMaxBufferAlignment && address % (alignment * 2) == 0) {
    alignment *= 2;
  }
  return alignment;
}

// The alignment in bytes that cuBLASLt's FP8 kernels need of every matrix
// pointer (A, B, C and D), as of the leading dimensions.
inline constexpr uint32_t kFp8MatrixAlignment = 16;

// The C pointer of the FP8 matmul.  With a residual, C is the residual
// (beta 1).  Without one beta is 0 and C is not read, but cuBLASLt still
// requires a valid device pointer there (not null), and not D: C == D is an
// in-place matmul, which needs C's layout to equal D's, and C's type here
// differs from a Float8 D's.  So one of the call's operands stands in, as in
// PyTorch's own FP8 GEMM: A, or B when A is D.  Null when no operand
// qualifies (callers pass fresh results, never an operand).  The heuristic
// is then told this pointer's own alignment (bufferAlignment), as for the
// other operands.
inline const void* scaledGemmCPointer(
    bool pass_c,
    const void* mat3_ptr,
    const void* mat1_ptr,
    const void* mat2_ptr,
    const void* result_ptr) {
  if (pass_c) {
    return mat3_ptr;
  }
  for (const void* candidate : {mat1_ptr, mat2_ptr}) {
    if (candidate != nullptr && candidate != result_ptr) {
      return candidate;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Heuristic candidate selection from the per-thread algorithm index.

// Upper bound on the candidates requested from cuBLASLt's heuristic: a
// larger (or negative) index is treated as one the heuristic cannot meet.
inline constexpr int kMaxHeuristicCandidates = 256;

inline bool algoIndexInRange(int algo_idx) {
  return algo_idx >= 0 && algo_idx < kMaxHeuristicCandidates;
}

// How many candidates to ask the heuristic for.
inline int heuristicRequestCount(int algo_idx) {
  return algoIndexInRange(algo_idx) ? algo_idx + 1 : 1;
}

// Which of `returned` candidates runs: `algo_idx` when it came back, else
// the first; nullopt when none came back.
inline std::optional<int> selectHeuristicCandidate(int algo_idx, int returned) {
  if (returned <= 0) {
    return std::nullopt;
  }
  if (algoIndexInRange(algo_idx) && algo_idx < returned) {
    return algo_idx;
  }
  return 0;
}

// How cuBLASLt's heuristic query answered.  Besides an empty answer,
// cuBLASLt documents CUBLAS_STATUS_NOT_SUPPORTED for a configuration it has
// no heuristic for: both mean that it has no algorithm for the GEMM, which a
// caller with another way to compute it recovers from.  Any other failed
// status is an error.
enum class HeuristicAnswer {
  Candidates,
  NoAlgorithm,
  Failed,
};

inline HeuristicAnswer classifyHeuristicAnswer(cublasStatus_t status, int returned) {
  if (status == CUBLAS_STATUS_NOT_SUPPORTED) {
    return HeuristicAnswer::NoAlgorithm;
  }
  if (status != CUBLAS_STATUS_SUCCESS) {
    return HeuristicAnswer::Failed;
  }
  return returned > 0 ? HeuristicAnswer::Candidates : HeuristicAnswer::NoAlgorithm;
}

}  // namespace utils
}  // namespace blas
}  // namespace cuda
}  // namespace quorlin
