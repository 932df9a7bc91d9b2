# Builds the program on GNU Pth (Debian: libpth-dev) with the host's gcc:
# a header of the build's own, forced in before the program's first line,
# maps its POSIX thread calls onto Pth's; the coarse tick's protocol comes
# from preload/. The watch linked into the program (C) is built with the same
# header, so that its calls are the program's.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CXX_FLAGS_INIT "-include \"${CMAKE_CURRENT_LIST_DIR}/../ports/compat/pthread_on_pth.h\" \
\"-I${CMAKE_CURRENT_LIST_DIR}/../../preload\"")
set(CMAKE_C_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-lpth")
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-lpth")
