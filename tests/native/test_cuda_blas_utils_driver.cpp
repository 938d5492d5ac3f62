// Command-line driver over the host-side rules of the cuBLAS call layer
// (native/cuda/cuda_blas_utils.h), for test_cuda_blas_utils.py.  Built with
// plain g++ against cuBLAS's headers; makes no CUDA or cuBLAS call.
//
// Usage: driver <command> <args...>; prints one line.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "cuda/cuda_blas_utils.h"

namespace bu = quorlin::cuda::blas::utils;
using quorlin::cuda::blas::GEMMAndBiasActivationEpilogue;

namespace {

int64_t toInt(const char* s) {
  return std::strtoll(s, nullptr, 10);
}

bool toBool(const char* s) {
  return std::strcmp(s, "1") == 0;
}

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
    default:
      return "other";
  }
}

cublasComputeType_t computeFromName(const std::string& s) {
  if (s == "16F") return CUBLAS_COMPUTE_16F;
  if (s == "32F") return CUBLAS_COMPUTE_32F;
  if (s == "32F_PEDANTIC") return CUBLAS_COMPUTE_32F_PEDANTIC;
  if (s == "64F") return CUBLAS_COMPUTE_64F;
  std::fprintf(stderr, "unknown compute type %s\n", s.c_str());
  std::exit(2);
}

const char* scaleName(cudaDataType_t t) {
  switch (t) {
    case CUDA_R_16F:
      return "R_16F";
    case CUDA_R_32F:
      return "R_32F";
    case CUDA_R_64F:
      return "R_64F";
    default:
      return "other";
  }
}

cudaDataType_t dataTypeFromName(const std::string& s) {
  if (s == "R_16F") return CUDA_R_16F;
  if (s == "R_16BF") return CUDA_R_16BF;
  if (s == "R_32F") return CUDA_R_32F;
  if (s == "C_32F") return CUDA_C_32F;
  if (s == "R_64F") return CUDA_R_64F;
  std::fprintf(stderr, "unknown data type %s\n", s.c_str());
  std::exit(2);
}

cublasMath_t mathModeFromName(const std::string& s) {
  if (s == "default") return CUBLAS_DEFAULT_MATH;
  if (s == "pedantic") return CUBLAS_PEDANTIC_MATH;
  if (s == "tf32") return CUBLAS_TF32_TENSOR_OP_MATH;
  if (s == "pedantic_disallow") {
    return static_cast<cublasMath_t>(CUBLAS_PEDANTIC_MATH | CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION);
  }
  if (s == "disallow") return CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION;
  std::fprintf(stderr, "unknown math mode %s\n", s.c_str());
  std::exit(2);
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

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <command> <args...>\n", argv[0]);
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "op" && argc == 3) {
    const char c = argv[2][0];
    const auto op = bu::cublasOpFromChar(c);
    std::cout << (op ? opName(*op) : bu::cublasOpFromCharError(c)) << "\n";
  } else if (cmd == "ld3" && argc == 10) {
    int64_t lda = toInt(argv[7]), ldb = toInt(argv[8]), ldc = toInt(argv[9]);
    bu::adjustLdLevel3(argv[2][0], argv[3][0], toInt(argv[4]), toInt(argv[5]), toInt(argv[6]), &lda, &ldb, &ldc);
    std::cout << lda << " " << ldb << " " << ldc << "\n";
  } else if (cmd == "ld2" && argc == 5) {
    int64_t lda = toInt(argv[4]);
    bu::adjustLdLevel2(toInt(argv[2]), toInt(argv[3]), &lda);
    std::cout << lda << "\n";
  } else if (cmd == "range" && argc == 6) {
    const auto kind = std::string(argv[5]) == "size" ? bu::BlasArgKind::Size : bu::BlasArgKind::Positive;
    const auto err = bu::blasArgRangeError(argv[2], argv[3], toInt(argv[4]), kind);
    std::cout << (err ? *err : std::string("ok")) << "\n";
  } else if (cmd == "compute" && argc == 4) {
    const auto t = bu::computeTypeFromDataType(dataTypeFromName(argv[2]), mathModeFromName(argv[3]));
    std::cout << (t ? computeName(*t) : "unsupported") << "\n";
  } else if (cmd == "tf32" && argc == 5) {
    std::cout << computeName(bu::applyTF32Upgrade(computeFromName(argv[2]), toBool(argv[3]), toBool(argv[4])))
              << "\n";
  } else if (cmd == "mathmode" && argc == 3) {
    const cublasMath_t mode = bu::reducedPrecisionMathMode(toBool(argv[2]));
    std::cout << (mode == CUBLAS_DEFAULT_MATH ? "DEFAULT" : "DISALLOW_REDUCED_PRECISION_REDUCTION") << "\n";
  } else if (cmd == "lt" && argc == 6) {
    const std::string type = argv[2];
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
    const auto act = static_cast<GEMMAndBiasActivationEpilogue>(toInt(argv[2]));
    std::cout << static_cast<int>(bu::epilogueFor(act, toBool(argv[3]))) << "\n";
  } else if (cmd == "workspace" && (argc == 2 || argc == 3)) {
    const auto ws = bu::parseWorkspaceSize(argc == 3 ? argv[2] : nullptr);
    std::cout << ws.bytes << "|" << ws.problem << "\n";
  } else if (cmd == "algo" && argc == 4) {
    const int idx = static_cast<int>(toInt(argv[2]));
    const auto chosen = bu::selectHeuristicCandidate(idx, static_cast<int>(toInt(argv[3])));
    std::cout << bu::heuristicRequestCount(idx) << " " << (chosen ? std::to_string(*chosen) : "none") << "\n";
  } else if (cmd == "align" && argc == 3) {
    std::cout << bu::bufferAlignment(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 10))) << "\n";
  } else {
    std::fprintf(stderr, "bad command\n");
    return 2;
  }
  return 0;
}
