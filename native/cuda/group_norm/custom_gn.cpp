// Group normalization with a fused activation (quorlin_cuda::group_norm_act)
// and the channels-last host wrappers of the group-norm kernels.
//
// The operator has no autograd kernel: it serves inference.

#include "cuda/group_norm/custom_gn.h"

#include <initializer_list>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Dispatch.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/util/Exception.h>
#include <torch/library.h>

#include "common/aten_operands.h"
#include "common/operator_errors.h"
#include "common/tensor_checks.h"
#include "cuda/group_norm/gn_kernel.h"
#include "cuda/group_norm/gn_plan.h"
#include "cuda/group_norm/gn_types.h"

namespace quorlin {
namespace cuda {
namespace group_norm {

namespace {

using NamedTensor = std::pair<const char*, const at::Tensor*>;

// What the kernels' guard needs to know of a call.
GnProblem problem_of(
    const at::Tensor& X,
    const at::Tensor& weight,
    const at::Tensor& bias,
    std::initializer_list<const at::Tensor*> others,
    int64_t G,
    double eps) {
  GnProblem p;
  p.dim = X.dim();
  if (p.dim == 4) {
    p.N = X.size(0);
    p.C = X.size(1);
    p.H = X.size(2);
    p.W = X.size(3);
  }
  p.G = G;
  p.weight_dim = weight.dim();
  p.weight_numel = weight.numel();
  p.bias_dim = bias.dim();
  p.bias_numel = bias.numel();
  p.same_device = weight.device() == X.device() && bias.device() == X.device();
  for (const at::Tensor* t : others) {
    p.same_device = p.same_device && t->device() == X.device();
  }
  p.half_statistics = X.scalar_type() == at::kHalf;
  p.eps = eps;
  return p;
}

void check_supported(const char* op, const std::vector<std::string>& reasons) {
  if (reasons.empty()) {
    return;
  }
  std::string joined;
  for (const std::string& r : reasons) {
    joined += (joined.empty() ? "" : "; ") + r;
  }
  TORCH_CHECK(false, "quorlin_cuda::", op, ": unsupported input: ", joined);
}

void check_same_dtype(const char* op, const at::Tensor& X, std::initializer_list<NamedTensor> tensors) {
  for (const auto& [name, t] : tensors) {
    TORCH_CHECK(
        t->scalar_type() == X.scalar_type(), "quorlin_cuda::", op, ": expected ", name, " to have X's dtype ",
        X.scalar_type(), ", got ", t->scalar_type());
  }
}

void check_act_fn_option(const char* op, int64_t act_fn_option) {
  TORCH_CHECK(
      act_fn_option >= 0 && act_fn_option < kNumActFnOptions, "quorlin_cuda::", op,
      ": expected act_fn_option in 0 to ", kNumActFnOptions - 1, ", got ", act_fn_option);
}

// N, C, H, W of a 4-D tensor the guard accepted (they fit int).
struct Nchw {
  explicit Nchw(const at::Tensor& X)
      : N(static_cast<int>(X.size(0))),
        C(static_cast<int>(X.size(1))),
        H(static_cast<int>(X.size(2))),
        W(static_cast<int>(X.size(3))) {}
  int N, C, H, W;
};

bool is_kernel_dtype(at::ScalarType t) {
  return t == at::kFloat || t == at::kDouble || t == at::kHalf || t == at::kBFloat16;
}

}  // namespace

std::tuple<at::Tensor, at::Tensor, at::Tensor> gn_nhwc_fwd(
    at::Tensor X,
    at::Tensor weight,
    at::Tensor bias,
    int64_t G,
    double eps,
    int64_t act_fn_option) {
  TORCH_CHECK(X.is_cuda(), "X must be a CUDA tensor");
  TORCH_CHECK(weight.is_cuda(), "weight must be a CUDA tensor");
  TORCH_CHECK(bias.is_cuda(), "bias must be a CUDA tensor");

  at::Tensor Y, means, rstds;
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, X.scalar_type(), "group_norm_nhwc_forward", [&] {
    check_same_dtype("gn_nhwc_fwd", X, {{"weight", &weight}, {"bias", &bias}});
    check_act_fn_option("gn_nhwc_fwd", act_fn_option);
    check_supported("gn_nhwc_fwd", gn_fwd_unsupported_reasons(problem_of(X, weight, bias, {}, G, eps)));

    const c10::cuda::CUDAGuard device_guard(X.device());
    X = X.contiguous(at::MemoryFormat::ChannelsLast);
    weight = weight.contiguous();
    bias = bias.contiguous();
    const Nchw size(X);
    const at::Tensor X_nhwc = X.permute({0, 2, 3, 1});
    at::Tensor X_out = at::empty_like(X_nhwc);
    means = at::empty({size.N, G}, weight.options());
    rstds = at::empty({size.N, G}, weight.options());
    // eps is added in the accumulation type: a small eps that float16 would
    // round to 0 still keeps rstd finite.
    run_gn_fwd_kernels<scalar_t>(
        X_nhwc.const_data_ptr<scalar_t>(), weight.const_data_ptr<scalar_t>(), bias.const_data_ptr<scalar_t>(), size.N,
        size.H, size.W, size.C, static_cast<int>(G), static_cast<acc_type<scalar_t>>(eps), act_fn_option,
        X_out.mutable_data_ptr<scalar_t>(), means.mutable_data_ptr<scalar_t>(), rstds.mutable_data_ptr<scalar_t>());
    Y = X_out.permute({0, 3, 1, 2});
  });
  return {Y, means, rstds};
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> gn_nhwc_bwd(
    at::Tensor dy,
    at::Tensor X,
    at::Tensor weight,
    at::Tensor bias,
    at::Tensor means,
    at::Tensor rstds,
    int64_t G,
    int64_t act_fn_option) {
  TORCH_CHECK(dy.is_cuda(), "dy must be a CUDA tensor");
  TORCH_CHECK(X.is_cuda(), "X must be a CUDA tensor");
  TORCH_CHECK(weight.is_cuda(), "weight must be a CUDA tensor");
  TORCH_CHECK(bias.is_cuda(), "bias must be a CUDA tensor");
  TORCH_CHECK(means.is_cuda(), "means must be a CUDA tensor");
  TORCH_CHECK(rstds.is_cuda(), "rstds must be a CUDA tensor");

  at::Tensor dX, dweight, dbias;
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, X.scalar_type(), "group_norm_nhwc_backward", [&] {
    check_same_dtype(
        "gn_nhwc_bwd", X,
        {{"dy", &dy}, {"weight", &weight}, {"bias", &bias}, {"means", &means}, {"rstds", &rstds}});
    check_act_fn_option("gn_nhwc_bwd", act_fn_option);
    check_supported(
        "gn_nhwc_bwd", gn_bwd_unsupported_reasons(problem_of(X, weight, bias, {&dy, &means, &rstds}, G, 0.0)));
    TORCH_CHECK(
        dy.sizes() == X.sizes(), "quorlin_cuda::gn_nhwc_bwd: expected dy with X's sizes ", X.sizes(), ", got ",
        dy.sizes());
    TORCH_CHECK(
        means.numel() == X.size(0) * G && rstds.numel() == X.size(0) * G,
        "quorlin_cuda::gn_nhwc_bwd: expected means and rstds with N*G = ", X.size(0) * G, " elements, got ",
        means.numel(), " and ", rstds.numel());

    const c10::cuda::CUDAGuard device_guard(X.device());
    dy = dy.contiguous(at::MemoryFormat::ChannelsLast);
    X = X.contiguous(at::MemoryFormat::ChannelsLast);
    weight = weight.contiguous();
    bias = bias.contiguous();
    means = means.contiguous();
    rstds = rstds.contiguous();
    const Nchw size(X);
    const at::Tensor dy_nhwc = dy.permute({0, 2, 3, 1});
    const at::Tensor X_nhwc = X.permute({0, 2, 3, 1});
    at::Tensor dX_nhwc = at::empty_like(X_nhwc);
    dweight = at::empty({size.C}, X.options());
    dbias = at::empty({size.C}, X.options());
    run_gn_bwd_kernels<scalar_t>(
        dy_nhwc.const_data_ptr<scalar_t>(), X_nhwc.const_data_ptr<scalar_t>(), weight.const_data_ptr<scalar_t>(),
        bias.const_data_ptr<scalar_t>(), means.const_data_ptr<scalar_t>(), rstds.const_data_ptr<scalar_t>(), size.N,
        size.H, size.W, size.C, static_cast<int>(G), act_fn_option, dX_nhwc.mutable_data_ptr<scalar_t>(),
        dweight.mutable_data_ptr<scalar_t>(), dbias.mutable_data_ptr<scalar_t>());
    dX = dX_nhwc.permute({0, 3, 1, 2});
  });
  return {dX, dweight, dbias};
}

}  // namespace group_norm

namespace {

using group_norm::kActGelu;
using group_norm::kActNone;
using group_norm::kActRelu;
using group_norm::kActSilu;

int64_t act_fn_option_of(const std::optional<std::string>& act_fn) {
  if (!act_fn.has_value()) {
    return kActNone;
  }
  if (*act_fn == "relu") {
    return kActRelu;
  }
  if (*act_fn == "silu") {
    return kActSilu;
  }
  if (*act_fn == "gelu") {
    return kActGelu;
  }
  TORCH_CHECK(false, "Unsupported activation function: ", *act_fn);
}

bool defined(const std::optional<at::Tensor>& t) {
  return t.has_value() && t->defined();
}

// Inputs the own kernels are meant for: channels-last 4-D CUDA data with
// both affine parameters.  (A 5-D channels-last input suggests
// ChannelsLast3d and is not taken.)
bool takes_own_path(
    const at::Tensor& input,
    const std::optional<at::Tensor>& weight,
    const std::optional<at::Tensor>& bias,
    at::MemoryFormat memory_format) {
  return input.is_cuda() && input.numel() > 0 && defined(weight) && defined(bias) &&
      memory_format == at::MemoryFormat::ChannelsLast;
}

// True when the kernels cannot serve an own-path call and ATen should.
// Calls that gn_nhwc_fwd rejects with an error (parameters off the GPU, a
// dtype the kernels lack or that differs between tensors) are left to it.
bool kernels_decline(const at::Tensor& X, const at::Tensor& weight, const at::Tensor& bias, int64_t G, double eps) {
  if (!weight.is_cuda() || !bias.is_cuda() || !group_norm::is_kernel_dtype(X.scalar_type()) ||
      weight.scalar_type() != X.scalar_type() || bias.scalar_type() != X.scalar_type()) {
    return false;
  }
  return !group_norm::gn_fwd_unsupported_reasons(group_norm::problem_of(X, weight, bias, {}, G, eps)).empty();
}

at::Tensor aten_group_norm_act(
    const at::Tensor& input,
    int64_t num_groups,
    const std::optional<at::Tensor>& weight_opt,
    const std::optional<at::Tensor>& bias_opt,
    double eps,
    const std::optional<std::string>& act_fn_opt,
    at::MemoryFormat memory_format) {
  at::Tensor out = utils::atenCall([&] {
    return at::group_norm(
        utils::withoutSelfOverlap(input), num_groups, utils::withoutSelfOverlap(weight_opt),
        utils::withoutSelfOverlap(bias_opt), eps, /*cudnn_enabled=*/true);
  });
  switch (act_fn_option_of(act_fn_opt)) {
    case kActRelu:
      at::relu_(out);
      break;
    case kActSilu:
      at::silu_(out);
      break;
    case kActGelu:
      at::gelu_(out);  // the erf form, as on the own kernels
      break;
    default:
      break;
  }
  // ATen's layout differs between devices (CUDA and meta give contiguous
  // results); the own kernels give the input's format.  Every path returns
  // that format, so a traced (meta) result matches the real one.
  return out.contiguous(memory_format);
}

}  // namespace

at::Tensor group_norm_act(
    const at::Tensor& input,
    int64_t num_groups,
    const std::optional<at::Tensor>& weight_opt,
    const std::optional<at::Tensor>& bias_opt,
    double eps,
    bool /*cudnn_enabled*/,
    const std::optional<std::string>& act_fn_opt) {
  const at::MemoryFormat memory_format = input.suggest_memory_format();
  if (takes_own_path(input, weight_opt, bias_opt, memory_format)) {
    const int64_t act_fn_option = act_fn_option_of(act_fn_opt);
    const at::Tensor X = input.contiguous(at::MemoryFormat::ChannelsLast);
    const at::Tensor weight = weight_opt->contiguous();
    const at::Tensor bias = bias_opt->contiguous();
    if (!kernels_decline(X, weight, bias, num_groups, eps)) {
      return std::get<0>(group_norm::gn_nhwc_fwd(X, weight, bias, num_groups, eps, act_fn_option));
    }
  }
  // A meta tensor among real ones would select the meta path and return a
  // result that was never computed: parameters on another device than the
  // input are refused in the operators' common words.  (The own kernels
  // refuse parameters off the GPU in their own.)
  utils::checkSameDevice(
      "quorlin_cuda::group_norm_act",
      {{"input", &input}, {"weight", utils::optionalArg(weight_opt)}, {"bias", utils::optionalArg(bias_opt)}});
  return aten_group_norm_act(input, num_groups, weight_opt, bias_opt, eps, act_fn_opt, memory_format);
}

}  // namespace cuda
}  // namespace quorlin

TORCH_LIBRARY_FRAGMENT(quorlin_cuda, m) {
  m.def(torch::schema(
      "group_norm_act(Tensor input, int num_groups, Tensor? weight=None, Tensor? bias=None, float eps=1e-05, "
      "bool cudnn_enabled=True, str? act_fn=None) -> Tensor",
      c10::AliasAnalysisKind::FROM_SCHEMA));
}

TORCH_LIBRARY_IMPL(quorlin_cuda, DefaultBackend, m) {
  // ATen's refusals name the operator.
  m.impl(
      "group_norm_act",
      TORCH_FN((quorlin::utils::NamedKernel<"quorlin_cuda::group_norm_act", &quorlin::cuda::group_norm_act>::call)));
}
