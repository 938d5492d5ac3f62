// Command-line driver over the host-side rules of the cuBLAS call layer
// (native/cuda/cuda_blas_utils.h), for test_cuda_blas_utils.py.  Built with
// plain g++ against cuBLAS's headers; makes no CUDA or cuBLAS call.
//
// Usage: driver <command> <args...>; prints one line.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "cuda/cuda_blas_utils.h"

namespace bu = quorlin::cuda::blas::utils;
using quorlin::cuda::blas::GEMMAndBiasActivationEpilogue;

namespace {

// Parses base 10 with no error check: trailing text is ignored and a non-number reads as 0, so
// "12x" gives 12 and "abc" gives 0.
int64_t toInt(const char* s) {
  return std::strtoll(s, nullptr, 10);
}

// Only the exact string "1" is true; "true", "01" or "yes" all read as false.
bool toBool(const char* s) {
  return std::strcmp(s, "1") == 0;
}

// Names printed for the test to compare against; a compute type outside the listed cases prints
// "other" instead of failing.
const char* computeName(cublasComputeType_t t) {
  switch (t) {
    case CUBLAS_COMPUTE_16F:
      return "16F";
    case CUBLAS_COMPUTE_16F_PEDANTIC:
      return "16F_PEDANTIC";
    case CUBLAS_COMPUTE_32F:
      return "32F";
    case CUBLAS_COMPUTE_32F_PEDANTIC:
      return "32F_PEDANTIC";
    case CUBLAS_COMPUTE_32F_FAST_TF32:
      return "32F_FAST_TF32";
    case CUBLAS_COMPUTE_64F:
      return "64F";
    case CUBLAS_COMPUTE_64F_PEDANTIC:
      return "64F_PEDANTIC";
    case CUBLAS_COMPUTE_32I:
      return "32I";
    case CUBLAS_COMPUTE_32I_PEDANTIC:
      return "32I_PEDANTIC";
    case CUBLAS_COMPUTE_32F_FAST_16F:
      return "32F_FAST_16F";
    case CUBLAS_COMPUTE_32F_FAST_16BF:
      return "32F_FAST_16BF";
    default:
      return "other";
  }
}

// Every compute type the tables name.
const cublasComputeType_t kComputeTypes[] = {
    CUBLAS_COMPUTE_16F,          CUBLAS_COMPUTE_16F_PEDANTIC,  CUBLAS_COMPUTE_32F,
    CUBLAS_COMPUTE_32F_PEDANTIC, CUBLAS_COMPUTE_32F_FAST_TF32, CUBLAS_COMPUTE_32F_FAST_16F,
    CUBLAS_COMPUTE_32F_FAST_16BF, CUBLAS_COMPUTE_64F,          CUBLAS_COMPUTE_64F_PEDANTIC,
    CUBLAS_COMPUTE_32I,          CUBLAS_COMPUTE_32I_PEDANTIC,
};

// Declared here because gemmExComputeTypes uses it before its definition further down.
cublasMath_t mathModeFromName(const std::string& s);

// One table serves both directions: scaleName maps a type to its name and dataTypeFromName maps a
// name back. Its order is also the row order of gemmExTable's output, so an entry added here shows
// up in all three.
const std::pair<cudaDataType_t, const char*> kDataTypes[] = {
    {CUDA_R_8F_E4M3, "R_8F_E4M3"}, {CUDA_R_8F_E5M2, "R_8F_E5M2"}, {CUDA_R_8I, "R_8I"},   {CUDA_C_8I, "C_8I"},
    {CUDA_R_16F, "R_16F"},         {CUDA_R_16BF, "R_16BF"},       {CUDA_R_32I, "R_32I"}, {CUDA_R_32F, "R_32F"},
    {CUDA_C_32F, "C_32F"},         {CUDA_R_64F, "R_64F"},         {CUDA_C_64F, "C_64F"},
};

// Linear search, used for every data type printed, not only scale types; a type missing from
// kDataTypes prints "other".
const char* scaleName(cudaDataType_t t) {
  for (const auto& [type, name] : kDataTypes) {
    if (type == t) {
      return name;
    }
  }
  return "other";
}

// Matching is exact and case-sensitive. An unknown name writes to stderr and exits with status 2,
// so one bad token ends the whole stdin run rather than printing an error line.
cudaDataType_t dataTypeFromName(const std::string& s) {
  for (const auto& [type, name] : kDataTypes) {
    if (s == name) {
      return type;
    }
  }
  std::fprintf(stderr, "unknown data type %s\n", s.c_str());
  std::exit(2);
}

// "-" means the operand is absent.
std::optional<cudaDataType_t> optionalDataType(const std::string& s) {
  if (s == "-") {
    return std::nullopt;
  }
  return dataTypeFromName(s);
}

// One FP8 GEMM request per stdin line: "A B D residual|- bias|- scale_a
// scale_b scale_result"; prints the plan ("C D bias|- a_scale b_scale
// d_scale amax pass_c") or "error: <message>".
void planScaledGemms() {
  std::string a, b, d, residual, bias, scale_a, scale_b, scale_result;
  // operator>> skips any whitespace, newlines included, so a request is really the next eight
  // tokens. The loop stops at end of input, and a trailing group of fewer than eight tokens is
  // dropped silently.
  while (std::cin >> a >> b >> d >> residual >> bias >> scale_a >> scale_b >> scale_result) {
    // Only the A, B and D types go into the aggregate; the optional operands and scale flags are
    // set one by one below.
    bu::ScaledGemmRequest request{dataTypeFromName(a), dataTypeFromName(b), dataTypeFromName(d)};
    request.residual_type = optionalDataType(residual);
    request.bias_type = optionalDataType(bias);
    // Any token other than "1" means the scale is not given.
    request.scale_a = scale_a == "1";
    request.scale_b = scale_b == "1";
    request.scale_result = scale_result == "1";
    const bu::ScaledGemmPlanResult result = bu::planScaledGemm(request);
    // A refused request prints its error and reading goes on, so later lines still get their own
    // output lines.
    if (!result.plan) {
      std::cout << "error: " << result.error << "\n";
      continue;
    }
    const bu::ScaledGemmPlan& p = *result.plan;
    // Prints the compute type, the scale type, then the A, B, C and D types and the bias type or
    // "-". The five flags follow with no spaces between them as 0/1 digits, since boolalpha is
    // never set: for example "11101".
    std::cout << computeName(p.compute_type) << " " << scaleName(p.scale_type) << " " << scaleName(p.a_type) << " "
              << scaleName(p.b_type) << " " << scaleName(p.c_type) << " " << scaleName(p.d_type) << " "
              << (p.bias_type ? scaleName(*p.bias_type) : "-") << " " << p.set_a_scale << p.set_b_scale
              << p.set_d_scale << p.set_amax_d << p.pass_c << "\n";
  }
}

// One classic GEMM per stdin line: "A B C requested mode disable_tf32
// allow_tf32"; prints the compute type or "unsupported".
void gemmExComputeTypes() {
  std::string a, b, c, requested, mode, disable, allow;
  while (std::cin >> a >> b >> c >> requested >> mode >> disable >> allow) {
    const auto t = bu::gemmExComputeType(
        dataTypeFromName(a), dataTypeFromName(b), dataTypeFromName(c), dataTypeFromName(requested),
        mathModeFromName(mode), disable == "1", allow == "1");
    // An empty optional means no compute type fits the inputs.
    std::cout << (t ? computeName(*t) : "unsupported") << "\n";
  }
}

// Prints every (compute, A/B, C) combination gemmExSupported accepts.
void gemmExTable() {
  // Checks 11 compute types × 11 A/B types × 11 C types, which is 1331 combinations, in table
  // order, and prints only the accepted ones. A and B always share one type here.
  for (cublasComputeType_t compute : kComputeTypes) {
    for (const auto& [ab, ab_name] : kDataTypes) {
      for (const auto& [c, c_name] : kDataTypes) {
        if (bu::gemmExSupported(compute, ab, c)) {
          std::cout << computeName(compute) << " " << ab_name << " " << c_name << "\n";
        }
      }
    }
  }
}

cublasMath_t mathModeFromName(const std::string& s) {
  if (s == "default") return CUBLAS_DEFAULT_MATH;
  if (s == "pedantic") return CUBLAS_PEDANTIC_MATH;
  if (s == "tf32") return CUBLAS_TF32_TENSOR_OP_MATH;
  // The cast is needed because | on two enumerators yields an int.
  if (s == "pedantic_disallow") {
    return static_cast<cublasMath_t>(CUBLAS_PEDANTIC_MATH | CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION);
  }
  if (s == "disallow") return CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION;
  std::fprintf(stderr, "unknown math mode %s\n", s.c_str());
  std::exit(2);
}

// Only these five statuses can be named; any other name exits with status 2.
cublasStatus_t statusFromName(const std::string& s) {
  if (s == "SUCCESS") return CUBLAS_STATUS_SUCCESS;
  if (s == "NOT_SUPPORTED") return CUBLAS_STATUS_NOT_SUPPORTED;
  if (s == "INVALID_VALUE") return CUBLAS_STATUS_INVALID_VALUE;
  if (s == "NOT_INITIALIZED") return CUBLAS_STATUS_NOT_INITIALIZED;
  if (s == "ALLOC_FAILED") return CUBLAS_STATUS_ALLOC_FAILED;
  std::fprintf(stderr, "unknown status %s\n", s.c_str());
  std::exit(2);
}

// The switch covers all three enumerators. The trailing return handles a value cast in from
// outside them.
const char* heuristicAnswerName(bu::HeuristicAnswer answer) {
  switch (answer) {
    case bu::HeuristicAnswer::Candidates:
      return "candidates";
    case bu::HeuristicAnswer::NoAlgorithm:
      return "no algorithm";
    case bu::HeuristicAnswer::Failed:
      return "failed";
  }
  return "other";
}

const char* opName(cublasOperation_t op) {
  switch (op) {
    case CUBLAS_OP_N:
      return "N";
    case CUBLAS_OP_T:
      return "T";
    case CUBLAS_OP_C:
      return "C";
    default:
      return "other";
  }
}

}  // namespace

