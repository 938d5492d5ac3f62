#pragma once

// Forward kernels of channels-last group normalization:
//   compute_stats_pt1  one Welford record per (image row, group)
//   compute_stats_pt2  merges the row records into mean and rstd per (n, g)
//   scale_shift        y = act(x * scale + shift), scale/shift per (n, c)
//
// Layout: X is a dense [N][H][W][C] array, element (n, h, w, c) at
// ((n*H + h)*W + w)*C + c; channel c belongs to group c / (C/G); statistics
// of (n, g) sit at n*G + g.  The kernels check no bounds: the launch plan
// (gn_plan.h) gives geometry that covers the data exactly.

#include "cuda/group_norm/gn_activation.cuh"
#include "cuda/group_norm/gn_plan.h"
#include "cuda/group_norm/gn_welford.cuh"

namespace quorlin {
namespace cuda {
namespace group_norm {

// Merges in shared memory `per_group` records of each of `groups` groups,
// stored interleaved (record k of group j in slot k * groups + j): halving
// while the count is even, then the rest in order.  Every thread of the
// block calls it (it holds barriers); thread t < groups gets group t's total.
template <typename acc, typename index_t>
__device__ __forceinline__ WelfordData<acc, index_t> welford_block_reduce(
    WelfordData<acc, index_t>* vals,
    int per_group,
    int groups,
    int t) {
  while (per_group % 2 == 0) {
    const int half = per_group / 2 * groups;
    if (t < half) {
      vals[t] = welford_combine(vals[t], vals[t + half]);
    }
    __syncthreads();
    per_group /= 2;
  }
  WelfordData<acc, index_t> total = welford_empty<acc, index_t>();
  if (t < groups) {
    total = vals[t];
    for (int i = 1; i < per_group; ++i) {
      total = welford_combine(total, vals[t + i * groups]);
    }
  }
  return total;
}

// Grid (N, H, blocks_per_row), block (C / blocks_per_row, rows_per_block).
// Each thread owns one channel and visits the pixels ty, ty + blockDim.y, ...
// of image row (n, h); the block then merges the records of each of its
// gpb = G / gridDim.z groups.
template <typename T>
__global__ void compute_stats_pt1(
    const T* X_nhwc,
    int H,
    int W,
    int C,
    int G,
    WelfordData<acc_type<T>, int>* partial_stats) {
  using acc = acc_type<T>;
  using Record = WelfordData<acc, int>;
  QUORLIN_STATIC_SHARED(Record, vals_reduced_arr, kMaxBlockThreads);

  const int n = blockIdx.x;
  const int h = blockIdx.y;
  const int z = blockIdx.z;
  const int tx = threadIdx.x;
  const int ty = threadIdx.y;
  const int D = C / G;
  const int gpb = G / gridDim.z;
  const int c = z * blockDim.x + tx;

  Record record = welford_empty<acc, int>();
  const int row = (n * H + h) * W;
  for (int w = ty; w < W; w += blockDim.y) {
    welford_update(record, static_cast<acc>(X_nhwc[(row + w) * C + c]));
  }

  // The records of one group are interleaved with stride gpb, so that each
  // halving step below merges every group at once.
  const int j = tx / D;
  const int k = ty * D + tx % D;
  vals_reduced_arr[k * gpb + j] = record;
  __syncthreads();

  const int t = ty * blockDim.x + tx;
  const Record total = welford_block_reduce(vals_reduced_arr, blockDim.x * blockDim.y / gpb, gpb, t);
  if (t < gpb) {
    partial_stats[(n * G + z * gpb + t) * H + h] = total;
  }
}

// Grid (N, G), block of B threads with B dividing H: thread t merges the row
// records t, t + B, ...; the block merges the threads' records and writes
// mean and rstd = 1/sqrt(var + eps) (population variance), rounded to T.
template <typename T>
__global__ void compute_stats_pt2(
    const WelfordData<acc_type<T>, int>* partial_stats,
    int H,
    int G,
    acc_type<T> eps,
    T* means,
    T* rstds) {
  using acc = acc_type<T>;
  using Record = WelfordData<acc, int>;
  QUORLIN_STATIC_SHARED(Record, vals_reduced_arr, kMaxBlockThreads);

  const int n = blockIdx.x;
  const int g = blockIdx.y;
  const int t = threadIdx.x;
  const int B = blockDim.x;
  const Record* rows = partial_stats + (n * G + g) * H;

  Record record = welford_empty<acc, int>();
  for (int i = t; i < H; i += B) {
    record = welford_combine(record, rows[i]);
  }
  vals_reduced_arr[t] = record;
  __syncthreads();

  const Record total = welford_block_reduce(vals_reduced_arr, B, 1, t);
  if (t == 0) {
    const acc var = gn_div(total.m2, total.count_acc);
    means[n * G + g] = static_cast<T>(total.mean);
    rstds[n * G + g] = static_cast<T>(gn_rsqrt(var + eps));
  }
}

// Block (B), grid (GX, GY).  The input is rows of V = B*GY vectors of
// vec_size channels; block column bx covers rows bx*items_per_thread to
// bx*items_per_thread + items_per_thread - 1, one vector column per thread,
// and all its rows lie in one sample.  The scalar instance is <1, 1>.
template <typename T, int items_per_thread, int vec_size, int64_t act_fn_option>
__global__ void scale_shift(
    const T* X_nhwc,
    const T* means,
    const T* rstds,
    const T* weight,
    const T* bias,
    int N,
    int C,
    int G,
    T* X_out) {
  using acc = acc_type<T>;
  static_assert(items_per_thread == 8 || vec_size == 1, "the scalar instance handles one element per thread");

  const int V = blockDim.x * gridDim.y;
  // GX is a multiple of N; dividing by the block columns per sample avoids
  // the 32-bit product blockIdx.x * N.
  const int n = blockIdx.x / (gridDim.x / N);
  const int j = blockIdx.y * blockDim.x + threadIdx.x;
  const int Cv = C / vec_size;
  const int cv = j % Cv;
  const int c0 = cv * vec_size;
  const int g = c0 / (C / G);

  const acc mean = static_cast<acc>(means[n * G + g]);
  const acc rstd = static_cast<acc>(rstds[n * G + g]);
  const Vec<T, vec_size> w = load_vec<vec_size>(weight, cv);
  const Vec<T, vec_size> b = load_vec<vec_size>(bias, cv);
  // Scale and shift stay in the accumulation type for every T: rounded to a
  // 16-bit T, mean * scale overflows float16 (a constant group far from
  // zero: |mean * weight| above about 207 at eps 1e-5 gave -inf or NaN) and
  // loses the bias to bfloat16's 8-bit mantissa, where the exact
  // cancellation of x * scale + shift should leave it.
  acc scale[vec_size];
  acc shift[vec_size];
#pragma unroll
  for (int k = 0; k < vec_size; ++k) {
    scale[k] = gn_mul(rstd, static_cast<acc>(w.val[k]));
    shift[k] = static_cast<acc>(b.val[k]) - gn_mul(mean, scale[k]);
  }

#pragma unroll
  for (int i = 0; i < items_per_thread; ++i) {
    const int v = (blockIdx.x * items_per_thread + i) * V + j;
    const Vec<T, vec_size> x = load_vec<vec_size>(X_nhwc, v);
    Vec<T, vec_size> y;
#pragma unroll
    for (int k = 0; k < vec_size; ++k) {
      const acc pre = round_to<T>(gn_fma(static_cast<acc>(x.val[k]), scale[k], shift[k]));
      y.val[k] = static_cast<T>(activate<T, act_fn_option>(pre));
    }
    store_vec<vec_size>(X_out, v, y);
  }
}

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin
