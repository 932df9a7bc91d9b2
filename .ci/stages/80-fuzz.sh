#!/usr/bin/env bash
# The narration fuzzer for a minute, from the seeds the tests' narrations make.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

needs clang libclang-rt-14-dev
run_stage fuzz cmake --workflow --preset fuzz
