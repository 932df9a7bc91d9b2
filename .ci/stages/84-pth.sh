#!/usr/bin/env bash
# The program built on GNU Pth's cooperative threads (cmake/ports/pth.cmake).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
needs g++ libpth-dev
run_stage pth cmake --workflow --preset pth
