#pragma once

// Welford records of the group-norm statistics: running mean and sum of
// squared deviations, built one element at a time and merged pairwise.

#include "cuda/group_norm/gn_utils.cuh"

namespace quorlin {
namespace cuda {
namespace group_norm {

// The all-zero record is the empty record.  `count` counts the elements of a
// record built by welford_update and is -1 once the record is a merge;
// `count_acc` is the element count that every later step reads.  A plain
// aggregate, so that it can live in shared memory.
template <typename acc, typename index_t>
struct WelfordData {
  acc mean;
  acc m2;
  index_t count;
  acc count_acc;
};

template <typename acc, typename index_t>
__host__ __device__ __forceinline__ WelfordData<acc, index_t> welford_empty() {
  return WelfordData<acc, index_t>{acc(0), acc(0), index_t(0), acc(0)};
}

template <typename acc, typename index_t>
__host__ __device__ __forceinline__ void welford_update(WelfordData<acc, index_t>& record, acc x) {
  record.count += 1;
  record.count_acc = static_cast<acc>(record.count);
  const acc delta = x - record.mean;
  record.mean = record.mean + gn_div(delta, record.count_acc);
  record.m2 = gn_fma(delta, x - record.mean, record.m2);
}

template <typename acc, typename index_t>
__host__ __device__ __forceinline__ WelfordData<acc, index_t> welford_combine(
    const WelfordData<acc, index_t>& a,
    const WelfordData<acc, index_t>& b) {
  if (a.count_acc == acc(0)) {
    return b;
  }
  if (b.count_acc == acc(0)) {
    return a;
  }
  const acc delta = b.mean - a.mean;
  const acc n = a.count_acc + b.count_acc;
  const acc r = gn_div(b.count_acc, n);
  WelfordData<acc, index_t> out;
  out.mean = gn_fma(delta, r, a.mean);
  out.m2 = gn_fma(gn_mul(a.count_acc, gn_mul(delta, delta)), r, a.m2 + b.m2);
  out.count = index_t(-1);
  out.count_acc = n;
  return out;
}

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin
