#!/usr/bin/env bash
# The program built against gnulib's replacement read-write lock
# (cmake/ports/gnulib.cmake), and every part of the bench that reaches it.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
needs g++ gnulib autoconf automake make
run_stage gnulib cmake --workflow --preset gnulib
