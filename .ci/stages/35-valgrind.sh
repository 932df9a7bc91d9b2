#!/usr/bin/env bash
# helgrind and DRD on the program, alone and with the writer taking the lock
# mid-loop, and on the fixtures that prove each tool reports its fault.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

needs g++ valgrind
run_stage valgrind cmake --workflow --preset valgrind
