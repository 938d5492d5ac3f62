// Backward group-norm kernels and launcher for float.
#include "cuda/group_norm/gn_cuda_launch.cuh"

QUORLIN_GN_INSTANTIATE_BWD(float);
