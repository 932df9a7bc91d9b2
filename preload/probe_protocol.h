/*
 * What the probe (rwlock_probe.c) is told and what it tells back, read by
 * the library, by rwlock_report --schedules and by the test bench, so that
 * all of them speak the same words. Plain C.
 *
 * The probe is armed by its event log, one event a line: RWLOCK_PROBE_LOG
 * names a file it appends to (the test bench's), RWLOCK_PROBE_LOG_FD a
 * descriptor the caller holds open (rwlock_report's pipe). The settings are
 * listed, with what each point forces, at the top of rwlock_probe.c.
 */
#ifndef RWLOCK_PROBE_PROTOCOL_H
#define RWLOCK_PROBE_PROTOCOL_H

#define RWLOCK_PROBE_SETTING_PREFIX "RWLOCK_PROBE_"
#define RWLOCK_PROBE_LOG_SETTING "RWLOCK_PROBE_LOG"
#define RWLOCK_PROBE_LOG_FD_SETTING "RWLOCK_PROBE_LOG_FD"
#define RWLOCK_PROBE_WRITER_AT_SETTING "RWLOCK_PROBE_WRITER_AT"
#define RWLOCK_PROBE_PARK_UNLOCK_SETTING "RWLOCK_PROBE_PARK_UNLOCK"
#define RWLOCK_PROBE_KEEP_WRITE_HOLD_SETTING "RWLOCK_PROBE_KEEP_WRITE_HOLD"
#define RWLOCK_PROBE_FAIL_CREATE_SETTING "RWLOCK_PROBE_FAIL_CREATE"
#define RWLOCK_PROBE_SPREAD_SETTING "RWLOCK_PROBE_SPREAD"

/* What filled:N fills the lock object with before the program's init, and
 * the tick that clock makes each of main's holds last, in microseconds. */
#define RWLOCK_PROBE_FILL_BYTE 0xa5
#define RWLOCK_PROBE_CLOCK_TICK_US 4000

/* The points of RWLOCK_PROBE_WRITER_AT. Those that end in ':' take one of
 * main's iterations after them, 0 to 99. */
#define RWLOCK_PROBE_AT_START "start"
#define RWLOCK_PROBE_AT_HOLD "hold:"
#define RWLOCK_PROBE_AT_GAP "gap:"
#define RWLOCK_PROBE_AT_RELEASE "release:"
#define RWLOCK_PROBE_AT_AFTER "after:"
#define RWLOCK_PROBE_AT_LATE "late:"
#define RWLOCK_PROBE_AT_IN_RDLOCK "in-rdlock:"
#define RWLOCK_PROBE_AT_IN_WRLOCK "in-wrlock:"
#define RWLOCK_PROBE_AT_TOGETHER "together:"
#define RWLOCK_PROBE_AT_MIGRATE "migrate:"
#define RWLOCK_PROBE_AT_FILLED "filled:"
#define RWLOCK_PROBE_AT_CLOCK "clock"
#define RWLOCK_PROBE_AT_END "end"
#define RWLOCK_PROBE_AT_EXIT "exit"
#define RWLOCK_PROBE_AT_DESTROY "destroy"
#define RWLOCK_PROBE_AT_NEVER "never"

/* Events of the log that others read. The probe logs "writer released "
 * and the point's word (without its iteration) as it lets the writer go,
 * and "refused " and why as it ends a run whose setting it cannot carry
 * out, with the status preload_status_bad_setup. */
#define RWLOCK_PROBE_EVENT_ARMED "armed"
#define RWLOCK_PROBE_EVENT_RELEASED "writer released "
#define RWLOCK_PROBE_EVENT_REFUSED "refused "
/* The writer has made its request (logged as it calls the real one), and
 * has been granted it: what main waits for once the writer is let go. */
#define RWLOCK_PROBE_EVENT_WRITER_ASKED "writer asked"
#define RWLOCK_PROBE_EVENT_WRITER_GRANTED "writer granted"
/* main goes on from a point that held it until the writer was inside its
 * request (in-wrlock:N). */
#define RWLOCK_PROBE_EVENT_MAIN_GOES_ON "main goes on"

/* The stretches the probe times, logged as NAME and RWLOCK_PROBE_STRETCH_UNIT
 * after the number: "main's loop: 105342 us". */
#define RWLOCK_PROBE_STRETCH_UNIT " us"
#define RWLOCK_PROBE_STRETCH_MAIN_LOOP "main's loop"
#define RWLOCK_PROBE_STRETCH_MAIN_HOLD "main's shortest hold"
#define RWLOCK_PROBE_STRETCH_WRITER_DELAY "writer's delay"
#define RWLOCK_PROBE_STRETCH_WRITER_HOLD "writer's hold"

#endif
