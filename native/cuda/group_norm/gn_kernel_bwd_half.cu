// Backward group-norm kernels and launcher for c10::Half.
#include "cuda/group_norm/gn_cuda_launch.cuh"

QUORLIN_GN_INSTANTIATE_BWD(c10::Half);
