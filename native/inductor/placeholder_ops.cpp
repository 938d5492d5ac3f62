// The quorlin_inductor placeholder operators.
//
// TorchInductor lowerings pattern-match these operators and replace them with
// tuned kernels.  Wherever they are not replaced (eager calls, tracing on meta
// and fake tensors, the fallback choice offered to autotuning) they run as the
// reference implementations below, composed of ATen operators.  The same
// callables are bound under DefaultBackend and Meta, so every operator also
// produces correctly shaped and typed results on meta inputs.

#include <ATen/ATen.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>
#include <torch/library.h>

#include <optional>
#include <string>
#include <vector>

#include "common/aten_operands.h"
#include "common/attention_layout.h"
#include "common/general_epilogue.h"
#include "common/operator_errors.h"
#include "common/scaled_mm_operands.h"
#include "common/states.h"
#include "common/tensor_checks.h"
#include "common/torch_compat.h"

namespace quorlin {
namespace inductor {

using at::Scalar;
using at::ScalarType;
using at::Tensor;
using std::optional;

namespace {

constexpr const char* kFastAccumEnv = "QUORLIN_GEMM_USE_FAST_ACCUM";

// The float8 dtypes the linear fast paths know (not Float8_e8m0fnu, which is
// a scale format).
bool isFloat8(ScalarType t) {
  return t == ScalarType::Float8_e5m2 || t == ScalarType::Float8_e4m3fn ||
      t == ScalarType::Float8_e5m2fnuz || t == ScalarType::Float8_e4m3fnuz;
}

bool isLowPrecision(ScalarType t) {
  return t == ScalarType::Char || isFloat8(t);
}

// `t`, or a copy of it with exactly these strides when its own differ.
Tensor withStrides(const Tensor& t, at::IntArrayRef strides) {
  if (t.strides().equals(strides)) {
    return t;
  }
  Tensor copy = at::empty_strided(t.sizes(), strides, t.options());
  copy.copy_(t);
  return copy;
}

// `sizes` with its last entry replaced by `last`.
std::vector<int64_t> withLastSize(at::IntArrayRef sizes, int64_t last) {
  std::vector<int64_t> shape = sizes.vec();
  shape.back() = last;
  return shape;
}

bool isScaledMmOutputType(ScalarType t) {
  return t == ScalarType::Float || t == ScalarType::BFloat16 || t == ScalarType::Half ||
      t == ScalarType::Float8_e4m3fn || t == ScalarType::Float8_e5m2;
}

// What PyTorch's scaled matrix multiply refuses on every device, checked on
// real and meta inputs alike, so that tracing accepts the calls that run.
// `op` names the operator called.
// (Layout and scale-shape rules come from `_scaled_mm` itself, whose meta
// function the meta path calls.)
void checkScaledMatmulArgs(
    const char* op,
    const Tensor& input,
    const Tensor& weight,
    const optional<Tensor>& bias,
    optional<ScalarType> out_dtype,
    const optional<Tensor>& scale_a,
    const optional<Tensor>& scale_b,
    const optional<Tensor>& scale_result) {
  utils::checkSameDevice(
      op,
      {{"input", &input},
       {"weight", &weight},
       {"bias", utils::optionalArg(bias)},
       {"scale_a", utils::optionalArg(scale_a), utils::OtherDevice::Cpu},
       {"scale_b", utils::optionalArg(scale_b), utils::OtherDevice::Cpu},
       {"scale_result", utils::optionalArg(scale_result), utils::OtherDevice::Cpu}});
  // The result replaces the input's last dimension: a 0-D input has none.
  TORCH_CHECK(input.dim() >= 1, op, ": expected input to have at least one dimension, got a 0-D tensor");
  TORCH_CHECK(weight.dim() == 2, op, ": expected weight to be 2-D [N, K], got a ", weight.dim(), "-D tensor");
  TORCH_SYM_CHECK(
      input.sym_size(-1).sym_eq(weight.sym_size(1)),
      op, ": expected the last dimension of input to match weight [N, K], got input of shape ", input.sym_sizes(),
      " and weight of shape ", weight.sym_sizes());
  for (const auto& [name, t] : {std::pair{"input", &input}, std::pair{"weight", &weight}}) {
    const ScalarType type = t->scalar_type();
    TORCH_CHECK(
        type == ScalarType::Float8_e4m3fn || type == ScalarType::Float8_e5m2,
        op, ": expected ", name, " of Float8_e4m3fn or Float8_e5m2, got ", type);
  }
  const ScalarType out_type = out_dtype.value_or(input.scalar_type());
  TORCH_CHECK(
      isScaledMmOutputType(out_type),
      op, ": expected out_dtype of Float, BFloat16, Half, Float8_e4m3fn or Float8_e5m2, got ", out_type);
  if (bias.has_value()) {
    TORCH_SYM_CHECK(
        bias->sym_numel().sym_eq(weight.sym_size(0)),
        "Bias must be size ", weight.sym_size(0), " but got ", bias->sym_numel());
    // The bias dtypes some device adds (CUDA Half and BFloat16, the CPU also
    // Float and the two Float8 types) are the output dtypes; no device takes
    // another, but `_scaled_mm`'s meta function does not look.
    TORCH_CHECK(
        isScaledMmOutputType(bias->scalar_type()),
        op, ": expected bias of Float, BFloat16, Half, Float8_e4m3fn or Float8_e5m2, got ", bias->scalar_type());
  }
  // Every scale is converted to float32 (a CPU one by its value): only real
  // numbers convert, on every device alike.
  for (const auto& [name, scale] :
       {std::pair{"scale_a", &scale_a}, std::pair{"scale_b", &scale_b}, std::pair{"scale_result", &scale_result}}) {
    TORCH_CHECK(
        !scale->has_value() || utils::isScaleType((*scale)->scalar_type()),
        op, ": expected ", name, " of a real floating-point or integer dtype, got ", (*scale)->scalar_type());
  }
  // A CPU scale is read with item(), which needs exactly one element.
  for (const auto& [name, scale] : {std::pair{"scale_a", &scale_a}, std::pair{"scale_b", &scale_b}}) {
    if (scale->has_value() && (*scale)->is_cpu()) {
      TORCH_CHECK(
          (*scale)->numel() == 1, op, ": expected ", name, " on the CPU to have one element, got ",
          (*scale)->numel());
    }
  }
  // The result scale is one factor wherever it lives (`_scaled_mm`'s own
  // meta function does not check it).
  if (scale_result.has_value()) {
    TORCH_SYM_CHECK(
        scale_result->sym_numel().sym_eq(1), op, ": expected scale_result to have one element, got ",
        scale_result->sym_numel());
  }
}

// The scales as `_scaled_mm` gets them: float32 tensors on the input's
// device, whatever dtype they come with.  The dtype rule must not depend on
// where a scale lives: under fake tensors the meta kernel sees every scale as
// a meta tensor, CPU ones included.  A (one-element) CPU scale becomes a new
// tensor holding its value: no host-to-device copy, which a CUDA graph
// capture would refuse.  Meta inputs need no value: an empty float32 tensor
// of the scale's shape stands in.
optional<Tensor> scaleForScaledMm(const optional<Tensor>& scale, const Tensor& input) {
  if (!scale.has_value()) {
    return scale;
  }
  const at::TensorOptions options = input.options().dtype(at::kFloat);
  if (input.is_meta()) {
    return at::empty_symint(scale->sym_sizes(), options);
  }
  if (scale->is_cpu()) {
    return at::full({1}, scale->item(), options);
  }
  return utils::withoutSelfOverlap(*scale).to(options);
}

}  // namespace

namespace {

// scaled_matmul, its refusals naming `op` (the operator called).
Tensor scaledMatmul(
    const char* op,
    const Tensor& input,
    const Tensor& weight,
    const optional<Tensor>& bias_opt,
    optional<ScalarType> out_dtype,
    const optional<Tensor>& scale_a_opt,
    const optional<Tensor>& scale_b_opt,
    const optional<Tensor>& scale_result_opt,
    bool use_fast_accum) {
  checkScaledMatmulArgs(op, input, weight, bias_opt, out_dtype, scale_a_opt, scale_b_opt, scale_result_opt);
  const Tensor input_ = input.contiguous();
  const Tensor weight_ = weight.contiguous();
  const auto [tmp, weight_t] = utils::scaledMmOperands(input_, weight_);
  const optional<Tensor> scale_a = scaleForScaledMm(scale_a_opt, input_);
  const optional<Tensor> scale_b = scaleForScaledMm(scale_b_opt, input_);
  const optional<Tensor> scale_result = scaleForScaledMm(scale_result_opt, input_);
  // The CPU's scaled matrix multiply adds the bias to a float32 product,
  // where a Float8 bias does not promote (its oneDNN path takes one, its
  // own loop does not): a Float8 bias goes in as its exact float32 value.
  optional<Tensor> bias = utils::withoutSelfOverlap(bias_opt);
  if (bias.has_value() && input_.is_cpu() && isFloat8(bias->scalar_type())) {
    bias = bias->to(at::kFloat);
  }

  // Unset means no fast accumulation.  Meta inputs run `_scaled_mm`'s own
  // meta function on the operands the real call gets, without reading the
  // environment (the flag changes nothing about the result's shape).
  const bool fast_accum =
      use_fast_accum || (!input_.is_meta() && utils::getEnvVar<bool>(kFastAccumEnv, false).value_or(false));

  // No out_dtype means the input's dtype, and is passed as that: the CPU
  // kernel applies scale_result only to an out_dtype it is given.
  const Tensor product = compat::scaledMm(
      tmp, weight_t, bias, out_dtype.value_or(input_.scalar_type()), scale_a, scale_b, scale_result, fast_accum);
  std::vector<c10::SymInt> output_shape = input_.sym_sizes().vec();
  output_shape.back() = weight_.sym_size(0);
  return product.reshape_symint(output_shape);
}

}  // namespace

Tensor scaled_matmul(
    const Tensor& input,
    const Tensor& weight,
    const optional<Tensor>& bias_opt,
    optional<ScalarType> out_dtype,
    const optional<Tensor>& scale_a_opt,
    const optional<Tensor>& scale_b_opt,
    const optional<Tensor>& scale_result_opt,
    bool use_fast_accum) {
  return scaledMatmul(
      "quorlin_inductor::scaled_matmul", input, weight, bias_opt, out_dtype, scale_a_opt, scale_b_opt,
      scale_result_opt, use_fast_accum);
}

Tensor scaled_matmul_add_activation(
    const Tensor& input,
    const Tensor& weight,
    const optional<Tensor>& bias_opt,
    const optional<Tensor>& other_opt,
    const optional<c10::string_view>& activation_opt,
    optional<ScalarType> out_dtype,
    const optional<Tensor>& scale_a_opt,
    const optional<Tensor>& scale_b_opt,
    const optional<Tensor>& scale_result_opt,
    bool use_fast_accum) {
  constexpr const char* kOp = "quorlin_inductor::scaled_matmul_add_activation";
  utils::checkSameDevice(
      kOp, {{"input", &input}, {"other", utils::optionalArg(other_opt), utils::OtherDevice::CpuScalar}});
  Tensor out = scaledMatmul(
      kOp, input, weight, bias_opt, out_dtype, scale_a_opt, scale_b_opt, scale_result_opt, use_fast_accum);
  if (other_opt.has_value()) {
    const Tensor other = utils::withoutSelfOverlap(*other_opt);
    // Symbolic sizes under fake tensors with dynamic shapes: comparing them
    // guards on equality instead of specialising every dimension.
    if (out.scalar_type() == other.scalar_type() && out.sym_sizes() == other.sym_sizes()) {
      out.add_(other);
    } else {
      out = at::add(out, other);
    }
  }
  if (activation_opt.has_value()) {
    const c10::string_view activation = *activation_opt;
    if (activation == "relu") {
      out.relu_();
    } else if (activation == "gelu") {
      at::gelu_(out, "tanh");
    } else {
      TORCH_CHECK(false, "Unsupported activation: ", activation);
    }
  }
  return out;
}

Tensor gated_gelu_split(
    const Tensor& input,
    const Tensor& mat1,
    const Tensor& mat2,
    const optional<Tensor>& bias1,
    const optional<Tensor>& bias2) {
  constexpr const char* kOp = "quorlin_inductor::gated_gelu_split";
  utils::checkSameDevice(
      kOp,
      {{"input", &input},
       {"mat1", &mat1},
       {"mat2", &mat2},
       {"bias1", utils::optionalArg(bias1)},
       {"bias2", utils::optionalArg(bias2)}});
  // Halves of different widths would broadcast (a width of 1) in the product
  // instead of failing.  Other shape errors are mm's and addmm's.
  if (mat1.dim() == 2 && mat2.dim() == 2) {
    TORCH_SYM_CHECK(
        mat1.sym_size(1).sym_eq(mat2.sym_size(1)),
        kOp, ": expected mat1 and mat2 of one width (the value and the gate projection), got ",
        mat1.sym_sizes(), " and ", mat2.sym_sizes());
  }
  const Tensor input_ = utils::withoutSelfOverlap(input);
  const Tensor mat1_ = utils::withoutSelfOverlap(mat1);
  const Tensor mat2_ = utils::withoutSelfOverlap(mat2);
  Tensor mm_out_1 =
      bias1.has_value() ? at::addmm(utils::withoutSelfOverlap(*bias1), input_, mat1_) : at::mm(input_, mat1_);
  Tensor mm_out_2 =
      bias2.has_value() ? at::addmm(utils::withoutSelfOverlap(*bias2), input_, mat2_) : at::mm(input_, mat2_);
  at::gelu_(mm_out_2, "tanh");
  mm_out_1.mul_(mm_out_2);
  return mm_out_1;
}

Tensor gated_gelu(const Tensor& input, const Tensor& mat1, const optional<Tensor>& bias) {
  constexpr const char* kOp = "quorlin_inductor::gated_gelu";
  utils::checkSameDevice(kOp, {{"input", &input}, {"mat1", &mat1}, {"bias", utils::optionalArg(bias)}});
  // The last dimension holds the value half followed by the gate half; an odd
  // width would give halves of different widths (and broadcast silently for
  // width 3), a width below 2 no second half at all.
  auto checkSplittable = [&](const Tensor& t, const char* name) {
    TORCH_CHECK(
        t.dim() >= 1, kOp, ": expected ", name, " to have at least one dimension, got a ", t.dim(), "-D tensor");
    const c10::SymInt width = t.sym_size(-1);
    TORCH_SYM_CHECK(
        width.sym_ge(2).sym_and((width % 2).sym_eq(0)),
        kOp, ": expected the last dimension of ", name, " to be even and at least 2, got ", width);
  };
  checkSplittable(mat1, "mat1");
  if (bias.has_value()) {
    checkSplittable(*bias, "bias");
    // As for the unfused `input @ mat1 + bias`: halves of another width
    // would broadcast (a width of 1) instead of failing.
    TORCH_SYM_CHECK(
        bias->sym_size(-1).sym_eq(mat1.sym_size(-1)),
        kOp, ": expected the last dimension of bias to match mat1's (", mat1.sym_size(-1), "), got ",
        bias->sym_size(-1));
  }

  const std::vector<Tensor> mats = mat1.chunk(2, -1);
  optional<Tensor> bias1;
  optional<Tensor> bias2;
  if (bias.has_value()) {
    const std::vector<Tensor> biases = bias->chunk(2, -1);
    bias1 = biases[0];
    bias2 = biases[1];
  }
  return gated_gelu_split(input, mats[0], mats[1], bias1, bias2);
}

Tensor quantized_fused_attention(
    const Tensor& query,
    const Tensor& key,
    const Tensor& value,
    const Tensor& query_scale,
    const Tensor& key_scale,
    const optional<Tensor>& attn_mask,
    double dropout_p,
    bool is_causal,
    optional<double> scale) {
  constexpr const char* kOp = "quorlin_inductor::quantized_fused_attention";
  utils::checkSameDevice(
      kOp,
      {{"query", &query},
       {"key", &key},
       {"value", &value},
       {"query_scale", &query_scale, utils::OtherDevice::Cpu},
       {"key_scale", &key_scale, utils::OtherDevice::Cpu},
       {"attn_mask", utils::optionalArg(attn_mask), utils::OtherDevice::CpuScalar}});
  // ATen's CPU kernel reads past the shorter of the two (NaN or stale
  // values), its meta function fails in a batched product: refused alike.
  if (key.dim() >= 2 && value.dim() >= 2) {
    TORCH_SYM_CHECK(
        key.sym_size(-2).sym_eq(value.sym_size(-2)),
        kOp, ": Key and Value must have the same sequence length, got key of shape ", key.sym_sizes(),
        " and value of shape ", value.sym_sizes());
  }
  // A 0-dim CPU mask is a scalar, which fake tensors let join tensors of any
  // device: its value joins the query's device (read on the host, written by
  // a fill kernel), as ATen's fused kernels take masks on that device only.
  optional<Tensor> mask = utils::withoutSelfOverlap(attn_mask);
  if (mask && mask->defined() && mask->dim() == 0 && mask->is_cpu() && !query.is_cpu()) {
    mask = at::scalar_tensor(mask->item(), query.options().dtype(mask->scalar_type()));
  }
  // A mask broadcasts against [..., s_q, s_kv], as the meta function takes
  // it; ATen's kernels read its last two sizes.  A 0-dim or 1-D mask gets
  // the leading sizes of 1 that broadcasting would give it.
  while (mask && mask->defined() && mask->dim() < 2) {
    mask = mask->unsqueeze(0);
  }
  return utils::namingOperator(kOp, [&] {
    // Dequantised in float32 (or value's dtype where it is wider): an
    // integer, bool or half-precision scale must not truncate or round the
    // operand before the product.  A CPU scale joins the operand's device.
    const ScalarType compute_type = at::promote_types(at::kFloat, value.scalar_type());
    auto dequantize = [&](const Tensor& t, const Tensor& t_scale) {
      return (utils::withoutSelfOverlap(t).to(compute_type) *
              utils::withoutSelfOverlap(t_scale).to(t.device(), compute_type))
          .to(value);
    };
    const Tensor key_ = dequantize(key, key_scale);
    const Tensor query_ = dequantize(query, query_scale);
    const Tensor out = at::scaled_dot_product_attention(
        query_, key_, utils::withoutSelfOverlap(value), mask, dropout_p, is_causal, scale);
    // ATen's fused kernels lay the result out like the query, its math path
    // and meta functions contiguously: every path gives the query's layout.
    return utils::inQueryLayout(out, query);
  });
}

namespace {

// linear_epilogue, its refusals naming `op` (the operator called).
Tensor linearEpilogue(
    const char* op,
    const Tensor& input_arg,
    const optional<Tensor>& weight_arg,
    const optional<Tensor>& bias_arg,
    const std::vector<std::string>& epilogue_ops,
    const std::vector<optional<Tensor>>& epilogue_tensor_args_arg,
    const std::vector<optional<Scalar>>& epilogue_scalar_args) {
  // Reject a malformed program, or tensors on different devices, before any
  // work.
  utils::checkEpilogueProgram(op, epilogue_ops, epilogue_tensor_args_arg, epilogue_scalar_args);
  {
    std::vector<std::string> names;
    for (size_t i = 0; i < epilogue_tensor_args_arg.size(); ++i) {
      names.push_back("epilogue_tensor_args[" + std::to_string(i) + "]");
    }
    std::vector<utils::DeviceArg> args{
        {"input", &input_arg}, {"weight", utils::optionalArg(weight_arg)}, {"bias", utils::optionalArg(bias_arg)}};
    for (size_t i = 0; i < epilogue_tensor_args_arg.size(); ++i) {
      args.push_back(
          {names[i].c_str(), utils::optionalArg(epilogue_tensor_args_arg[i]), utils::OtherDevice::CpuScalar});
    }
    utils::checkSameDevice(op, args);
  }
  // Every operand below reaches ATen.
  const Tensor input = utils::withoutSelfOverlap(input_arg);
  const optional<Tensor> weight = utils::withoutSelfOverlap(weight_arg);
  const optional<Tensor> bias = utils::withoutSelfOverlap(bias_arg);
  const std::vector<optional<Tensor>> epilogue_tensor_args = utils::withoutSelfOverlap(epilogue_tensor_args_arg);

  const ScalarType input_scalar_type = input.scalar_type();
  Tensor linear_out;

  if (!weight.has_value()) {
    // The linear stage is the identity plus the bias.  The schema declares
    // `input` neither aliased nor mutated, and the epilogue works in place:
    // it runs on a new tensor.
    linear_out = bias.has_value() ? at::add(input, *bias) : input.clone();
  } else if (!isLowPrecision(input_scalar_type) && !isLowPrecision(weight->scalar_type())) {
    linear_out = at::linear(input, *weight, bias);
  } else {
    TORCH_CHECK(!bias.has_value(), "bias is not supported for int8 and float8 types");
    const ScalarType weight_scalar_type = weight->scalar_type();
    const bool input_low = isLowPrecision(input_scalar_type);
    const bool weight_low = isLowPrecision(weight_scalar_type);

    // The dtype in which the low-precision linear produces its result.
    // The epilogue may name one that holds the product exactly: a
    // floating-point or complex one, or int32/int64 for two int8 operands
    // (whose product is an int32).  Another integer or bool dtype would
    // truncate the product itself (1.5 * 1.5 as 1, 5 as true): the product
    // is then float32, and the steps promote and convert it.
    const bool int8_operands = input_scalar_type == ScalarType::Char && weight_scalar_type == ScalarType::Char;
    auto holdsProduct = [&](ScalarType t) {
      return at::isFloatingType(t) || at::isComplexType(t) ||
          (int8_operands && (t == ScalarType::Int || t == ScalarType::Long));
    };
    ScalarType compute_type = at::kFloat;
    if (input_low && weight_low) {
      for (size_t i = 0; i < epilogue_ops.size(); ++i) {
        optional<ScalarType> named;
        if (epilogue_ops[i] == "to_dtype") {
          named = utils::epilogueDtypeFromCode(op, i, epilogue_scalar_args[i]);
        } else if (epilogue_tensor_args[i].has_value()) {
          named = epilogue_tensor_args[i]->scalar_type();
        }
        if (named.has_value()) {
          if (holdsProduct(*named)) {
            compute_type = *named;
          }
          break;
        }
      }
    } else if (input_low) {
      compute_type = weight_scalar_type;
    } else {
      compute_type = input_scalar_type;
    }

    auto fallback = [&]() {
      Tensor input_ = input;
      Tensor weight_ = *weight;
      if (isFloat8(input_scalar_type) && isFloat8(weight_scalar_type)) {
        input_ = input_.contiguous();
        weight_ = weight_.contiguous();
      }
      return at::linear(input_.to(compute_type), weight_.to(compute_type));
    };

    const bool fp8_path = !input.is_meta() && input.is_cuda() && isFloat8(input_scalar_type) &&
        isFloat8(weight_scalar_type) && input_scalar_type != ScalarType::Float8_e5m2 &&
        weight_scalar_type != ScalarType::Float8_e5m2;
    // PyTorch's int8 matmul returns garbage (stale memory included) for an
    // inner dimension of 1, and for operands whose size-1 dimensions carry
    // unusual strides: it runs only with K >= 2, on operands with exactly
    // the canonical strides.
    const bool int8_path = !input.is_meta() && int8_operands && input.dim() >= 1 && input.size(-1) >= 2;

    if (fp8_path) {
      // Any PyTorch error (shape, alignment, architecture) means the fast path
      // does not apply here: the fallback computes the same function.
      try {
        const Tensor input_ = input.contiguous();
        const Tensor weight_ = weight->contiguous();
        const Tensor input_reshaped = input_.reshape({-1, input_.size(-1)});
        const Tensor product = compat::scaledMm(
            input_reshaped,
            weight_.t(),
            /*bias=*/std::nullopt,
            compute_type,
            /*scale_a=*/std::nullopt,
            /*scale_b=*/std::nullopt,
            /*scale_result=*/std::nullopt,
            /*use_fast_accum=*/false);
        linear_out = product.reshape(withLastSize(input_.sizes(), weight_.size(0)));
      } catch (const c10::Error&) {
        linear_out = fallback();
      }
    } else if (int8_path) {
      try {
        const int64_t k = input.size(-1);
        const Tensor input_reshaped = withStrides(input.reshape({-1, k}), {k, 1});
        const Tensor int_mm_out = at::_int_mm(input_reshaped, withStrides(*weight, {k, 1}).t());
        linear_out = int_mm_out.reshape(withLastSize(input.sizes(), weight->size(0))).to(compute_type);
      } catch (const c10::Error&) {
        linear_out = fallback();
      }
    } else {
      linear_out = fallback();
    }
  }

  return utils::general_epilogue(linear_out, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args);
}

}  // namespace

Tensor linear_epilogue(
    const Tensor& input,
    const optional<Tensor>& weight,
    const optional<Tensor>& bias,
    const std::vector<std::string>& epilogue_ops,
    const std::vector<optional<Tensor>>& epilogue_tensor_args,
    const std::vector<optional<Scalar>>& epilogue_scalar_args) {
  return linearEpilogue(
      "quorlin_inductor::linear_epilogue", input, weight, bias, epilogue_ops, epilogue_tensor_args,
      epilogue_scalar_args);
}

namespace {

// Registered kernels: optional tensors and lists by value, as the dispatcher
// hands them over, forwarded unchanged.

Tensor scaled_matmul_kernel(
    const Tensor& input,
    const Tensor& weight,
    optional<Tensor> bias,
    optional<ScalarType> out_dtype,
    optional<Tensor> scale_a,
    optional<Tensor> scale_b,
    optional<Tensor> scale_result,
    bool use_fast_accum) {
  return scaled_matmul(input, weight, bias, out_dtype, scale_a, scale_b, scale_result, use_fast_accum);
}

Tensor scaled_matmul_add_activation_kernel(
    const Tensor& input,
    const Tensor& weight,
    optional<Tensor> bias,
    optional<Tensor> other,
    optional<c10::string_view> activation,
    optional<ScalarType> out_dtype,
    optional<Tensor> scale_a,
    optional<Tensor> scale_b,
    optional<Tensor> scale_result,
    bool use_fast_accum) {
  return scaled_matmul_add_activation(
      input, weight, bias, other, activation, out_dtype, scale_a, scale_b, scale_result, use_fast_accum);
}

Tensor linear_epilogue_kernel(
    const Tensor& input,
    optional<Tensor> weight,
    optional<Tensor> bias,
    std::vector<std::string> epilogue_ops,
    std::vector<optional<Tensor>> epilogue_tensor_args,
    std::vector<optional<Scalar>> epilogue_scalar_args) {
  return linear_epilogue(input, weight, bias, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args);
}

// linear_epilogue whose only step converts the result to `out_dtype`.
Tensor linear_out_dtype_kernel(
    const Tensor& input,
    optional<Tensor> weight,
    optional<Tensor> bias,
    optional<ScalarType> out_dtype) {
  std::vector<std::string> ops;
  std::vector<optional<Tensor>> tensor_args;
  std::vector<optional<Scalar>> scalar_args;
  if (out_dtype.has_value()) {
    ops.emplace_back("to_dtype");
    tensor_args.emplace_back(std::nullopt);
    scalar_args.emplace_back(Scalar(static_cast<int64_t>(*out_dtype)));
  }
  constexpr const char* kOp = "quorlin_inductor::linear_out_dtype";
  return utils::namingOperator(kOp, [&] { return linearEpilogue(kOp, input, weight, bias, ops, tensor_args, scalar_args); });
}

Tensor gated_gelu_kernel(const Tensor& input, const Tensor& mat1, optional<Tensor> bias) {
  return gated_gelu(input, mat1, bias);
}

Tensor gated_gelu_split_kernel(
    const Tensor& input,
    const Tensor& mat1,
    const Tensor& mat2,
    optional<Tensor> bias1,
    optional<Tensor> bias2) {
  return gated_gelu_split(input, mat1, mat2, bias1, bias2);
}

Tensor quantized_fused_attention_kernel(
    const Tensor& query,
    const Tensor& key,
    const Tensor& value,
    const Tensor& query_scale,
    const Tensor& key_scale,
    optional<Tensor> attn_mask,
    double dropout_p,
    bool is_causal,
    optional<double> scale) {
  return quantized_fused_attention(query, key, value, query_scale, key_scale, attn_mask, dropout_p, is_causal, scale);
}

template <typename Module>
void bindKernels(Module& m) {
  m.impl("scaled_matmul", TORCH_FN(scaled_matmul_kernel));
  m.impl("scaled_matmul_add_activation", TORCH_FN(scaled_matmul_add_activation_kernel));
  m.impl("linear_epilogue", TORCH_FN(linear_epilogue_kernel));
  m.impl("linear_out_dtype", TORCH_FN(linear_out_dtype_kernel));
  m.impl("gated_gelu", TORCH_FN(gated_gelu_kernel));
  m.impl("gated_gelu_split", TORCH_FN(gated_gelu_split_kernel));
  m.impl("quantized_fused_attention", TORCH_FN(quantized_fused_attention_kernel));
}

}  // namespace

}  // namespace inductor
}  // namespace quorlin

TORCH_LIBRARY_FRAGMENT(quorlin_inductor, m) {
  m.def(
      "scaled_matmul(Tensor input, Tensor weight, Tensor? bias=None, ScalarType? out_dtype=None, "
      "Tensor? scale_a=None, Tensor? scale_b=None, Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor");
  m.def(
      "scaled_matmul_add_activation(Tensor input, Tensor weight, Tensor? bias=None, Tensor? other=None, "
      "str? activation=None, ScalarType? out_dtype=None, Tensor? scale_a=None, Tensor? scale_b=None, "
      "Tensor? scale_result=None, bool use_fast_accum=False) -> Tensor");
  m.def(
      "linear_epilogue(Tensor input, Tensor? weight, Tensor? bias, str[] epilogue_ops, "
      "Tensor?[] epilogue_tensor_args, Scalar?[] epilogue_scalar_args) -> Tensor");
  m.def("linear_out_dtype(Tensor input, Tensor? weight, Tensor? bias=None, ScalarType? out_dtype=None) -> Tensor");
  m.def("gated_gelu(Tensor input, Tensor mat1, Tensor? bias=None) -> Tensor");
  m.def(
      "gated_gelu_split(Tensor input, Tensor mat1, Tensor mat2, Tensor? bias1=None, Tensor? bias2=None) -> Tensor");
  m.def(
      "quantized_fused_attention(Tensor query, Tensor key, Tensor value, Tensor query_scale, Tensor key_scale, "
      "Tensor? attn_mask=None, float dropout_p=0.0, bool is_causal=False, float? scale=None) -> Tensor");
}

TORCH_LIBRARY_IMPL(quorlin_inductor, DefaultBackend, m) {
  quorlin::inductor::bindKernels(m);
}

TORCH_LIBRARY_IMPL(quorlin_inductor, Meta, m) {
  quorlin::inductor::bindKernels(m);
}
