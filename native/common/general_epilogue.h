#pragma once

// Interpreter for elementwise epilogue programs.
//
// A program is three parallel lists read by position: the name of step i, its
// optional tensor operand T and its optional scalar operand S.  Two-operand
// steps use T when present and S otherwise.  Steps work in place on the running
// result whenever the operand has the result's dtype; the reversed forms
// ("rsub", "rdiv", "rpow", ...) write through ATen's out variants so that a
// chain of steps on a fresh tensor allocates nothing.

#include <ATen/ATen.h>
#include <ATen/ExpandUtils.h>
#include <ATen/ScalarOps.h>
#include <c10/core/ScalarType.h>

#include <optional>
#include <string>
#include <vector>

namespace quorlin {
namespace utils {

enum class EpilogueOperand {
  None,         // unary: T and S are ignored
  TensorOrScalar,
  Tensor,       // needs T
  DtypeCode,    // needs S holding the integer code of a ScalarType
};

struct EpilogueOpInfo {
  const char* name;
  EpilogueOperand operand;
};

// The known names, in the order they are matched.
inline constexpr EpilogueOpInfo kEpilogueOps[] = {
    {"relu", EpilogueOperand::None},
    {"sigmoid", EpilogueOperand::None},
    {"silu", EpilogueOperand::None},
    {"tanh", EpilogueOperand::None},
    {"gelu", EpilogueOperand::None},
    {"neg", EpilogueOperand::None},
    {"abs", EpilogueOperand::None},
    {"log", EpilogueOperand::None},
    {"to_dtype", EpilogueOperand::DtypeCode},
    {"add", EpilogueOperand::TensorOrScalar},
    {"sub", EpilogueOperand::TensorOrScalar},
    {"rsub", EpilogueOperand::TensorOrScalar},
    {"mul", EpilogueOperand::TensorOrScalar},
    {"div", EpilogueOperand::TensorOrScalar},
    {"rdiv", EpilogueOperand::TensorOrScalar},
    {"clamp_min", EpilogueOperand::TensorOrScalar},
    {"rclamp_min", EpilogueOperand::TensorOrScalar},
    {"clamp_max", EpilogueOperand::TensorOrScalar},
    {"rclamp_max", EpilogueOperand::TensorOrScalar},
    {"maximum", EpilogueOperand::Tensor},
    {"minimum", EpilogueOperand::Tensor},
    {"pow", EpilogueOperand::TensorOrScalar},
    {"rpow", EpilogueOperand::TensorOrScalar},
};

inline const EpilogueOpInfo* findEpilogueOp(const std::string& name) {
  for (const auto& info : kEpilogueOps) {
    if (name == info.name) {
      return &info;
    }
  }
  return nullptr;
}

// The dtype a "to_dtype" step converts to.  S must be an integral (non-bool)
// scalar naming a real ScalarType.
inline at::ScalarType epilogueDtypeFromCode(
    const char* caller,
    size_t index,
    const std::optional<at::Scalar>& scalar) {
  TORCH_CHECK(
      scalar.has_value() && scalar->isIntegral(/*includeBool=*/false),
      caller,
      ": expected step ",
      index,
      " (\"to_dtype\") to carry the integer code of a dtype as its scalar operand, got ",
      scalar.has_value() ? scalar->type() : at::ScalarType::Undefined);
  const int64_t code = scalar->toLong();
  TORCH_CHECK(
      code >= 0 && code < static_cast<int64_t>(at::ScalarType::NumOptions) &&
          code != static_cast<int64_t>(at::ScalarType::Undefined),
      caller,
      ": expected step ",
      index,
      " (\"to_dtype\") to carry the code of a dtype, got ",
      code);
  return static_cast<at::ScalarType>(code);
}

// Checks that step `index` is a known name with the operands it needs.
inline const EpilogueOpInfo& checkEpilogueStep(
    const char* caller,
    size_t index,
    const std::string& name,
    const std::optional<at::Tensor>& tensor,
    const std::optional<at::Scalar>& scalar) {
  const EpilogueOpInfo* info = findEpilogueOp(name);
  TORCH_CHECK(info != nullptr, "Unsupported operation: ", name);
  switch (info->operand) {
    case EpilogueOperand::None:
      break;
    case EpilogueOperand::DtypeCode:
      epilogueDtypeFromCode(caller, index, scalar);
      break;
    case EpilogueOperand::TensorOrScalar:
      TORCH_CHECK(
          tensor.has_value() || scalar.has_value(),
          caller,
          ": expected step ",
          index,
          " (\"",
          name,
          "\") to carry a tensor or a scalar operand, got neither");
      break;
    case EpilogueOperand::Tensor:
      TORCH_CHECK(
          tensor.has_value(),
          caller,
          ": expected step ",
          index,
          " (\"",
          name,
          "\") to carry a tensor operand, got ",
          scalar.has_value() ? "only a scalar" : "none");
      break;
  }
  return *info;
}

inline void checkEpilogueProgramLengths(
    const char* caller,
    const std::vector<std::string>& epilogue_ops,
    const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
    const std::vector<std::optional<at::Scalar>>& epilogue_scalar_args) {
  TORCH_CHECK(
      epilogue_ops.size() == epilogue_tensor_args.size() &&
          epilogue_ops.size() == epilogue_scalar_args.size(),
      caller,
      ": expected epilogue_ops, epilogue_tensor_args and epilogue_scalar_args of equal length, got ",
      epilogue_ops.size(),
      ", ",
      epilogue_tensor_args.size(),
      " and ",
      epilogue_scalar_args.size());
}

// Validates a whole program up front, so that a caller can reject it before
// doing any work.
inline void checkEpilogueProgram(
    const char* caller,
    const std::vector<std::string>& epilogue_ops,
    const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
    const std::vector<std::optional<at::Scalar>>& epilogue_scalar_args) {
  checkEpilogueProgramLengths(caller, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args);
  for (size_t i = 0; i < epilogue_ops.size(); ++i) {
    checkEpilogueStep(caller, i, epilogue_ops[i], epilogue_tensor_args[i], epilogue_scalar_args[i]);
  }
}

// A step that writes into `out` through an out variant must not grow it, as
// an in-place step cannot: on meta tensors the out variant would resize
// `out` (and so report a shape the real call never produces), on real ones
// it fails.  It fails on both, with the in-place steps' message.
inline void checkOutKeepsShape(const at::Tensor& out, const at::Tensor& operand) {
  const c10::SymDimVector shape = at::infer_size_symdimvector(out.sym_sizes(), operand.sym_sizes());
  TORCH_CHECK(
      c10::SymIntArrayRef(shape).equals(out.sym_sizes()),
      "output with shape ",
      out.sym_sizes(),
      " doesn't match the broadcast shape ",
      c10::SymIntArrayRef(shape));
}

// Runs the program on `input` and returns the result.  `input` itself is the
// starting point (not a copy): in-place steps write into it.  Each step is
// checked as it is reached; a bad step raises after the steps before it ran.
inline at::Tensor general_epilogue(
    const at::Tensor& input,
    const std::vector<std::string>& epilogue_ops,
    const std::vector<std::optional<at::Tensor>>& epilogue_tensor_args,
    const std::vector<std::optional<at::Scalar>>& epilogue_scalar_args) {
  constexpr const char* kCaller = "quorlin::utils::general_epilogue";
  checkEpilogueProgramLengths(kCaller, epilogue_ops, epilogue_tensor_args, epilogue_scalar_args);

  at::Tensor out = input;
  for (size_t i = 0; i < epilogue_ops.size(); ++i) {
    const std::string& op = epilogue_ops[i];
    const std::optional<at::Tensor>& T = epilogue_tensor_args[i];
    const std::optional<at::Scalar>& S = epilogue_scalar_args[i];
    checkEpilogueStep(kCaller, i, op, T, S);
    // Only meaningful for two-operand steps, which carry T or S (checked).
    const bool same_dtype = T.has_value() && T->scalar_type() == out.scalar_type();

    if (op == "relu") {
      out.relu_();
    } else if (op == "sigmoid") {
      out.sigmoid_();
    } else if (op == "silu") {
      at::silu_(out);
    } else if (op == "tanh") {
      out.tanh_();
    } else if (op == "gelu") {
      at::gelu_(out, "tanh");
    } else if (op == "neg") {
      out.neg_();
    } else if (op == "abs") {
      out.abs_();
    } else if (op == "log") {
      out.log_();
    } else if (op == "to_dtype") {
      out = out.to(epilogueDtypeFromCode(kCaller, i, S));
    } else if (op == "add") {
      if (!T) {
        out.add_(*S);
      } else if (same_dtype) {
        out.add_(*T);
      } else {
        out = out + *T;
      }
    } else if (op == "sub") {
      if (!T) {
        out.sub_(*S);
      } else if (same_dtype) {
        out.sub_(*T);
      } else {
        out = out - *T;
      }
    } else if (op == "rsub") {
      // Through sub's out variant, which computes straight into `out`.
      // rsub's out variant computes into a temporary and copies it over, and
      // resizes `out` to a larger broadcast shape instead of failing.
      if (!T) {
        at::sub_out(out, at::native::wrapped_scalar_tensor(*S), out);
      } else if (same_dtype) {
        checkOutKeepsShape(out, *T);
        at::sub_out(out, *T, out);
      } else {
        out = *T - out;
      }
    } else if (op == "mul") {
      if (!T) {
        out.mul_(*S);
      } else if (same_dtype) {
        out.mul_(*T);
      } else {
        out = out * *T;
      }
    } else if (op == "div") {
      if (!T) {
        out.div_(*S);
      } else if (same_dtype) {
        out.div_(*T);
      } else {
        out = out / *T;
      }
    } else if (op == "rdiv") {
      if (!T) {
        // A wrapped number promotes like a Python number would.
        at::div_out(out, at::native::wrapped_scalar_tensor(*S), out);
      } else if (same_dtype) {
        checkOutKeepsShape(out, *T);
        at::div_out(out, *T, out);
      } else {
        out = *T / out;
      }
    } else if (op == "clamp_min") {
      if (!T) {
        out.clamp_min_(*S);
      } else if (same_dtype) {
        out.clamp_min_(*T);
      } else {
        out = at::clamp_min(out, *T);
      }
    } else if (op == "rclamp_min") {
      if (!T) {
        out = at::clamp_min(out, *S);
      } else if (same_dtype) {
        checkOutKeepsShape(out, *T);
        at::clamp_min_out(out, out, *T);
      } else {
        out = at::clamp_min(out, *T);
      }
    } else if (op == "clamp_max") {
      if (!T) {
        out.clamp_max_(*S);
      } else if (same_dtype) {
        out.clamp_max_(*T);
      } else {
        out = at::clamp_max(out, *T);
      }
    } else if (op == "rclamp_max") {
      if (!T) {
        out = at::clamp_max(out, *S);
      } else if (same_dtype) {
        checkOutKeepsShape(out, *T);
        at::clamp_max_out(out, out, *T);
      } else {
        out = at::clamp_max(out, *T);
      }
    } else if (op == "maximum") {
      out = at::maximum(out, *T);
    } else if (op == "minimum") {
      out = at::minimum(out, *T);
    } else if (op == "pow") {
      if (!T) {
        out.pow_(*S);
      } else if (same_dtype) {
        out.pow_(*T);
      } else {
        out = at::pow(out, *T);
      }
    } else if (op == "rpow") {
      if (!T) {
        at::pow_out(out, *S, out);
      } else if (same_dtype) {
        checkOutKeepsShape(out, *T);
        at::pow_out(out, *T, out);
      } else {
        out = at::pow(*T, out);
      }
    } else {
      // checkEpilogueStep knows every name handled above.
      TORCH_INTERNAL_ASSERT(false, "epilogue step without a handler: ", op);
    }
  }
  return out;
}

}  // namespace utils
}  // namespace quorlin
