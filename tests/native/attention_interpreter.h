#pragma once

// A CPU interpreter of the cuDNN attention graphs, installed in place of the
// GPU calls of the attention path (quorlin::cuda::cudnn::MHACalls).
//
// The production code builds its real cudnn-frontend graphs, validates and
// lowers them (that needs no GPU once the graph names its target compute
// capability), then asks the installed calls to plan and execute them.
// The interpreter reads each graph back through cudnn-frontend's own
// serialisation: the attention node's attributes (causal band, scale,
// dropout probability, statistics output, lowering), which graph tensor
// feeds each of the node's inputs, and every tensor's uid, dims, strides
// and data type.  The variant pack then decides which memory each uid
// reads or writes: its addresses are turned back into CPU tensors with
// DeviceMemory::viewOn, which refuses addresses outside live allocations
// and memory of any device but the current one.
// The node is computed with ATen in float32 as cuDNN defines it, and the
// results are stored in the output tensors' layouts.
//
// It refuses, with a message, what cuDNN would refuse or what it does not
// model: a graph that was not planned, a uid without an address, an address
// for no uid of the graph, a null address, an address less aligned than the
// graph declares its tensor, tensors whose shapes disagree, attributes it
// does not know.  The refusal comes back as execute()'s
// error status, so the production code reports it as it reports cuDNN's.
//
// Devices: the interpreter models two CUDA devices, each with its own
// compute capability and dropout generator, and a current device (0 at
// first).  A tensor's device is the place DeviceMemory gave its memory;
// making a device current moves the calling thread's allocation place with
// it, so what the production code allocates under its device guard is that
// device's memory.  A call whose memory lies on another device than the
// current one is refused, as a GPU would fault there, and so is a graph
// whose target compute capability is not the current device's.
//
// What a device can answer is injected at a chosen call (fail()): a plan
// step that cuDNN refuses or that fails for the device, an execution that
// returns a failed status, a workspace the allocator cannot give.
//
// Dropout: cuDNN's Philox stream is not reproduced.  The mask is drawn from
// PyTorch's CPU generator seeded with m ^ (m >> 32), m = `seed * 1000003 +
// offset` (modulo 2^64): the generator keeps the low 32 bits of its seed,
// so the high halves are folded in.  The seed and offset are read through
// the variant pack; element (b, h, i, j) is kept when its uniform draw is
// at least the probability.
// So the tests rebuild the very mask, and a seed, offset or probability
// handed over wrongly changes the result.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>

#include "cuda/cudnn_mha_calls.h"
#include "device_memory.h"

namespace quorlin_test {

namespace attention_interpreter {

namespace fe = cudnn_frontend;
using json = nlohmann::json;

// The mask of the interpreter's dropout: true where a score is kept.
inline at::Tensor dropout_keep_mask(int64_t seed, int64_t offset, float probability, at::IntArrayRef shape) {
  const uint64_t mixed = static_cast<uint64_t>(seed) * 1000003u + static_cast<uint64_t>(offset);
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(mixed ^ (mixed >> 32));
  return at::rand(shape, generator, at::TensorOptions().dtype(at::kFloat)) >= probability;
}

inline at::ScalarType scalar_type_of(fe::DataType_t type, const std::string& what) {
  switch (type) {
    case fe::DataType_t::HALF:
      return at::kHalf;
    case fe::DataType_t::BFLOAT16:
      return at::kBFloat16;
    case fe::DataType_t::FLOAT:
      return at::kFloat;
    case fe::DataType_t::DOUBLE:
      return at::kDouble;
    case fe::DataType_t::INT32:
      return at::kInt;
    case fe::DataType_t::INT64:
      return at::kLong;
    default:
      TORCH_CHECK(false, what, ": data type ", json(type).dump(), " is not one the attention graphs use");
  }
}

// One graph tensor as serialised, and the memory its uid reads.
struct GraphTensor {
  json description;
  std::string name;
  bool constant = false;  // a value of the frontend's own, not in the pack
  void* address = nullptr;
  int device = 0;  // whose memory the address must lie in

  at::ScalarType dtype() const {
    return scalar_type_of(description.at("data_type").get<fe::DataType_t>(), name);
  }
  std::vector<int64_t> dims() const {
    return description.at("dim").get<std::vector<int64_t>>();
  }

