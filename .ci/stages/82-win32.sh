#!/usr/bin/env bash
# The program built for 32-bit Windows with mingw-w64 and winpthreads, run
# by 32-bit Wine (cmake/ports/win32.cmake).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

# 32-bit Wine is an i386 package.
needs g++-mingw-w64-i686-posix wine32:i386
run_stage win32 cmake --workflow --preset win32
