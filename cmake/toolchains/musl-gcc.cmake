# Builds against musl's C library with Debian's own gcc (packages musl-tools
# and musl-dev), dynamically linked through musl's loader so that a library
# can still be preloaded into the program, and needing nothing of glibc at
# run time.
#
# Only code that uses nothing of the C++ runtime can be built this way:
# Debian has no libstdc++ for musl. rwlock_exercise takes only the
# header-only <atomic> from C++, and the preloaded libraries are written in
# C or in C-style C++; those are the targets the musl preset builds with this
# file. The test programs stay glibc programs.

# gcc, not g++, drives the C++ compiles too: it still compiles a .cpp file as
# C++, but links like a C program. g++ would add -lstdc++ to every link, and
# Debian's libstdc++.so is built for glibc: the program would then need
# libstdc++.so.6, which musl's loader cannot find.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER gcc)

# musl-gcc's driver recipe file is all that musl-gcc applies to gcc: -nostdinc
# and musl's headers instead of glibc's; musl's start files (Scrt1.o, crti.o,
# crtn.o) instead of glibc's; -L musl's library directory, with the linker's
# default directories switched off, so -lc finds musl's libc.so; libgcc.a
# and libgcc_eh.a linked statically instead of libgcc_s.so; and
# -dynamic-linker /lib/ld-musl-x86_64.so.1 as the program's interpreter.
# Passing it in the compile flags puts it on every link line as well.
find_file(RWLOCK_MUSL_SPECS musl-gcc.specs
  PATHS /usr/lib/x86_64-linux-musl /usr/lib/musl/lib /usr/local/musl/lib
  NO_DEFAULT_PATH
  REQUIRED
  DOC "musl-gcc's driver recipe file for gcc (Debian: musl-dev)")

# The recipe's -nostdinc also drops libstdc++'s header directories, so
# they come back here, taken from gcc's own search list. Given on the command
# line, they come before the recipe's musl directory, which libstdc++ needs: its
# wrappers such as <cstdlib> reach the C headers with #include_next.
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -x c++ -E -v -
  INPUT_FILE /dev/null
  OUTPUT_QUIET
  ERROR_VARIABLE rwlock_musl_search_list
  RESULT_VARIABLE rwlock_musl_search_status)
string(REGEX MATCH "search starts here:\n.*End of search list" rwlock_musl_search_list
  "${rwlock_musl_search_list}")
string(REGEX MATCHALL "\n *[^\n]*/c\\+\\+/[^\n]*" rwlock_musl_cxx_dirs "${rwlock_musl_search_list}")
if(NOT rwlock_musl_search_status EQUAL 0 OR NOT rwlock_musl_cxx_dirs)
  message(FATAL_ERROR "gcc names no C++ header directory; install g++")
endif()
set(rwlock_musl_cxx_includes "")
foreach(dir IN LISTS rwlock_musl_cxx_dirs)
  string(STRIP "${dir}" dir)
  string(APPEND rwlock_musl_cxx_includes " -isystem ${dir}")
endforeach()

set(CMAKE_C_FLAGS_INIT "-specs=${RWLOCK_MUSL_SPECS}")

# libstdc++'s configuration header for Linux (bits/os_defines.h, included by
# every C++ header, <atomic> too) tests the C library with glibc's
# __GLIBC_PREREQ, which musl does not define and the preprocessor cannot
# evaluate undefined. Defined as 0, it says "not glibc": the branches it then
# takes concern only gets() and <thread>'s thread identifiers, which nothing
# built here uses. The quotes keep the shell off the parentheses.
#
# -fno-exceptions and -fno-rtti: exceptions and type information need the C++
# runtime library, which a musl build does not have. Without them a throw, a
# typeid or a dynamic_cast would compile and fail only when the program runs;
# with them it fails to compile.
set(CMAKE_CXX_FLAGS_INIT
  "-specs=${RWLOCK_MUSL_SPECS}${rwlock_musl_cxx_includes} '-D__GLIBC_PREREQ(major,minor)=0' -fno-exceptions -fno-rtti")

# A preloaded library that called into the C++ runtime (operator new, say)
# would link with the symbol undefined and fail only when loaded. With
# --no-undefined every symbol must come from musl's libc.so or libgcc.a at
# link time.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--no-undefined")
