# One more build of the same program, for another C or thread library, beside
# this one, and what the test bench and the atlas need to know to run it.
#
# RWLOCK_PORT names the build; cmake/ports/NAME.cmake says how it is made.
# It is a sub-build of this whole source tree, configured with its own
# toolchain file, in the folder NAME of this build, and it makes only the
# targets the port names. This build stays a build for the host (the test
# bench is a glibc C++ program: Debian has GoogleTest for no other library),
# and points the bench at the port's program instead of its own.
#
# A port file sets:
#   port_toolchain        the sub-build's toolchain file
#   port_targets          what the sub-build makes (default: rwlock_exercise)
#   port_binary           the program the sub-build makes (default:
#                         src/rwlock_exercise in it)
#   port_program          what the bench starts as the program (default:
#                         port_binary; a script that runs it where the host
#                         cannot start it itself)
#   port_byproducts       the files besides port_binary that the sub-build
#                         makes and this build uses
#   port_probe            the probe library that reaches the port's program,
#                         empty when none can
#   port_watch            the watch library that loads into the port's program
#                         (the bench preloads it), empty when none can
#   port_watch_linked     the watch is linked into the port's program
#                         (preload/linked_watch.c; rwlock_report --watch
#                         --watch-library builtin), for a program whose lock
#                         calls do not go through the dynamic loader
#   port_linked_catalogue the folder of the bench's catalogue of broken locks,
#                         each linked into a program of the port's
#                         (tests/linked_locks), empty when the port makes none
#   port_coarse_timer     the coarse-timer library to preload for a tick; empty
#                         when the program reads RWLOCK_COARSE_TIMER_TICK_US
#                         itself, through the port's compatibility header
#   port_thread_stack_from_rlimit  the thread library sizes thread stacks by
#                         RLIMIT_STACK, so a huge stack limit makes
#                         pthread_create fail
#   port_packages         the Debian packages whose versions say what was built
#   port_wine_session     a script that starts (start) and stops (stop) the
#                         Wine server and services the program runs with;
#                         empty when it needs none
#   port_cmake_args       more -D settings for the sub-build
#   port_depends          targets the sub-build needs first
# and may add targets of its own (a library the port links, a Wine prefix).
#
# Whatever the port, this file writes rwlock_under_test.json in the build
# folder: the program the bench runs and how it gets a coarse tick, which is
# what atlas/run reads to compare builds.

set(RWLOCK_PORT "" CACHE STRING
  "Also build the program for another thread library, and test that build: musl, win64, win32, gnulib, pth, or empty for none")
set(rwlock_ports musl win64 win32 gnulib pth)
set_property(CACHE RWLOCK_PORT PROPERTY STRINGS "" ${rwlock_ports})

# What the tests and the atlas need of the coarse tick's protocol, taken
# from the header that spells it once: rwlock_tick_fact(<variable> <macro>
# <regex of its value>) sets the variable to the macro's value, quotes
# stripped.
set(rwlock_tick_rule ${PROJECT_SOURCE_DIR}/preload/coarse_tick_rule.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rwlock_tick_rule})
function(rwlock_tick_fact variable macro value_regex)
  file(STRINGS ${rwlock_tick_rule} line REGEX "^#define ${macro} ${value_regex}$")
  string(REGEX REPLACE "^#define ${macro} \"?([^\"]*)\"?$" "\\1" value "${line}")
  if(line STREQUAL "" OR NOT value MATCHES "^[A-Z_0-9]+$")
    message(FATAL_ERROR "no ${macro} in ${rwlock_tick_rule}")
  endif()
  set(${variable} ${value} PARENT_SCOPE)
endfunction()
# The setting that the coarse-timer library and the ports' compatibility
# headers read, the one on which the library announces its tick, and the
# longest tick.
rwlock_tick_fact(RWLOCK_COARSE_TICK_VARIABLE RWLOCK_COARSE_TICK_SETTING "\"[A-Z_]+\"")
rwlock_tick_fact(rwlock_tick_announce_variable RWLOCK_COARSE_TICK_ANNOUNCE_SETTING "\"[A-Z_]+\"")
rwlock_tick_fact(rwlock_tick_max_us RWLOCK_COARSE_TICK_MAX_US "[0-9]+")
math(EXPR rwlock_tick_max_ms "${rwlock_tick_max_us} / 1000")

if(RWLOCK_PORT STREQUAL "")
  include(CheckSymbolExists)
  check_symbol_exists(__GLIBC__ stdio.h RWLOCK_HOST_IS_GLIBC)
  if(RWLOCK_HOST_IS_GLIBC)
    set(RWLOCK_UNDER_TEST_NAME glibc)
  else()
    set(RWLOCK_UNDER_TEST_NAME host)
  endif()
  set(RWLOCK_UNDER_TEST_PROGRAM "$<TARGET_FILE:rwlock_exercise>")
  set(RWLOCK_UNDER_TEST_BINARY "$<TARGET_FILE:rwlock_exercise>")
  set(RWLOCK_UNDER_TEST_PROBE "$<TARGET_FILE:rwlock_probe>")
  set(RWLOCK_UNDER_TEST_COARSE_TIMER "$<TARGET_FILE:coarse_timer>")
  set(RWLOCK_UNDER_TEST_WATCH "$<TARGET_FILE:watch>")
  set(RWLOCK_UNDER_TEST_WATCH_LINKED OFF)
  set(RWLOCK_UNDER_TEST_WATCH_REACHES_LOCK ON)
  set(RWLOCK_UNDER_TEST_LINKED_CATALOGUE "")
  set(RWLOCK_UNDER_TEST_THREAD_STACK_FROM_RLIMIT ON)
  set(RWLOCK_UNDER_TEST_PACKAGES libc6)
  set(RWLOCK_UNDER_TEST_WINE_SESSION "")
  set(RWLOCK_UNDER_TEST_TARGETS rwlock_exercise coarse_timer)
  set(RWLOCK_UNDER_TEST_DIR "")
