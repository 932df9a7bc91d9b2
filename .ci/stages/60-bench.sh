#!/usr/bin/env bash
# The benchmark builds and runs once, in its quick mode, in the README's
# build (.ci/run configures it with the yardsticks); its figures are not
# judged here (a few runs on a shared machine say nothing), only that every
# measurement and the narration check go through.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

mapfile -t packages < <(bench/run --packages)
needs "${packages[@]}"
run_stage bench bench/run --quick --build-dir build-test
