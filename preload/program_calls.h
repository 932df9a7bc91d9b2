/*
 * How a preloaded library of this project tells the program's own calls
 * from those of the other libraries in its process, which it passes straight
 * on, neither judging, counting nor holding them. A porter's library may
 * call what ours wrap: from its constructor, before main (a lock it
 * initialises, a thread it starts, a sleep); from inside a call of the
 * program's that it serves (a request that backs off with usleep, an init
 * that starts a helper thread); from a thread of its own; or from its
 * destructor, after main has returned. None of those is the program's.
 *
 * So a call is the program's when main has started, no call that the
 * library wraps is under way on the same thread, and the thread is the
 * program's: main until main returns, or the writer, which is the thread
 * main creates with a start routine of the program's own image (the
 * program's _start_routine, not a library's).
 *
 * main's start and return are seen through the C library's own start of
 * the program, __libc_start_main (glibc's and musl's), which this header
 * stands in for: the library that includes it defines
 * program_calls_main_starts(), called just before main.
 *
 * Included by one source of each library (it defines functions): watch.c,
 * rwlock_probe.c. Nothing here calls a function that they wrap.
 */
#ifndef RWLOCK_PROGRAM_CALLS_H
#define RWLOCK_PROGRAM_CALLS_H

#include <dlfcn.h>
#include <link.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "preload.h"
#include "unseen_lock.h"

/* Called on main's thread just before main, every constructor done. */
static void program_calls_main_starts(void);

static int (*program_main)(int, char **, char **);
/* 0 before main, 1 while it runs, 2 once it has returned. */
static int main_phase;
static _Thread_local int calls_under_way;

enum { main_phase_before, main_phase_running, main_phase_returned };

static int program_calls_phase(void)
{
    return __atomic_load_n(&main_phase, __ATOMIC_RELAXED);
}

/* Whether the call about to be made on this thread is the program's, main
 * (on_main) or the writer (on_writer) calling; if it is, it counts as under
 * way until program_call_ends(). */
static bool program_call_begins(bool on_main, bool on_writer)
{
    const int phase = program_calls_phase();
    const bool programs_thread =
        (on_main && phase == main_phase_running) || (on_writer && phase != main_phase_before);
    if (!programs_thread || calls_under_way > 0) {
        return false;
    }
    ++calls_under_way;
    return true;
}

static void program_call_ends(void)
{
    --calls_under_way;
}

/* Whether a thread's start routine is the program's own, not a library's:
 * in an image the loader lists before this library's. The first is the
 * program's; any other before this one is a library preloaded ahead of it,
 * which hands on the program's calls with a start routine of its own in
 * place of the program's (the watch, ahead of the probe), while the library
 * under test and the C library come after. */
struct image_search {
    uintptr_t routine;
    uintptr_t own;
    int images;
    int routine_image;
    int own_image;
};

static bool image_holds(const struct dl_phdr_info *image, uintptr_t address)
{
    for (ElfW(Half) i = 0; i < image->dlpi_phnum; ++i) {
        const ElfW(Phdr) *segment = &image->dlpi_phdr[i];
        const uintptr_t start = (uintptr_t)image->dlpi_addr + (uintptr_t)segment->p_vaddr;
        if (segment->p_type == PT_LOAD && address >= start &&
            address - start < (uintptr_t)segment->p_memsz) {
            return true;
        }
    }
    return false;
}

static int search_image(struct dl_phdr_info *image, size_t size, void *data)
{
    (void)size;
    struct image_search *search = data;
    if (search->routine_image < 0 && image_holds(image, search->routine)) {
        search->routine_image = search->images;
    }
    if (search->own_image < 0 && image_holds(image, search->own)) {
        search->own_image = search->images;
    }
    ++search->images;
    return search->routine_image >= 0 && search->own_image >= 0;
}

static bool is_program_routine(void *(*routine)(void *))
{
    bool (*own)(void *(*)(void *)) = is_program_routine;
    struct image_search search = {0, 0, 0, -1, -1};
    memcpy(&search.routine, &routine, sizeof search.routine);
    memcpy(&search.own, &own, sizeof search.own);
    dl_iterate_phdr(search_image, &search);
    return search.routine_image >= 0 && search.routine_image < search.own_image;
}

static int main_as_started(int argc, char **argv, char **envp)
{
    program_calls_main_starts();
    __atomic_store_n(&main_phase, main_phase_running, __ATOMIC_RELAXED);
    const int status = program_main(argc, argv, envp);
    __atomic_store_n(&main_phase, main_phase_returned, __ATOMIC_RELAXED);
    return status;
}

/* glibc's and musl's own start of a program, which calls its constructors
 * and then main; musl's takes one argument fewer, and ignores the last. The
 * real one is found here, not in a constructor: musl runs every constructor
 * from inside it. Each library that stands in for it hands its own main on
 * to the next, which wraps that in turn. The C library's reserved name is
 * the one the wrapper must bear. */
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
PRELOAD_EXPORT int __libc_start_main(int (*main_function)(int, char **, char **), int argc,
                                     char **argv, void (*init)(void), void (*fini)(void),
                                     void (*loader_fini)(void), void *stack_end);
/* NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp) */
PRELOAD_EXPORT int __libc_start_main(int (*main_function)(int, char **, char **), int argc,
                                     char **argv, void (*init)(void), void (*fini)(void),
                                     void (*loader_fini)(void), void *stack_end)
{
    int (*real_start)(int (*)(int, char **, char **), int, char **, void (*)(void), void (*)(void),
                      void (*)(void), void *) = NULL;
    /* Read by every thread, the writer's too, and written as main starts
     * and returns: the library's own, which orders nothing for the program. */
    UNSEEN_BY_RACE_CHECKERS(main_phase);
    program_main = main_function;
    PRELOAD_RESOLVE(real_start, "__libc_start_main");
    return real_start(main_as_started, argc, argv, init, fini, loader_fini, stack_end);
}

#endif
