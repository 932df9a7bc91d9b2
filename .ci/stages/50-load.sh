#!/usr/bin/env bash
# The scenario table repeated under load: the normal runs 50 times and every
# forced writer schedule 20 times, pinned to one CPU beside a busy process.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

needs g++ util-linux
run_stage load .ci/under_load.sh cmake --workflow --preset load
