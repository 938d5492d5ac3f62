#pragma once

// CPU emulation of the CUDA execution model, for running quorlin's own CUDA
// kernel source in tests on machines without a GPU.
//
// Include this header first, then the kernel headers, and compile the
// program with a host C++ compiler (g++).  The toolkit's headers are used in
// host mode, so float4, dim3, __half and __nv_bfloat16 are the real types.
//
// Model:
//   - every thread of a block is a cooperative fiber (ucontext) on the one OS
//     thread; blocks run one after another;
//   - threadIdx / blockIdx / blockDim / gridDim are the running fiber's;
//   - __syncthreads() is a block barrier; __shfl*_sync, __ballot_sync,
//     __any_sync, __all_sync and __syncwarp are warp collectives among the
//     fibers of one 32-lane warp, honouring masks and widths;
//   - shared memory is per-block storage: the static arrays declared with
//     QUORLIN_STATIC_SHARED and the dynamic array are filled with 0xff bytes
//     (NaN, -1) before every block, so a read before the write shows, and
//     together they may not exceed 48 KiB; an access more than 15 bytes past
//     the end of the dynamic array faults.  A plain __shared__ variable is
//     a static one that serves each block in turn, unpoisoned (the compiler
//     gives it zeros at first and then the previous block's values): kernels
//     under test declare their static shared memory with the macro;
//   - atomics are plain read-modify-writes (fibers never interleave inside
//     one);
//   - kernels are started with cuda_emulation::launch(kernel, grid, block,
//     dynamic_shared_bytes, args...), which checks the configuration as the
//     runtime does.
// Threads run in a fixed order, forward (thread 0 first, block 0 first) or
// reversed: a missing barrier often shows in only one of them, so tests run
// both.  A deadlock (every fiber waiting on something that cannot happen, a
// barrier that some threads exit without reaching, threads waiting at
// different barriers, a collective whose lanes never all arrive), a
// misaligned vector access and a memory fault end the program with a message
// on stderr and exit status 3.
//
// Not modelled: lockstep warps (code relying on implicit warp synchrony is
// not reproduced), inline PTX, tensor-core and asynchronous-copy
// instructions, memory fences between blocks, and the fast-math intrinsics
// (host math is used, so compare results with tolerances).

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

// ---- host-mode CUDA keywords ---------------------------------------------------

