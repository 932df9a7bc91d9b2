# Builds the program with the host's gcc against gnulib's replacement
# read-write lock: the header folder and config.h of a gnulib test folder
# made with the pthread-rwlock module (cmake/ports/gnulib.cmake makes it and
# passes its path in RWLOCK_GNULIB_DIR), and its libgnu.a.
#
# gnulib's pthread.h stands in front of the C library's and renames each
# pthread_rwlock_* call to its rpl_pthread_rwlock_* replacement; config.h
# must come first in every file that includes a gnulib header.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
if(NOT RWLOCK_GNULIB_DIR)
  message(FATAL_ERROR "RWLOCK_GNULIB_DIR names no gnulib test folder")
endif()
# A try_compile project reads this file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RWLOCK_GNULIB_DIR)
# As system headers: gnulib's own code is not this project's to warn about.
# The watch linked into the program (C) is built against them too, so that
# its lock calls are the program's: gnulib's replacements.
set(CMAKE_CXX_FLAGS_INIT "-isystem \"${RWLOCK_GNULIB_DIR}/gllib\" -isystem \"${RWLOCK_GNULIB_DIR}\" -include config.h")
set(CMAKE_C_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "\"${RWLOCK_GNULIB_DIR}/gllib/libgnu.a\"")
