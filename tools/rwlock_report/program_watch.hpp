// Whether the program that --run starts has the watch linked into it, so
// that --watch alone arms that watch instead of preloading one that could
// not see the lock (a Windows program, a lock linked in, threads in user
// space): its file names the setting the linked watch reads its records'
// file from, as does a script that runs such a program under Wine.
#pragma once

#include <string>

namespace program_watch
{

// True when the file at path names the linked watch's setting; false for a
// file without it, and for one that cannot be read (the run says why).
// Reads the file a piece at a time.
bool linked_into(const std::string &path);

} // namespace program_watch
