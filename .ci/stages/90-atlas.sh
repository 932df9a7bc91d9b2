#!/usr/bin/env bash
# The atlas runs once over the six builds the earlier steps made (the test
# preset's and the five ports'), two runs each: its counts are not judged
# here (a few runs say nothing), only that every build runs under its tick
# and every report reads.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
ensure_packages python3
run_stage atlas atlas/run --runs 2 build-test build-musl build-win64 build-win32 build-gnulib build-pth