#undef __global__
#define __global__
#undef __device__
#define __device__
#undef __host__
#define __host__
#undef __forceinline__
#define __forceinline__ inline
#undef __launch_bounds__
#define __launch_bounds__(...)
// Blocks run one at a time, so static storage serves as every block's static
// shared memory.
#undef __shared__
#define __shared__ static
#define QUORLIN_DYNAMIC_SHARED(name) char* name = ::cuda_emulation::dynamic_shared_memory()
// `name` points to `count` values of `type`, this block's copy; the address
// of a static of the declaring function tells the arrays of a kernel apart.
#define QUORLIN_STATIC_SHARED(type, name, count) \
  static const char name##_site = 0;             \
  type* const name = ::cuda_emulation::static_shared_memory<type>(&name##_site, (count))
#define QUORLIN_CHECK_VECTOR_ALIGNMENT(ptr, bytes) \
  ::cuda_emulation::check_alignment(static_cast<const void*>(ptr), (bytes), __FILE__, __LINE__)

#define threadIdx (::cuda_emulation::detail::emulator().thread_idx())
#define blockIdx (::cuda_emulation::detail::emulator().block_idx())
#define blockDim (::cuda_emulation::detail::emulator().block_dim())
#define gridDim (::cuda_emulation::detail::emulator().grid_dim())
#undef warpSize
#define warpSize 32

#define __syncthreads() ::cuda_emulation::detail::emulator().syncthreads(__FILE__, __LINE__)
#define __syncwarp(...) ::cuda_emulation::syncwarp(__VA_ARGS__)
#define __threadfence() ((void)0)
#define __shfl_sync ::cuda_emulation::shfl_sync
#define __shfl_up_sync ::cuda_emulation::shfl_up_sync
#define __shfl_down_sync ::cuda_emulation::shfl_down_sync
#define __shfl_xor_sync ::cuda_emulation::shfl_xor_sync
#define __ballot_sync ::cuda_emulation::ballot_sync
#define __any_sync ::cuda_emulation::any_sync
#define __all_sync ::cuda_emulation::all_sync
#define atomicAdd ::cuda_emulation::atomic_add
#define atomicSub ::cuda_emulation::atomic_sub
#define atomicMax ::cuda_emulation::atomic_max
#define atomicMin ::cuda_emulation::atomic_min
#define atomicExch ::cuda_emulation::atomic_exch
#define atomicCAS ::cuda_emulation::atomic_cas

namespace cuda_emulation {

enum class Order { Forward, Reverse };

[[noreturn]] inline void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace detail {

constexpr int kWarpSize = 32;
constexpr int kMaxThreads = 1024;
constexpr std::size_t kStackBytes = 64 * 1024;
constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kMaxSharedBytes = 48 * 1024;

enum class WarpOp { Shfl, ShflUp, ShflDown, ShflXor, Ballot, Any, All, Sync };

inline const char* warp_op_name(WarpOp op) {
  static const char* names[] = {"__shfl_sync", "__shfl_up_sync", "__shfl_down_sync", "__shfl_xor_sync",
                                "__ballot_sync", "__any_sync", "__all_sync", "__syncwarp"};
  return names[static_cast<int>(op)];
}

enum class State { Runnable, AtBarrier, AtWarpOp, Done };

struct Fiber {
  ucontext_t context;
  uint3 thread_idx;
  int linear = 0;
  State state = State::Done;
  // Barrier site while AtBarrier.
  const char* file = nullptr;
  int line = 0;
  // Warp collective while AtWarpOp: operands in, result out.
  WarpOp op = WarpOp::Sync;
  unsigned mask = 0;
  int operand = 0;
  int width = kWarpSize;
  unsigned char value[16] = {};
  unsigned char result[16] = {};
};

class Emulator {
 public:
  Emulator() {
    const std::size_t slot = kStackBytes + kPageBytes;
    void* p = mmap(nullptr, slot * kMaxThreads, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) {
      fail("cannot map fiber stacks");
    }
    stacks_ = static_cast<char*>(p);
    for (int i = 0; i < kMaxThreads; ++i) {
      mprotect(stacks_ + i * slot, kPageBytes, PROT_NONE);  // guard page below each stack
    }
    fibers_.resize(kMaxThreads);
    // The dynamic shared array ends (16-byte aligned) where an inaccessible
    // page begins, so an access past it faults.
    void* window = mmap(nullptr, kMaxSharedBytes + kPageBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (window == MAP_FAILED) {
      fail("cannot map dynamic shared memory");
    }
    dynamic_window_end_ = static_cast<char*>(window) + kMaxSharedBytes;
    mprotect(dynamic_window_end_, kPageBytes, PROT_NONE);
    install_fault_handler();
  }

  void set_order(Order order) {
    order_ = order;
  }
  Order order() const {
    return order_;
  }
  cudaError_t last_error() {
    const cudaError_t e = last_error_;
    last_error_ = cudaSuccess;
    return e;
  }

  uint3 thread_idx() const {
    require_kernel("threadIdx");
    return current_->thread_idx;
  }
  uint3 block_idx() const {
    require_kernel("blockIdx");
    return block_idx_;
  }
  dim3 block_dim() const {
    require_kernel("blockDim");
    return block_dim_;
  }
  dim3 grid_dim() const {
    require_kernel("gridDim");
    return grid_dim_;
  }
  char* dynamic_shared() {
    require_kernel("dynamic shared memory");
    return dynamic_window_end_ - dynamic_span_;
  }

  // This block's copy of the static shared array declared at `site`: laid
  // out on the first use in a launch, poisoned before every block.
  char* static_shared(const void* site, std::size_t bytes) {
    require_kernel("static shared memory");
    for (const StaticSite& s : static_sites_) {
      if (s.site == site) {
        return static_shared_ + s.offset;
      }
    }
    const std::size_t offset = (static_used_ + 15) / 16 * 16;
    if (offset + bytes + dynamic_bytes_ > kMaxSharedBytes) {
      fail("static (%zu bytes) and dynamic (%zu bytes) shared memory exceed %zu bytes per block", offset + bytes,
           dynamic_bytes_, kMaxSharedBytes);
    }
    static_sites_.push_back({site, offset});
    static_used_ = offset + bytes;
    return static_shared_ + offset;
  }

  template <typename... Params, typename... Args>
  cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t dynamic_bytes, Args... args) {
    if (current_ != nullptr) {
      fail("kernel launch from inside a kernel is not supported");
    }
    const cudaError_t status = check_configuration(grid, block, dynamic_bytes);
    if (status != cudaSuccess) {
      last_error_ = status;
      return status;
    }
    body_ = [=]() { kernel(static_cast<Params>(args)...); };
    grid_dim_ = grid;
    block_dim_ = block;
    dynamic_bytes_ = dynamic_bytes;
    dynamic_span_ = (dynamic_bytes + 15) / 16 * 16;
    static_sites_.clear();
    static_used_ = 0;
    std::memset(static_shared_, 0xff, sizeof(static_shared_));
    const long blocks = long(grid.x) * grid.y * grid.z;
    for (long k = 0; k < blocks; ++k) {
      const long b = order_ == Order::Forward ? k : blocks - 1 - k;
      block_idx_ = make_uint3(unsigned(b % grid.x), unsigned(b / grid.x % grid.y), unsigned(b / grid.x / grid.y));
      run_block();
    }
    body_ = nullptr;
    return cudaSuccess;
  }

  void syncthreads(const char* file, int line) {
    require_kernel("__syncthreads");
    Fiber& f = *current_;
    f.state = State::AtBarrier;
    f.file = file;
    f.line = line;
    yield(f);
  }

  template <typename T>
  T warp_collective(WarpOp op, unsigned mask, T value, int operand, int width) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 16, "unsupported warp collective operand");
    require_kernel(warp_op_name(op));
    Fiber& f = *current_;
    const int lane = f.linear % kWarpSize;
    if (((mask >> lane) & 1u) == 0) {
      fail("%s: lane %d is not in its mask 0x%08x", warp_op_name(op), lane, mask);
    }
    if (width < 1 || width > kWarpSize || (width & (width - 1)) != 0) {
      fail("%s: width %d is not a power of two up to 32", warp_op_name(op), width);
    }
    f.op = op;
    f.mask = mask;
    f.operand = operand;
    f.width = width;
    std::memset(f.value, 0, sizeof(f.value));
    std::memcpy(f.value, &value, sizeof(T));
    f.state = State::AtWarpOp;
    if (!try_complete_warp_op(f)) {
      yield(f);
    }
    T result;
    std::memcpy(&result, f.result, sizeof(T));
    return result;
  }

 private:
  void require_kernel(const char* what) const {
    if (current_ == nullptr) {
      fail("%s used outside a kernel", what);
    }
  }

  static cudaError_t check_configuration(dim3 grid, dim3 block, std::size_t dynamic_bytes) {
    const long threads = long(block.x) * block.y * block.z;
    const bool ok = block.x >= 1 && block.y >= 1 && block.z >= 1 && block.x <= 1024 && block.y <= 1024 &&
        block.z <= 64 && threads <= kMaxThreads && grid.x >= 1 && grid.y >= 1 && grid.z >= 1 &&
        grid.x <= 2147483647u && grid.y <= 65535 && grid.z <= 65535 && dynamic_bytes <= kMaxSharedBytes;
    return ok ? cudaSuccess : cudaErrorInvalidConfiguration;
  }

  static void fiber_entry() {
    Emulator& e = detail_instance();
    e.body_();
    e.current_->state = State::Done;
    // Returning resumes the scheduler through uc_link.
  }

  static Emulator& detail_instance();

  // A memory fault (an access past a guarded buffer, a fiber stack overflow)
  // ends the program with the emulation's message and the running thread.
  static void install_fault_handler() {
    static char alternate_stack[64 * 1024];
    stack_t ss = {};
    ss.ss_sp = alternate_stack;
    ss.ss_size = sizeof(alternate_stack);
    sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = [](int sig, siginfo_t* info, void*) {
      fail("%s at address %p (outside the buffers, or a fiber stack overflow)",
           sig == SIGBUS ? "bus error" : "invalid memory access", info->si_addr);
    };
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
  }

  void yield(Fiber& f) {
    if (swapcontext(&f.context, &scheduler_) != 0) {
      fail("swapcontext failed");
    }
  }

  void run_block() {
    std::memset(dynamic_window_end_ - dynamic_span_, 0xff, dynamic_span_);
    // Bytes past static_used_ are still as the launch poisoned them.
    std::memset(static_shared_, 0xff, static_used_);
    num_threads_ = int(block_dim_.x * block_dim_.y * block_dim_.z);
    const std::size_t slot = kStackBytes + kPageBytes;
    for (int i = 0; i < num_threads_; ++i) {
      Fiber& f = fibers_[i];
      f = Fiber();
      f.linear = i;
      f.thread_idx = make_uint3(unsigned(i % block_dim_.x), unsigned(i / block_dim_.x % block_dim_.y),
                                unsigned(i / block_dim_.x / block_dim_.y));
      f.state = State::Runnable;
      getcontext(&f.context);
      f.context.uc_stack.ss_sp = stacks_ + i * slot + kPageBytes;
      f.context.uc_stack.ss_size = kStackBytes;
      f.context.uc_link = &scheduler_;
      makecontext(&f.context, &Emulator::fiber_entry, 0);
    }
    for (;;) {
      bool any_live = false;
      for (int k = 0; k < num_threads_; ++k) {
        Fiber& f = fibers_[order_ == Order::Forward ? k : num_threads_ - 1 - k];
        if (f.state == State::Runnable) {
          current_ = &f;
          if (swapcontext(&scheduler_, &f.context) != 0) {
            fail("swapcontext failed");
          }
          current_ = nullptr;
        }
        any_live = any_live || f.state != State::Done;
      }
      if (!any_live) {
        return;
      }
      if (!any_runnable()) {
        release_barrier();
      }
    }
  }

  bool any_runnable() const {
    for (int i = 0; i < num_threads_; ++i) {
      if (fibers_[i].state == State::Runnable) {
        return true;
      }
    }
    return false;
  }

  // Nothing can run: every fiber has finished or waits.  The only way on is
  // a block barrier that every thread has reached at the same place.
  void release_barrier() {
    int at_barrier = 0;
    const Fiber* first = nullptr;
    for (int i = 0; i < num_threads_; ++i) {
      const Fiber& f = fibers_[i];
      if (f.state == State::AtWarpOp) {
        fail("deadlock in block (%u, %u, %u): thread %d (warp %d) waits in %s with mask 0x%08x for lanes that "
             "never arrive",
             block_idx_.x, block_idx_.y, block_idx_.z, f.linear, f.linear / kWarpSize, warp_op_name(f.op), f.mask);
      }
      if (f.state == State::AtBarrier) {
        ++at_barrier;
        if (first == nullptr) {
          first = &f;
        } else if (f.line != first->line || std::strcmp(f.file, first->file) != 0) {
          fail("deadlock in block (%u, %u, %u): threads wait at different barriers (thread %d at %s:%d, thread %d at "
               "%s:%d)",
               block_idx_.x, block_idx_.y, block_idx_.z, first->linear, first->file, first->line, f.linear, f.file,
               f.line);
        }
      }
    }
    if (at_barrier < num_threads_) {
      fail("deadlock in block (%u, %u, %u): __syncthreads at %s:%d reached by %d of %d threads; the others exited "
           "without reaching it",
           block_idx_.x, block_idx_.y, block_idx_.z, first->file, first->line, at_barrier, num_threads_);
    }
    for (int i = 0; i < num_threads_; ++i) {
      fibers_[i].state = State::Runnable;
    }
  }

  // Completes the collective of `f`'s warp once every lane of the mask waits
  // in it with the same mask; returns false while lanes are missing.
  bool try_complete_warp_op(Fiber& f) {
    const int warp_base = f.linear / kWarpSize * kWarpSize;
    for (int l = 0; l < kWarpSize; ++l) {
      if (((f.mask >> l) & 1u) == 0) {
        continue;
      }
      const int t = warp_base + l;
      if (t >= num_threads_) {
        return false;  // a lane that does not exist: reported as a deadlock
      }
      const Fiber& other = fibers_[t];
      if (other.state != State::AtWarpOp || other.mask != f.mask) {
        return false;
      }
      if (other.op != f.op) {
        fail("lanes of mask 0x%08x in warp %d execute different collectives (%s and %s)", f.mask,
             f.linear / kWarpSize, warp_op_name(f.op), warp_op_name(other.op));
      }
    }
    unsigned ballot = 0;
    int votes = 0;
    for (int l = 0; l < kWarpSize; ++l) {
      if (((f.mask >> l) & 1u) != 0) {
        int pred = 0;
        std::memcpy(&pred, fibers_[warp_base + l].value, sizeof(int));
        if (pred != 0) {
          ballot |= 1u << l;
          ++votes;
        }
      }
    }
    const int members = __builtin_popcount(f.mask);
    for (int l = 0; l < kWarpSize; ++l) {
      if (((f.mask >> l) & 1u) == 0) {
        continue;
      }
      Fiber& lane_fiber = fibers_[warp_base + l];
      std::memset(lane_fiber.result, 0, sizeof(lane_fiber.result));
      switch (f.op) {
        case WarpOp::Ballot:
          std::memcpy(lane_fiber.result, &ballot, sizeof(ballot));
          break;
        case WarpOp::Any:
        case WarpOp::All: {
          const int r = f.op == WarpOp::Any ? votes > 0 : votes == members;
          std::memcpy(lane_fiber.result, &r, sizeof(r));
          break;
        }
        case WarpOp::Sync:
          break;
        default: {
          const int src = shuffle_source(lane_fiber.op, l, lane_fiber.operand, lane_fiber.width);
          if (((f.mask >> src) & 1u) == 0) {
            fail("%s: lane %d of warp %d reads lane %d, which is not in the mask 0x%08x", warp_op_name(f.op), l,
                 f.linear / kWarpSize, src, f.mask);
          }
          std::memcpy(lane_fiber.result, fibers_[warp_base + src].value, sizeof(lane_fiber.result));
        }
      }
      lane_fiber.state = State::Runnable;
    }
    return true;
  }

  // Source lane of a shuffle, as PTX shfl.sync computes it from the lane
  // offset b and the clamp/segment word c that the CUDA intrinsics pass.
  static int shuffle_source(WarpOp op, int lane, int b, int width) {
    const int segmask = (kWarpSize - width) & 0x1f;
    const int clamp = op == WarpOp::ShflUp ? 0 : 0x1f;
    const int max_lane = (lane & segmask) | (clamp & ~segmask);
    const int min_lane = lane & segmask;
    int j = lane;
    bool in_range = false;
    switch (op) {
      case WarpOp::ShflUp:
        j = lane - (b & 0x1f);
        in_range = j >= max_lane;
        break;
      case WarpOp::ShflDown:
        j = lane + (b & 0x1f);
        in_range = j <= max_lane;
        break;
      case WarpOp::ShflXor:
        j = lane ^ (b & 0x1f);
        in_range = j <= max_lane;
        break;
      default:
        j = min_lane | (b & 0x1f & ~segmask);
        in_range = j <= max_lane;
    }
    return in_range ? j : lane;
  }

  Order order_ = Order::Forward;
  cudaError_t last_error_ = cudaSuccess;
  char* stacks_ = nullptr;
  std::vector<Fiber> fibers_;
  int num_threads_ = 0;
  Fiber* current_ = nullptr;
  ucontext_t scheduler_;
  std::function<void()> body_;
  dim3 grid_dim_;
  dim3 block_dim_;
  uint3 block_idx_ = {0, 0, 0};
  char* dynamic_window_end_ = nullptr;
  std::size_t dynamic_bytes_ = 0;
  std::size_t dynamic_span_ = 0;
  struct StaticSite {
    const void* site;
    std::size_t offset;
  };
  std::vector<StaticSite> static_sites_;
  std::size_t static_used_ = 0;
  alignas(16) char static_shared_[kMaxSharedBytes];

 public:
  // For error messages.
  bool in_kernel() const {
    return current_ != nullptr;
  }
  std::string where() const {
    if (current_ == nullptr) {
      return "";
    }
    char buf[96];
    std::snprintf(buf, sizeof(buf), " [block (%u, %u, %u), thread (%u, %u, %u)]", block_idx_.x, block_idx_.y,
                  block_idx_.z, current_->thread_idx.x, current_->thread_idx.y, current_->thread_idx.z);
    return buf;
  }
};

inline Emulator& emulator() {
  static Emulator instance;
  return instance;
}

inline Emulator& Emulator::detail_instance() {
  return emulator();
}

}  // namespace detail

