#!/usr/bin/env bash
# The whole suite built with clang, warnings as errors; the gcc build is the
# README's test command's (.ci/run).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

needs clang
run_stage clang cmake --workflow --preset clang
