// Runs the group-norm kernels and their host-side helpers on the CPU, under
// the CUDA emulation, for tests/native/test_group_norm_emulated.py.
//
//   gn_driver block_params SLAB ROW SPLIT
//   gn_driver plan fwd|bwd N H W C G ELEM_SIZE ALIGNMENT
//   gn_driver guard fwd|bwd DIM N C H W G WEIGHT_DIM WEIGHT_NUMEL BIAS_DIM BIAS_NUMEL SAME_DEVICE HALF_STATS EPS
//   gn_driver welford float|double CHUNKS FILE           (FILE: float64 values)
//   gn_driver activation|derivative TYPE ACT FILE OUT    (float64 in and out)
//   gn_driver forward TYPE ORDER N C H W G ACT EPS OFFSET DIR
//   gn_driver backward TYPE ORDER N C H W G ACT OFFSET DIR
//
// TYPE is float, double, half or bfloat16; ORDER forward or reverse.
// forward reads DIR/x, DIR/weight, DIR/bias and writes DIR/y, DIR/mean,
// DIR/rstd; backward reads DIR/dy, DIR/x, DIR/weight, DIR/bias, DIR/mean,
// DIR/rstd and writes DIR/dx, DIR/dweight, DIR/dbias; all raw arrays of
// TYPE.  OFFSET shifts the input buffers by that many elements from an
// aligned address.  Both print the launches they made, one JSON object per
// line.  Errors end the program with a message on stderr, among them a
// kernel that wrote outside its buffers.

#include "cuda_emulation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cuda/group_norm/gn_launch.cuh"

namespace gn = quorlin::cuda::group_norm;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fflush(stdout);
  std::cerr << "gn_driver: " << message << std::endl;
  std::_Exit(4);
}

std::string launch_json(const char* kernel, const gn::KernelLaunch& cfg) {
  std::ostringstream s;
  s << "{\"kernel\": \"" << kernel << "\", \"grid\": [" << cfg.grid.x << ", " << cfg.grid.y << ", " << cfg.grid.z
    << "], \"block\": [" << cfg.block.x << ", " << cfg.block.y << ", " << cfg.block.z
    << "], \"shared\": " << cfg.shared_bytes << "}";
  return s.str();
}

// Host memory standing in for a device allocation: `bytes` bytes starting
// `offset` bytes past a 16-byte boundary, followed by at most 15 bytes of
// padding and an inaccessible page; the bytes around the data hold 0xff
// (NaN, -1).  The kernels check no bounds, so a launch that covers more than
// the data faults as soon as it passes the padding (the emulation reports
// the fault), and check() reports writes into the padding or before the data
// (unless they write 0xff bytes, as a NaN read from the filler may).
class GuardedMemory {
 public:
  GuardedMemory(std::size_t offset, std::size_t bytes) : bytes_(bytes) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t used = (offset + bytes + 15) / 16 * 16;
    span_ = (used + page_ - 1) / page_ * page_;
    void* p = mmap(nullptr, span_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      die("cannot map " + std::to_string(bytes) + " bytes");
    }
    mapping_ = static_cast<char*>(p);
    mprotect(mapping_ + span_, page_, PROT_NONE);
    std::memset(mapping_, 0xff, span_);
    data_ = mapping_ + span_ - used + offset;
  }
  ~GuardedMemory() {
    munmap(mapping_, span_ + page_);
  }
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  char* data() const {
    return data_;
  }
  std::size_t bytes() const {
    return bytes_;
  }
  // Dies when anything around the data changed.
  void check(const std::string& what) const {
    for (char* p = mapping_; p < mapping_ + span_; ++p) {
      if ((p < data_ || p >= data_ + bytes_) && static_cast<unsigned char>(*p) != 0xff) {
        die("a kernel wrote outside " + what + ": byte " + std::to_string(static_cast<long>(p - data_)) + " of its " +
            std::to_string(bytes_));
      }
    }
  }

 private:
  std::size_t bytes_;
  std::size_t page_ = 0;
  std::size_t span_ = 0;
  char* mapping_ = nullptr;
  char* data_ = nullptr;
};

// The launcher of the emulated runs: guarded host memory for scratch
// (uninitialised: the GPU gives no zeros either, checked when released),
// every launch logged and checked.
class EmulatedLauncher {
 public:
  ~EmulatedLauncher() {
    if (!live_.empty()) {
      die(std::to_string(live_.size()) + " scratch buffers were not released");
    }
  }

