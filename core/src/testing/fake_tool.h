// Fake outside programs for tests: small /bin/sh scripts written to a folder
// the test owns, so no test ever runs the real tool installed on the machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

// Writes `body` as an executable /bin/sh script called `name` into `folder`
// and returns its path. Fails the running test when it cannot be written.
std::string write_tool(const std::string& folder, const std::string& name, const std::string& body);

// The file `name` of /proc/<pid>/, read whole; none when it cannot be read
// (a process that ends while it is read gives none, never an exception).
std::optional<std::string> read_proc(int pid, const std::string& name);

// The process group of process `pid` while it runs; none once it has ended (a
// zombie runs nothing, and one whose parent is gone may never be reaped).
std::optional<int> running_in_group(int pid);

// The processes of process group `group` that still run.
std::vector<int> living_members(int group);

// Waits until nothing of process group `group` runs any more (a SIGKILL takes
// effect a moment after it is sent) and gives what still runs when it gives
// up, after far longer than any delivery takes.
std::vector<int> wait_group_gone(int group);

// The same for one process: whether it has ended.
bool wait_ended(int pid);

// The process id a fake tool wrote into `file`; 0 when none.
int pid_in(const std::string& file);

// The processes below process `pid` (its children, theirs, and so on) that
// run now.
std::vector<int> descendants(int pid);

}  // namespace qv::testing