  // The tensor's data as a CPU tensor of its dims, strides and data type.
  // A pass-by-value tensor's address is that of a host float.
  at::Tensor read() const {
    if (description.at("is_pass_by_value").get<bool>()) {
      TORCH_CHECK(dtype() == at::kFloat, name, ": a pass-by-value tensor the interpreter reads must be FLOAT");
      if (constant) {
        return at::full({1}, description.at("pass_by_value").at("value").get<float>());
      }
      TORCH_CHECK(address != nullptr, name, ": null address for a pass-by-value scalar");
      float value = 0.0f;
      std::memcpy(&value, address, sizeof(value));
      return at::full({1}, value);
    }
    return view();
  }

  at::Tensor view() const {
    TORCH_CHECK(!constant, name, ": a constant of the frontend has no memory");
    return DeviceMemory::viewOn(
        device, address, dtype(), dims(), description.at("stride").get<std::vector<int64_t>>(),
        "tensor '" + name + "'");
  }

  void write(const at::Tensor& value) const {
    at::Tensor out = view();
    TORCH_CHECK(
        out.sizes().equals(value.sizes()), "tensor '", name, "': the graph describes it as ", out.sizes(),
        " but the node computes ", value.sizes());
    out.copy_(value);
  }
};

// The attention node of a lowered graph, its tensors resolved against a
// variant pack.
class Node {
 public:
  // `device`: the device whose memory the pack's addresses must lie in.
  Node(const json& graph, const quorlin::cuda::cudnn::VariantPack& pack, int device) {
    const json& nodes = graph.at("nodes");
    TORCH_CHECK(nodes.size() == 1, "the interpreter runs graphs of one attention node, this one has ", nodes.size(),
                " nodes");
    node_ = nodes.at(0);
    std::map<int64_t, GraphTensor> by_uid;
    for (const json& t : graph.at("tensors")) {
      if (t.at("is_virtual").get<bool>()) {
        continue;
      }
      GraphTensor tensor;
      tensor.description = t;
      tensor.name = t.at("name").get<std::string>();
      tensor.constant = t.at("is_pass_by_value").get<bool>() && !t.at("pass_by_value").is_null();
      tensor.device = device;
      by_uid.emplace(t.at("uid").get<int64_t>(), std::move(tensor));
    }
    for (const auto& [tensor, address] : pack) {
      TORCH_CHECK(tensor != nullptr, "variant pack: an entry for no tensor");
      const int64_t uid = tensor->get_uid();
      auto it = by_uid.find(uid);
      TORCH_CHECK(
          it != by_uid.end() && !it->second.constant, "variant pack: uid ", uid, " ('", tensor->get_name(),
          "') is no tensor of the graph that takes an address");
      TORCH_CHECK(address != nullptr, "variant pack: null address for tensor '", it->second.name, "' (uid ", uid, ")");
      // Scalars passed by value are read from host memory; every other
      // tensor at an address as aligned as the graph declares it (the
      // frontend writes the alignment only when it is not its default).
      if (!it->second.description.at("is_pass_by_value").get<bool>()) {
        const int64_t alignment =
            it->second.description.value("alignment", fe::graph::Tensor_attributes::default_alignment);
        TORCH_CHECK(
            alignment > 0 && reinterpret_cast<std::uintptr_t>(address) % static_cast<std::uintptr_t>(alignment) == 0,
            "variant pack: tensor '", it->second.name, "' (uid ", uid, ") is declared aligned to ", alignment,
            " bytes, its address ", address, " is not");
      }
      TORCH_CHECK(
          it->second.address == nullptr, "variant pack: two entries for tensor '", it->second.name, "' (uid ", uid,
          ")");
      it->second.address = address;
    }
    for (const auto& [uid, tensor] : by_uid) {
      TORCH_CHECK(
          tensor.constant || tensor.address != nullptr, "variant pack: no address for tensor '", tensor.name,
          "' (uid ", uid, ")");
    }
    for (const char* side : {"inputs", "outputs"}) {
      for (const auto& [port, uid] : node_.at(side).items()) {
        if (uid.is_null()) {
          continue;
        }
        auto it = by_uid.find(uid.get<int64_t>());
        TORCH_CHECK(it != by_uid.end(), "node port ", port, ": uid ", uid.dump(), " is no tensor of the graph");
        ports_.emplace(port, it->second);
      }
    }
  }

