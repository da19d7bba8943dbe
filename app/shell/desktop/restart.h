// Starting the program again in its own process, with an environment of its
// own (see restart_without_egl_stand_in).
#pragma once

#include <string>
#include <vector>

namespace qv::shell {

// Keeps the program's arguments, to start it again with them. Call first.
void remember_arguments(int argc, char** argv);

// Replaces this program with a fresh start of itself, same arguments and
// process id, with `environment` ("NAME=value" entries): the tools it runs
// are ended and its names on the session bus given up first, as quitting
// would. Main thread. Returns, having changed nothing, when the program's
// file cannot be reached; ends the process when it cannot be started; says
// why on standard error either way.
void start_again(const std::vector<std::string>& environment);

// Gives the program back its name (its file's) when it was started again:
// started through /proc/self/exe it is named "exe", which process lists and
// `pgrep quorvane` miss. Call first, before any thread starts.
void keep_program_name();

// Reaps, as they end, the processes an earlier program in this process
// started (WebKit's, which end once their program has gone): a program
// started again keeps the process and so its children. Main thread, before
// the program starts any process of its own.
void reap_earlier_children();

}  // namespace qv::shell
