// Whether the libraries a run was asked to preload are in the program. The
// dynamic loader leaves out a library it cannot load (a file that is not a
// shared object, one built for another architecture) with no more than a
// warning on standard error, or none at all (musl's), and a statically
// linked program has no loader to preload anything: the run then goes on
// without the library, and would pass for a run of it. So the run proves
// each one there, by the program's own maps or else by its loader's list of
// what it loads, and is refused when one is not, with the loader's reason.
#pragma once

#include "process/live_run.hpp"

#include <string>
#include <vector>

namespace loaded_libraries
{

// Throws tool_error when libraries are to be preloaded into a program that
// is statically linked: an ELF file with no dynamic loader named in it.
void refuse_static_program(const std::string &program, const std::vector<std::string> &libraries);

// What the program's maps showed of each library while it ran.
class proof
{
  public:
    explicit proof(std::vector<std::string> libraries);

    // Reads the maps of the running program, at each sign of it (a line, a
    // library's word), until every library has been seen there: the proof
    // of a library in the program.
    void look(const live_run::program_run &run);

    // Throws tool_error for the first library never seen that the program's
    // loader, asked to list what it loads into the program, leaves out,
    // naming its reason. A sign may have come from a shell that then became
    // the program, whose loader was at work when the maps were read, or
    // from a program that had ended; the loader has the last word, and a
    // program whose loader cannot be asked (a script) is taken as it ran.
    void require(const std::string &program) const;

  private:
    struct library {
        std::string path;
        bool seen = false;
    };
    std::vector<library> libraries_;
};

} // namespace loaded_libraries
