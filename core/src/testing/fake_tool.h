// Fake outside programs for tests: small /bin/sh scripts written to a folder
// the test owns, so no test ever runs the real tool installed on the machine.
#pragma once

#include <string>

namespace qv::testing {

// Writes `body` as an executable /bin/sh script called `name` into `folder`
// and returns its path. Fails the running test when it cannot be written.
std::string write_tool(const std::string& folder, const std::string& name, const std::string& body);

}  // namespace qv::testing
