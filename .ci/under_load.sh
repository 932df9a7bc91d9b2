#!/usr/bin/env bash
# Runs a command pinned to one CPU beside a busy process pinned to the same
# CPU, so that the program's two threads and the test around them get that
# CPU only in turns, as on a loaded machine, and a fault that needs an unlucky
# schedule gets its chances.
#
# usage: under_load.sh COMMAND [ARG...]
set -euo pipefail

# The first CPU this process may run on.
cpu=$(taskset -cp $$ | sed -E 's/.*: *//; s/[-,].*//')

taskset -c "$cpu" sh -c 'while :; do :; done' &
busy=$!
trap 'kill "$busy"' EXIT

echo "pinned to CPU $cpu beside busy process $busy"
taskset -c "$cpu" "$@"
