// Libraries that the dynamic loader cannot preload, for the runs that must be
// refused rather than judged without them: the loader leaves each out with
// a warning and runs the program anyway.
#pragma once

#include "report_files.hpp"

#include <elf.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace unloadable_libraries
{

// The placeholders a table of runs names them by.
constexpr const char *not_a_library = "NOT_A_LIBRARY";
constexpr const char *other_class = "OTHER_CLASS";

// A file that is no shared object at all: the loader finds it too short.
inline std::string text_file()
{
    return report_files::write_temp("not-a-library.so", "not a library\n");
}

// A real library made for the other word size, 32 bits on a 64-bit system
// and the reverse, by its ELF identification: the loader refuses it for its
// class, as it does one built for another architecture.
inline std::string of_the_other_class(const std::string &library)
{
    std::ifstream in(library, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > EI_CLASS) {
        bytes[EI_CLASS] =
            static_cast<char>(bytes[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64);
    }
    return report_files::write_temp("other-class.so", bytes);
}

// The tool's first line of standard error: the loader's own warning about
// the library comes before it.
inline std::string first_line_of_the_tool(const std::string &err)
{
    const std::string said = err.substr(std::min(err.find("rwlock_report: "), err.size()));
    return said.substr(0, said.find('\n'));
}

// The library a row names: a placeholder's file, made from real (a library
// of this system), or the path itself.
inline std::string library_for(const std::string &named, const std::string &real)
{
    return named == not_a_library ? text_file()
           : named == other_class ? of_the_other_class(real)
                                  : named;
}

} // namespace unloadable_libraries