  std::string tag() const {
    return node_.at("tag").get<std::string>();
  }
  const json& attributes() const {
    return node_;
  }

  bool has(const std::string& port) const {
    return ports_.count(port) != 0;
  }
  const GraphTensor& port(const std::string& port) const {
    auto it = ports_.find(port);
    TORCH_CHECK(it != ports_.end(), "the ", tag(), " node has no ", port, " tensor");
    return it->second;
  }
  void expect_ports(std::initializer_list<const char*> known) const {
    for (const auto& [name, tensor] : ports_) {
      bool is_known = false;
      for (const char* k : known) {
        is_known = is_known || name == k;
      }
      TORCH_CHECK(is_known, "the interpreter does not model the ", tag(), " node's ", name, " tensor");
    }
  }

  // An optional attribute: null when not set.
  template <typename T>
  std::optional<T> optional(const char* key) const {
    if (!node_.contains(key) || node_.at(key).is_null()) {
      return std::nullopt;
    }
    return node_.at(key).get<T>();
  }

  void refuse_if_set(std::initializer_list<const char*> flags, std::initializer_list<const char*> values) const {
    for (const char* flag : flags) {
      TORCH_CHECK(!optional<bool>(flag).value_or(false), "the interpreter does not model ", flag);
    }
    for (const char* value : values) {
      TORCH_CHECK(!node_.contains(value) || node_.at(value).is_null(), "the interpreter does not model ", value);
    }
  }

 private:
  json node_;
  std::map<std::string, GraphTensor> ports_;
};

// Q, K and V of a node as [b, h, s, d] float32 tensors.  The frontend hands
// the backend K (and, for the backward node, V) transposed: [b, h, d, s].
struct Operands {
  at::Tensor q, k, v;
};

inline Operands read_operands(const Node& node, bool k_transposed, bool v_transposed) {
  Operands x;
  x.q = node.port("Q").read().to(at::kFloat);
  x.k = node.port("K").read().to(at::kFloat);
  x.v = node.port("V").read().to(at::kFloat);
  if (k_transposed) {
    x.k = x.k.transpose(-2, -1);
  }
  if (v_transposed) {
    x.v = x.v.transpose(-2, -1);
  }
  TORCH_CHECK(x.q.dim() == 4 && x.k.dim() == 4 && x.v.dim() == 4, "Q, K and V must be 4-D");
  const bool consistent = x.k.size(0) == x.q.size(0) && x.v.size(0) == x.q.size(0) &&
      x.k.size(1) == x.q.size(1) && x.v.size(1) == x.q.size(1) && x.k.size(3) == x.q.size(3) &&
      x.v.size(2) == x.k.size(2);
  TORCH_CHECK(
      consistent, "Q ", x.q.sizes(), ", K ", x.k.sizes(), " and V ", x.v.sizes(),
      " do not describe one attention of [b, h, s, d] tensors");
  return x;
}

// The node's attention scale: its constant, else its Attn_scale tensor,
// else 1.
inline float read_scale(const Node& node) {
  if (const auto value = node.optional<float>("attn_scale_value")) {
    return *value;
  }
  if (!node.has("Attn_scale")) {
    return 1.0f;
  }
  const at::Tensor t = node.port("Attn_scale").read();
  TORCH_CHECK(t.numel() == 1, "Attn_scale must hold one value");
  return t.to(at::kFloat).item<float>();
}

// scale * Q Kᵀ with the diagonal band of the node applied (-inf outside).
inline at::Tensor masked_scores(const Node& node, const Operands& x, float scale) {
  at::Tensor scores = at::matmul(x.q, x.k.transpose(-2, -1)) * scale;
  const auto left = node.optional<int64_t>("left_bound");
  const auto right = node.optional<int64_t>("right_bound");
  if (left || right) {
    const int64_t s_q = scores.size(2), s_kv = scores.size(3);
    const std::string alignment = node.optional<std::string>("diagonal_alignment").value_or("TOP_LEFT");
    TORCH_CHECK(alignment == "TOP_LEFT" || alignment == "BOTTOM_RIGHT", "unknown diagonal alignment ", alignment);
    const int64_t shift = alignment == "BOTTOM_RIGHT" ? s_kv - s_q : 0;
    const at::Tensor row = at::arange(s_q, at::kLong).unsqueeze(1) + shift;
    const at::Tensor col = at::arange(s_kv, at::kLong).unsqueeze(0);
    at::Tensor keep = at::ones({s_q, s_kv}, at::kBool);
    if (right) {
      keep = keep & (col <= row + *right);
    }
    if (left) {
      keep = keep & (col > row - *left);
    }
    scores = scores.masked_fill(keep.logical_not(), -std::numeric_limits<float>::infinity());
  }
  return scores;
}

struct Dropout {
  float probability = 0.0f;
  int64_t seed = 0;
  int64_t offset = 0;
  at::Tensor keep;  // bool [b, h, s_q, s_kv]

