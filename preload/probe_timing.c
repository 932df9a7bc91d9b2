/*
 * The probe's timing: how long the program kept each thread, from the
 * wrapped calls themselves, logged as "NAME: N us" (the stretches are listed
 * at the top of rwlock_probe.c). Each thread times only its own stretches, so
 * nothing here is shared between threads.
 */
#include "probe.h"

/* main's run; only main's thread touches these. */
static struct timespec main_first_request;
static struct timespec main_hold_began;
static long main_shortest_hold_us = -1;

/* The writer's run; only the writer's thread touches these. */
static _Thread_local struct timespec writer_started;
static _Thread_local struct timespec writer_hold_began;

/* Until its first line is written, which starts the delay again. */
void timing_writer_starts(void)
{
    now(&writer_started);
}

void timing_rdlock_asked(enum probe_thread thread, int request)
{
    if (thread == main_thread && request == 0) {
        now(&main_first_request);
    }
}

void timing_read_granted(enum probe_thread thread)
{
    if (thread == main_thread) {
        now(&main_hold_began);
    }
}

void timing_wrlock_asked(enum probe_thread thread)
{
    /* Only a delay of the program's own is worth timing. */
    if (thread == writer_thread && schedule_delay_is_programs()) {
        log_event(RWLOCK_PROBE_STRETCH_WRITER_DELAY ": %ld" RWLOCK_PROBE_STRETCH_UNIT,
                  elapsed_us(&writer_started));
    }
}

void timing_write_granted(enum probe_thread thread)
{
    if (thread == writer_thread) {
        now(&writer_hold_began);
    }
}

void timing_unlock_asked(enum probe_thread thread)
{
    if (thread == writer_thread) {
        log_event(RWLOCK_PROBE_STRETCH_WRITER_HOLD ": %ld" RWLOCK_PROBE_STRETCH_UNIT,
                  elapsed_us(&writer_hold_began));
    } else if (thread == main_thread) {
        long hold_us = elapsed_us(&main_hold_began);
        if (main_shortest_hold_us < 0 || hold_us < main_shortest_hold_us) {
            main_shortest_hold_us = hold_us;
        }
    }
}

void timing_line_begins(enum probe_thread thread, const char *text)
{
    if (thread != main_thread || !is_text(text, RWLOCK_TEXT_MAIN_EXIT)) {
        return;
    }
    if (main_read_requests() > 0) {
        log_event(RWLOCK_PROBE_STRETCH_MAIN_LOOP ": %ld" RWLOCK_PROBE_STRETCH_UNIT,
                  elapsed_us(&main_first_request));
    }
    if (main_shortest_hold_us >= 0) {
        log_event(RWLOCK_PROBE_STRETCH_MAIN_HOLD ": %ld" RWLOCK_PROBE_STRETCH_UNIT,
                  main_shortest_hold_us);
    }
}

void timing_line_written(enum probe_thread thread, const char *text)
{
    if (thread == writer_thread && is_text(text, RWLOCK_TEXT_WRITER_START)) {
        now(&writer_started);
    }
}
