# Builds a Windows console program with mingw-w64's gcc, POSIX threads
# flavour (Debian: g++-mingw-w64-x86-64-posix or g++-mingw-w64-i686-posix),
# whose pthreads are winpthreads. Read through mingw-w64-x86_64.cmake or
# mingw-w64-i686.cmake, which name the target.
set(CMAKE_SYSTEM_NAME Windows)
set(rwlock_mingw_triplet ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)

# The -posix drivers: the -win32 ones have no pthreads at all.
set(CMAKE_C_COMPILER ${rwlock_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${rwlock_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${rwlock_mingw_triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${rwlock_mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# What mingw-w64 lacks of the program's calls, and the coarse timer, come
# in through a header of the build's own, forced in before the program's
# first line; the coarse tick's protocol comes from preload/. The watch
# linked into the program (C) is built with the same header, so that its
# calls are the program's: its sleeps keep the tick.
set(CMAKE_CXX_FLAGS_INIT "-include \"${CMAKE_CURRENT_LIST_DIR}/../ports/compat/winpthreads.h\" \
\"-I${CMAKE_CURRENT_LIST_DIR}/../../preload\"")
set(CMAKE_C_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")

# Everything linked in: winpthreads, libgcc and libstdc++ would otherwise be
# DLLs beside the program, and a program whose DLL is missing ends at once,
# silently under WINEDEBUG=-all.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