  // Kept elements of `p` scaled by 1 / (1 - probability), the others 0.
  at::Tensor apply(const at::Tensor& p) const {
    if (!keep.defined()) {
      return p;
    }
    return p * keep.to(at::kFloat) / (1.0f - probability);
  }
};

inline Dropout read_dropout(const Node& node, at::IntArrayRef scores_shape) {
  Dropout dropout;
  const auto probability = node.optional<float>("dropout_probability");
  if (!probability) {
    TORCH_CHECK(!node.has("Seed") && !node.has("Offset"), "Seed and Offset given without a dropout probability");
    return dropout;
  }
  dropout.probability = *probability;
  TORCH_CHECK(
      dropout.probability >= 0.0f && dropout.probability < 1.0f, "dropout probability ", dropout.probability,
      " outside [0, 1)");
  const at::Tensor seed = node.port("Seed").read();
  const at::Tensor offset = node.port("Offset").read();
  TORCH_CHECK(seed.numel() == 1 && offset.numel() == 1, "Seed and Offset must hold one value each");
  dropout.seed = seed.to(at::kLong).item<int64_t>();
  dropout.offset = offset.to(at::kLong).item<int64_t>();
  dropout.keep = dropout_keep_mask(dropout.seed, dropout.offset, dropout.probability, scores_shape);
  return dropout;
}

inline void expect_dims(const GraphTensor& t, std::vector<int64_t> dims) {
  TORCH_CHECK(t.dims() == dims, "tensor '", t.name, "' has dims ", at::IntArrayRef(t.dims()), ", the node needs ",
              at::IntArrayRef(dims));
}

inline void expect_io_dtype(const GraphTensor& t, at::ScalarType io) {
  TORCH_CHECK(t.dtype() == io, "tensor '", t.name, "' has data type ", t.dtype(), ", Q has ", io);
}

// The graph's data types, as cuDNN's fused attention takes them: half or
// bfloat16 operands (the io type, Q's), products, softmax and statistics
// computed and kept in float.
inline void expect_graph_data_types(const json& context, at::ScalarType io) {
  TORCH_CHECK(io == at::kHalf || io == at::kBFloat16, "Q has data type ", io, "; the attention graphs take Half or "
              "BFloat16");
  const std::pair<const char*, at::ScalarType> expected[] = {
      {"io_data_type", io}, {"intermediate_data_type", at::kFloat}, {"compute_data_type", at::kFloat}};
  for (const auto& [field, type] : expected) {
    const json& value = context.at(field);
    const fe::DataType_t declared = value.get<fe::DataType_t>();
    TORCH_CHECK(
        declared != fe::DataType_t::NOT_SET && scalar_type_of(declared, field) == type, "the graph's ", field, " is ",
        value.dump(), "; attention on ", io, " operands needs ", type);
  }
}

// What one execution read back, for the tests.
inline json record_of(const Node& node, const Dropout& dropout, float scale) {
  json r;
  r["tag"] = node.tag();
  r["left_bound"] = node.attributes().value("left_bound", json());
  r["right_bound"] = node.attributes().value("right_bound", json());
  r["diagonal_alignment"] = node.attributes().value("diagonal_alignment", json());
  // As numbers: the frontend serialises floats as their bits.
  r["scale"] = static_cast<double>(scale);
  if (dropout.keep.defined()) {
    r["dropout"] = {
        {"probability", static_cast<double>(dropout.probability)}, {"seed", dropout.seed}, {"offset", dropout.offset}};
  }
  return r;
}

// The forward node: O = dropout(softmax(S)) V and, when the node generates
// them, Stats = logsumexp(S) over the keys (base 2 with stats_use_log2).
inline json run_forward(const Node& node) {
  node.expect_ports({"Q", "K", "V", "Attn_scale", "Seed", "Offset", "O", "Stats"});
  node.refuse_if_set({"alibi_mask", "padding_mask", "is_mxfp8"},
                     {"max_seq_len_kv", "max_total_seq_len_q", "max_total_seq_len_kv"});
  const std::string implementation = node.optional<std::string>("implementation").value_or("AUTO");
  TORCH_CHECK(implementation == "COMPOSITE" || implementation == "UNIFIED",
              "the forward node was not lowered (implementation ", implementation, ")");
  const bool stats = node.optional<bool>("generate_stats").value_or(false);
  TORCH_CHECK(stats == node.has("Stats"), "the node ", stats ? "generates" : "does not generate",
              " statistics but ", node.has("Stats") ? "has" : "has no", " Stats output");
  const at::ScalarType io = node.port("Q").dtype();
  for (const char* name : {"K", "V", "O"}) {
    expect_io_dtype(node.port(name), io);
  }

  const Operands x = read_operands(node, /*k_transposed=*/implementation == "COMPOSITE", false);
  const int64_t b = x.q.size(0), h = x.q.size(1), s_q = x.q.size(2), d_v = x.v.size(3);
  const float scale = read_scale(node);
  const at::Tensor scores = masked_scores(node, x, scale);
  const Dropout dropout = read_dropout(node, scores.sizes());
  const at::Tensor lse = at::logsumexp(scores, -1, /*keepdim=*/true);
  const at::Tensor p = at::exp(scores - lse);
  expect_dims(node.port("O"), {b, h, s_q, d_v});
  node.port("O").write(at::matmul(dropout.apply(p), x.v));
  if (stats) {
    const GraphTensor& out = node.port("Stats");
    TORCH_CHECK(out.dtype() == at::kFloat, "Stats must be FLOAT");
    expect_dims(out, {b, h, s_q, 1});
    out.write(node.optional<bool>("stats_use_log2").value_or(false) ? lse / std::log(2.0f) : lse);
  }
  json r = record_of(node, dropout, scale);
  r["implementation"] = implementation;
  r["stats"] = stats;
  return r;
}

// The backward node, from Q, K, V, O, dO and the forward's Stats: with
// P = exp(S - Stats) and D = rowsum(dO * O),
//   dV = dropout(P)ᵀ dO, dS = P * (dropout'(dO Vᵀ) - D),
//   dQ = scale dS K, dK = scale dSᵀ Q.
inline json run_backward(const Node& node) {
  node.expect_ports({"Q", "K", "V", "O", "dO", "Stats", "Attn_scale", "Seed", "Offset", "Dropout_scale",
                     "Dropout_scale_inv", "dQ", "dK", "dV"});
  node.refuse_if_set({"alibi_mask", "padding_mask"}, {"max_total_seq_len_q", "max_total_seq_len_kv"});
  const at::ScalarType io = node.port("Q").dtype();
  for (const char* name : {"K", "V", "O", "dO", "dQ", "dK", "dV"}) {
    expect_io_dtype(node.port(name), io);
  }
  const Operands x = read_operands(node, /*k_transposed=*/true, /*v_transposed=*/true);
  const int64_t b = x.q.size(0), h = x.q.size(1), s_q = x.q.size(2), s_kv = x.k.size(2);
  const int64_t d = x.q.size(3), d_v = x.v.size(3);
  const float scale = read_scale(node);
  const at::Tensor scores = masked_scores(node, x, scale);
  const Dropout dropout = read_dropout(node, scores.sizes());

  const GraphTensor& stats_t = node.port("Stats");
  TORCH_CHECK(stats_t.dtype() == at::kFloat, "Stats must be FLOAT");
  expect_dims(stats_t, {b, h, s_q, 1});
  expect_dims(node.port("O"), {b, h, s_q, d_v});
  expect_dims(node.port("dO"), {b, h, s_q, d_v});
  const at::Tensor p = at::exp(scores - stats_t.read());
  const at::Tensor o = node.port("O").read().to(at::kFloat);
  const at::Tensor d_o = node.port("dO").read().to(at::kFloat);

  const at::Tensor d_v_grad = at::matmul(dropout.apply(p).transpose(-2, -1), d_o);
  const at::Tensor d_p = dropout.apply(at::matmul(d_o, x.v.transpose(-2, -1)));
  const at::Tensor row = (d_o * o).sum(-1, /*keepdim=*/true);
  const at::Tensor d_s = p * (d_p - row);
  expect_dims(node.port("dQ"), {b, h, s_q, d});
  expect_dims(node.port("dK"), {b, h, s_kv, d});
  expect_dims(node.port("dV"), {b, h, s_kv, d_v});
  node.port("dQ").write(at::matmul(d_s, x.k) * scale);
  node.port("dK").write(at::matmul(d_s.transpose(-2, -1), x.q) * scale);
  node.port("dV").write(d_v_grad);
  return record_of(node, dropout, scale);
}

}  // namespace attention_interpreter

class AttentionInterpreter final : public quorlin::cuda::cudnn::MHACalls {
  using fe_error = cudnn_frontend::error_t;
  using fe_graph = cudnn_frontend::graph::Graph;

