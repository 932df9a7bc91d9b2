# cmake -DNM=<nm> -DLIBRARY=<library> [-DALLOWED=<function>;...] -P no_hand_over_imported.cmake
#
# Fails when the preloaded library imports a function that ThreadSanitizer,
# helgrind or DRD take for a hand-over between threads, other than the
# ALLOWED ones: a library that calls one in both of the program's threads
# orders them for the checkers where the program may not. Mutexes, condition
# variables, read-write locks, spin locks, barriers, semaphores, once
# controls and joins are such hand-overs to all three; a read(2) or recv(2)
# through the C library is one to ThreadSanitizer, which takes it for an
# acquire of every write(2) before it to a file or socket. The library's real
# lock functions are resolved with dlsym, not imported, and are the program's
# own calls.

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${NM}" -D --undefined-only "${LIBRARY}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} cannot list the imports of ${LIBRARY}: ${errors}")
endif()

set(hand_over "^(pthread_(mutex|cond|rwlock|spin|barrier)_[a-z_]+|pthread_(once|join|timedjoin_np|tryjoin_np)|sem_[a-z_]+|read|readv|pread|pread64|preadv|preadv2|preadv64|preadv64v2|recv|recvfrom|recvmsg|recvmmsg)$")

string(REPLACE "\n" ";" lines "${listing}")
set(imports "")
set(forbidden "")
foreach(line IN LISTS lines)
  # "                 U name@VERSION", or "w name" for a weak one.
  if(line MATCHES "^ *[A-Za-z] +([^ @]+)")
    set(name "${CMAKE_MATCH_1}")
    list(APPEND imports "${name}")
    if(name MATCHES "${hand_over}" AND NOT name IN_LIST ALLOWED)
      list(APPEND forbidden "${name}")
    endif()
  endif()
endforeach()

# Every library imports something (the C library's functions at least): an
# empty listing is not the library's imports, and would pass any library.
if(NOT imports)
  message(FATAL_ERROR "${NM} listed no imports of ${LIBRARY}:\n${listing}")
endif()
if(forbidden)
  # One indented line each, which CMake leaves as it is.
  list(TRANSFORM forbidden PREPEND "\n  imports ")
  string(CONCAT lines ${forbidden})
  message(FATAL_ERROR "${LIBRARY} imports a function that a checker takes for a hand-over "
    "between the program's threads:${lines}")
endif()
