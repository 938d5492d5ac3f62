#pragma once

// Definitions of run_gn_fwd_kernels / run_gn_bwd_kernels over the CUDA
// launcher, instantiated by the per-pass, per-type units
// gn_kernel_<pass>_<type>.cu.

#include "cuda/group_norm/gn_cuda_launcher.h"
#include "cuda/group_norm/gn_kernel.h"
#include "cuda/group_norm/gn_launch.cuh"

namespace quorlin {
namespace cuda {
namespace group_norm {

template <typename... Params, typename... Args>
void CudaLauncher::launch(const LaunchSite& site, void (*kernel)(Params...), const KernelLaunch& cfg, Args... args) {
  kernel<<<cfg.grid, cfg.block, cfg.shared_bytes, stream_>>>(args...);
  check_launch(site);
}

template <typename T>
void run_gn_fwd_kernels(
    const T* X_nhwc,
    const T* weight,
    const T* bias,
    int N,
    int H,
    int W,
    int C,
    int G,
    acc_type<T> eps,
    int64_t act_fn_option,
    T* X_out,
    T* means,
    T* rstds) {
  CudaLauncher launcher("run_gn_fwd_kernels");
  run_gn_fwd_kernels_with<T>(launcher, X_nhwc, weight, bias, N, H, W, C, G, eps, act_fn_option, X_out, means, rstds);
}

template <typename T>
void run_gn_bwd_kernels(
    const T* dy_nhwc,
    const T* X_nhwc,
    const T* weight,
    const T* bias,
    const T* means,
    const T* rstds,
    int N,
    int H,
    int W,
    int C,
    int G,
    int64_t act_fn_option,
    T* dX,
    T* dweight,
    T* dbias) {
  CudaLauncher launcher("run_gn_bwd_kernels");
  run_gn_bwd_kernels_with<T>(
      launcher, dy_nhwc, X_nhwc, weight, bias, means, rstds, N, H, W, C, G, act_fn_option, dX, dweight, dbias);
}

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin

// Explicit instances, one pass and element type per unit so that the
// instance units compile in parallel.
#define QUORLIN_GN_INSTANTIATE_FWD(T)                                                                          \
  template void quorlin::cuda::group_norm::run_gn_fwd_kernels<T>(                                               \
      const T*, const T*, const T*, int, int, int, int, int, quorlin::cuda::group_norm::acc_type<T>, int64_t, T*, \
      T*, T*)
#define QUORLIN_GN_INSTANTIATE_BWD(T)                                                                               \
  template void quorlin::cuda::group_norm::run_gn_bwd_kernels<T>(                                                    \
      const T*, const T*, const T*, const T*, const T*, const T*, int, int, int, int, int, int64_t, T*, T*, T*)