 public:
  struct Options {
    int major = 9;
    int minor = 0;
    int64_t seed = 0;
    int64_t offset = 0;
    int64_t workspace_bytes = 0;
  };

  // The devices it models.
  static constexpr int kDevices = 2;

  // Every device starts with the options' capability and generator state.
  explicit AttentionInterpreter(Options options) : options_(options) {
    for (Device& device : devices_) {
      device = {options.major, options.minor, options.seed, options.offset};
    }
  }

  // Gives device `index` its own capability and generator state.
  void set_device(int index, int major, int minor, int64_t seed, int64_t offset) {
    devices_.at(checked(index, "set_device")) = {major, minor, seed, offset};
  }

  c10::DeviceType device_type() override {
    return c10::DeviceType::CPU;
  }
  // Host memory and memory DeviceMemory does not know are the CPU; device
  // k's memory is CUDA device k.
  c10::Device device_of(const at::Tensor& t) override {
    return DeviceMemory::deviceOf(t);
  }
  c10::Device exchange_device(c10::Device device) override {
    TORCH_CHECK(device.is_cuda() && device.has_index(), "interpreter: device ", device, " made current, not a ",
                "CUDA device of its own");
    const int index = checked(device.index(), "exchange_device");
    const c10::Device previous(c10::kCUDA, static_cast<c10::DeviceIndex>(current_));
    places_.push_back(DeviceMemory::allocationPlace());
    DeviceMemory::allocationPlace() = index;
    current_ = index;
    return previous;
  }
  void restore_device(c10::Device previous) override {
    TORCH_CHECK(!places_.empty(), "interpreter: a device restored that was never exchanged");
    current_ = checked(previous.index(), "restore_device");
    DeviceMemory::allocationPlace() = places_.back();
    places_.pop_back();
  }
  quorlin::utils::DeviceCapability capability(c10::DeviceIndex index) override {
    const Device& device = devices_.at(checked(index, "capability"));
    return {device.major, device.minor};
  }
  int32_t graph_target(c10::DeviceIndex index) override {
    const Device& device = devices_.at(checked(index, "graph_target"));
    return device.major * 10 + device.minor;
  }
  cudnnHandle_t handle() override {
    return nullptr;
  }