inline void fail(const char* format, ...) {
  std::fflush(stdout);
  std::fputs("cuda_emulation: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "%s\n", detail::emulator().where().c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

inline void set_order(Order order) {
  detail::emulator().set_order(order);
}

inline cudaError_t get_last_error() {
  return detail::emulator().last_error();
}

// Starts `kernel` on the grid and waits for it, like kernel<<<grid, block,
// dynamic_bytes>>>(args...) followed by a synchronisation.  Returns
// cudaErrorInvalidConfiguration (and records it for get_last_error) for a
// configuration the runtime would reject.
template <typename... Params, typename... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t dynamic_bytes, Args... args) {
  return detail::emulator().launch(kernel, grid, block, dynamic_bytes, args...);
}

inline char* dynamic_shared_memory() {
  return detail::emulator().dynamic_shared();
}

template <typename T>
T* static_shared_memory(const void* site, std::size_t count) {
  static_assert(alignof(T) <= 16, "static shared arrays are 16-byte aligned");
  return reinterpret_cast<T*>(detail::emulator().static_shared(site, count * sizeof(T)));
}

inline void check_alignment(const void* ptr, std::size_t bytes, const char* file, int line) {
  if (reinterpret_cast<std::uintptr_t>(ptr) % bytes != 0) {
    fail("misaligned %zu-byte vector access at %p (%s:%d)", bytes, ptr, file, line);
  }
}

// ---- warp collectives --------------------------------------------------------------

template <typename T>
T shfl_sync(unsigned mask, T var, int src_lane, int width = 32) {
  return detail::emulator().warp_collective(detail::WarpOp::Shfl, mask, var, src_lane, width);
}
template <typename T>
T shfl_up_sync(unsigned mask, T var, unsigned delta, int width = 32) {
  return detail::emulator().warp_collective(detail::WarpOp::ShflUp, mask, var, int(delta), width);
}
template <typename T>
T shfl_down_sync(unsigned mask, T var, unsigned delta, int width = 32) {
  return detail::emulator().warp_collective(detail::WarpOp::ShflDown, mask, var, int(delta), width);
}
template <typename T>
T shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = 32) {
  return detail::emulator().warp_collective(detail::WarpOp::ShflXor, mask, var, lane_mask, width);
}
inline unsigned ballot_sync(unsigned mask, int predicate) {
  return detail::emulator().warp_collective(detail::WarpOp::Ballot, mask, predicate != 0 ? 1 : 0, 0, 32);
}
inline int any_sync(unsigned mask, int predicate) {
  return detail::emulator().warp_collective(detail::WarpOp::Any, mask, predicate != 0 ? 1 : 0, 0, 32);
}
inline int all_sync(unsigned mask, int predicate) {
  return detail::emulator().warp_collective(detail::WarpOp::All, mask, predicate != 0 ? 1 : 0, 0, 32);
}
inline void syncwarp(unsigned mask = 0xffffffffu) {
  detail::emulator().warp_collective(detail::WarpOp::Sync, mask, 0, 0, 32);
}

// ---- atomics -------------------------------------------------------------------------
// Fibers switch only at barriers and collectives, so a plain read-modify-write
// is atomic here.

template <typename T, typename Update>
T atomic_update(T* address, Update update) {
  const T old = *address;
  *address = update(old);
  return old;
}
template <typename T>
T atomic_add(T* address, T value) {
  return atomic_update(address, [&](T old) { return old + value; });
}
template <typename T>
T atomic_sub(T* address, T value) {
  return atomic_update(address, [&](T old) { return old - value; });
}
template <typename T>
T atomic_max(T* address, T value) {
  return atomic_update(address, [&](T old) { return old < value ? value : old; });
}
template <typename T>
T atomic_min(T* address, T value) {
  return atomic_update(address, [&](T old) { return value < old ? value : old; });
}
template <typename T>
T atomic_exch(T* address, T value) {
  return atomic_update(address, [&](T) { return value; });
}
template <typename T>
T atomic_cas(T* address, T compare, T value) {
  return atomic_update(address, [&](T old) { return old == compare ? value : old; });
}

}  // namespace cuda_emulation
