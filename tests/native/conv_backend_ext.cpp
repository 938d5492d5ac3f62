// Test-only: the fused convolution operator's front and cuDNN path on CPU
// tensors, with a host of the tests' own (recording the device guard, the
// operand checks and the flags it hands out) and back ends that are either
// computed by ATen or the production backend-API back end issuing its cuDNN
// calls to the CPU interpreter of cudnn_backend_interpreter.h.  Part of the
// quorlin_test_conv_rules module (conv_rules_ext.cpp registers it).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <torch/extension.h>

#include "cuda/cudnn_backend_calls.h"
#include "cuda/cudnn_convolution.h"
#include "cuda/cudnn_convolution_front.h"
#include "cuda/cudnn_convolution_utils.h"
#include "cuda/cudnn_utils.h"
#include "cudnn_backend_interpreter.h"
#include "cudnn_convolution_reference.h"
#include "device_memory.h"

using namespace quorlin::cuda::cudnn;

namespace quorlin_test {

// ---------------------------------------------------------------------------
// The interpreter's execution of a plan

namespace {

using Json = nlohmann::json;

// Pairs the data-type name that a plan's JSON uses with its cuDNN enum and the ATen scalar type
// that the interpreter computes in for it.
struct TypeName {
  const char* name;
  cudnnDataType_t type;
  at::ScalarType scalar_type;
};

// These are the only data types the interpreter reads; any other JSON name or enum makes typeNamed
// or scalarTypeOf fail with a TORCH_CHECK error.
constexpr TypeName kTypes[] = {
    {"CUDNN_DATA_FLOAT", CUDNN_DATA_FLOAT, at::kFloat},   {"CUDNN_DATA_DOUBLE", CUDNN_DATA_DOUBLE, at::kDouble},
    {"CUDNN_DATA_HALF", CUDNN_DATA_HALF, at::kHalf},      {"CUDNN_DATA_BFLOAT16", CUDNN_DATA_BFLOAT16, at::kBFloat16},
    {"CUDNN_DATA_INT8", CUDNN_DATA_INT8, at::kChar},      {"CUDNN_DATA_UINT8", CUDNN_DATA_UINT8, at::kByte},
    {"CUDNN_DATA_INT32", CUDNN_DATA_INT32, at::kInt},     {"CUDNN_DATA_INT64", CUDNN_DATA_INT64, at::kLong},
    {"CUDNN_DATA_BOOLEAN", CUDNN_DATA_BOOLEAN, at::kBool},
};

// Scans kTypes by JSON name, so "CUDNN_DATA_HALF" yields CUDNN_DATA_HALF with at::kHalf; an
// unknown name is an error naming it rather than a default type.
const TypeName& typeNamed(const std::string& name) {
  const TypeName* found = nullptr;
  for (const TypeName& t : kTypes) {
    if (name == t.name) {
      found = &t;
    }
  }
  TORCH_CHECK(found != nullptr, "the interpreter knows no data type ", name);
  return *found;
}

// The same scan keyed by the cuDNN enum; it gives the dtype of each view of a real tensor and of
// each stored virtual result.
at::ScalarType scalarTypeOf(cudnnDataType_t type) {
  const TypeName* found = nullptr;
  for (const TypeName& t : kTypes) {
    if (type == t.type) {
      found = &t;
    }
  }
  TORCH_CHECK(found != nullptr, "the interpreter knows no data type ", static_cast<int>(type));
  return found->scalar_type;
}

// Formats a uid for error messages; a uid whose value falls between 'A' and 'z' is also shown as
// that character, so 121 becomes "uid 121 ('y')", matching the letter uids the tests bind.
std::string uidName(int64_t uid) {
  std::ostringstream out;
  out << "uid " << uid;
  if (uid >= 'A' && uid <= 'z') {
    out << " ('" << static_cast<char>(uid) << "')";
  }
  return out.str();
}

// A node's port ("X", "W", "B", "Y") holds its tensor's uid as a decimal string; a missing port
// fails and names the node's operation.
int64_t uidOf(const Json& node, const char* port) {
  TORCH_CHECK(node.contains(port), node.at("operation").get<std::string>(), " has no ", port, " tensor");
  return std::stoll(node.at(port).get<std::string>());
}

// Converts a JSON array of integers, such as dims, strides, stride, dilation or padding, into a
// vector.
std::vector<int64_t> ints(const Json& value) {
  return value.get<std::vector<int64_t>>();
}

// y = alpha * conv(x, w) + beta * y, in the compute type; an engine on
// tensor cores (`tensor_core`) reads float data as TF32.
at::Tensor convolutionForward(const Json& node, const at::Tensor& x, const at::Tensor& w, const GraphTensor& x_desc,
                              const GraphTensor& w_desc, const std::optional<at::Tensor>& y_before, bool tensor_core) {
  // Only cross-correlation and true convolution are accepted; the second differs only in the
  // filter flip below.
  const std::string mode = node.at("mode").get<std::string>();
  TORCH_CHECK(mode == "CUDNN_CROSS_CORRELATION" || mode == "CUDNN_CONVOLUTION", "convolution mode ", mode);
  // The compute type comes from mathPrec, and the result is cast to it at the end rather than to
  // y's type.
  const TypeName& compute = typeNamed(node.at("mathPrec").get<std::string>());
  // x and w must share one data type, and that type must pair with the compute type as
  // convolutionComputeTypeSupported allows, or the node is refused before any arithmetic.
  TORCH_CHECK(x_desc.type == w_desc.type, "the convolution's x and w have different data types");
  TORCH_CHECK(convolutionComputeTypeSupported(x_desc.type, compute.type), "cuDNN has no convolution of ",
              static_cast<int>(x_desc.type), " data computing in ", compute.name);
  const std::vector<int64_t> stride = ints(node.at("stride"));
  const std::vector<int64_t> dilation = ints(node.at("dilation"));
  // Either one symmetric "pad" list, which then serves as both lower and upper, or separate
  // pad_lower and pad_upper lists.
  const std::vector<int64_t> lower = ints(node.contains("pad") ? node.at("pad") : node.at("pad_lower"));
  const std::vector<int64_t> upper = ints(node.contains("pad") ? node.at("pad") : node.at("pad_upper"));
  // The spatial count comes from the stride length; a 2-D convolution needs 4-D x and w and two
  // entries in each of dilation, lower and upper.
  const size_t spatial = stride.size();
  TORCH_CHECK(x.dim() == static_cast<int64_t>(spatial) + 2 && w.dim() == x.dim() && dilation.size() == spatial &&
                  lower.size() == spatial && upper.size() == spatial,
              "the convolution's ranks do not match its spatial dimension count ", spatial);
  // The group count is derived rather than read: x with 8 channels and w of shape [8, 2, 3, 3]
  // give 4 groups of 2 filters each.
  const int64_t channels = x.size(1);
  TORCH_CHECK(channels % w.size(1) == 0, "x has ", channels, " channels, w takes ", w.size(1), " per group");
  const int64_t groups = channels / w.size(1);
  TORCH_CHECK(w.size(0) % groups == 0, "w's ", w.size(0), " filters do not split into ", groups, " groups");

  // Padding before and after each spatial dimension, as constant_pad_nd
  // takes it (innermost dimension first).
  std::vector<int64_t> pad;
  // Walks the spatial dimensions from the last one backward, so for 2-D lower {1, 2} and upper {3,
  // 4} the list becomes {2, 4, 1, 3}: the width pair first, then the height pair.
  for (size_t i = spatial; i-- > 0;) {
    pad.push_back(lower[i]);
    pad.push_back(upper[i]);
  }
  // TF32 rounding applies only to float data on a tensor-core engine; everything is then computed
  // in double, so the final cast is the only other rounding.
  const bool tf32 = tensor_core && x_desc.type == CUDNN_DATA_FLOAT;
  // Padding is applied here, not inside the convolution, because at::convolution takes one
  // symmetric padding per dimension and cuDNN allows unequal lower and upper padding.
  at::Tensor input = at::constant_pad_nd((tf32 ? roundedToTF32(x) : x).to(at::kDouble), pad, 0);
  at::Tensor weight = (tf32 ? roundedToTF32(w) : w).to(at::kDouble);
  // True convolution is computed as cross-correlation with the filter flipped in every spatial
  // dimension, since at::convolution only cross-correlates.
  if (mode == "CUDNN_CONVOLUTION") {
    std::vector<int64_t> dims;
    for (size_t i = 0; i < spatial; ++i) {
      dims.push_back(static_cast<int64_t>(i) + 2);
    }
    weight = weight.flip(dims);
  }
  // Zero padding (already applied) and zero output padding (the convolution is not transposed).
  const std::vector<int64_t> zeros(spatial, 0);
  at::Tensor result =
      at::convolution(input, weight, std::nullopt, stride, zeros, dilation, false, zeros, groups);
  // alpha defaults to 1 and beta to 0, so a node without them yields the plain convolution.
  result = result * node.value("alpha", 1.0);
  const double beta = node.value("beta", 0.0);
  // A non-zero beta blends in y's prior contents, which only a real y has; a virtual y has no
  // values before the node runs.
  if (beta != 0.0) {
    TORCH_CHECK(y_before.has_value(), "a convolution with beta ", beta, " into a virtual y");
    result = result + beta * y_before->to(at::kDouble);
  }
  // The caller either stores this cast to y's declared type (virtual y) or copies it into y's view
  // (real y).
  return result.to(compute.scalar_type);
}

// Computes in the node's mathPrec, and alpha1 scales the first input before any mode is applied.
at::Tensor pointwise(const Json& node, const at::Tensor& x, const std::optional<at::Tensor>& b) {
  const std::string mode = node.at("pointwiseMode").get<std::string>();
  const at::ScalarType precision = typeNamed(node.at("mathPrec").get<std::string>()).scalar_type;
  const at::Tensor input = x.to(precision) * node.value("alpha1", 1.0);
  // ADD is the only two-input mode; its second input must broadcast to the first's shape and is
  // scaled by alpha2, so a per-channel bias of shape [1, C, 1, 1] adds to an [N, C, H, W] input.
  if (mode == "CUDNN_POINTWISE_ADD") {
    TORCH_CHECK(b.has_value(), "an ADD without a second input");
    TORCH_CHECK(at::is_expandable_to(b->sizes(), x.sizes()), "ADD's second input of shape ", b->sizes(),
                " does not broadcast to its first of shape ", x.sizes());
    return input + b->to(precision) * node.value("alpha2", 1.0);
  }
  // Every other mode is unary, so a B port on such a node is an error.
  TORCH_CHECK(!b.has_value(), mode, " takes one input");
  if (mode == "CUDNN_POINTWISE_IDENTITY") {
    return input;
  }
  // Below lowerClip the value becomes lower + slope * (input - lower); otherwise it is clamped at
  // upperClip. The defaults give plain ReLU, and with slope 0.1 an input of -2 becomes -0.2.
  if (mode == "CUDNN_POINTWISE_RELU_FWD") {
    const double lower = node.value("lowerClip", 0.0);
    const double upper = node.value("upperClip", std::numeric_limits<double>::infinity());
    const double slope = node.value("lowerClipSlope", 0.0);
    return at::where(input < lower, lower + slope * (input - lower), at::clamp_max(input, upper));
  }
  if (mode == "CUDNN_POINTWISE_TANH_FWD") {
    return at::tanh(input);
  }
  // Whatever is not ADD, IDENTITY, RELU or TANH must be SIGMOID; any other mode name is an error.
  TORCH_CHECK(mode == "CUDNN_POINTWISE_SIGMOID_FWD", "the interpreter knows no pointwise mode ", mode);
  return at::sigmoid(input);
}

// The pack's bindings and workspace with the mistake `tamper` names (see
// BackendInterpreter::tamper).
void tamperWith(const std::string& tamper, std::vector<std::pair<int64_t, void*>>& bindings, void*& workspace) {
  // Returns a reference to the address bound to a uid, so each mistake rewrites the binding in
  // place; asking for an unbound uid fails, so a mistake cannot silently do nothing.
  auto bound = [&](char uid) -> void*& {
    for (auto& binding : bindings) {
      if (binding.first == uid) {
        return binding.second;
      }
    }
    TORCH_CHECK(false, "the pack binds no ", uidName(uid));
  };
  // With no mistake named, the bindings and workspace are left exactly as the pack gave them.
  if (tamper.empty()) {
    return;
  }
  if (tamper == "swap z b") {
    std::swap(bound('z'), bound('b'));
  } else if (tamper == "misalign b") {
    bound('b') = static_cast<char*>(bound('b')) + 2;  // one half element on
  } else if (tamper == "drop z") {
    // Looking z up first makes "drop z" fail when the pack never bound z, instead of erasing
    // nothing.
    bound('z');
    std::erase_if(bindings, [](const auto& binding) { return binding.first == 'z'; });
  } else if (tamper == "extra uid") {
    // Adds a second binding at x's address under uid 'q', which execute then checks against the
    // graph's real tensors.
    bindings.emplace_back('q', bound('x'));
  } else if (tamper == "y over x" || tamper == "y over w") {
    // tamper.back() is 'x' or 'w', so y is rebound onto the input's or the filter's memory, which
    // the output-overlap check in execute then sees.
    bound('y') = bound(tamper.back());
  } else if (tamper.rfind("y at x+", 0) == 0) {  // "y at x+<bytes>"
    bound('y') = static_cast<char*>(bound('x')) + std::stoll(tamper.substr(7));
  } else {
    // "no workspace" is the only other mistake accepted; a null workspace is examined only when
    // the plan asks for a positive workspace size.
    TORCH_CHECK(tamper == "no workspace", "no such mistake: ", tamper);
    workspace = nullptr;
  }
}

// Whether the memory a and b reach (from their first element to their
// last) has a byte in common.
bool overlaps(const at::Tensor& a, const at::Tensor& b) {
  // Byte span from a tensor's first element to just past its last: for a contiguous 2x3 float
  // tensor, last = 1*3 + 2*1 = 5 and the extent is (5+1)*4 = 24 bytes.
  const auto extent = [](const at::Tensor& t) {
    int64_t last = 0;
    for (int64_t d = 0; d < t.dim(); ++d) {
      last += (t.size(d) - 1) * t.stride(d);
    }
    return static_cast<std::uintptr_t>((last + 1) * t.element_size());
  };
  // The two spans are compared as half-open intervals starting at each data pointer; an empty
  // tensor never overlaps anything.
  const auto a0 = reinterpret_cast<std::uintptr_t>(a.data_ptr());
  const auto b0 = reinterpret_cast<std::uintptr_t>(b.data_ptr());
  return a.numel() > 0 && b.numel() > 0 && a0 < b0 + extent(b) && b0 < a0 + extent(a);
}

// The plan the last execution was asked to run, on any thread (for the
// tests of the interpreter's handle checks).
std::mutex& lastExecutedPlanMutex() {
  // Guards the recorded plan, which execute writes on whatever thread runs it and
  // execute_last_plan reads.
  static auto* m = new std::mutex();
  return *m;
}
// A copy of the plan handed to the most recent execute, stored before the ownership, engine and
// fault checks, so a plan those checks reject can still be replayed.
std::optional<cudnn_frontend::ExecutionPlan_v8>& lastExecutedPlan() {
  static auto* plan = new std::optional<cudnn_frontend::ExecutionPlan_v8>();  // never destroyed, as PlanOwners
  return *plan;
}

// Identical views: the same start address, dtype, sizes and strides. This lets an output bound to
// the very tensor it also reads, such as z bound to y, pass the overlap check.
bool sameTensor(const at::Tensor& a, const at::Tensor& b) {
  return a.data_ptr() == b.data_ptr() && a.scalar_type() == b.scalar_type() && a.sizes().equals(b.sizes()) &&
      a.strides().equals(b.strides());
}

}  // namespace

// Checks the call (device, null handle, plan ownership, runtime compilation, injected faults),
// then reads the plan's graph and the variant pack, validates every binding, views the bound
// memory on the current device, and evaluates the nodes in dependency order with ATen, writing
// real outputs where the pack points.
cudnnStatus_t BackendInterpreter::execute(
    cudnnHandle_t handle, const cudnn_frontend::ExecutionPlan_v8& plan, const cudnn_frontend::VariantPack_v8& pack) {
  requireDevice("an execution");
  // Only a null handle passes here, since that is the only handle the interpreter's checks accept.
  TORCH_CHECK(handle == nullptr, "a plan executes with a handle the interpreter did not hand out");
  {
    std::lock_guard<std::mutex> lock(lastExecutedPlanMutex());
    lastExecutedPlan() = plan;
  }
  // The plan is recorded before this ownership check so that execute_last_plan can replay a plan
  // built by another interpreter and observe this check rejecting it.
  requireOwnHandle(plan);
  const int64_t engine = engineOfTag(plan.getTag());
  TORCH_CHECK(allow_runtime_compiled || !runtime_compiled_engines.contains(engine), "asked to run a plan of engine ",
              engine, ", which compiles its kernels at run time, for a graph that allows no runtime fusion");
  // An injected fault computes nothing: it logs the failure, records the engine as -engine - 1
  // (engine 0 becomes -1, so failures never look like successes), and returns the fault's status.
  if (const InjectedFault* fault = injected("execute", engine)) {
    log.push_back("execute failed");
    executed_engines.push_back(-engine - 1);
    return fault->status;
  }
  // The graph is taken from the plan's own JSON, and its dump is kept so tests can inspect what
  // was actually built.
  const Json graph = Json::parse(plan.getJsonRepresentation()).at("operationGraph");
  graphs.push_back(graph.dump());
  // The notes are kept per execution; a TENSOR_CORE note switches float convolutions to TF32
  // rounding.
  notes.emplace_back(plan.getAllNumericNotes().begin(), plan.getAllNumericNotes().end());
  const bool tensor_core =
      std::find(notes.back().begin(), notes.back().end(), CUDNN_NUMERICAL_NOTE_TENSOR_CORE) != notes.back().end();
  log.push_back("execute");

  // Descriptors of every graph tensor keyed by uid; tensors passed by value are refused because
  // the interpreter reads only memory the pack binds.
  std::map<int64_t, GraphTensor> tensors;
  for (const Json& t : graph.at("tensors")) {
    GraphTensor desc{std::stoll(t.at("name").get<std::string>()), typeNamed(t.at("dataType").get<std::string>()).type,
                     ints(t.at("dim")), ints(t.at("stride")), t.at("isVirtual").get<bool>(),
                     t.at("ptrAlignment").get<int64_t>()};
    TORCH_CHECK(!t.value("isByValue", false), uidName(desc.uid), " is passed by value");
    tensors.emplace(desc.uid, std::move(desc));
  }

  // The variant pack: its reader is checked against what cuDNN reports.
  const auto& fields = reinterpret_cast<const VariantPackFields&>(pack);
  // The workspace pointer cuDNN reports through the backend API is compared with the one the
  // reinterpreted fields hold; together with the count checks, this fails if VariantPackFields
  // does not match the frontend object's layout.
  void* workspace = nullptr;
  int64_t count = 0;
  TORCH_CHECK(cudnnBackendGetAttribute(pack.get_raw_desc(), CUDNN_ATTR_VARIANT_PACK_WORKSPACE, CUDNN_TYPE_VOID_PTR, 1,
                                       &count, &workspace) == CUDNN_STATUS_SUCCESS,
              "cuDNN does not report the variant pack's workspace");
  TORCH_CHECK(fields.workspace == workspace && fields.num_ptrs == static_cast<int64_t>(fields.data_pointers.size()) &&
                  fields.uid.size() == fields.data_pointers.size(),
              "the variant pack is not laid out as this reader expects");
  // Copied into mutable pairs so tamperWith can rewrite them before any validation runs.
  std::vector<std::pair<int64_t, void*>> bindings;
  for (size_t i = 0; i < fields.uid.size(); ++i) {
    bindings.emplace_back(fields.uid[i], fields.data_pointers[i]);
  }
  tamperWith(tamper, bindings, workspace);
  // Every binding must name a real tensor of the graph, and a uid bound twice fails because
  // emplace reports that the uid is already present.
  std::map<int64_t, void*> addresses;
  for (const auto& [uid, address] : bindings) {
    auto it = tensors.find(uid);
    TORCH_CHECK(it != tensors.end() && !it->second.is_virtual, "the variant pack gives an address for ", uidName(uid),
                ", which is no real tensor of the graph");
    TORCH_CHECK(addresses.emplace(uid, address).second, "the variant pack binds ", uidName(uid), " twice");
  }
  // The workspace is checked as plan.getWorkspaceSize() bytes of device memory only when that size
  // is positive; with size 0 the pointer is never examined.
  const int64_t workspace_size = plan.getWorkspaceSize();
  if (workspace_size > 0) {
    DeviceMemory::viewOn(current_device, workspace, at::kByte, workspace_size, "the workspace");
  }

  // Real tensors read and written where the pack points.
  std::map<int64_t, at::Tensor> values;
  // Every real tensor needs an address, aligned to its declared ptrAlignment (16 rejects an
  // address ending in 8), and is viewed with its graph dims and strides as memory of
  // current_device.
  for (const auto& [uid, desc] : tensors) {
    if (desc.is_virtual) {
      continue;
    }
    auto it = addresses.find(uid);
    TORCH_CHECK(it != addresses.end(), "the graph's real tensor ", uidName(uid), " has no address in the variant pack");
    TORCH_CHECK(reinterpret_cast<std::uintptr_t>(it->second) % static_cast<std::uintptr_t>(desc.alignment) == 0,
                uidName(uid), " is declared aligned to ", desc.alignment, " bytes, its address ", it->second,
                " is not");
    values.emplace(
        uid, DeviceMemory::viewOn(
                 current_device, it->second, scalarTypeOf(desc.type), desc.dims, desc.strides, uidName(uid)));
  }
  // cuDNN writes an output while it reads the others: it shares no memory
  // with another tensor, unless it is that very tensor (z bound to y).
  for (const Json& node : graph.at("nodes")) {
    // Only real outputs are checked, each against every real tensor's view; it is exempt only
    // against itself or an identical view.
    const int64_t out = uidOf(node, "Y");
    if (tensors.at(out).is_virtual) {
      continue;
    }
    for (const auto& [uid, value] : values) {
      TORCH_CHECK(uid == out || sameTensor(values.at(out), value) || !overlaps(values.at(out), value), "the output ",
                  uidName(out), " overlaps ", uidName(uid));
    }
  }

  // Nodes run once their inputs exist.
  std::vector<Json> pending(graph.at("nodes").begin(), graph.at("nodes").end());
  // Yields a port's tensor once it is real or already computed; it yields nullopt both for an
  // absent port and for one not yet computed, and the caller tells these apart with contains().
  auto input = [&](const Json& node, const char* port) -> std::optional<at::Tensor> {
    if (!node.contains(port)) {
      return std::nullopt;
    }
    auto it = values.find(uidOf(node, port));
    return it == values.end() ? std::nullopt : std::optional<at::Tensor>(it->second);
  };
  // Each pass runs the first pending node whose inputs exist, erases it and rescans from the start
  // (erasing invalidates the iterator, hence the break); a pass that runs nothing means a cycle or
  // an input no node produces.
  while (!pending.empty()) {
    bool ran = false;
    for (auto node = pending.begin(); node != pending.end(); ++node) {
      const std::string operation = node->at("operation").get<std::string>();
      const bool convolution = operation == "CUDNN_BACKEND_OPERATION_CONVOLUTION_FORWARD_DESCRIPTOR";
      TORCH_CHECK(convolution || operation == "CUDNN_BACKEND_OPERATION_POINTWISE_DESCRIPTOR",
                  "the interpreter knows no operation ", operation);
      // A convolution reads X and W; a pointwise node reads X and an optional B.
      const char* first = "X";
      const char* second = convolution ? "W" : "B";
      const std::optional<at::Tensor> x = input(*node, first);
      const std::optional<at::Tensor> b = input(*node, second);
      // A node waits while X is missing, or while it names a second input that is not yet
      // available.
      if (!x || (node->contains(second) && !b)) {
        continue;
      }
      const int64_t y_uid = uidOf(*node, "Y");
      const GraphTensor& y_desc = tensors.at(y_uid);
      at::Tensor result;
      if (convolution) {
        // Only a real y has prior contents for beta to blend.
        const std::optional<at::Tensor> y_before =
            y_desc.is_virtual ? std::nullopt : std::optional<at::Tensor>(values.at(y_uid));
        result = convolutionForward(*node, *x, *b, tensors.at(uidOf(*node, "X")), tensors.at(uidOf(*node, "W")),
                                    y_before, tensor_core);
      } else {
        result = pointwise(*node, *x, b);
      }
      // A result whose shape differs from y's declared dims is an error, not a broadcast.
      TORCH_CHECK(result.sizes() == at::IntArrayRef(y_desc.dims), operation, " computes a result of shape ",
                  result.sizes(), " for ", uidName(y_uid), " of shape ", at::IntArrayRef(y_desc.dims));
      // Virtual results are stored at their declared type, so later nodes read them rounded as
      // cuDNN would; real ones are copied through the view into the bound memory, with copy_
      // casting to y's type.
      if (y_desc.is_virtual) {
        values[y_uid] = result.to(scalarTypeOf(y_desc.type));
      } else {
        values.at(y_uid).copy_(result);
      }
      pending.erase(node);
      ran = true;
      break;
    }
    TORCH_CHECK(ran, "the graph has nodes whose inputs no node computes");
  }
  // Only a completed execution records its engine and tag, so the executed list and the tag list
  // stay in step.
  executed_engines.push_back(engine);
  executed_tags.push_back(plan.getTag());
  return CUDNN_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The operator's front and cuDNN path with the tests' host

namespace {

// Apply a backend pointwise activation with ATen.
void applyPointwise(const at::Tensor& t, cudnnPointwiseMode_t mode) {
  // Acts in place on t; only the four modes the back ends use have an ATen counterpart, and any
  // other mode fails.
  switch (mode) {
    case CUDNN_POINTWISE_RELU_FWD:
      t.relu_();
      break;
    case CUDNN_POINTWISE_TANH_FWD:
      t.tanh_();
      break;
    case CUDNN_POINTWISE_SIGMOID_FWD:
      t.sigmoid_();
      break;
    case CUDNN_POINTWISE_IDENTITY:
      break;
    default:
      TORCH_CHECK(false, "pointwise mode ", static_cast<int>(mode), " has no ATen stand-in");
  }
}

// What the host and the back ends saw.
struct Record {
  // Names of the back-end calls in the order they were made; flags holds one entry per back-end
  // call and none for the epilogue.
  std::vector<std::string> calls;
  std::vector<std::tuple<bool, bool, bool>> flags;  // benchmark, deterministic, allow_tf32 of each back-end call
  // One device string per guard ever opened; open_guards counts the guards alive now, and
  // requireGuard fails when it is zero.
  std::vector<std::string> guarded_devices;
  int open_guards = 0;
  // Where the guard puts the allocations made under it: the memory of the
  // input's device, as a CUDA guard of that device does.
  int guarded_place = DeviceMemory::allocationPlace();

  void requireGuard(const std::string& what) const {
    TORCH_CHECK(open_guards > 0, what, " with no device guard");
  }
};

// RAII guard that records its device and counts itself open for its lifetime, holding a
// DeviceMemory::Placement made from record.guarded_place.
class RecordingGuard {
 public:
  RecordingGuard(Record& record, c10::Device device) : record_(record), placement_(record.guarded_place) {
    record_.guarded_devices.push_back(device.str());
    ++record_.open_guards;
  }
  ~RecordingGuard() {
    --record_.open_guards;
  }
  // Copying is deleted because a copy would decrement open_guards twice; deviceGuard returns it by
  // value through C++17 guaranteed elision.
  RecordingGuard(const RecordingGuard&) = delete;
  RecordingGuard& operator=(const RecordingGuard&) = delete;

 private:
  Record& record_;
  DeviceMemory::Placement placement_;
};

// The back ends: computed by ATen as cuDNN computes them, or (`real_v8`)
// the production backend-API back end.  As on a GPU: the legacy sequence
// adds the bias only when the call has one (its fused cuDNN call adds the
// zero bias it is given otherwise), the backend-API fused graph always adds
// the bias with factor 1, z is read only for a non-zero alpha, and the
// backend API has no fused double engine.
struct TestBackends {
  // Record of the host this object belongs to; every back-end call is entered against it.
  Record& record;
  bool real_v8;
  // The production back end writes a view one element into a fresh
  // allocation, copied into the operator's output after the call.
  bool misaligned_output = false;
  // The z and bias the back ends were last handed.
  std::optional<at::Tensor> z;
  std::optional<at::Tensor> bias;

  // Cross-correlation with symmetric padding and no bias, shared by every ATen-computed path.
  static at::Tensor conv(const at::Tensor& input, const at::Tensor& weight, at::IntArrayRef stride,
                         at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups) {
    const std::vector<int64_t> no_output_padding(stride.size(), 0);
    return at::convolution(input, weight, std::nullopt, stride, padding, dilation, false, no_output_padding, groups);
  }

  // Computes the whole fused result before writing: the convolution, then the bias only when
  // add_bias is set, then z scaled by alpha only when alpha is non-zero (so z is otherwise never
  // read), then the activation, and finally one copy into output.
  static void fused(const at::Tensor& output, const at::Tensor& input, const at::Tensor& weight, const at::Tensor& bias,
                    const at::Tensor& z, float alpha, at::IntArrayRef stride, at::IntArrayRef padding,
                    at::IntArrayRef dilation, int64_t groups, cudnnPointwiseMode_t mode, bool add_bias) {
    // The bias is reshaped to broadcast over the channel dimension: a 4-D output gives shape {1,
    // -1, 1, 1}.
    std::vector<int64_t> shape(static_cast<size_t>(output.dim()), 1);
    shape[1] = -1;
    at::Tensor result = conv(input, weight, stride, padding, dilation, groups);
    if (add_bias) {
      result = result.add(bias.reshape(shape));
    }
    if (alpha != 0.0f) {
      result.add_(z, alpha);
    }
    applyPointwise(result, mode);
    output.copy_(result);
  }

  // The output the production back end is handed for `output`.
  at::Tensor backEndOutput(const at::Tensor& output) const {
    // Without misaligned_output the back end writes straight into the operator's output.
    if (!misaligned_output) {
      return output;
    }
    // slice(0, 1) starts one element into a fresh allocation (4 bytes for float), and as_strided
    // keeps that offset while applying output's sizes and strides.
    return at::empty({output.numel() + 1}, output.options()).slice(0, 1).as_strided(output.sizes(), output.strides());
  }

  // Keeps the last z and bias any back end received, for the result dict callOperator returns.
  void handed(const at::Tensor& z_, const at::Tensor& bias_) {
    z = z_;
    bias = bias_;
  }

  // Every back-end call must run under a device guard; its name and its three flags are recorded
  // in order.
  void enter(const char* call, bool benchmark, bool deterministic, bool allow_tf32) {
    record.requireGuard(call);
    record.calls.push_back(call);
    record.flags.emplace_back(benchmark, deterministic, allow_tf32);
  }

  // The plain convolution followed by ATen's in-place epilogue, which adds the bias only with
  // with_bias.
  void add_act_fallback_out(const at::Tensor& output, const at::Tensor& input, const at::Tensor& weight,
                            const at::Tensor& bias_, const at::Tensor& z_, float alpha, at::IntArrayRef stride,
                            at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups, bool benchmark,
                            bool deterministic, bool allow_tf32, cudnnActivationMode_t mode, bool with_bias) {
    enter("v7 plain+aten", benchmark, deterministic, allow_tf32);
    handed(z_, bias_);
    output.copy_(conv(input, weight, stride, padding, dilation, groups));
    addBiasResidualActivationInPlace(output, bias_, z_, alpha, with_bias, mode);
  }

  // The activation mode is converted to its pointwise counterpart, and the bias is added only with
  // with_bias.
  void add_act_out_v7(const at::Tensor& output, const at::Tensor& input, const at::Tensor& weight,
                      const at::Tensor& bias, const at::Tensor& z, float alpha, at::IntArrayRef stride,
                      at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups, bool benchmark,
                      bool deterministic, bool allow_tf32, cudnnActivationMode_t mode, bool with_bias) {
    enter("v7 fused", benchmark, deterministic, allow_tf32);
    handed(z, bias);
    fused(output, input, weight, bias, z, alpha, stride, padding, dilation, groups, getCudnnPointwiseMode(mode),
          with_bias);
  }

  void forward_out_v8(const at::Tensor& output, const at::Tensor& input, const at::Tensor& weight,
                      at::IntArrayRef padding, at::IntArrayRef stride, at::IntArrayRef dilation, int64_t groups,
                      bool benchmark, bool deterministic, bool allow_tf32) {
    enter("v8 single", benchmark, deterministic, allow_tf32);
    // With real_v8 the production backend-API code runs through the interpreter; a misaligned
    // back-end output is copied back into output afterwards.
    if (real_v8) {
      const at::Tensor y = backEndOutput(output);
      raw_cudnn_convolution_forward_out_v8(y, input, weight, padding, stride, dilation, groups, benchmark,
                                           deterministic, allow_tf32);
      if (!y.is_same(output)) {
        output.copy_(y);
      }
      return;
    }
    output.copy_(conv(input, weight, stride, padding, dilation, groups));
  }

  void add_act_out_v8(const at::Tensor& output, const at::Tensor& input, const at::Tensor& weight,
                      const at::Tensor& bias, const at::Tensor& z, float alpha, at::IntArrayRef stride,
                      at::IntArrayRef padding, at::IntArrayRef dilation, int64_t groups, bool benchmark,
                      bool deterministic, bool allow_tf32, cudnnPointwiseMode_t mode, bool with_bias) {
    enter("v8 fused", benchmark, deterministic, allow_tf32);
    handed(z, bias);
    if (real_v8) {
      const at::Tensor y = backEndOutput(output);
      // When z is the output itself, it is replaced with y so the back end sees its residual
      // aliasing its output, just as the operator passed it.
      raw_cudnn_convolution_add_act_out_v8(y, input, weight, bias, z.is_same(output) ? y : z, alpha, stride, padding,
                                           dilation, groups, benchmark, deterministic, allow_tf32, mode, with_bias);
      if (!y.is_same(output)) {
        output.copy_(y);
      }
      return;
    }
    TORCH_CHECK(input.scalar_type() != at::kDouble, "GET was unable to find an engine (no fused double engine)");
    fused(output, input, weight, bias, z, alpha, stride, padding, dilation, groups, mode, /*add_bias=*/true);
  }

  // The ATen epilogue the operator applies itself, required to run under a device guard like the
  // back ends.
  void epilogue(const at::Tensor& output, const at::Tensor& bias, const at::Tensor& z, float alpha, bool with_bias,
                cudnnActivationMode_t mode) {
    record.requireGuard("the epilogue");
    record.calls.push_back("aten epilogue");
    handed(z, bias);
    addBiasResidualActivationInPlace(output, bias, z, alpha, with_bias, mode);
  }
};

// The host of cudnn_convolution_front.h: ATen's choice of the cuDNN backend
// and PyTorch's flags as the test sets them; operands checked to be on the
// input's device and of its dtype, as the back ends take them.
struct TestHost {
  // Declared before backends_, so it is constructed before backends_ binds a reference to it.
  Record record;
  TestBackends backends_{record, false};
  bool selects_cudnn = true;
  bool v8_enabled = true;
  bool benchmark_ = false;
  bool deterministic_ = false;
  bool allow_tf32_ = false;
  // True: the four flags as the operator's own host reads them from PyTorch.
  bool pytorch_flags = false;
  PyTorchCudnnFlags pytorch;

  // Ignores the convolution's arguments and answers only with the "cudnn" option.
  bool selectsCudnn(const at::Tensor&, const at::Tensor&, const std::optional<at::Tensor>&, at::IntArrayRef,
                    at::IntArrayRef, at::IntArrayRef, bool, at::IntArrayRef, int64_t) {
    return selects_cudnn;
  }
  RecordingGuard deviceGuard(c10::Device device) {
    return RecordingGuard(record, device);
  }
  // Operand checks must happen inside a device guard; an operand passes only on the input's device
  // and with the input's dtype.
  void checkOperand(const at::Tensor& input, const at::Tensor& t, const char* name, int) {
    record.requireGuard(std::string("the check of ") + name);
    TORCH_CHECK(t.device() == input.device() && t.scalar_type() == input.scalar_type(), name, " is on ", t.device(),
                " as ", t.scalar_type(), ", the input on ", input.device(), " as ", input.scalar_type());
  }
  // With pytorch_flags, all four flag reads come from PyTorchCudnnFlags instead of the test's
  // fields.
  bool v8Enabled() {
    return pytorch_flags ? pytorch.v8Enabled() : v8_enabled;
  }
  bool benchmark() {
    return pytorch_flags ? pytorch.benchmark() : benchmark_;
  }
  bool deterministic() {
    return pytorch_flags ? pytorch.deterministic() : deterministic_;
  }
  bool allowTF32() {
    return pytorch_flags ? pytorch.allowTF32() : allow_tf32_;
  }
  TestBackends& backends() {
    return backends_;
  }
};

// Options of a call: "cudnn" (ATen selects cuDNN), "v8", "benchmark",
// "deterministic", "allow_tf32" (bools), or "pytorch_flags" (those four
// read from PyTorch as the operator reads them); "gpu": the description of the GPU
// whose engines the production backend-API back end runs through the
// interpreter (absent: ATen computes the back ends), with "heuristics"
// (false: they offer nothing), "noted_fallback_first"
// (BackendInterpreter::noted_fallback_first), "tamper"
// (BackendInterpreter::tamper), "misaligned_output"
// (TestBackends::misaligned_output), "runtime_compiled" and
// "runtime_compiled_engines" (BackendInterpreter::allow_runtime_compiled,
// ::runtime_compiled_engines), "available_workspace"
// (BackendInterpreter::available_workspace) and "faults" (InjectedFault).
py::dict callOperator(bool front, const at::Tensor& x, const at::Tensor& weight, std::optional<at::Tensor> bias,
                      std::optional<at::Tensor> z, std::optional<py::object> alpha, std::vector<int64_t> stride,
                      std::vector<int64_t> padding, std::vector<int64_t> dilation, int64_t groups, int activation_mode,
                      const py::dict& options) {
  // A Python float becomes a double Scalar and a complex a complex<double> one; anything else is
  // cast to int64, and pybind11 raises if it cannot be.
  std::optional<at::Scalar> alpha_;
  if (alpha) {
    if (py::isinstance<py::float_>(*alpha)) {
      alpha_ = at::Scalar(alpha->cast<double>());
    } else if (PyComplex_Check(alpha->ptr())) {
      alpha_ = at::Scalar(c10::complex<double>(PyComplex_RealAsDouble(alpha->ptr()), PyComplex_ImagAsDouble(alpha->ptr())));
    } else {
      alpha_ = at::Scalar(alpha->cast<int64_t>());
    }
  }
  // An absent option takes the given fallback; a present one must cast to bool.
  auto flag = [&](const char* name, bool fallback) {
    return options.contains(name) ? options[name].cast<bool>() : fallback;
  };
  TestHost host;
  host.selects_cudnn = flag("cudnn", true);
  host.v8_enabled = flag("v8", true);
  host.benchmark_ = flag("benchmark", false);
  host.deterministic_ = flag("deterministic", false);
  host.allow_tf32_ = flag("allow_tf32", false);
  host.pytorch_flags = flag("pytorch_flags", false);
  // installed is declared after interpreter, so it is destroyed first, uninstalling the
  // interpreter before it is freed.
  std::unique_ptr<BackendInterpreter> interpreter;
  std::optional<quorlin::utils::InstalledCalls<BackendApiCalls>::Scope> installed;
  if (options.contains("gpu")) {
    interpreter = std::make_unique<BackendInterpreter>(options["gpu"].cast<std::string>());
    interpreter->offer_heuristics = flag("heuristics", true);
    interpreter->noted_fallback_first = flag("noted_fallback_first", false);
    if (options.contains("tamper")) {
      interpreter->tamper = options["tamper"].cast<std::string>();
    }
    interpreter->allow_runtime_compiled = flag("runtime_compiled", false);
    if (options.contains("runtime_compiled_engines")) {
      for (const py::handle engine : options["runtime_compiled_engines"]) {
        interpreter->runtime_compiled_engines.insert(engine.cast<int64_t>());
      }
    }
    if (options.contains("available_workspace")) {
      interpreter->available_workspace = options["available_workspace"].cast<size_t>();
    }
    if (options.contains("faults")) {
      for (const py::handle item : options["faults"]) {
        const py::dict spec = py::reinterpret_borrow<py::dict>(item);
        InjectedFault fault;
        fault.call = spec["call"].cast<std::string>();
        TORCH_CHECK(fault.call == "build" || fault.call == "execute" || fault.call == "workspace" ||
                        fault.call == "heuristics",
                    "no such call to fail: ", fault.call);
        // When omitted, a fault gets engine -1 and nth 0, and its status keeps InjectedFault's
        // default.
        fault.engine = spec.contains("engine") ? spec["engine"].cast<int64_t>() : -1;
        fault.nth = spec.contains("nth") ? spec["nth"].cast<int64_t>() : 0;
        if (spec.contains("status")) {
          fault.status = static_cast<cudnnStatus_t>(spec["status"].cast<int>());
        }
        interpreter->faults.push_back(fault);
      }
    }
    installed.emplace(*interpreter);
    // With a GPU description, the v8 back ends run production code through the interpreter rather
    // than ATen.
    host.backends_.real_v8 = true;
    const c10::Device input_device = interpreter->deviceOf(x);
    // Allocations under the guard go to host memory for a CPU input, and otherwise to the input's
    // device index.
    host.record.guarded_place = input_device.is_cpu() ? DeviceMemory::kHost : input_device.index();
    host.backends_.misaligned_output = flag("misaligned_output", false);
  }
  const std::vector<int64_t> output_padding(stride.size(), 0);
  const auto mode = static_cast<cudnnActivationMode_t>(activation_mode);
  at::Tensor result;
  {
    // The operator's name, as its registered kernel gives it.
    const quorlin::utils::detail::OperatorScope scope(kConvolutionOperator);
    // The front makes the choice of path itself; cudnnConvolutionPath takes the cuDNN path
    // directly. Both get transposed=false and zero output padding.
    result = front ? fusedConvolutionForward(host, x, weight, bias, z, alpha_, stride, padding, dilation, false,
                                             output_padding, groups, mode)
                   : cudnnConvolutionPath(host, x, weight, bias, z, alpha_, stride, padding, dilation, false,
                                          output_padding, groups, mode);
  }
  py::dict out;
  out["result"] = result;
  out["calls"] = host.record.calls;
  out["flags"] = host.record.flags;
  out["guarded"] = host.record.guarded_devices;
  out["z"] = host.backends_.z ? py::cast(*host.backends_.z) : py::none();
  out["bias"] = host.backends_.bias ? py::cast(*host.backends_.bias) : py::none();
  if (interpreter) {
    // Every device scope the interpreter opened must be closed by the time the operator returns.
    TORCH_CHECK(interpreter->open_device_scopes == 0, "a device scope was left open");
    out["log"] = interpreter->log;
    out["graphs"] = interpreter->graphs;
    out["notes"] = interpreter->notes;
    out["current_device"] = interpreter->current_device;
    out["built"] = interpreter->built_engines;
    out["executed"] = interpreter->executed_engines;
    out["executed_tags"] = interpreter->executed_tags;
  }
  return out;
}

// Records allocations as device memory while entered (Python: `with`).
class MemoryScope {
 public:
  // Nested entry is refused; the DeviceMemory lives only between enter and exit, and exit without
  // enter does nothing.
  void enter() {
    TORCH_CHECK(!memory_, "already entered");
    memory_ = std::make_unique<DeviceMemory>();
  }
  void exit() {
    memory_.reset();
  }

 private:
  std::unique_ptr<DeviceMemory> memory_;
};

}  // namespace

void bindConvolutionOperator(py::module& m) {
  // The front (the choice of path included) and the cuDNN path alone.
  m.def("fused_convolution", [](const at::Tensor& x, const at::Tensor& weight, std::optional<at::Tensor> bias,
                                std::optional<at::Tensor> z, std::optional<py::object> alpha, std::vector<int64_t> stride,
                                std::vector<int64_t> padding, std::vector<int64_t> dilation, int64_t groups,
                                int activation_mode, const py::dict& options) {
    return callOperator(true, x, weight, bias, z, alpha, stride, padding, dilation, groups, activation_mode, options);
  });
  m.def("cudnn_path", [](const at::Tensor& x, const at::Tensor& weight, std::optional<at::Tensor> bias,
                         std::optional<at::Tensor> z, std::optional<py::object> alpha, std::vector<int64_t> stride,
                         std::vector<int64_t> padding, std::vector<int64_t> dilation, int64_t groups,
                         int activation_mode, const py::dict& options) {
    return callOperator(false, x, weight, bias, z, alpha, stride, padding, dilation, groups, activation_mode, options);
  });
  // The last plan executed, run again on this thread by an interpreter of
  // its own with `device` current, having asked for the handle or not; the
  // variant pack binds only a uid no graph has.  The error of that
  // execution ("" if none).
  m.def("execute_last_plan", [](const std::string& gpu, int device, bool take_handle) {
    // The plan is copied under the lock and executed after the lock is released, since execute
    // locks the same non-recursive mutex to record the plan.
    std::optional<cudnn_frontend::ExecutionPlan_v8> plan;
    {
      std::lock_guard<std::mutex> lock(lastExecutedPlanMutex());
      plan = lastExecutedPlan();
    }
    TORCH_CHECK(plan.has_value(), "no plan was executed");
    BackendInterpreter interpreter(gpu);
    // The previous device is restored after the try block, whether or not the execution threw.
    const c10::Device previous =
        interpreter.exchangeDevice(c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(device)));
    std::string error;
    try {
      if (take_handle) {
        interpreter.handle();
      }
      // A static object, so the one bound pointer has an address that stays valid after the call.
      static int64_t unbound = 0;
      void* pointers[] = {&unbound};
      int64_t uids[] = {'q'};  // no tensor of any graph
      const auto pack = cudnn_frontend::VariantPackBuilder_v8()
                            .setWorkspacePointer(nullptr)
                            .setDataPointers(1, pointers)
                            .setUids(1, uids)
                            .build();
      interpreter.execute(nullptr, *plan, pack);
    } catch (const std::exception& e) {
      error = e.what();
    }
    interpreter.restoreDevice(previous);
    return error;
  });
  // __enter__ returns a reference to the scope itself, so Python never takes ownership of it.
  py::class_<MemoryScope>(m, "DeviceMemory")
      .def(py::init<>())
      .def("__enter__", [](MemoryScope& scope) {
        scope.enter();
        return &scope;
      }, py::return_value_policy::reference)
      .def("__exit__", [](MemoryScope& scope, py::object, py::object, py::object) { scope.exit(); })
      // Tensors made within `with memory.on(k)` are memory of device k.
      .def("on", [](MemoryScope&, int device) { return new PlacementScope(device); });
  // module_local keeps this type's registration private to this extension module.
  py::class_<PlacementScope>(m, "PlacementScope", py::module_local())
      .def("__enter__", [](PlacementScope& p) { p.enter(); })
      .def("__exit__", [](PlacementScope& p, py::args) { p.exit(); });
}

}  // namespace quorlin_test