  template <typename U>
  U* allocate(std::size_t count) {
    auto memory = std::make_unique<GuardedMemory>(0, count * sizeof(U));
    U* p = reinterpret_cast<U*>(memory->data());
    live_.emplace(p, std::move(memory));
    return p;
  }

  void release(void* ptr) {
    const auto it = live_.find(ptr);
    if (it == live_.end()) {
      die("release of a pointer that is not live scratch");
    }
    it->second->check("a scratch buffer of " + std::to_string(it->second->bytes()) + " bytes");
    live_.erase(it);
  }

  // Prints each launch with its site (file name and line) before running it.
  template <typename... Params, typename... Args>
  void launch(const gn::LaunchSite& site, void (*kernel)(Params...), const gn::KernelLaunch& cfg, Args... args) {
    const std::string file = site.file;
    const std::string where = "{\"file\": \"" + file.substr(file.find_last_of('/') + 1) +
        "\", \"line\": " + std::to_string(site.line) + "}";
    std::cout << "{\"launch\": " << launch_json("kernel", cfg) << ", \"site\": " << where << "}\n";
    if (cuda_emulation::launch(kernel, cfg.grid, cfg.block, cfg.shared_bytes, args...) != cudaSuccess) {
      die("invalid launch configuration " + launch_json("kernel", cfg) + " at " + where);
    }
  }

  [[noreturn]] void fail(const std::string& message) {
    die(message);
  }

 private:
  std::map<void*, std::unique_ptr<GuardedMemory>> live_;
};

int to_int(const char* s) {
  return static_cast<int>(std::strtol(s, nullptr, 10));
}
int64_t to_int64(const char* s) {
  return std::strtoll(s, nullptr, 10);
}

std::vector<char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    die("cannot read " + path);
  }
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const void* data, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  if (!out) {
    die("cannot write " + path);
  }
}

// A device-like buffer of `count` elements of T starting `offset` elements
// after a 16-byte aligned address (guarded as above).
template <typename T>
class Buffer {
 public:
  Buffer(std::string name, std::size_t count, int offset)
      : name_(std::move(name)), count_(count), memory_(offset * sizeof(T), count * sizeof(T)) {}

  T* data() {
    return reinterpret_cast<T*>(memory_.data());
  }
  void load(const std::string& dir) {
    const std::vector<char> bytes = read_file(dir + "/" + name_);
    if (bytes.size() != count_ * sizeof(T)) {
      die(name_ + ": expected " + std::to_string(count_ * sizeof(T)) + " bytes, got " + std::to_string(bytes.size()));
    }
    std::memcpy(data(), bytes.data(), bytes.size());
  }
  void save(const std::string& dir) {
    write_file(dir + "/" + name_, data(), count_ * sizeof(T));
  }
  void check() const {
    memory_.check(name_);
  }

 private:
  std::string name_;
  std::size_t count_;
  GuardedMemory memory_;
};

template <typename F>
void with_type(const std::string& name, F&& f) {
  if (name == "float") {
    f(float{});
  } else if (name == "double") {
    f(double{});
  } else if (name == "half") {
    f(c10::Half{});
  } else if (name == "bfloat16") {
    f(c10::BFloat16{});
  } else {
    die("unknown element type " + name);
  }
}

cuda_emulation::Order parse_order(const std::string& s) {
  if (s == "forward") {
    return cuda_emulation::Order::Forward;
  }
  if (s == "reverse") {
    return cuda_emulation::Order::Reverse;
  }
  die("unknown order " + s);
}

void print_instance(const gn::ElementwiseInstance& instance) {
  std::cout << "{\"items_per_thread\": " << instance.items_per_thread << ", \"vec_size\": " << instance.vec_size
            << "}\n";
}

int cmd_block_params(char** argv) {
  const gn::BlockParams p = gn::calc_block_params(to_int(argv[0]), to_int(argv[1]), to_int(argv[2]));
  std::cout << p.block_threads << " " << p.rows_per_block << " " << p.blocks_per_row << "\n";
  return 0;
}