  // The `nth` call of `call` (1-based; 0: every call) fails: "create_execution_plans", "check_support", "build_plans" and
  // "execute" return the status `code` with `message`; "workspace" throws
  // PyTorch's out-of-memory error.
  void fail(const std::string& call, int64_t nth, cudnn_frontend::error_code_t code, const std::string& message) {
    faults_.push_back({call, nth, code, message, 0});
  }

  // Planning records the steps per graph (by the frontend's graph id) and
  // the heuristic modes asked; execute() runs only graphs built this way.
  fe_error create_execution_plans(fe_graph& graph, const std::vector<cudnn_frontend::HeurMode_t>& modes) override {
    if (const Fault* fault = injected("create_execution_plans")) {
      return {fault->code, fault->message};
    }
    return step(graph, Step::Created, [&](json& r) {
      r["modes"] = modes;
    });
  }
  fe_error check_support(fe_graph& graph) override {
    if (const Fault* fault = injected("check_support")) {
      return {fault->code, fault->message};
    }
    return step(graph, Step::Supported, [](json&) {});
  }
  fe_error build_plans(fe_graph& graph, cudnn_frontend::BuildPlanPolicy_t policy, bool multithreaded) override {
    if (const Fault* fault = injected("build_plans")) {
      return {fault->code, fault->message};
    }
    return step(graph, Step::Built, [&](json& r) {
      r["policy"] = policy;
      r["multithreaded"] = multithreaded;
    });
  }

