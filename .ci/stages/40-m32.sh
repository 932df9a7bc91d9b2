#!/usr/bin/env bash
# The program, the preloaded libraries and the whole suite built for 32-bit
# x86 and run there.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

# The report tool's tests link expat, which a 32-bit build needs in its i386 form.
needs g++-multilib libexpat1-dev:i386
run_stage m32 cmake --workflow --preset m32
