#!/bin/sh
# A prove job's test of a thread library: every forced schedule of
# rwlock_report --schedules, one TAP point each, on the library that
# RWLOCK_LIBRARY names, preloaded into the program. docs/porting.md shows it
# in a pipeline; the bench runs it with prove on the catalogue of locks.
#
#   RWLOCK_LIBRARY=/path/to/libmylock.so prove forced_schedules.t
#
# RWLOCK_REPORT names the tool (default: rwlock_report on PATH),
# RWLOCK_SCHEDULES the set (default: all), and RWLOCK_REPORT_OPTIONS more
# options, split at spaces.
: "${RWLOCK_LIBRARY:?names the thread library to preload}"
# shellcheck disable=SC2086 # the options are meant to be split
exec "${RWLOCK_REPORT:-rwlock_report}" --run --schedules "${RWLOCK_SCHEDULES:-all}" \
    --preload "$RWLOCK_LIBRARY" --format tap ${RWLOCK_REPORT_OPTIONS:-}
