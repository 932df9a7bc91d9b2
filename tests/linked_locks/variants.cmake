# The catalogue's locks (tests/broken_locks/replacement_lock.c) that are
# linked into the program: every variant whose verdict a run under a coarse
# tick gives without a forced schedule. Read by tests/linked_locks and by
# cmake/ports.cmake, which names the port's programs of them.
set(linked_lock_variants
  sound_writer_first sound_reader_first sound_slow sound_fair
  lost_wakeup crash_in_unlock crash_at_first_request
  rdlock_eagain rdlock_edeadlk destroy_ebusy
  writer_never_granted exclusion_broken)
