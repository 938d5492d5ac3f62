#!/usr/bin/env bash
# Incremental in-place build of the native extensions (for development).
# Serialised with a lock so that parallel callers never race on build/.
set -euo pipefail
cd "$(dirname "$0")/.."
export TORCH_CUDA_ARCH_LIST="${TORCH_CUDA_ARCH_LIST:-8.0;9.0;9.0a}"
export CUDA_HOME="${CUDA_HOME:-/usr/local/cuda}"
exec flock /tmp/quorlin-build.lock python setup.py -q build_ext --inplace "$@"
