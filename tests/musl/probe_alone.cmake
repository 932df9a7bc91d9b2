# Read right after the top-level project() of the musl sub-build, which has
# no bench: adds the bench's preloaded probe library alone. Its link items
# resolve when the build is generated, so project_warnings may be defined
# after this; the imported Threads::Threads must exist before the directory.
find_package(Threads REQUIRED)
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/probe ${CMAKE_BINARY_DIR}/tests/probe)