  fe_error get_workspace_size(const fe_graph& graph, int64_t& bytes) override {
    return guarded([&] {
      require_built(graph_id(graph));
      bytes = options_.workspace_bytes;
    });
  }
  c10::DataPtr allocate_workspace(size_t bytes) override {
    if (injected("workspace") != nullptr) {
      TORCH_CHECK_WITH(OutOfMemoryError, false, "the interpreter's injected failure to allocate ", bytes, " bytes");
    }
    return c10::GetCPUAllocator()->allocate(bytes);
  }

  fe_error execute(
      const fe_graph& graph,
      cudnnHandle_t handle,
      quorlin::cuda::cudnn::VariantPack& variant_pack,
      void* workspace) override {
    namespace ai = attention_interpreter;
    if (const Fault* fault = injected("execute")) {
      return {fault->code, fault->message};
    }
    return guarded([&] {
      TORCH_CHECK(handle == nullptr, "execute: a handle the interpreter did not hand out");
      ai::json description;
      graph.serialize(description);
      require_built(description.at("gid").get<int64_t>());
      // A graph is lowered and planned for one compute capability: run on a
      // device of another, its kernels do not exist there.
      const int32_t target = graph.context.get_sm_version();
      const Device& here = devices_[static_cast<size_t>(current_)];
      TORCH_CHECK(target == here.major * 10 + here.minor, "execute: a graph built for compute capability ", target,
                  " run on device ", current_, ", of compute capability ", here.major, ".", here.minor);
      if (options_.workspace_bytes > 0) {
        DeviceMemory::viewOn(current_, workspace, at::kByte, options_.workspace_bytes, "workspace");
      }
      const ai::Node node(description, variant_pack, current_);
      ai::expect_graph_data_types(description.at("context"), node.port("Q").dtype());
      ai::json record;
      if (node.tag() == "SDPA") {
        record = ai::run_forward(node);
      } else if (node.tag() == "SDPA_BWD") {
        record = ai::run_backward(node);
      } else {
        TORCH_CHECK(false, "the interpreter does not model ", node.tag(), " nodes");
      }
      record["variant_pack"] = variant_pack.size();
      record["device"] = current_;
      record["gid"] = description.at("gid");
      record["target"] = target;
      executions_.push_back(std::move(record));
    });
  }

  // The state of device `index`'s generator, in the current device's memory.
  std::pair<at::Tensor, at::Tensor> dropout_seed_and_offset(c10::DeviceIndex index, uint64_t increment) override {
    Device& device = devices_.at(checked(index, "dropout_seed_and_offset"));
    const auto options = at::TensorOptions().dtype(at::kLong);
    std::pair<at::Tensor, at::Tensor> state{
        at::full({1}, device.seed, options), at::full({1}, device.next_offset, options)};
    increments_.push_back(static_cast<int64_t>(increment));
    draws_.push_back(index);
    device.next_offset += static_cast<int64_t>(increment);
    return state;
  }

