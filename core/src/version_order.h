// The order of version texts such as "0.1.0", for the update check in the
// engine and in the shell.
#pragma once

#include <string_view>

namespace qv {

// Whether `theirs` is newer than `ours`: both split at "." (empty pieces
// kept), each piece read as an unsigned decimal with an optional "+" (anything
// else, overflow included, reads as 0), compared piece by piece; when one list
// is a prefix of the other the longer one is greater. Pure.
bool newer_version(std::string_view theirs, std::string_view ours);

}  // namespace qv
