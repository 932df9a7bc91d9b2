#!/usr/bin/env bash
# The atlas runs once over the six builds the earlier steps made (the test
# preset's and the five ports'), under every condition (each clock, sink and
# set of CPUs), two runs each: its counts are not judged here (a few runs
# say nothing), only that every build runs under every condition, timed by
# its clock, and every report reads. Pinned to two CPUs, the whole stage
# took 77 s here.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
needs python3
run_stage atlas atlas/run --runs 2 --jobs 2 build-test build-musl build-win64 build-win32 build-gnulib build-pth
