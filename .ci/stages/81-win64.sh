#!/usr/bin/env bash
# The program built for 64-bit Windows with mingw-w64 and winpthreads, run
# by Wine: its runs, its coarse tick, its linked watch and its target, and the
# catalogue of broken locks linked into Windows programs, each judged as it is
# preloaded (cmake/ports/win64.cmake).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
needs g++-mingw-w64-x86-64-posix wine64
run_stage win64 cmake --workflow --preset win64
