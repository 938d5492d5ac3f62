#pragma once

// Backward kernels of channels-last group normalization with a fused
// activation, in launch order:
//   width_reduce              per image row: sums over w of x*dz and dz
//   height_reduce             per (n, c): sums over h
//   compute_dweight_dbias     dweight, dbias
//   compute_bwd_scale_biases  per-(n, c) forward affine map, per-(n, g)
//                             coefficients of dX
//   dx_elem_kernel            dX = fwd_scale*dz + x_coef*x + offset_coef
// where z = (x - mean)*rstd*weight + bias is the forward's pre-activation
// value and dz = dy * act'(z).  Layouts as in gn_fwd_kernels.cuh; scratch
// buffers are accumulation-type arrays [N][C] or [N][G], and width_sums is
// [N][C][H][2].

#include "cuda/group_norm/gn_activation.cuh"
#include "cuda/group_norm/gn_plan.h"

namespace quorlin {
namespace cuda {
namespace group_norm {

// Folds `rows` rows of `row_len` values in shared memory into row 0:
// halving while the row count is even, then the remaining rows in order.
// Every thread of the block calls it (it holds barriers).
template <typename acc>
__device__ __forceinline__ void fold_rows(acc* vals, int rows, int row_len, int t, int num_threads) {
  while (rows % 2 == 0) {
    const int half = rows / 2 * row_len;
    for (int i = t; i < half; i += num_threads) {
      vals[i] += vals[i + half];
    }
    __syncthreads();
    rows /= 2;
  }
  if (rows >= 2) {
    for (int i = t; i < row_len; i += num_threads) {
      for (int r = 1; r < rows; ++r) {
        vals[i] += vals[i + r * row_len];
      }
    }
  }
  __syncthreads();
}

// Grid (N, H, blocks_per_row), block (C / blocks_per_row, rows_per_block),
// 2 * threads accumulation values of dynamic shared memory.
template <typename T, int64_t act>
__global__ void width_reduce(
    const T* dy,
    const T* X,
    const T* means,
    const T* rstds,
    const T* weight,
    const T* bias,
    int H,
    int W,
    int C,
    int G,
    acc_type<T>* width_sums) {
  using acc = acc_type<T>;
  QUORLIN_DYNAMIC_SHARED(vals_reduced_uncasted);
  acc* vals = reinterpret_cast<acc*>(vals_reduced_uncasted);

  const int n = blockIdx.x;
  const int h = blockIdx.y;
  const int tx = threadIdx.x;
  const int ty = threadIdx.y;
  const int c = blockIdx.z * blockDim.x + tx;

  // z = a*x + b reproduces the forward's pre-activation value.
  acc a = acc(0);
  acc b = acc(0);
  if constexpr (act != kActNone) {
    const int g = c / (C / G);
    const acc mean = static_cast<acc>(means[n * G + g]);
    const acc rstd = static_cast<acc>(rstds[n * G + g]);
    a = round_to<T>(gn_mul(rstd, static_cast<acc>(weight[c])));
    b = static_cast<acc>(bias[c]) - gn_mul(mean, a);
  }

  acc sum_xdz = acc(0);
  acc sum_dz = acc(0);
  const int row = (n * H + h) * W;
  for (int w = ty; w < W; w += blockDim.y) {
    const int idx = (row + w) * C + c;
    const acc x = static_cast<acc>(X[idx]);
    acc dz = static_cast<acc>(dy[idx]);
    if constexpr (act != kActNone) {
      const acc z = round_to<T>(gn_fma(a, x, b));
      dz = gn_mul(dz, act_derivative<T, act>(z));
    }
    sum_xdz = gn_fma(x, dz, sum_xdz);
    sum_dz += dz;
  }

  const int t = ty * blockDim.x + tx;
  vals[2 * t] = sum_xdz;
  vals[2 * t + 1] = sum_dz;
  __syncthreads();
  fold_rows(vals, static_cast<int>(blockDim.y), 2 * static_cast<int>(blockDim.x), t,
            static_cast<int>(blockDim.x * blockDim.y));
  if (t < static_cast<int>(blockDim.x)) {
    const int c_out = blockIdx.z * blockDim.x + t;
    acc* out = width_sums + ((n * C + c_out) * H + h) * 2;
    out[0] = vals[2 * t];
    out[1] = vals[2 * t + 1];
  }
}

// Grid (N, C), block of an even number of threads, as many accumulation
// values of dynamic shared memory.  Even threads gather x*dz sums, odd
// threads dz sums.
template <typename acc>
__global__ void height_reduce(const acc* width_sums, int H, int C, acc* sum_xdz, acc* sum_dz) {
  QUORLIN_DYNAMIC_SHARED(vals_reduced_uncasted);
  acc* vals = reinterpret_cast<acc*>(vals_reduced_uncasted);

  const int n = blockIdx.x;
  const int c = blockIdx.y;
  const int t = threadIdx.x;
  const int B = blockDim.x;
  const acc* sums = width_sums + (n * C + c) * H * 2;

  acc s = acc(0);
  for (int i = t; i < 2 * H; i += B) {
    s += sums[i];
  }
  vals[t] = s;
  __syncthreads();
  fold_rows(vals, B / 2, 2, t, B);
  if (t == 0) {
    sum_xdz[n * C + c] = vals[0];
    sum_dz[n * C + c] = vals[1];
  }
}

// One thread per channel; the batch is summed in order.
template <typename T>
__global__ void compute_dweight_dbias(
    const T* means,
    const T* rstds,
    const acc_type<T>* sum_xdz,
    const acc_type<T>* sum_dz,
    int N,
    int C,
    int G,
    T* dweight,
    T* dbias) {
  using acc = acc_type<T>;
  const int c = blockIdx.x * blockDim.x + threadIdx.x;
  const int g = c / (C / G);
  acc dw = acc(0);
  acc db = acc(0);
  for (int n = 0; n < N; ++n) {
    const acc mean = static_cast<acc>(means[n * G + g]);
    const acc rstd = static_cast<acc>(rstds[n * G + g]);
    const acc sxdz = sum_xdz[n * C + c];
    const acc sdz = sum_dz[n * C + c];
    dw = gn_fma(rstd, sxdz - gn_mul(mean, sdz), dw);
    db += sdz;
  }
  dweight[c] = static_cast<T>(dw);
  dbias[c] = static_cast<T>(db);
}

// Grid (N, blocks_per_row), block (C / blocks_per_row), 2 * threads
// accumulation values of dynamic shared memory.  Row j of the fold holds
// position j within each of the block's groups.
template <typename T>
__global__ void compute_bwd_scale_biases(
    const T* means,
    const T* rstds,
    const T* weight,
    const T* bias,
    const acc_type<T>* sum_xdz,
    const acc_type<T>* sum_dz,
    int H,
    int W,
    int C,
    int G,
    acc_type<T>* fwd_scale,
    acc_type<T>* fwd_shift,
    acc_type<T>* x_coef,
    acc_type<T>* offset_coef) {
  using acc = acc_type<T>;
  QUORLIN_DYNAMIC_SHARED(vals_reduced_uncasted);
  acc* vals = reinterpret_cast<acc*>(vals_reduced_uncasted);

  const int n = blockIdx.x;
  const int D = C / G;
  const int gpb = G / gridDim.y;
  const int c = blockIdx.y * blockDim.x + threadIdx.x;
  const int g = c / D;
  const int j = c - g * D;
  const int gl = g % gpb;
  const int nc = n * C + c;
  const int ng = n * G + g;

  const acc w = static_cast<acc>(weight[c]);
  const int pair = j * gpb + gl;
  vals[2 * pair] = gn_mul(w, sum_xdz[nc]);
  vals[2 * pair + 1] = gn_mul(w, sum_dz[nc]);
  __syncthreads();
  fold_rows(vals, D, 2 * gpb, static_cast<int>(threadIdx.x), static_cast<int>(blockDim.x));

  const acc mean = static_cast<acc>(means[ng]);
  const acc rstd = static_cast<acc>(rstds[ng]);
  fwd_scale[nc] = gn_mul(rstd, w);
  fwd_shift[nc] = static_cast<acc>(bias[c]) - gn_mul(gn_mul(mean, rstd), w);
  if (j == 0) {
    const acc ds = vals[2 * gl];
    const acc db = vals[2 * gl + 1];
    const acc s = gn_div(acc(1), static_cast<acc>(H * W * D));
    const acc xc = rstd * (rstd * (rstd * (s * (mean * db - ds))));
    x_coef[ng] = xc;
    offset_coef[ng] = -(mean * xc) - rstd * (s * db);
  }
}

// Block (B), grid (GX, GY), one launch row = B*GY vectors of vec_size
// channels; vectorised instances <8, V> handle 8 vectors one row apart,
// the scalar instance <1, 1> one element.  Block column bx lies in sample
// bx / (GX / N).
template <typename T, int items_per_thread, int vec_size, int64_t act>
__global__ void dx_elem_kernel(
    const T* dy,
    const T* X,
    const acc_type<T>* fwd_scale,
    const acc_type<T>* fwd_shift,
    const acc_type<T>* x_coef,
    const acc_type<T>* offset_coef,
    int N,
    int C,
    int G,
    T* dX) {
  using acc = acc_type<T>;
  static_assert(items_per_thread == 8 || vec_size == 1, "the scalar instance handles one element per thread");

  const int n = blockIdx.x / (gridDim.x / N);
  const int t = blockIdx.y * blockDim.x + threadIdx.x;
  const int Cv = C / vec_size;
  const int cv = t % Cv;
  const int g = cv * vec_size / (C / G);

  const Vec<acc, vec_size> a = load_vec<vec_size>(fwd_scale, n * Cv + cv);
  Vec<acc, vec_size> b{};
  if constexpr (act != kActNone) {
    b = load_vec<vec_size>(fwd_shift, n * Cv + cv);
  }
  const acc xc = x_coef[n * G + g];
  const acc oc = offset_coef[n * G + g];
  const int row = blockDim.x * gridDim.y;

#pragma unroll
  for (int i = 0; i < items_per_thread; ++i) {
    const int v = (blockIdx.x * items_per_thread + i) * row + t;
    const Vec<T, vec_size> dy_v = load_vec<vec_size>(dy, v);
    const Vec<T, vec_size> x_v = load_vec<vec_size>(X, v);
    Vec<T, vec_size> dx_v;
#pragma unroll
    for (int k = 0; k < vec_size; ++k) {
      const acc x = static_cast<acc>(x_v.val[k]);
      const acc g_out = static_cast<acc>(dy_v.val[k]);
      const acc base = gn_fma(xc, x, oc);
      acc dx;
      if constexpr (act == kActNone && !is_16bit_v<T>) {
        dx = gn_fma(a.val[k], g_out, base);
      } else {
        const acc z = round_to<T>(gn_fma(a.val[k], x, b.val[k]));
        dx = gn_fma(gn_mul(a.val[k], g_out), act_derivative<T, act>(z), base);
      }
      dx_v.val[k] = static_cast<T>(dx);
    }
    store_vec<vec_size>(dX, v, dx_v);
  }
}

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin
