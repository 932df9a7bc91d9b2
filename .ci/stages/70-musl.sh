#!/usr/bin/env bash
# The program and its preloaded libraries built against musl, and the whole
# test bench run against those builds (cmake/ports/musl.cmake).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
needs musl musl-tools musl-dev
run_stage musl cmake --workflow --preset musl
