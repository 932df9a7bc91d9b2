#!/usr/bin/env bash
# The whole suite built with gcc and with clang, warnings as errors on both.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

# The gcc build also carries the valgrind tests, which the valgrind stage runs.
needs g++ clang valgrind
status=0
run_stage gcc cmake --workflow --preset gcc || status=1
run_stage clang cmake --workflow --preset clang || status=1
exit "$status"
