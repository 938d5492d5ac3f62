// Backward group-norm kernels and launcher for c10::BFloat16.
#include "cuda/group_norm/gn_cuda_launch.cuh"

QUORLIN_GN_INSTANTIATE_BWD(c10::BFloat16);
