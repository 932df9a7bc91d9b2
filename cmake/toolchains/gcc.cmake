# gcc and g++ by name, for the gcc preset. CMake reads a toolchain file only
# when it first configures a build folder: over the test preset's build,
# made with the system's cc and c++ (gcc's on Debian), this changes nothing,
# where compilers named among the preset's cache variables would make CMake
# start that build's cache afresh and drop the preset's other settings.
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