int cmd_plan(char** argv) {
  const std::string pass = argv[0];
  const int N = to_int(argv[1]), H = to_int(argv[2]), W = to_int(argv[3]), C = to_int(argv[4]), G = to_int(argv[5]);
  const std::size_t elem = std::strtoul(argv[6], nullptr, 10);
  const std::size_t alignment = std::strtoul(argv[7], nullptr, 10);
  if (pass == "fwd") {
    const gn::GnFwdPlan plan = gn::plan_gn_fwd(N, H, W, C, G, elem, alignment);
    std::cout << "{\"valid\": " << (plan.valid ? "true" : "false") << "}\n";
    std::cout << launch_json("compute_stats_pt1", plan.stats_pt1) << "\n"
              << launch_json("compute_stats_pt2", plan.stats_pt2) << "\n"
              << launch_json("scale_shift", plan.scale_shift) << "\n";
    print_instance(plan.instance);
  } else {
    const std::size_t acc = elem == 8 ? 8 : 4;
    const gn::GnBwdPlan plan = gn::plan_gn_bwd(N, H, W, C, G, elem, acc, alignment);
    std::cout << "{\"valid\": " << (plan.valid ? "true" : "false") << "}\n";
    std::cout << launch_json("width_reduce", plan.width_reduce) << "\n"
              << launch_json("height_reduce", plan.height_reduce) << "\n"
              << launch_json("compute_dweight_dbias", plan.dweight_dbias) << "\n"
              << launch_json("compute_bwd_scale_biases", plan.bwd_scale_biases) << "\n"
              << launch_json("dx_elem_kernel", plan.dx_elem) << "\n";
    print_instance(plan.instance);
  }
  return 0;
}

int cmd_guard(char** argv) {
  gn::GnProblem p;
  const std::string pass = argv[0];
  p.dim = to_int64(argv[1]);
  p.N = to_int64(argv[2]);
  p.C = to_int64(argv[3]);
  p.H = to_int64(argv[4]);
  p.W = to_int64(argv[5]);
  p.G = to_int64(argv[6]);
  p.weight_dim = to_int64(argv[7]);
  p.weight_numel = to_int64(argv[8]);
  p.bias_dim = to_int64(argv[9]);
  p.bias_numel = to_int64(argv[10]);
  p.same_device = to_int(argv[11]) != 0;
  p.half_statistics = to_int(argv[12]) != 0;
  p.eps = std::strtod(argv[13], nullptr);
  const auto reasons = pass == "fwd" ? gn::gn_fwd_unsupported_reasons(p) : gn::gn_bwd_unsupported_reasons(p);
  for (const std::string& r : reasons) {
    std::cout << r << "\n";
  }
  return 0;
}

std::vector<double> read_doubles(const std::string& path) {
  const std::vector<char> bytes = read_file(path);
  std::vector<double> values(bytes.size() / sizeof(double));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
  return values;
}

// Sequential Welford over all values, and the same values in CHUNKS
// contiguous chunks merged left to right; prints mean and m2 of each.
template <typename acc>
void welford(const std::vector<double>& values, int chunks) {
  using Record = gn::WelfordData<acc, int>;
  Record all = gn::welford_empty<acc, int>();
  for (double v : values) {
    gn::welford_update(all, static_cast<acc>(v));
  }
  Record merged = gn::welford_empty<acc, int>();
  const std::size_t n = values.size();
  for (int k = 0; k < chunks; ++k) {
    Record part = gn::welford_empty<acc, int>();
    for (std::size_t i = n * k / chunks; i < n * (k + 1) / chunks; ++i) {
      gn::welford_update(part, static_cast<acc>(values[i]));
    }
    merged = gn::welford_combine(merged, part);
  }
  std::printf("%.17g %.17g %.17g %.17g %.17g\n", double(all.mean), double(all.m2), double(merged.mean),
              double(merged.m2), double(merged.count_acc));
}

int cmd_welford(char** argv) {
  const std::string acc = argv[0];
  const int chunks = to_int(argv[1]);
  const std::vector<double> values = read_doubles(argv[2]);
  if (acc == "float") {
    welford<float>(values, chunks);
  } else {
    welford<double>(values, chunks);
  }
  return 0;
}

// activation / derivative of every value, each first rounded to TYPE.
int cmd_elementwise(bool derivative, char** argv) {
  const int64_t act = to_int64(argv[1]);
  const std::vector<double> in = read_doubles(argv[2]);
  std::vector<double> out(in.size());
  with_type(argv[0], [&](auto tag) {
    using T = decltype(tag);
    using acc = gn::acc_type<T>;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const acc v = static_cast<acc>(static_cast<T>(in[i]));
      const auto f = gn::by_activation(act, [&](auto a) -> double (*)(acc) {
        if (derivative) {
          return [](acc z) { return double(gn::act_derivative<T, decltype(a)::value>(z)); };
        }
        return [](acc y) { return double(gn::activate<T, decltype(a)::value>(y)); };
      });
      if (f == nullptr) {
        die("unknown activation " + std::to_string(act));
      }
      out[i] = f(v);
    }
  });
  write_file(argv[3], out.data(), out.size() * sizeof(double));
  return 0;
}

