# What the two Windows ports share: the program built with mingw-w64 and
# winpthreads, run by Wine (wine_loader, a Wine prefix of wine_arch) through
# a script that stands in for it. Read by win64.cmake and win32.cmake.
#
# No preloaded library reaches a Windows program: Wine's loader, not the
# program, would load them, and winpthreads is linked into the program. The
# coarse timer comes in through the build's compatibility header instead, and
# the watch of the lock is linked into the program (preload/linked_watch.c).
set(port_binary ${port_dir}/src/rwlock_exercise.exe)
set(port_program ${port_dir}/rwlock_exercise)
set(port_watch_linked ON)

# The prefix lives in the build tree, never in the user's home, and is made
# once here: its first start takes several seconds and would otherwise fall
# on the first test. Wine's offer to install Mono and Gecko is turned down.
set(wine_prefix ${port_dir}/wine-prefix)
set(wine_environment WINEPREFIX=${wine_prefix} WINEARCH=${wine_arch} WINEDEBUG=-all)
add_custom_command(OUTPUT ${port_dir}/wine-prefix.made
  COMMAND ${CMAKE_COMMAND} -E env ${wine_environment} WINEDLLOVERRIDES=mscoree,mshtml=
    ${wine_loader} wineboot --init
  COMMAND ${CMAKE_COMMAND} -E env ${wine_environment} ${wine_server} -w
  COMMAND ${CMAKE_COMMAND} -E touch ${port_dir}/wine-prefix.made
  COMMENT "Making the Wine prefix for the ${RWLOCK_PORT} build"
  VERBATIM)
add_custom_target(rwlock_wine_prefix ALL DEPENDS ${port_dir}/wine-prefix.made)
list(APPEND port_depends rwlock_wine_prefix)

# The script starts the prefix's server and services first, unless they
# run, with none of the caller's descriptors: started by the program's Wine,
# they would inherit the caller's standard output and error and keep them
# open for seconds after the program has ended (wineboot takes about 0.2 s
# when they run). Wine draws a console on a Unix terminal, with
# cursor controls around every character, so the program's standard output
# goes to a pipe, which Wine passes on as the program writes it, line by
# line. Input is none.
#
# The program's linked watch opens its records by the name RWLOCK_WATCH_LOG
# gives: a Unix path is given in Wine's form, on its drive Z:, the Unix root.
#
# The script's exit status is the program's, and a program that an exception
# ended ends the script with the signal that ends a Unix program so: Wine
# exits with the low byte of the Windows exit code, which is then the
# exception's code, 5 for an access violation (0xC0000005), 29 for an illegal
# instruction (0xC000001D), 148 for a division by zero (0xC0000094), 253 for a
# stack overflow (0xC00000FD), and msvcrt's abort exits with 3; the program
# never exits with any of these itself. Wine's debugger, which would write its
# report of the crash on the program's console, is left out: Wine says one
# line of it on standard error.
#
# rwlock_wine_script(<script> <exe> <what>) writes such a script.
function(rwlock_wine_script script exe what)
  file(WRITE ${script} "#!/bin/bash
# Runs ${what} under Wine.
set -o pipefail
export WINEPREFIX='${wine_prefix}' WINEARCH=${wine_arch} WINEDEBUG=-all
export WINEDLLOVERRIDES=\"\${WINEDLLOVERRIDES:+\$WINEDLLOVERRIDES;}winedbg.exe=d\"
case \"\$RWLOCK_WATCH_LOG\" in
/*) export RWLOCK_WATCH_LOG=\"Z:\$RWLOCK_WATCH_LOG\" ;;
esac
'${wine_loader}' wineboot </dev/null >/dev/null 2>&1
'${wine_loader}' '${exe}' \"\$@\" </dev/null | cat
status=\$?
case \$status in
5 | 253) signal=SEGV ;;
29) signal=ILL ;;
148) signal=FPE ;;
3) signal=ABRT ;;
*) exit \$status ;;
esac
ulimit -c 0
trap - \$signal
kill -s \$signal \$\$
")
  file(CHMOD ${script} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
rwlock_wine_script(${port_program} ${port_binary} "the ${RWLOCK_PORT} build of rwlock_exercise")

# The server and services live on after a run, and the first run started
# them with its own CPUs and timer slack. Whoever runs the program under
# several of those (atlas/run) starts them first with its own, kept until
# it stops them: "start" ends any that run and starts them again, "stop"
# ends them. Those it starts keep none of its caller's descriptors, which a
# caller that waits for its output to end (CTest) would wait on for ever.
set(port_wine_session ${port_dir}/wine-session)
file(WRITE ${port_wine_session} "#!/bin/bash
# Starts or stops the Wine server and services of the ${RWLOCK_PORT} build.
set -e
export WINEPREFIX='${wine_prefix}' WINEARCH=${wine_arch} WINEDEBUG=-all
case \"$1\" in
start)
    '${wine_server}' -k 2>/dev/null || true
    '${wine_server}' -w
    '${wine_server}' -p </dev/null >/dev/null 2>&1
    '${wine_loader}' wineboot </dev/null >/dev/null 2>&1 ;;
stop)
    '${wine_server}' -k 2>/dev/null || true
    '${wine_server}' -w ;;
*)
    echo \"usage: $0 start|stop\" >&2
    exit 2 ;;
esac
")
file(CHMOD ${port_wine_session} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
