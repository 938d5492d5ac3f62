#pragma once

// CUDA launchers of the channels-last group-norm kernels, one instance per
// element type T in {float, double, c10::Half, c10::BFloat16}.
//
// Each enqueues its kernels on PyTorch's current CUDA stream of the current
// device and returns without waiting; scratch memory comes from PyTorch's
// caching allocator.  Pointers are device pointers of dense arrays:
// X/dy/dX/X_out [N][H][W][C], weight/bias/dweight/dbias [C], means/rstds
// [N][G].  Sizes must have passed the guard of gn_plan.h; launch failures
// raise PyTorch's CUDA error.

#include <cstdint>

#include "cuda/group_norm/gn_types.h"

namespace quorlin {
namespace cuda {
namespace group_norm {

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
    T* rstds);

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
    T* dbias);

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin
