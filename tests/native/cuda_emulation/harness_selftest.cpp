// Small kernels that exercise the CUDA emulation itself, for
// tests/native/test_cuda_emulation.py.
//
//   harness_selftest CASE ORDER [ARGS...]
//
// prints the case's results as whitespace-separated integers; the error
// cases end with the emulation's message instead.

#include "cuda_emulation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kFull = 0xffffffffu;

int linear_thread() {
  return int((threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x);
}

// Tree sum of each block's values in dynamic shared memory.
__global__ void block_sum(const int* in, int* out) {
  QUORLIN_DYNAMIC_SHARED(raw);
  int* vals = reinterpret_cast<int*>(raw);
  const int t = threadIdx.x;
  vals[t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  for (int stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) {
      vals[t] += vals[t + stride];
    }
    __syncthreads();
  }
  if (t == 0) {
    out[blockIdx.x] = vals[0];
  }
}

// The same without the barrier after the stores: threads read slots that
// later threads have not written yet.
__global__ void block_sum_missing_barrier(const int* in, int* out) {
  QUORLIN_DYNAMIC_SHARED(raw);
  int* vals = reinterpret_cast<int*>(raw);
  const int t = threadIdx.x;
  vals[t] = in[blockIdx.x * blockDim.x + t];
  for (int stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) {
      vals[t] += vals[t + stride];
    }
    __syncthreads();
  }
  if (t == 0) {
    out[blockIdx.x] = vals[0];
  }
}

// Static shared memory: each block reverses its values.
__global__ void reverse_in_block(const int* in, int* out) {
  __shared__ int vals[64];
  const int t = threadIdx.x;
  vals[t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  out[blockIdx.x * blockDim.x + t] = vals[blockDim.x - 1 - t];
}

__global__ void read_before_write(int* out) {
  QUORLIN_DYNAMIC_SHARED(raw);
  out[threadIdx.x] = reinterpret_cast<int*>(raw)[threadIdx.x];
}

// One int past 64 bytes of dynamic shared memory.
__global__ void past_dynamic_shared_memory() {
  QUORLIN_DYNAMIC_SHARED(raw);
  reinterpret_cast<int*>(raw)[16 + threadIdx.x] = 1;
}

// Static shared memory read before this block writes it (after the block
// before has written it), in a template as the kernels under test are.
template <typename T>
__global__ void static_read_before_write(T* out) {
  QUORLIN_STATIC_SHARED(T, vals, 4);
  QUORLIN_STATIC_SHARED(T, more, 4);
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  out[2 * i] = vals[threadIdx.x];
  out[2 * i + 1] = more[threadIdx.x];
  __syncthreads();
  vals[threadIdx.x] = T(7);
  more[threadIdx.x] = T(8);
}

// 40 KiB of static and 16 KiB of dynamic shared memory: over the limit.
__global__ void too_much_shared_memory() {
  QUORLIN_STATIC_SHARED(char, vals, 40 * 1024);
  vals[threadIdx.x] = 0;
}

// Index of every thread of every block: (block linear, thread linear,
// threadIdx, blockIdx, blockDim, gridDim) per thread.
__global__ void indices(int* out) {
  const int b = int((blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x);
  const int t = linear_thread();
  const int threads = int(blockDim.x * blockDim.y * blockDim.z);
  int* o = out + (b * threads + t) * 12;
  const unsigned v[12] = {threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z,
                          blockDim.x,  blockDim.y,  blockDim.z,  gridDim.x,  gridDim.y,  gridDim.z};
  for (int i = 0; i < 12; ++i) {
    o[i] = int(v[i]);
  }
}

// The order in which threads start: each takes a ticket.
__global__ void tickets(int* counter, int* out) {
  const int b = int(blockIdx.x);
  out[b * blockDim.x + threadIdx.x] = atomicAdd(counter, 1);
}

__global__ void skipped_barrier() {
  if (threadIdx.x < 16) {
    __syncthreads();
  }
}

__global__ void divergent_barriers() {
  if (threadIdx.x % 2 == 0) {
    __syncthreads();
  } else {
    __syncthreads();
  }
}

// Value of lane l in warp w: 100 * w + l.  Four shuffles with one operand
// and width; out[op * threads + t].
__global__ void shuffles(int* out, int operand, int width) {
  const int t = threadIdx.x;
  const int n = blockDim.x;
  const int v = 100 * (t / 32) + t % 32;
  out[0 * n + t] = __shfl_sync(kFull, v, (t % 32 + operand) % 32, width);
  out[1 * n + t] = __shfl_up_sync(kFull, v, unsigned(operand), width);
  out[2 * n + t] = __shfl_down_sync(kFull, v, unsigned(operand), width);
  out[3 * n + t] = __shfl_xor_sync(kFull, v, operand, width);
}

// Shuffle of 64-bit and floating-point values (butterfly sum over the warp).
__global__ void warp_sums(double* out_d, long long* out_ll) {
  const int lane = threadIdx.x % 32;
  double d = 0.5 * lane;
  long long ll = (1ll << 40) + lane;
  for (int m = 16; m > 0; m /= 2) {
    d += __shfl_xor_sync(kFull, d, m);
    ll += __shfl_xor_sync(kFull, ll, m);
  }
  out_d[threadIdx.x] = d;
  out_ll[threadIdx.x] = ll;
}

// Lanes 0..15 and 16..31 exchange within their halves under two masks.
__global__ void half_warps(int* out) {
  const int lane = threadIdx.x % 32;
  const unsigned mask = lane < 16 ? 0x0000ffffu : 0xffff0000u;
  out[threadIdx.x] = __shfl_xor_sync(mask, lane, 1);
}

__global__ void votes(int* out) {
  const int t = threadIdx.x;
  const unsigned every_third = __ballot_sync(kFull, t % 3 == 0);
  const int any_big = __any_sync(kFull, t > 30);
  const int all_small = __all_sync(kFull, t < 32);
  __syncwarp();
  out[3 * t] = int(every_third);
  out[3 * t + 1] = any_big;
  out[3 * t + 2] = all_small;
}

__global__ void lane_outside_mask() {
  __shfl_sync(0x1u, 1, 0);
}

__global__ void exited_lane() {
  if (threadIdx.x % 32 != 5) {
    __shfl_sync(kFull, 1, 0);
  }
}

__global__ void source_outside_mask() {
  __shfl_sync(0x3u, 1, 2);
}

__global__ void atomics(int* sum, int* maximum, int* minimum, unsigned long long* cas_count, float* fsum) {
  const int g = int(blockIdx.x * blockDim.x + threadIdx.x);
  atomicAdd(sum, g);
  __syncthreads();  // interleave the fibers between the updates
  atomicMax(maximum, g);
  atomicMin(minimum, -g);
  unsigned long long old = *cas_count;
  unsigned long long seen;
  while ((seen = atomicCAS(cas_count, old, old + 1)) != old) {
    old = seen;
  }
  atomicAdd(fsum, 0.5f);
}

// Thread 1 waits for a flag that thread 0 sets: fine on a GPU, but fibers
// are not preempted, so it never ends if thread 1 runs first.
__global__ void spin_wait(volatile int* flag) {
  if (threadIdx.x == 1) {
    while (*flag == 0) {
    }
  } else {
    *flag = 1;
  }
}

__global__ void invalid_access(int* p) {
  p[threadIdx.x] = 1;
}

__global__ void misaligned_vector(const float* p) {
  QUORLIN_CHECK_VECTOR_ALIGNMENT(p + threadIdx.x, 16);
}

void print(const std::vector<int>& v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::printf(i + 1 < v.size() ? "%d " : "%d\n", v[i]);
  }
}

std::vector<int> iota(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) {
    v[i] = (i * 7) % 13;
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: harness_selftest CASE forward|reverse [ARGS...]\n");
    return 2;
  }
  const std::string name = argv[1];
  cuda_emulation::set_order(std::strcmp(argv[2], "reverse") == 0 ? cuda_emulation::Order::Reverse
                                                                    : cuda_emulation::Order::Forward);
  const auto arg = [&](int i) { return std::atoi(argv[3 + i]); };

  if (name == "block_sum" || name == "block_sum_missing_barrier") {
    const int blocks = 3, threads = 64;
    std::vector<int> in = iota(blocks * threads), out(blocks);
    cuda_emulation::launch(name == "block_sum" ? block_sum : block_sum_missing_barrier, dim3(blocks), dim3(threads),
                           threads * sizeof(int), in.data(), out.data());
    print(out);
  } else if (name == "reverse_in_block") {
    const int blocks = 2, threads = 64;
    std::vector<int> in = iota(blocks * threads), out(blocks * threads);
    cuda_emulation::launch(reverse_in_block, dim3(blocks), dim3(threads), 0, in.data(), out.data());
    print(out);
  } else if (name == "read_before_write") {
    std::vector<int> out(4);
    cuda_emulation::launch(read_before_write, dim3(1), dim3(4), 4 * sizeof(int), out.data());
    print(out);
  } else if (name == "static_read_before_write") {
    std::vector<int> out(2 * 2 * 4);
    cuda_emulation::launch(static_read_before_write<int>, dim3(2), dim3(4), 0, out.data());
    print(out);
  } else if (name == "past_dynamic_shared_memory") {
    cuda_emulation::launch(past_dynamic_shared_memory, dim3(1), dim3(2), 64);
  } else if (name == "too_much_shared_memory") {
    cuda_emulation::launch(too_much_shared_memory, dim3(1), dim3(2), 16 * 1024);
  } else if (name == "indices") {
    const dim3 grid(arg(0), arg(1), arg(2)), block(arg(3), arg(4), arg(5));
    std::vector<int> out(12 * grid.x * grid.y * grid.z * block.x * block.y * block.z);
    cuda_emulation::launch(indices, grid, block, 0, out.data());
    print(out);
  } else if (name == "tickets") {
    int counter = 0;
    std::vector<int> out(2 * 8);
    cuda_emulation::launch(tickets, dim3(2), dim3(8), 0, &counter, out.data());
    print(out);
  } else if (name == "skipped_barrier") {
    cuda_emulation::launch(skipped_barrier, dim3(1), dim3(32), 0);
  } else if (name == "divergent_barriers") {
    cuda_emulation::launch(divergent_barriers, dim3(1), dim3(32), 0);
  } else if (name == "shuffles") {
    const int threads = 64;
    std::vector<int> out(4 * threads);
    cuda_emulation::launch(shuffles, dim3(1), dim3(threads), 0, out.data(), arg(0), arg(1));
    print(out);
  } else if (name == "warp_sums") {
    std::vector<double> d(32);
    std::vector<long long> ll(32);
    cuda_emulation::launch(warp_sums, dim3(1), dim3(32), 0, d.data(), ll.data());
    std::printf("%.17g %lld\n", d[0], ll[31]);
  } else if (name == "half_warps") {
    std::vector<int> out(32);
    cuda_emulation::launch(half_warps, dim3(1), dim3(32), 0, out.data());
    print(out);
  } else if (name == "votes") {
    std::vector<int> out(3 * 32);
    cuda_emulation::launch(votes, dim3(1), dim3(32), 0, out.data());
    print(out);
  } else if (name == "lane_outside_mask") {
    cuda_emulation::launch(lane_outside_mask, dim3(1), dim3(2), 0);
  } else if (name == "exited_lane") {
    cuda_emulation::launch(exited_lane, dim3(1), dim3(32), 0);
  } else if (name == "source_outside_mask") {
    cuda_emulation::launch(source_outside_mask, dim3(1), dim3(2), 0);
  } else if (name == "atomics") {
    int sum = 0, maximum = -1, minimum = 1;
    unsigned long long cas_count = 0;
    float fsum = 0.0f;
    cuda_emulation::launch(atomics, dim3(3), dim3(40), 0, &sum, &maximum, &minimum, &cas_count, &fsum);
    print({sum, maximum, minimum, int(cas_count), int(fsum * 2)});
  } else if (name == "spin_wait") {
    int flag = 0;
    cuda_emulation::launch(spin_wait, dim3(1), dim3(2), 0, static_cast<volatile int*>(&flag));
  } else if (name == "invalid_access") {
    cuda_emulation::launch(invalid_access, dim3(1), dim3(2), 0, static_cast<int*>(nullptr));
  } else if (name == "misaligned_vector") {
    alignas(16) float data[8] = {};
    cuda_emulation::launch(misaligned_vector, dim3(1), dim3(2), 0, static_cast<const float*>(data));
  } else if (name == "configuration") {
    // block too large, grid.y too large, too much dynamic shared memory, then a valid one
    const cudaError_t a = cuda_emulation::launch(read_before_write, dim3(1), dim3(2048), 0, static_cast<int*>(nullptr));
    const cudaError_t b = cuda_emulation::launch(read_before_write, dim3(1, 70000), dim3(1), 0, static_cast<int*>(nullptr));
    const cudaError_t c = cuda_emulation::launch(read_before_write, dim3(1), dim3(1), 64 * 1024, static_cast<int*>(nullptr));
    const cudaError_t last = cuda_emulation::get_last_error();
    const cudaError_t cleared = cuda_emulation::get_last_error();
    print({int(a), int(b), int(c), int(last), int(cleared), int(cudaErrorInvalidConfiguration)});
  } else {
    std::fprintf(stderr, "unknown case %s\n", name.c_str());
    return 2;
  }
  return 0;
}
