#!/usr/bin/env bash
# Installs what quorlin needs and builds it from this checkout.  Idempotent:
# on a machine that already has everything it only rebuilds what changed
# (ccache keeps compiled objects across checkouts).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

export CUDA_HOME="${CUDA_HOME:-/usr/local/cuda}"
export PATH="$CUDA_HOME/bin:$PATH"
export TORCH_CUDA_ARCH_LIST="${TORCH_CUDA_ARCH_LIST:-8.0;9.0;9.0a}"

if ! command -v nvcc >/dev/null 2>&1; then
  echo "setup: nvcc not found under $CUDA_HOME; install the CUDA 13 toolkit or set CUDA_HOME" >&2
  exit 1
fi

# System tools: a compiler cache and ninja (apt lists are refreshed only
# when something is missing).
missing=()
command -v ccache >/dev/null 2>&1 || missing+=(ccache)
command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
# Both only speed the build up (pip brings ninja too), so a failed install
# is a warning, not an error.
if [ ${#missing[@]} -gt 0 ] && command -v apt-get >/dev/null 2>&1; then
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null; }; then
    echo "setup: warning: could not install ${missing[*]}; building without them" >&2
  fi
fi

# Python packages, the test models' included: pip is quick when the pins
# are already satisfied.
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
python -m pip install -q -r requirements.txt -r requirements-test.txt

# Native build, registered as an editable install of this checkout.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
echo "setup: building quorlin in $root"
start=$(date +%s)
flock /tmp/quorlin-build.lock python -m pip install -q --no-build-isolation --no-deps -e .
python - <<PY
import os, sys
import quorlin
where = os.path.dirname(os.path.dirname(os.path.abspath(quorlin.__file__)))
if os.path.realpath(where) != os.path.realpath("$root"):
    sys.exit(f"setup: 'import quorlin' resolves to {where}, not $root")
PY
echo "setup: ready in $(( $(date +%s) - start ))s"
