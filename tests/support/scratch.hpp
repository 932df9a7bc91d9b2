// Scratch files of a test process.
#pragma once

#include <string>

namespace test_support
{

// The path of a scratch file of this test process, named as given (a name
// with a folder in it is this process's too, once made): in a folder that
// the process makes for itself in the temporary folder at its first call,
// and removes with all it holds when the process ends. No file that
// another run left behind, a user's whose process had the same number, can
// be taken for one of this run's. The folder is open for reading to every
// user, so that a child the test switches to another user can run a script
// kept there.
std::string scratch_path(const std::string &name);

} // namespace test_support
