#pragma once

// The group-norm launch sequences, written once over a launcher that owns
// the stream, the scratch memory and the launch itself: the CUDA launcher
// (gn_cuda_launch.cuh) for the extension, an emulated one in the CPU tests.
//
// A Launcher provides
//   template <typename U> U* allocate(std::size_t count);  // uninitialised
//   void release(void* ptr);
//   template <typename... P, typename... A>
//   void launch(const LaunchSite& site, void (*kernel)(P...), const KernelLaunch& cfg, A... args);
//   [[noreturn]] void fail(const std::string& message);
// and raises from launch() when a launch fails, naming `site`: every launch
// below passes its own (QUORLIN_GN_LAUNCH_SITE).

#include <cstddef>
#include <string>
#include <type_traits>

#include "cuda/group_norm/gn_bwd_kernels.cuh"
#include "cuda/group_norm/gn_fwd_kernels.cuh"
#include "cuda/group_norm/gn_plan.h"

namespace quorlin {
namespace cuda {
namespace group_norm {

// Scratch memory of one call, returned to the launcher on every exit.
template <typename Launcher, typename U>
class Scratch {
 public:
  Scratch(Launcher& launcher, std::size_t count) : launcher_(launcher), ptr_(launcher.template allocate<U>(count)) {}
  ~Scratch() {
    reset();
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  U* get() const {
    return ptr_;
  }
  void reset() {
    if (ptr_ != nullptr) {
      launcher_.release(ptr_);
      ptr_ = nullptr;
    }
  }

 private:
  Launcher& launcher_;
  U* ptr_;
};

// ---- instance selection ------------------------------------------------------
// Every instance of a kernel family has the same function type.  `pick` maps
// compile-time template arguments (std::integral_constant values) to the
// instance; the result is nullptr for an activation code outside 0 to 4.

template <int64_t v>
using Const = std::integral_constant<int64_t, v>;

template <typename Pick>
auto by_activation(int64_t act, Pick pick) -> decltype(pick(Const<kActNone>{})) {
  switch (act) {
    case kActNone:
      return pick(Const<kActNone>{});
    case kActRelu:
      return pick(Const<kActRelu>{});
    case kActSilu:
      return pick(Const<kActSilu>{});
    case kActGelu:
      return pick(Const<kActGelu>{});
    case kActGeluTanh:
      return pick(Const<kActGeluTanh>{});
    default:
      return nullptr;
  }
}

// Elementwise instances: <8, 4>, <8, 2>, <8, 1> and the scalar <1, 1>;
// `pick(items, vec, act)`.
template <typename Pick>
auto select_elementwise(const ElementwiseInstance& instance, int64_t act, Pick pick) {
  const auto with = [&](auto items, auto vec) {
    return by_activation(act, [&](auto a) { return pick(items, vec, a); });
  };
  if (instance.items_per_thread == 1) {
    return with(Const<1>{}, Const<1>{});
  }
  switch (instance.vec_size) {
    case 4:
      return with(Const<8>{}, Const<4>{});
    case 2:
      return with(Const<8>{}, Const<2>{});
    default:
      return with(Const<8>{}, Const<1>{});
  }
}

inline std::string no_plan(int N, int H, int W, int C, int G) {
  return "no launch plan for the sizes N=" + std::to_string(N) + ", C=" + std::to_string(C) + ", H=" +
      std::to_string(H) + ", W=" + std::to_string(W) + ", G=" + std::to_string(G);
}

inline std::string unsupported_activation(int64_t act) {
  return "expected act_fn_option in 0 to " + std::to_string(kNumActFnOptions - 1) + ", got " + std::to_string(act);
}

// ---- forward -------------------------------------------------------------------

// Statistics of every (n, g), then y = act(normalised x * weight + bias).
// Sizes must pass gn_fwd_unsupported_reasons; pointers are on the launcher's
// device.
template <typename T, typename Launcher>
void run_gn_fwd_kernels_with(
    Launcher& launcher,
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
  using acc = acc_type<T>;
  const GnFwdPlan plan =
      plan_gn_fwd(N, H, W, C, G, sizeof(T), common_alignment({X_nhwc, X_out, weight, bias}));
  const auto scale_shift_kernel =
      select_elementwise(plan.instance, act_fn_option, [](auto items, auto vec, auto act) {
        return &scale_shift<T, int(items.value), int(vec.value), act.value>;
      });
  if (scale_shift_kernel == nullptr) {
    launcher.fail(unsupported_activation(act_fn_option));
  }
  if (!plan.valid) {
    launcher.fail(no_plan(N, H, W, C, G));
  }

  Scratch<Launcher, WelfordData<acc, int>> partial_stats(launcher, std::size_t(N) * G * H);
  launcher.launch(
      QUORLIN_GN_LAUNCH_SITE, compute_stats_pt1<T>, plan.stats_pt1, X_nhwc, H, W, C, G, partial_stats.get());
  launcher.launch(
      QUORLIN_GN_LAUNCH_SITE, compute_stats_pt2<T>, plan.stats_pt2, partial_stats.get(), H, G, eps, means, rstds);
  launcher.launch(
      QUORLIN_GN_LAUNCH_SITE, scale_shift_kernel, plan.scale_shift, X_nhwc, means, rstds, weight, bias, N, C, G,
      X_out);
}

// ---- backward ------------------------------------------------------------------

// dX, dweight and dbias of y = act(group_norm(X)) given dy and the forward's
// statistics.  Sizes must pass gn_bwd_unsupported_reasons.
template <typename T, typename Launcher>
void run_gn_bwd_kernels_with(
    Launcher& launcher,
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
  using acc = acc_type<T>;
  const GnBwdPlan plan =
      plan_gn_bwd(N, H, W, C, G, sizeof(T), sizeof(acc), common_alignment({dy_nhwc, X_nhwc, dX}));
  const auto width_kernel =
      by_activation(act_fn_option, [](auto act) { return &width_reduce<T, act.value>; });
  const auto dx_kernel = select_elementwise(plan.instance, act_fn_option, [](auto items, auto vec, auto act) {
    return &dx_elem_kernel<T, int(items.value), int(vec.value), act.value>;
  });
  if (width_kernel == nullptr || dx_kernel == nullptr) {
    launcher.fail(unsupported_activation(act_fn_option));
  }
  if (!plan.valid) {
    launcher.fail(no_plan(N, H, W, C, G));
  }
  const std::size_t NC = std::size_t(N) * C;
  const std::size_t NG = std::size_t(N) * G;

  Scratch<Launcher, acc> width_sums(launcher, NC * H * 2);
  launcher.launch(
      QUORLIN_GN_LAUNCH_SITE, width_kernel, plan.width_reduce, dy_nhwc, X_nhwc, means, rstds, weight, bias, H, W, C,
      G, width_sums.get());

  Scratch<Launcher, acc> sum_xdz(launcher, NC);
  Scratch<Launcher, acc> sum_dz(launcher, NC);
  launcher.launch(
      QUORLIN_GN_LAUNCH_SITE, height_reduce<acc>, plan.height_reduce, width_sums.get(), H, C, sum_xdz.get(),
      sum_dz.get());
  width_sums.reset();  // the largest buffer; stream order keeps it valid for height_reduce

  launcher.launch(
      QUORLIN_GN_LAUNCH_SITE, compute_dweight_dbias<T>, plan.dweight_dbias, means, rstds, sum_xdz.get(), sum_dz.get(),
      N, C, G, dweight, dbias);

  Scratch<Launcher, acc> fwd_scale(launcher, NC);
  Scratch<Launcher, acc> fwd_shift(launcher, NC);
  Scratch<Launcher, acc> x_coef(launcher, NG);
  Scratch<Launcher, acc> offset_coef(launcher, NG);
  launcher.launch(
      QUORLIN_GN_LAUNCH_SITE, compute_bwd_scale_biases<T>, plan.bwd_scale_biases, means, rstds, weight, bias,
      sum_xdz.get(), sum_dz.get(), H, W, C, G, fwd_scale.get(), fwd_shift.get(), x_coef.get(), offset_coef.get());
  launcher.launch(
      QUORLIN_GN_LAUNCH_SITE, dx_kernel, plan.dx_elem, dy_nhwc, X_nhwc, fwd_scale.get(), fwd_shift.get(),
      x_coef.get(), offset_coef.get(), N, C, G, dX);
}

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin
