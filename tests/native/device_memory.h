#pragma once

// CPU memory standing for device memory in the tests' interpreters of the
// GPU library calls (cuBLAS, cuBLASLt, cuDNN).  The production code hands
// the libraries raw addresses; an interpreter turns each address back into
// a tensor with `DeviceMemory::view`, which refuses an address that lies in
// no live allocation and a view that reaches past the end of the one it
// starts in.  So a wrong pointer, a stale one, or sizes and strides that do
// not fit the buffer fail the call with a message instead of reading
// whatever lies there.
//
// Addresses are known from the moment a `DeviceMemory` is made: it wraps
// PyTorch's CPU allocator and records every allocation made through it
// (tensors made in Python and the production code's own `at::empty`
// alike) until it is destroyed.  Fresh blocks are filled with all-ones
// bytes (NaN in every floating-point type), so that a result computed from
// memory nobody wrote shows as such.  One at a time; not for production
// code.
//
// Every recorded block has a place: the memory of device k (k >= 0), or
// host memory (`kHost`).  A block takes the place its allocating thread is
// set to (`Placement`), device 0 unless set otherwise; an interpreter moves
// it along with the device it makes current, so what the production code
// allocates under a device guard is that device's memory.  `view` with a
// place refuses memory of any other place, as a GPU run would fail or read
// garbage there.  Blocks start at a multiple of `kBlockAlignment` bytes,
// as the CUDA caching allocator's do, so alignment measured from an
// address means on CPU what it means on a GPU.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <ATen/ATen.h>
#include <c10/core/Allocator.h>
#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>

namespace quorlin_test {

class DeviceMemory {
  struct Buffer;  // what Sequential carves from

 public:
  // The place of host memory; devices are 0, 1, ...
  static constexpr int kHost = -1;
  // Alignment of the start of every recorded block (cudaMalloc's).
  static constexpr std::uintptr_t kBlockAlignment = 256;

  // Sets the place of the calling thread's new allocations until the scope
  // ends (the previous place is restored then).
  class Placement {
   public:
    explicit Placement(int place) : previous_(allocationPlace()) {
      allocationPlace() = place;
    }
    ~Placement() {
      allocationPlace() = previous_;
    }
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

   private:
    int previous_;
  };

  // Until the scope ends, the calling thread's new blocks are carved one
  // after another out of one buffer of `bytes`, each at the next multiple
  // of kBlockAlignment: where a block lands follows from the order the
  // blocks are made in, so that a test can lay memory out (a block right
  // after another) where the allocator would decide.  Blocks carved so far
  // stay valid after the scope ends; a block that does not fit raises.
  class Sequential {
   public:
    explicit Sequential(size_t bytes) : previous_(std::move(sequentialBuffer())) {
      std::lock_guard<std::mutex> lock(state().mutex);
      TORCH_CHECK(state().underlying != nullptr, "DeviceMemory::Sequential: no DeviceMemory is recording");
      auto buffer = std::make_shared<Buffer>();
      buffer->memory = state().underlying->allocate(bytes + kBlockAlignment);
      buffer->next = reinterpret_cast<std::uintptr_t>(buffer->memory.get());
      buffer->end = buffer->next + bytes + kBlockAlignment;
      sequentialBuffer() = std::move(buffer);
    }
    ~Sequential() {
      sequentialBuffer() = std::move(previous_);
    }
    Sequential(const Sequential&) = delete;
    Sequential& operator=(const Sequential&) = delete;

   private:
    std::shared_ptr<Buffer> previous_;
  };

  // The place of the calling thread's new allocations.
  static int& allocationPlace() {
    thread_local int place = 0;
    return place;
  }

  // "host memory" or "device k", for messages.
  static std::string placeName(int place) {
    return place == kHost ? std::string("host memory") : "device " + std::to_string(place);
  }

  DeviceMemory() : previous_(c10::GetCPUAllocator()) {
    std::lock_guard<std::mutex> lock(state().mutex);
    TORCH_CHECK(state().underlying == nullptr, "DeviceMemory: another one is already recording allocations");
    state().underlying = previous_;
    state().foreign_raw_deleter = previous_->raw_deleter();
    c10::SetCPUAllocator(&recorder(), /*priority=*/255);
  }

  ~DeviceMemory() {
    c10::SetCPUAllocator(previous_, /*priority=*/255);
    // Blocks still alive stay recorded until they are freed (their deleter
    // is ours); only new allocations stop being recorded.
    std::lock_guard<std::mutex> lock(state().mutex);
    state().underlying = nullptr;
  }

  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;

  // A CPU tensor of `sizes` and `strides` (in elements of `dtype`) at
  // `address`, sharing its memory.  `what` names the operand in messages.
  static at::Tensor view(
      const void* address,
      at::ScalarType dtype,
      at::IntArrayRef sizes,
      at::IntArrayRef strides,
      const std::string& what) {
    TORCH_CHECK(sizes.size() == strides.size(), what, ": ", sizes.size(), " sizes but ", strides.size(), " strides");
    const int64_t item = static_cast<int64_t>(c10::elementSize(dtype));
    int64_t first = 0;
    int64_t last = 0;  // element offsets reached, relative to `address`
    bool empty = false;
    for (size_t d = 0; d < sizes.size(); ++d) {
      TORCH_CHECK(sizes[d] >= 0, what, ": negative size ", sizes[d], " in dimension ", d);
      if (sizes[d] == 0) {
        empty = true;
      } else if (strides[d] >= 0) {
        last += (sizes[d] - 1) * strides[d];
      } else {
        first += (sizes[d] - 1) * strides[d];
      }
    }
    auto options = at::TensorOptions().dtype(dtype).device(at::kCPU);
    if (empty) {
      return at::empty(sizes, options);
    }
    TORCH_CHECK(address != nullptr, what, ": null address for a view of ", sizes, " elements");
    TORCH_CHECK(
        reinterpret_cast<std::uintptr_t>(address) % item == 0, what, ": address ", address,
        " is not aligned to its element size ", item);
    const auto begin = reinterpret_cast<std::uintptr_t>(address) + first * item;
    const auto end = reinterpret_cast<std::uintptr_t>(address) + (last + 1) * item;
    checkInsideOneBlock(begin, end, what);
    return at::from_blob(const_cast<void*>(address), sizes, strides, options);
  }

  // A contiguous vector of `count` elements at `address`.
  static at::Tensor view(const void* address, at::ScalarType dtype, int64_t count, const std::string& what) {
    return view(address, dtype, {count}, {1}, what);
  }

  // As `view`, for memory the library reads or writes on device `device`:
  // refuses an address in host memory or in another device's memory.
  static at::Tensor viewOn(
      int device,
      const void* address,
      at::ScalarType dtype,
      at::IntArrayRef sizes,
      at::IntArrayRef strides,
      const std::string& what) {
    at::Tensor t = view(address, dtype, sizes, strides, what);
    if (t.numel() > 0) {
      checkPlace(address, device, what);
    }
    return t;
  }

  static at::Tensor viewOn(int device, const void* address, at::ScalarType dtype, int64_t count, const std::string& what) {
    return viewOn(device, address, dtype, {count}, {1}, what);
  }

  // The place of the live recorded block holding `address`; refuses an
  // address in no live block.
  static int placeOf(const void* address, const std::string& what) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = blockHolding(reinterpret_cast<std::uintptr_t>(address));
    TORCH_CHECK(it != state().live.end(), what, ": address ", address, " is not in any live allocation");
    return it->second.place;
  }

  // The device a tensor's memory stands for: CUDA device k for device k's
  // memory, the CPU for host memory and for memory no live block holds (or
  // none at all); a tensor that is not a CPU tensor keeps its own device.
  static c10::Device deviceOf(const at::Tensor& t) {
    const void* data = t.const_data_ptr();
    if (!t.is_cpu() || data == nullptr || !isLive(data)) {
      return t.device();
    }
    const int place = placeOf(data, "deviceOf");
    return place == kHost ? c10::Device(c10::kCPU) : c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(place));
  }

  // Refuses `address` unless it lies in a live block of place `place`.
  static void checkPlace(const void* address, int place, const std::string& what) {
    const int actual = placeOf(address, what);
    TORCH_CHECK(
        actual == place, what, ": address ", address, " is in ", placeName(actual), ", where the library reads ",
        placeName(place));
  }

  // Whether `address` lies in a live recorded allocation.
  static bool isLive(const void* address) {
    return allocationStart(address) != nullptr;
  }

  // The start of the live recorded allocation holding `address`, or null.
  static const void* allocationStart(const void* address) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = blockHolding(reinterpret_cast<std::uintptr_t>(address));
    return it == state().live.end() ? nullptr : reinterpret_cast<const void*>(it->first);
  }

 private:
  struct Block {
    std::uintptr_t end;
    c10::DataPtr owner;  // the underlying allocator's pointer, freed with the block
    int place;           // kHost or a device index
  };
  using Blocks = std::map<std::uintptr_t, Block>;

  // The memory that Sequential carves blocks from; each carved block
  // holds a reference, so the memory lives as long as the last of them.
  struct Buffer {
    c10::DataPtr memory;
    std::uintptr_t next = 0;
    std::uintptr_t end = 0;
  };

  static std::shared_ptr<Buffer>& sequentialBuffer() {
    thread_local std::shared_ptr<Buffer> buffer;
    return buffer;
  }

  static void dropBufferReference(void* reference) {
    delete static_cast<std::shared_ptr<Buffer>*>(reference);
  }

  // `n` bytes from `buffer`, at its next multiple of kBlockAlignment.
  static c10::DataPtr carve(const std::shared_ptr<Buffer>& buffer, size_t n) {
    const std::uintptr_t start = (buffer->next + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
    TORCH_CHECK(
        start + n <= buffer->end, "DeviceMemory::Sequential: no room for a block of ", n, " bytes (",
        buffer->end - std::min(start, buffer->end), " left)");
    buffer->next = start + n;
    void* data = reinterpret_cast<void*>(start);
    return {data, new std::shared_ptr<Buffer>(buffer), &dropBufferReference, buffer->memory.device()};
  }

  struct State {
    std::mutex mutex;
    c10::Allocator* underlying = nullptr;
    // Frees raw blocks that the allocator in place before handed out.
    c10::DeleterFnPtr foreign_raw_deleter = nullptr;
    Blocks live;  // by start address
  };

  static State& state() {
    static State s;
    return s;
  }

  static Blocks::iterator blockHolding(std::uintptr_t address) {
    Blocks& live = state().live;
    auto it = live.upper_bound(address);
    if (it == live.begin()) {
      return live.end();
    }
    --it;
    return address < it->second.end ? it : live.end();
  }

  static void checkInsideOneBlock(std::uintptr_t begin, std::uintptr_t end, const std::string& what) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = blockHolding(begin);
    TORCH_CHECK(
        it != state().live.end(), what, ": address 0x", std::hex, begin, std::dec,
        " is not in any live allocation");
    TORCH_CHECK(
        end <= it->second.end, what, ": the view reaches ", end - it->second.end,
        " bytes past the end of its allocation of ", it->second.end - it->first, " bytes");
  }

  static void release(void* address) {
    if (address == nullptr) {
      return;  // a raw block of zero bytes
    }
    c10::DataPtr owner;
    {
      std::lock_guard<std::mutex> lock(state().mutex);
      auto it = state().live.find(reinterpret_cast<std::uintptr_t>(address));
      TORCH_INTERNAL_ASSERT(it != state().live.end(), "DeviceMemory: freeing an unrecorded block");
      owner = std::move(it->second.owner);
      state().live.erase(it);
    }
    // `owner` frees the block through the underlying allocator here.
  }

  static void rawRelease(void* address) {
    if (address == nullptr) {
      return;  // a raw block of zero bytes
    }
    c10::DeleterFnPtr foreign = nullptr;
    {
      std::lock_guard<std::mutex> lock(state().mutex);
      if (state().live.count(reinterpret_cast<std::uintptr_t>(address)) == 0) {
        foreign = state().foreign_raw_deleter;
        TORCH_INTERNAL_ASSERT(foreign != nullptr, "DeviceMemory: freeing an unrecorded raw block");
      }
    }
    if (foreign == nullptr) {
      release(address);
    } else {
      foreign(address);
    }
  }

  // Allocates through the allocator that was in place and records the block.
  // Its data pointers stay "simple" (context == data), as PyTorch's own are.
  class Recorder final : public c10::Allocator {
   public:
    c10::DataPtr allocate(size_t n) override {
      c10::Allocator* underlying = nullptr;
      {
        std::lock_guard<std::mutex> lock(state().mutex);
        underlying = state().underlying;
      }
      TORCH_INTERNAL_ASSERT(underlying != nullptr, "DeviceMemory: allocation after the recorder ended");
      if (n == 0) {
        return underlying->allocate(0);
      }
      // Room to move the start up to the next multiple of kBlockAlignment
      // (already there in a sequential buffer).
      c10::DataPtr owner = sequentialBuffer() ? carve(sequentialBuffer(), n) : underlying->allocate(n + kBlockAlignment);
      const auto raw = reinterpret_cast<std::uintptr_t>(owner.get());
      const std::uintptr_t start = (raw + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
      void* data = reinterpret_cast<void*>(start);
      const c10::Device device = owner.device();
      std::memset(data, 0xff, n);
      {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().live.emplace(start, Block{start + n, std::move(owner), allocationPlace()});
      }
      return {data, data, &release, device};
    }

    void copy_data(void* dest, const void* src, std::size_t count) const override {
      default_copy_data(dest, src, count);
    }

    // Blocks handed out by raw_allocate (oneDNN's scratch memory, for
    // example) come back through raw_deallocate with this deleter, and so
    // do raw blocks allocated before the recording started.
    c10::DeleterFnPtr raw_deleter() const override {
      return &rawRelease;
    }
  };

  static Recorder& recorder() {
    static Recorder r;
    return r;
  }

  c10::Allocator* previous_;
};

// A `Placement` entered and left later, as a Python `with` block binds it:
// tensors made inside are memory of `place`.
class PlacementScope {
 public:
  explicit PlacementScope(int place) : place_(place) {}
  void enter() {
    TORCH_CHECK(!placement_, "PlacementScope: already entered");
    placement_.emplace(place_);
  }
  void exit() {
    placement_.reset();
  }

 private:
  int place_;
  std::optional<DeviceMemory::Placement> placement_;
};

}  // namespace quorlin_test
