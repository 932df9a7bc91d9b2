#!/usr/bin/env bash
# The whole suite against the program built with ThreadSanitizer, then with
# AddressSanitizer and UndefinedBehaviorSanitizer; each build's fixtures
# prove that its sanitizers report the fault they exist for.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

needs g++ libtsan2 libasan8 libubsan1
status=0
run_stage tsan cmake --workflow --preset tsan || status=1
run_stage asan cmake --workflow --preset asan || status=1
exit "$status"
