// Forward group-norm kernels and launcher for c10::Half.
#include "cuda/group_norm/gn_cuda_launch.cuh"

QUORLIN_GN_INSTANTIATE_FWD(c10::Half);