int cmd_forward(char** argv) {
  cuda_emulation::set_order(parse_order(argv[1]));
  const int N = to_int(argv[2]), C = to_int(argv[3]), H = to_int(argv[4]), W = to_int(argv[5]), G = to_int(argv[6]);
  const int64_t act = to_int64(argv[7]);
  const double eps = std::strtod(argv[8], nullptr);
  const int offset = to_int(argv[9]);
  const std::string dir = argv[10];
  with_type(argv[0], [&](auto tag) {
    using T = decltype(tag);
    const std::size_t numel = std::size_t(N) * C * H * W;
    Buffer<T> x("x", numel, offset), weight("weight", C, offset), bias("bias", C, offset), y("y", numel, 0),
        mean("mean", std::size_t(N) * G, 0), rstd("rstd", std::size_t(N) * G, 0);
    for (Buffer<T>* input : {&x, &weight, &bias}) {
      input->load(dir);
    }
    const gn::GnFwdPlan plan =
        gn::plan_gn_fwd(N, H, W, C, G, sizeof(T), gn::common_alignment({x.data(), y.data(), weight.data(), bias.data()}));
    print_instance(plan.instance);
    {
      EmulatedLauncher launcher;
      gn::run_gn_fwd_kernels_with<T>(launcher, x.data(), weight.data(), bias.data(), N, H, W, C, G,
                                     static_cast<gn::acc_type<T>>(eps), act, y.data(), mean.data(), rstd.data());
    }
    for (Buffer<T>* buffer : {&x, &weight, &bias, &y, &mean, &rstd}) {
      buffer->check();
    }
    for (Buffer<T>* output : {&y, &mean, &rstd}) {
      output->save(dir);
    }
  });
  return 0;
}

int cmd_backward(char** argv) {
  cuda_emulation::set_order(parse_order(argv[1]));
  const int N = to_int(argv[2]), C = to_int(argv[3]), H = to_int(argv[4]), W = to_int(argv[5]), G = to_int(argv[6]);
  const int64_t act = to_int64(argv[7]);
  const int offset = to_int(argv[8]);
  const std::string dir = argv[9];
  with_type(argv[0], [&](auto tag) {
    using T = decltype(tag);
    const std::size_t numel = std::size_t(N) * C * H * W;
    const std::size_t stats = std::size_t(N) * G;
    Buffer<T> dy("dy", numel, offset), x("x", numel, offset), weight("weight", C, offset), bias("bias", C, offset),
        mean("mean", stats, offset), rstd("rstd", stats, offset), dx("dx", numel, 0), dweight("dweight", C, 0),
        dbias("dbias", C, 0);
    for (Buffer<T>* input : {&dy, &x, &weight, &bias, &mean, &rstd}) {
      input->load(dir);
    }
    const gn::GnBwdPlan plan = gn::plan_gn_bwd(N, H, W, C, G, sizeof(T), sizeof(gn::acc_type<T>),
                                               gn::common_alignment({dy.data(), x.data(), dx.data()}));
    print_instance(plan.instance);
    {
      EmulatedLauncher launcher;
      gn::run_gn_bwd_kernels_with<T>(launcher, dy.data(), x.data(), weight.data(), bias.data(), mean.data(),
                                     rstd.data(), N, H, W, C, G, act, dx.data(), dweight.data(), dbias.data());
    }
    for (Buffer<T>* buffer : {&dy, &x, &weight, &bias, &mean, &rstd, &dx, &dweight, &dbias}) {
      buffer->check();
    }
    for (Buffer<T>* output : {&dx, &dweight, &dbias}) {
      output->save(dir);
    }
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    die("usage: gn_driver COMMAND ARGS...");
  }
  const std::string cmd = argv[1];
  const struct {
    const char* name;
    int args;
    int (*run)(char**);
  } commands[] = {
      {"block_params", 3, cmd_block_params},
      {"plan", 8, cmd_plan},
      {"guard", 14, cmd_guard},
      {"welford", 3, cmd_welford},
      {"activation", 4, [](char** a) { return cmd_elementwise(false, a); }},
      {"derivative", 4, [](char** a) { return cmd_elementwise(true, a); }},
      {"forward", 11, cmd_forward},
      {"backward", 10, cmd_backward},
  };
  for (const auto& c : commands) {
    if (cmd == c.name) {
      if (argc - 2 != c.args) {
        die(cmd + ": expected " + std::to_string(c.args) + " arguments, got " + std::to_string(argc - 2));
      }
      return c.run(argv + 2);
    }
  }
  die("unknown command " + cmd);
}
