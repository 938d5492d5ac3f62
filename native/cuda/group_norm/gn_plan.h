#pragma once

// Host side of the group-norm kernels: the block/grid sizing rule, the
// launch plans of the forward and backward passes, and the guard that
// decides which inputs the kernels serve at all.
//
// Plain functions of sizes (no tensors, no CUDA calls), shared by the CUDA
// launchers and the CPU tests.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include <cuda_runtime.h>  // dim3

#if defined(__CUDACC__)
#define QUORLIN_GN_HOST_DEVICE __host__ __device__
#else
#define QUORLIN_GN_HOST_DEVICE
#endif

namespace quorlin {
namespace cuda {
namespace group_norm {

// No kernel block of the group norm has more threads than this, and no
// group has more channels (the statistics place a whole group in a block).
inline constexpr int kMaxBlockThreads = 512;
inline constexpr int kMaxChannelsPerGroup = 512;
// Device limit of the second and third grid dimensions.
inline constexpr int64_t kMaxGridYZ = 65535;
inline constexpr int64_t kMaxIndex = std::numeric_limits<int32_t>::max();

struct BlockParams {
  int block_threads;    // threads per block
  int rows_per_block;   // rows of `row_width` threads side by side in a block
  int blocks_per_row;   // blocks sharing one row; divides split_divisor
};

// Sizing rule of every group-norm launch.  `slab_size` is the number of
// threads one block could keep busy, `row_width` the threads one row needs;
// -1 for `split_divisor` stands for `row_width`.  Returns all zeros when no
// plan exists (no divisor of split_divisor brings a row down to 512
// threads, or a size below 1).
QUORLIN_GN_HOST_DEVICE constexpr BlockParams calc_block_params(
    int slab_size,
    int row_width,
    int split_divisor = -1) {
  if (split_divisor == -1) {
    split_divisor = row_width;
  }
  if (row_width < 1 || split_divisor < 1) {
    return {0, 0, 0};
  }
  const int target = slab_size < kMaxBlockThreads ? slab_size : kMaxBlockThreads;
  int rows_per_block = 1;
  int blocks_per_row = 0;
  if (row_width < target) {
    rows_per_block = target / row_width;
    blocks_per_row = 1;
  } else {
    for (int y = 1; y <= split_divisor; ++y) {
      if (split_divisor % y == 0 && row_width / y <= kMaxBlockThreads) {
        blocks_per_row = y;
        break;
      }
    }
    if (blocks_per_row == 0) {
      return {0, 0, 0};
    }
  }
  return {row_width * rows_per_block / blocks_per_row, rows_per_block, blocks_per_row};
}

// Channels per vector access of the elementwise kernels: the widest of 4, 2
// and 1 that divides the channels of a group.
QUORLIN_GN_HOST_DEVICE constexpr int channel_vector_size(int channels_per_group) {
  return channels_per_group % 4 == 0 ? 4 : (channels_per_group % 2 == 0 ? 2 : 1);
}

// Alignment in bytes of a vector access of `vec_size` elements of
// `elem_size` bytes (at most 16: wider vectors take several accesses).
constexpr std::size_t vector_access_alignment(int vec_size, std::size_t elem_size) {
  const std::size_t bytes = static_cast<std::size_t>(vec_size) * elem_size;
  return bytes < 16 ? bytes : 16;
}

// The largest power of two up to 16 that divides every address.
inline std::size_t common_alignment(std::initializer_list<const void*> pointers) {
  std::uintptr_t bits = 16;
  for (const void* p : pointers) {
    bits |= reinterpret_cast<std::uintptr_t>(p);
  }
  return static_cast<std::size_t>(bits & (~bits + 1));
}

struct KernelLaunch {
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes = 0;
};

// Where a launch sequence launches a kernel: the launch check reports it, so
// that a failed launch names its own line, not the launcher's.
struct LaunchSite {
  const char* file;
  int line;
};

#define QUORLIN_GN_LAUNCH_SITE (::quorlin::cuda::group_norm::LaunchSite{__FILE__, __LINE__})

// The elementwise kernels run either vectorised (8 vectors of vec_size
// channels per thread) or scalar (one element per thread).
struct ElementwiseInstance {
  int items_per_thread = 1;
  int vec_size = 1;
};

struct GnFwdPlan {
  bool valid = false;  // every sizing step found a plan
  KernelLaunch stats_pt1;
  KernelLaunch stats_pt2;
  KernelLaunch scale_shift;
  ElementwiseInstance instance;
};

struct GnBwdPlan {
  bool valid = false;
  KernelLaunch width_reduce;
  KernelLaunch height_reduce;
  KernelLaunch dweight_dbias;
  KernelLaunch bwd_scale_biases;
  KernelLaunch dx_elem;
  ElementwiseInstance instance;
};

namespace detail {

inline KernelLaunch launch(int64_t gx, int64_t gy, int64_t gz, int64_t bx, int64_t by, std::size_t shared_bytes) {
  return {dim3(static_cast<unsigned>(gx), static_cast<unsigned>(gy), static_cast<unsigned>(gz)),
          dim3(static_cast<unsigned>(bx), static_cast<unsigned>(by), 1u),
          shared_bytes};
}

// The elementwise launch of either pass: vectorised when a sample's
// elements split evenly into blocks of 8 vectors per thread and the vector
// buffers are aligned for the access, else one element per thread.
inline void plan_elementwise(
    int64_t N,
    int64_t HW,
    int64_t C,
    int vec_size,
    const BlockParams& p,
    bool aligned,
    KernelLaunch& launch_out,
    ElementwiseInstance& instance_out) {
  const int64_t hwc = HW * C;
  const int64_t per_block = int64_t(p.block_threads) * p.blocks_per_row * vec_size * 8;
  if (aligned && hwc % per_block == 0) {
    launch_out = launch(N * hwc / per_block, p.blocks_per_row, 1, p.block_threads, 1, 0);
    instance_out = {8, vec_size};
  } else {
    launch_out = launch(N * HW, p.blocks_per_row, 1, C / p.blocks_per_row, 1, 0);
    instance_out = {1, 1};
  }
}

inline bool found(std::initializer_list<BlockParams> params) {
  for (const BlockParams& p : params) {
    if (p.block_threads < 1) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

// Forward launches (inputs already accepted by the guard below; otherwise
// `valid` may be false and nothing else set).  `alignment` is the common
// alignment of X, the output, weight and bias.
inline GnFwdPlan plan_gn_fwd(int N, int H, int W, int C, int G, std::size_t elem_size, std::size_t alignment) {
  GnFwdPlan plan;
  if (N < 1 || H < 1 || W < 1 || C < 1 || G < 1 || C % G != 0) {
    return plan;
  }
  const int vec_size = channel_vector_size(C / G);
  const int64_t hwc = int64_t(H) * W * C;
  const BlockParams p1 = calc_block_params(W * C, C, G);
  const BlockParams p2 = calc_block_params(H, H);
  const BlockParams p3 = calc_block_params(static_cast<int>(hwc / 8 / vec_size), C);
  if (!detail::found({p1, p2, p3})) {
    return plan;
  }
  plan.stats_pt1 = detail::launch(N, H, p1.blocks_per_row, p1.block_threads / p1.rows_per_block, p1.rows_per_block, 0);
  plan.stats_pt2 = detail::launch(N, G, 1, H / p2.blocks_per_row, 1, 0);
  detail::plan_elementwise(
      N, int64_t(H) * W, C, vec_size, p3, alignment >= vector_access_alignment(vec_size, elem_size),
      plan.scale_shift, plan.instance);
  plan.valid = true;
  return plan;
}

// Backward launches.  `alignment` is the common alignment of dy, X and dX;
// the scratch buffers come from the allocator and are always aligned.
inline GnBwdPlan plan_gn_bwd(
    int N,
    int H,
    int W,
    int C,
    int G,
    std::size_t elem_size,
    std::size_t acc_size,
    std::size_t alignment) {
  GnBwdPlan plan;
  if (N < 1 || H < 1 || W < 1 || C < 1 || G < 1 || C % G != 0) {
    return plan;
  }
  const int vec_size = channel_vector_size(C / G);
  const BlockParams p1 = calc_block_params(W * C, C, G);
  const BlockParams p2 = calc_block_params(2 * H, 2);
  const BlockParams p3 = calc_block_params(C, C, G);
  const BlockParams p5 = calc_block_params(H * W * C, C, G);
  if (!detail::found({p1, p2, p3, p5})) {
    return plan;
  }
  plan.width_reduce = detail::launch(
      N, H, p1.blocks_per_row, p1.block_threads / p1.rows_per_block, p1.rows_per_block,
      std::size_t(p1.block_threads) * 2 * acc_size);
  plan.height_reduce = detail::launch(N, C, 1, p2.block_threads, 1, std::size_t(p2.block_threads) * acc_size);
  const int channels_per_block = C / p3.blocks_per_row;
  plan.dweight_dbias = detail::launch(p3.blocks_per_row, 1, 1, channels_per_block, 1, 0);
  plan.bwd_scale_biases =
      detail::launch(N, p3.blocks_per_row, 1, channels_per_block, 1, 2 * acc_size * std::size_t(channels_per_block));
  detail::plan_elementwise(
      N, int64_t(H) * W, C, vec_size, p5, alignment >= vector_access_alignment(vec_size, elem_size), plan.dx_elem,
      plan.instance);
  plan.valid = true;
  return plan;
}

// ---- guard -----------------------------------------------------------------

// What the guard needs to know of a call, read off its tensors.
struct GnProblem {
  int64_t dim = 4;  // rank of X
  int64_t N = 0, C = 0, H = 0, W = 0;
  int64_t G = 0;
  int64_t weight_dim = 1, weight_numel = 0;
  int64_t bias_dim = 1, bias_numel = 0;
  // Every other tensor of the call lies on X's CUDA device.
  bool same_device = true;
  // Statistics are stored as float16 (the forward's rstd must fit it).
  bool half_statistics = false;
  double eps = 0.0;
};

namespace detail {

inline std::string format_double(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

inline void common_reasons(const GnProblem& p, std::vector<std::string>& reasons) {
  const auto str = [](int64_t v) { return std::to_string(v); };
  if (p.dim != 4) {
    reasons.push_back("expected a 4-D input, got " + str(p.dim) + " dimensions");
    return;
  }
  if (p.N < 1 || p.C < 1 || p.H < 1 || p.W < 1) {
    reasons.push_back(
        "expected an input with elements, got sizes N=" + str(p.N) + ", C=" + str(p.C) + ", H=" + str(p.H) +
        ", W=" + str(p.W));
    return;
  }
  if (p.G < 1) {
    reasons.push_back("expected num_groups to be at least 1, got " + str(p.G));
    return;
  }
  if (p.C % p.G != 0) {
    reasons.push_back("expected the " + str(p.C) + " channels to be divisible by num_groups=" + str(p.G));
  } else if (p.C / p.G > kMaxChannelsPerGroup) {
    reasons.push_back(
        "expected at most " + str(kMaxChannelsPerGroup) + " channels per group, got " + str(p.C / p.G));
  }
  // Vectors, as ATen requires: the meta and CPU results must not fail where
  // the kernels succeed.
  if (p.weight_dim != 1 || p.weight_numel != p.C) {
    reasons.push_back(
        "expected weight of shape [" + str(p.C) + "], got " + str(p.weight_dim) + " dimensions with " +
        str(p.weight_numel) + " elements");
  }
  if (p.bias_dim != 1 || p.bias_numel != p.C) {
    reasons.push_back(
        "expected bias of shape [" + str(p.C) + "], got " + str(p.bias_dim) + " dimensions with " +
        str(p.bias_numel) + " elements");
  }
  if (!p.same_device) {
    reasons.push_back("expected every tensor on the input's CUDA device");
  }
  // Saturating: each factor is below 2^31 here only after the first checks.
  const bool fits = p.N <= kMaxIndex && p.H <= kMaxIndex && p.W <= kMaxIndex && p.C <= kMaxIndex &&
      p.N * p.H <= kMaxIndex && p.N * p.H * p.W <= kMaxIndex && p.N * p.H * p.W * p.C <= kMaxIndex;
  if (!fits) {
    reasons.push_back(
        "expected N*H*W*C within the kernels' 32-bit indices (at most " + str(kMaxIndex) + "), got sizes N=" +
        str(p.N) + ", C=" + str(p.C) + ", H=" + str(p.H) + ", W=" + str(p.W));
  }
  if (p.H > kMaxGridYZ) {
    reasons.push_back("expected H at most " + str(kMaxGridYZ) + " (grid limit), got " + str(p.H));
  }
  if (p.G > kMaxGridYZ) {
    reasons.push_back("expected num_groups at most " + str(kMaxGridYZ) + " (grid limit), got " + str(p.G));
  }
}

}  // namespace detail

// Why the forward kernels cannot serve a call; empty when they can.
inline std::vector<std::string> gn_fwd_unsupported_reasons(const GnProblem& p) {
  std::vector<std::string> reasons;
  detail::common_reasons(p, reasons);
  // rstd = 1/sqrt(var + eps) is stored in T: with float16 statistics a
  // constant group would get an infinite rstd.
  constexpr double kMinHalfEps = 1.0 / (65504.0 * 65504.0);
  if (p.half_statistics && !(p.eps >= kMinHalfEps)) {
    reasons.push_back(
        "expected eps of at least " + detail::format_double(kMinHalfEps) +
        " with float16 statistics (1/sqrt(eps) must fit float16), got " + detail::format_double(p.eps));
  }
  return reasons;
}

// Why the backward kernels cannot serve a call; empty when they can.
inline std::vector<std::string> gn_bwd_unsupported_reasons(const GnProblem& p) {
  std::vector<std::string> reasons;
  detail::common_reasons(p, reasons);
  if (!reasons.empty()) {
    return reasons;
  }
  if (p.C > kMaxGridYZ) {
    reasons.push_back("expected C at most " + std::to_string(kMaxGridYZ) + " (grid limit), got " + std::to_string(p.C));
  }
  if (2 * p.N * p.C * p.H > kMaxIndex) {
    reasons.push_back(
        "expected 2*N*C*H within the kernels' 32-bit indices (at most " + std::to_string(kMaxIndex) + "), got " +
        std::to_string(2 * p.N * p.C * p.H));
  }
  return reasons;
}

}  // namespace group_norm
}  // namespace cuda
}  // namespace quorlin
