#!/bin/sh
# Says on standard error the timer slack and the CPUs it was started with,
# as the kernel keeps them, then narrates a run whose writer could not start
# and exits as that run does.
read -r slack </proc/self/timerslack_ns
echo "timer slack: $slack ns" >&2
grep '^Cpus_allowed_list:' /proc/self/status >&2
echo 'pthread_create() failed'
exit 1
