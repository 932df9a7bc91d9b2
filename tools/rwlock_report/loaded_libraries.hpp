// Whether the libraries a run was asked to preload are in the program. The
// dynamic loader leaves out a library it cannot load (a file that is not a
// shared object, one built for another architecture) with no more than a
// warning on standard error, or none at all (musl's), and a statically
// linked program has no loader to preload anything: the run then goes on
// without the library, and would pass for a run of it. So the run proves
// each one there, by the program's own maps, and is refused when one is
// not, with the loader's reason.
#pragma once

#include "live_run.hpp"

#include <optional>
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

    // Reads the maps of the running program, each time until every library
    // has been seen. Any sign of the program (a line, a library's word)
    // comes once the loader has mapped every library it preloads, and the
    // last look counts: a shell that starts the program is looked at before
    // the program it becomes.
    void look(const live_run::program_run &run);

    // Throws tool_error for the first library that the last look did not
    // find, naming the loader's reason; where no look could be made (the
    // program had ended at once), the loader is asked whether it preloads
    // the library into the program.
    void require(const std::string &program) const;

  private:
    struct library {
        std::string path;
        std::optional<bool> mapped; // at the last look that could be made
    };
    std::vector<library> libraries_;
};

} // namespace loaded_libraries
