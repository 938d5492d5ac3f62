"""Builds a small CPU-only module over ``native/cuda/cublas_gemm_utils.h``.

The GEMM operators' host-side rules (argument checks, cuBLASLt eligibility,
epilogue fusion plan, FP8 validation and plan) are pure functions of sizes, strides,
dtypes and devices.  Compiling the header into this test-only module lets
the tests call them on CPU tensors, with any compute capability, without a
GPU.  Nothing here ships with quorlin.
"""

import functools
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CUDA_HOME = os.environ.get("CUDA_HOME", "/usr/local/cuda")

_SOURCE = r"""
#include <torch/extension.h>
#include "cuda/cublas_gemm_utils.h"

using namespace quorlin::cuda;

namespace {

std::vector<std::string> lt_ineligibility(bool disabled, const at::Tensor& result, const at::Tensor& mat1,
                                          const at::Tensor& mat2) {
  return addmm_lt_ineligibility(disabled, result, mat1.scalar_type(), mat1, mat2);
}

py::tuple fusion_plan(double beta, const at::Tensor& self, double gamma, std::optional<at::Tensor> other,
                      std::vector<int64_t> result_sizes) {
  const AddmmFusionPlan plan = plan_addmm_lt_fusion(beta, self, gamma, other ? &*other : nullptr, result_sizes);
  static const char* operands[] = {"none", "self", "other"};
  static const char* cases[] = {"none", "A", "B", "C", "D"};
  return py::make_tuple(cases[static_cast<int>(plan.fusion_case)], operands[static_cast<int>(plan.bias)],
                        operands[static_cast<int>(plan.mat3)], plan.self_fused, plan.other_fused);
}

void addmm_args(const at::Tensor& result, const at::Tensor& self, const at::Tensor& mat1, const at::Tensor& mat2,
                std::optional<at::Tensor> other, bool in_place, bool self_used) {
  check_addmm_args(result, self, mat1, mat2, other ? &*other : nullptr, in_place, self_used);
}

void scaled_mm_args(int major, int minor, const at::Tensor& mat1, const at::Tensor& mat2,
                    std::optional<at::Tensor> mat3, std::optional<at::Tensor> bias,
                    std::optional<at::ScalarType> out_dtype, std::optional<at::Tensor> scale_a,
                    std::optional<at::Tensor> scale_b, std::optional<at::Tensor> scale_result,
                    at::ScalarType out_type, at::ScalarType amax_type) {
  check_scaled_mm_args({major, minor}, mat1, mat2, mat3, bias, out_dtype, scale_a, scale_b, scale_result, out_type,
                       amax_type);
}

int activation(std::optional<std::string> name) {
  return static_cast<int>(parse_activation(name));
}

// The plan's C type and flags, or the error (raised).
std::string plan_scaled_mm_text(at::ScalarType mat1, at::ScalarType mat2, at::ScalarType out,
                                std::optional<at::ScalarType> residual, std::optional<at::ScalarType> bias,
                                bool scale_result) {
  const auto plan = plan_scaled_mm(mat1, mat2, out, residual, bias, true, true, scale_result);
  return blas::utils::scaledGemmTypeName(plan.c_type) + (plan.set_d_scale ? " d_scale" : "") +
      (plan.set_amax_d ? " amax" : "") + (plan.pass_c ? " c" : "");
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("lt_ineligibility", &lt_ineligibility);
  m.def("fusion_plan", &fusion_plan);
  m.def("addmm_args", &addmm_args);
  m.def("baddbmm_args", &check_baddbmm_args);
  m.def("dot_check", &dot_check);
  m.def("scaled_mm_args", &scaled_mm_args);
  m.def("scaled_mm_residual_dtype", &check_scaled_mm_residual_dtype);
  m.def("activation", &activation);
  m.def("plan_scaled_mm", &plan_scaled_mm_text);
}
"""


@functools.lru_cache(maxsize=None)
def load():
    """Compiles (once per process, cached on disk by PyTorch) and imports the module."""
    from torch.utils.cpp_extension import load_inline

    return load_inline(
        name="quorlin_test_gemm_rules",
        cpp_sources=[_SOURCE],
        extra_include_paths=[os.path.join(ROOT, "native"), os.path.join(CUDA_HOME, "include")],
        extra_cflags=["-O0", "-std=c++20"],
        verbose=False,
    )
