#!/usr/bin/env bash
# Static analysis over every C and C++ source of the project: clang-format
# (the committed .clang-format), clang-tidy (the committed .clang-tidy) and
# cppcheck. Any finding fails.
#
# usage: static_analysis.sh BUILD_DIR
# BUILD_DIR is a configured build whose compile_commands.json covers every
# source (the "static" preset's build); a source it does not cover fails the
# run, so that no file goes unanalysed.
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."

faults=tests/checkers/static_faults.cpp
listed=$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp' | grep -vx "$faults")
mapfile -t sources <<<"$listed"
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '\.(c|cpp)$')
echo "static analysis of ${#sources[@]} sources (${#units[@]} translation units)"

missing=0
for unit in "${units[@]}"; do
    if ! grep -q "\"file\": \"$PWD/$unit\"" "$build/compile_commands.json"; then
        echo "not in $build/compile_commands.json: $unit"
        missing=1
    fi
done
((missing == 0))

echo "clang-format"
clang-format --dry-run -Werror "${sources[@]}"

echo "clang-tidy"
# As many at a time as this process may use CPUs (run-clang-tidy's own
# default counts all of the machine's).
jobs=$(nproc)
run-clang-tidy -quiet -j "$jobs" -p "$build" "${units[@]/#/$PWD/}" >"$build/clang-tidy.log" 2>&1 ||
    { sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -A3 -E '(warning|error):'; exit 1; }
# concurrency-mt-unsafe looks for calls that are unsafe on more than one
# thread. The program is the only code whose threads share anything (the
# probe reads its settings in its constructor, before any thread exists; the
# coarse timer reads and unsets its own at the first sleep, under its mutex,
# and no other code touches the environment; the tools and the tests are
# single-threaded), so it runs on the program alone, with every function that
# POSIX marks unsafe.
clang-tidy -quiet -p "$build" --checks='-*,concurrency-mt-unsafe' --warnings-as-errors='*' \
    --config="{CheckOptions: [{key: concurrency-mt-unsafe.FunctionSet, value: posix}]}" \
    src/rwlock_exercise.cpp

echo "cppcheck"
suppressions=(
    # The system headers are not ours to check.
    missingIncludeSystem
    # The program's sleeps are usleep calls by design: its narration and
    # its tests are about exactly that call.
    usleepCalled
    # A raw loop that reads better than the algorithm it could be is kept.
    useStlAlgorithm
    # False: GoogleTest hands a table's rows to the test through GetParam(),
    # which cppcheck cannot follow, so it sees their members unread.
    "unusedStructMember:$PWD/tests/scenarios/scenarios_test.cpp"
    "unusedStructMember:$PWD/tests/probe/probe_test.cpp"
    "unusedStructMember:$PWD/tests/watch/watch_test.cpp"
    "unusedStructMember:$PWD/tests/report/library_verdict_test.cpp"
)
cppcheck --project="$build/compile_commands.json" --file-filter="$PWD/*" -q -j "$jobs" \
    --library=googletest --library=posix --enable=warning,style,performance,portability \
    "${suppressions[@]/#/--suppress=}" --inline-suppr --error-exitcode=1

echo "clean: no finding"

# Each tool must report the fault that $faults holds for it.
fails_with() {
    local expected=$1 output
    shift
    if output=$("$@" 2>&1); then
        echo "no finding from $1 on $faults"
        return 1
    fi
    grep -q -- "$expected" <<<"$output" || { echo "$1 missed $expected: $output"; return 1; }
    echo "$1 reports $expected in $faults, as it must"
}
fails_with clang-format-violations clang-format --dry-run -Werror "$faults"
fails_with readability-else-after-return clang-tidy -quiet "$faults" -- -std=c++17
fails_with arrayIndexOutOfBounds cppcheck -q --enable=warning,style --error-exitcode=1 "$faults"