else()
  if(NOT RWLOCK_PORT IN_LIST rwlock_ports)
    message(FATAL_ERROR "RWLOCK_PORT is '${RWLOCK_PORT}', not one of: ${rwlock_ports}")
  endif()
  include(ExternalProject)

  set(port_dir ${CMAKE_BINARY_DIR}/${RWLOCK_PORT})
  set(port_toolchain "")
  set(port_targets rwlock_exercise)
  set(port_binary ${port_dir}/src/rwlock_exercise)
  set(port_byproducts "")
  set(port_probe "")
  set(port_watch "")
  set(port_watch_linked OFF)
  set(port_watch_reaches_lock ON)
  set(port_linked_catalogue "")
  set(port_coarse_timer "")
  set(port_thread_stack_from_rlimit OFF)
  set(port_packages "")
  set(port_wine_session "")
  set(port_cmake_args "")
  set(port_depends "")
  unset(port_program)
  include(${CMAKE_CURRENT_LIST_DIR}/ports/${RWLOCK_PORT}.cmake)
  if(NOT DEFINED port_program)
    set(port_program ${port_binary})
  endif()
  if(port_watch_linked)
    list(APPEND port_cmake_args -DRWLOCK_LINKED_WATCH=ON)
  endif()
  if(port_linked_catalogue)
    list(APPEND port_cmake_args -DRWLOCK_LINKED_CATALOGUE=ON)
  endif()

  # The sub-build configures the whole project without its bench, which needs
  # GoogleTest, and builds only the port's targets.
  ExternalProject_Add(rwlock_port
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${port_dir}
    CMAKE_ARGS
      --toolchain ${port_toolchain}
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DRWLOCK_BUILD_TESTS=OFF
      -DRWLOCK_WARNINGS_AS_ERRORS=${RWLOCK_WARNINGS_AS_ERRORS}
      ${port_cmake_args}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${port_targets}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${port_binary} ${port_byproducts}
    INSTALL_COMMAND ""
    DEPENDS ${port_depends})

  set(RWLOCK_UNDER_TEST_PROGRAM ${port_program})
  set(RWLOCK_UNDER_TEST_BINARY ${port_binary})
  set(RWLOCK_UNDER_TEST_NAME ${RWLOCK_PORT})
  set(RWLOCK_UNDER_TEST_PROBE "${port_probe}")
  set(RWLOCK_UNDER_TEST_COARSE_TIMER "${port_coarse_timer}")
  set(RWLOCK_UNDER_TEST_WATCH "${port_watch}")
  set(RWLOCK_UNDER_TEST_WATCH_LINKED ${port_watch_linked})
  set(RWLOCK_UNDER_TEST_WATCH_REACHES_LOCK ${port_watch_reaches_lock})
  set(RWLOCK_UNDER_TEST_LINKED_CATALOGUE "${port_linked_catalogue}")
  set(RWLOCK_UNDER_TEST_THREAD_STACK_FROM_RLIMIT ${port_thread_stack_from_rlimit})
  set(RWLOCK_UNDER_TEST_PACKAGES ${port_packages})
  set(RWLOCK_UNDER_TEST_WINE_SESSION "${port_wine_session}")
  set(RWLOCK_UNDER_TEST_TARGETS rwlock_port)
  set(RWLOCK_UNDER_TEST_DIR ${port_dir})
endif()

# For atlas/run: the build's name, its program, how it gets a coarse tick,
# either a library to preload (rwlock_report --tick --coarse-timer) or the
# program's own reading of a variable, the watch that reaches its lock
# (rwlock_report --watch --watch-library), a library or builtin for one
# linked into the program, if one does, the packages it was built from, and
# the script of its Wine session, if it runs under Wine.
if(RWLOCK_UNDER_TEST_WATCH_LINKED)
  set(rwlock_lock_watch builtin)
elseif(RWLOCK_UNDER_TEST_WATCH_REACHES_LOCK)
  set(rwlock_lock_watch "${RWLOCK_UNDER_TEST_WATCH}")
else()
  set(rwlock_lock_watch "")
endif()
if(RWLOCK_UNDER_TEST_COARSE_TIMER)
  set(rwlock_tick_variable "")
else()
  set(rwlock_tick_variable ${RWLOCK_COARSE_TICK_VARIABLE})
endif()
list(JOIN RWLOCK_UNDER_TEST_PACKAGES "\", \"" rwlock_packages)
string(CONFIGURE [[{
  "name": "@RWLOCK_UNDER_TEST_NAME@",
  "program": "@RWLOCK_UNDER_TEST_PROGRAM@",
  "coarse_timer": "@RWLOCK_UNDER_TEST_COARSE_TIMER@",
  "watch": "@rwlock_lock_watch@",
  "tick_variable": "@rwlock_tick_variable@",
  "coarse_timer_settings": {
    "tick": "@RWLOCK_COARSE_TICK_VARIABLE@",
    "announce": "@rwlock_tick_announce_variable@",
    "most_ms": @rwlock_tick_max_ms@
  },
  "packages": ["@rwlock_packages@"],
  "wine_session": "@RWLOCK_UNDER_TEST_WINE_SESSION@",
  "report": "$<TARGET_FILE:rwlock_report>"
}
]] rwlock_under_test_json @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/rwlock_under_test.json CONTENT "${rwlock_under_test_json}")
