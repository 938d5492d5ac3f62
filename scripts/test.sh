#!/usr/bin/env bash
# Builds quorlin from this checkout and runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# pytest exits 5 when it collected no tests: that fails the run as well.
exec python -m pytest -q "$@"