// Each command requires an exact argument count. A command with the wrong count falls through to
// "bad command" and exit status 2, just as an unknown command does.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> <args...>\n", argv[0]);
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "op" && argc == 3) {
    // Only the first character is used; an empty argument gives '\0'.
    const char c = argv[2][0];
    const auto op = bu::cublasOpFromChar(c);
    // A refused character prints the library's error text on stdout and still exits 0.
    std::cout << (op ? opName(*op) : bu::cublasOpFromCharError(c)) << "\n";
  } else if (cmd == "ld3" && argc == 10) {
    // The three leading dimensions are passed by pointer and printed after adjustment; the two
    // characters and three sizes come from argv[2] to argv[6].
    int64_t lda = toInt(argv[7]), ldb = toInt(argv[8]), ldc = toInt(argv[9]);
    bu::adjustLdLevel3(argv[2][0], argv[3][0], toInt(argv[4]), toInt(argv[5]), toInt(argv[6]), &lda, &ldb, &ldc);
    std::cout << lda << " " << ldb << " " << ldc << "\n";
  } else if (cmd == "ld2" && argc == 5) {
    int64_t lda = toInt(argv[4]);
    bu::adjustLdLevel2(toInt(argv[2]), toInt(argv[3]), &lda);
    std::cout << lda << "\n";
  } else if (cmd == "range" && argc == 6) {
    // Any kind other than "size" is treated as Positive.
    const auto kind = std::string(argv[5]) == "size" ? bu::BlasArgKind::Size : bu::BlasArgKind::Positive;
    const auto err = bu::blasArgRangeError(argv[2], argv[3], toInt(argv[4]), kind);
    std::cout << (err ? *err : std::string("ok")) << "\n";
  } else if (cmd == "compute" && argc == 4) {
    const auto t = bu::computeTypeFromDataType(dataTypeFromName(argv[2]), mathModeFromName(argv[3]));
    std::cout << (t ? computeName(*t) : "unsupported") << "\n";
  } else if (cmd == "gemmex" && argc == 2) {
    gemmExComputeTypes();
  } else if (cmd == "gemmex_table" && argc == 2) {
    gemmExTable();
  } else if (cmd == "fp8plan" && argc == 2) {
    planScaledGemms();
  } else if (cmd == "mathmode" && argc == 3) {
    const cublasMath_t mode = bu::reducedPrecisionMathMode(toBool(argv[2]));
    // Any mode other than CUBLAS_DEFAULT_MATH prints as DISALLOW_REDUCED_PRECISION_REDUCTION.
    std::cout << (mode == CUBLAS_DEFAULT_MATH ? "DEFAULT" : "DISALLOW_REDUCED_PRECISION_REDUCTION") << "\n";
  } else if (cmd == "lt" && argc == 6) {
    const std::string type = argv[2];
    // All four types need six arguments, though "float" reads only argv[3] and "half" only argv[4]
    // and argv[5]. An unknown type exits with status 2 and prints nothing.
    bu::LtGemmTypes t{};
    if (type == "double") {
      t = bu::ltGemmTypesDouble();
    } else if (type == "float") {
      t = bu::ltGemmTypesFloat(toBool(argv[3]));
    } else if (type == "bfloat16") {
      t = bu::ltGemmTypesBFloat16();
    } else if (type == "half") {
      t = bu::ltGemmTypesHalf(toBool(argv[4]), toBool(argv[5]));
    } else {
      return 2;
    }
    std::cout << computeName(t.compute) << " " << scaleName(t.scale) << "\n";
  } else if (cmd == "epilogue" && argc == 4) {
    // The number is cast straight to the enum without a range check, and the chosen epilogue is
    // printed as an integer.
    const auto act = static_cast<GEMMAndBiasActivationEpilogue>(toInt(argv[2]));
    std::cout << static_cast<int>(bu::epilogueFor(act, toBool(argv[3]))) << "\n";
  } else if (cmd == "workspace" && (argc == 2 || argc == 3)) {
    // With no argument, null is passed. Output is "bytes|problem", with problem empty when there
    // is none.
    const auto ws = bu::parseWorkspaceSize(argc == 3 ? argv[2] : nullptr);
    std::cout << ws.bytes << "|" << ws.problem << "\n";
  } else if (cmd == "algo" && argc == 4) {
    const int idx = static_cast<int>(toInt(argv[2]));
    const auto chosen = bu::selectHeuristicCandidate(idx, static_cast<int>(toInt(argv[3])));
    // Prints how many candidates the index asks the heuristic for, then the chosen one or "none".
    std::cout << bu::heuristicRequestCount(idx) << " " << (chosen ? std::to_string(*chosen) : "none") << "\n";
  } else if (cmd == "heuristic" && argc == 4) {
    const auto answer = bu::classifyHeuristicAnswer(statusFromName(argv[2]), static_cast<int>(toInt(argv[3])));
    std::cout << heuristicAnswerName(answer) << "\n";
  } else if (cmd == "cptr" && argc == 7) {
    // Addresses as numbers; prints which operand is C and the alignment the
    // heuristic is told for it.
    const auto ptr = [&](int i) { return reinterpret_cast<const void*>(std::strtoull(argv[i], nullptr, 10)); };
    // ptr(i) reads argv[i] as an unsigned decimal address, so equal numbers give equal pointers.
    const void* c = bu::scaledGemmCPointer(toBool(argv[2]), ptr(3), ptr(4), ptr(5), ptr(6));
    const char* names[] = {"mat3", "mat1", "mat2", "result"};
    std::string name = "none";
    // A null C leaves "none". When two arguments are equal, the first match in the order mat3,
    // mat1, mat2, result wins.
    for (int i = 0; i < 4 && c != nullptr; ++i) {
      if (c == ptr(3 + i)) {
        name = names[i];
        break;
      }
    }
    // The alignment is printed even for a null C, computed from address 0.
    std::cout << name << " " << bu::bufferAlignment(reinterpret_cast<uintptr_t>(c)) << "\n";
  } else if (cmd == "align" && argc == 3) {
    // Takes the address as an unsigned decimal number, as in "cptr".
    std::cout << bu::bufferAlignment(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 10))) << "\n";
  } else {
    std::fprintf(stderr, "bad command\n");
    return 2;
  }
  return 0;
}
