// How the shell's threads report what went wrong.
#pragma once

#include <string>
#include <string_view>

namespace qv::shell {

// Writes `text` and a line break to standard error in one call, so lines of
// different threads never mix.
void error_line(std::string_view text);

// The message of the exception being handled; empty when it carries none.
// Requires: called inside a catch block.
std::string caught_message();

}  // namespace qv::shell
