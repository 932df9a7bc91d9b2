#!/usr/bin/env bash
# clang-format, clang-tidy and cppcheck over every C and C++ source. Under
# .ci/run the whole stage is made ahead, at idle priority beside the stages
# before it, and this reports its verdict.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

# The static preset configures every optional part, so that every source is
# in its compile database: valgrind and musl-gcc must be found for that.
needs clang clang-tidy clang-format cppcheck valgrind musl-tools musl-dev git
run_stage static cmake --workflow --preset static
