#pragma once

// Device building blocks of the group-norm kernels.
//
// The kernel headers of this directory are compiled twice from the same
// text: by nvcc for the GPU, and by a host C++ compiler for the CPU test
// build of the kernels (tests/native/cuda_emulation), which supplies the
// CUDA execution model.  Everything that differs between the two lives in
// this header, behind __CUDA_ARCH__ or an overridable macro.
//
// Math: the single-precision kernels use the fast approximate forms for
// exponentials and divisions (what --use_fast_math would pick), written as
// explicit intrinsics so that only these kernels change numerics, not the
// rest of the extension.  Double precision keeps IEEE division and the full
// math library.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

#include "cuda/group_norm/gn_plan.h"
#include "cuda/group_norm/gn_types.h"

// Shared memory of a kernel: dynamic, as 16-byte aligned bytes, and static,
// `count` values of `type`.  The CPU test build defines both to its own
// per-block buffers, which it poisons before every block.
#ifndef QUORLIN_DYNAMIC_SHARED
#define QUORLIN_DYNAMIC_SHARED(name) extern __shared__ __align__(16) char name[]
#endif
#ifndef QUORLIN_STATIC_SHARED
#define QUORLIN_STATIC_SHARED(type, name, count) __shared__ type name[count]
#endif

// Hook for the CPU test build, which checks every vector access against the
// alignment the access needs; the GPU faults on a misaligned one.
#ifndef QUORLIN_CHECK_VECTOR_ALIGNMENT
#define QUORLIN_CHECK_VECTOR_ALIGNMENT(ptr, bytes) ((void)0)
#endif

namespace quorlin {
namespace cuda {
namespace group_norm {

// Rounds an accumulation value to T and back (a no-op for float and double).
template <typename T>
__host__ __device__ __forceinline__ acc_type<T> round_to(acc_type<T> v) {
  if constexpr (is_16bit_v<T>) {
    return static_cast<acc_type<T>>(static_cast<T>(v));
  } else {
    return v;
  }
}

// ---- math ----------------------------------------------------------------

__host__ __device__ __forceinline__ float gn_fma(float a, float b, float c) {
  return fmaf(a, b, c);
}
__host__ __device__ __forceinline__ double gn_fma(double a, double b, double c) {
  return fma(a, b, c);
}

// A product that is rounded before it is used: never contracted into a
// fused multiply-add by the compiler.
__host__ __device__ __forceinline__ float gn_mul(float a, float b) {
#ifdef __CUDA_ARCH__
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}
__host__ __device__ __forceinline__ double gn_mul(double a, double b) {
#ifdef __CUDA_ARCH__
  return __dmul_rn(a, b);
#else
  return a * b;
#endif
}

// Approximate single-precision division; IEEE division in double.
__host__ __device__ __forceinline__ float gn_div(float a, float b) {
#ifdef __CUDA_ARCH__
  return __fdividef(a, b);
#else
  return a / b;
#endif
}
__host__ __device__ __forceinline__ double gn_div(double a, double b) {
  return a / b;
}

// e^x: the approximate base-2 exponential of x*log2(e) in single precision.
__host__ __device__ __forceinline__ float gn_exp(float x) {
#ifdef __CUDA_ARCH__
  return __expf(x);
#else
  return std::exp(x);
#endif
}
__host__ __device__ __forceinline__ double gn_exp(double x) {
  return exp(x);
}

__host__ __device__ __forceinline__ float gn_erf(float x) {
  return erff(x);
}
__host__ __device__ __forceinline__ double gn_erf(double x) {
  return erf(x);
}

__host__ __device__ __forceinline__ float gn_tanh(float x) {
  return tanhf(x);
}
__host__ __device__ __forceinline__ double gn_tanh(double x) {
  return tanh(x);
}

__host__ __device__ __forceinline__ float gn_rsqrt(float x) {
#ifdef __CUDA_ARCH__
  return rsqrtf(x);
#else
  return 1.0f / std::sqrt(x);
#endif
}
__host__ __device__ __forceinline__ double gn_rsqrt(double x) {
#ifdef __CUDA_ARCH__
  return rsqrt(x);
#else
  return 1.0 / std::sqrt(x);
#endif
}

__host__ __device__ __forceinline__ bool gn_isnan(float x) {
  return x != x;
}
__host__ __device__ __forceinline__ bool gn_isnan(double x) {
  return x != x;
}

__host__ __device__ __forceinline__ bool gn_isinf(float x) {
  return fabsf(x) == INFINITY;
}
__host__ __device__ __forceinline__ bool gn_isinf(double x) {
  return fabs(x) == static_cast<double>(INFINITY);
}

// ---- vector access -------------------------------------------------------

// N consecutive elements accessed as one aligned load or store of
// min(16, N * sizeof(T)) bytes (two 16-byte accesses for 4 doubles): the
// alignment the launch plans require before they pick a vectorised
// instance.
template <typename T, int N>
struct alignas(vector_access_alignment(N, sizeof(T))) Vec {
  T val[N];
};

// Vector number `i` of `base` (elements i*N to i*N + N - 1).
template <int N, typename T>
__device__ __forceinline__ Vec<T, N> load_vec(const T* base, int i) {
  const T* ptr = base + static_cast<std::ptrdiff_t>(i) * N;
  QUORLIN_CHECK_VECTOR_ALIGNMENT(ptr, alignof(Vec<T, N>));
  return *reinterpret_cast<const Vec<T, N>*>(ptr);
}

template <int N, typename T>
__device__ __forceinline__ void store_vec(T* base, int i, const Vec<T, N>& v) {
  T* ptr = base + static_cast<std::ptrdiff_t>(i) * N;
  QUORLIN_CHECK_VECTOR_ALIGNMENT(ptr, alignof(Vec<T, N>));
  *reinterpret_cast<Vec<T, N>*>(ptr) = v;
}

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin
