// Test-only operators over the group-norm host wrappers gn_nhwc_fwd and
// gn_nhwc_bwd, which _ext_cuda exports as plain functions (see
// gn_entry_points.py).

#include <torch/library.h>

#include "cuda/group_norm/custom_gn.h"

TORCH_LIBRARY(quorlin_test_gn, m) {
  m.def(
      "gn_nhwc_fwd(Tensor X, Tensor weight, Tensor bias, int G, float eps, int act_fn_option) "
      "-> (Tensor, Tensor, Tensor)",
      &quorlin::cuda::group_norm::gn_nhwc_fwd);
  m.def(
      "gn_nhwc_bwd(Tensor dy, Tensor X, Tensor weight, Tensor bias, Tensor means, Tensor rstds, int G, "
      "int act_fn_option) -> (Tensor, Tensor, Tensor)",
      &quorlin::cuda::group_norm::gn_nhwc_bwd);
}