  // What was run and asked so far, as JSON text.
  std::string executions() const {
    return attention_interpreter::json(executions_).dump();
  }
  std::string plans() const {
    return attention_interpreter::json(plans_).dump();
  }
  const std::vector<int64_t>& increments() const {
    return increments_;
  }
  // The device whose generator each draw advanced.
  const std::vector<int64_t>& draws() const {
    return draws_;
  }
  int current_device() const {
    return current_;
  }
  // Graphs planned (cudnn-frontend's heuristics asked for a new graph) and
  // plans built, since the interpreter was made.
  int64_t graph_builds() const {
    return graph_builds_;
  }
  int64_t plan_builds() const {
    return plan_builds_;
  }

 private:
  enum class Step { Created = 1, Supported = 2, Built = 3 };

  struct Device {
    int major;
    int minor;
    int64_t seed;
    int64_t next_offset;
  };

  // `index` when it names a modelled device.
  static size_t checked(int64_t index, const char* what) {
    TORCH_CHECK(index >= 0 && index < kDevices, "interpreter: ", what, " of device ", index, ", which does not exist",
                " (the interpreter models devices 0 to ", kDevices - 1, ")");
    return static_cast<size_t>(index);
  }

  struct Fault {
    std::string call;
    int64_t nth;
    cudnn_frontend::error_code_t code;
    std::string message;
    int64_t seen;
  };

  // The fault to raise at this call of `call`, or null.
  const Fault* injected(const std::string& call) {
    for (Fault& fault : faults_) {
      if (fault.call == call && (++fault.seen == fault.nth || fault.nth == 0)) {
        return &fault;
      }
    }
    return nullptr;
  }

  // Graphs are cached per thread beyond one interpreter's life: their plan
  // steps are remembered for the process.
  static std::map<int64_t, Step>& steps() {
    static std::map<int64_t, Step> s;
    return s;
  }
  static std::mutex& steps_mutex() {
    static std::mutex m;
    return m;
  }

  static int64_t graph_id(const fe_graph& graph) {
    attention_interpreter::json description;
    graph.serialize(description);
    return description.at("gid").get<int64_t>();
  }

  static void require_built(int64_t gid) {
    std::lock_guard<std::mutex> lock(steps_mutex());
    auto it = steps().find(gid);
    TORCH_CHECK(it != steps().end() && it->second == Step::Built, "graph ", gid, " has no built execution plan");
  }

  template <typename Record>
  fe_error step(fe_graph& graph, Step next, Record&& record) {
    return guarded([&] {
      const int64_t gid = graph_id(graph);
      {
        std::lock_guard<std::mutex> lock(steps_mutex());
        const int done = steps().count(gid) ? static_cast<int>(steps()[gid]) : 0;
        TORCH_CHECK(
            done == static_cast<int>(next) - 1, "graph ", gid, ": plan step ", static_cast<int>(next),
            " after step ", done);
        steps()[gid] = next;
      }
      attention_interpreter::json r{{"gid", gid}, {"step", static_cast<int>(next)}};
      record(r);
      plans_.push_back(std::move(r));
      graph_builds_ += next == Step::Created ? 1 : 0;
      plan_builds_ += next == Step::Built ? 1 : 0;
    });
  }

  // Runs `body`, turning a failure into the status cudnn-frontend returns.
  template <typename Body>
  static fe_error guarded(Body&& body) {
    try {
      body();
    } catch (const c10::Error& e) {
      return {cudnn_frontend::error_code_t::GRAPH_EXECUTION_FAILED, e.what_without_backtrace()};
    } catch (const std::exception& e) {
      return {cudnn_frontend::error_code_t::GRAPH_EXECUTION_FAILED, e.what()};
    }
    return {cudnn_frontend::error_code_t::OK, ""};
  }

  Options options_;
  std::array<Device, kDevices> devices_;
  int current_ = 0;
  std::vector<int> places_;  // allocation places to restore, innermost last
  std::vector<int64_t> draws_;
  std::vector<attention_interpreter::json> executions_;
  std::vector<attention_interpreter::json> plans_;
  std::vector<int64_t> increments_;
  int64_t graph_builds_ = 0;
  int64_t plan_builds_ = 0;
  std::vector<Fault> faults_;
};

}  // namespace quorlin_test
