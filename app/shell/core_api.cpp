/*
 * Turns an operation's name into an error Status saying it's unbuilt.
 */
#include "core_api.h"

#include <fmt/format.h>

namespace qv::shell {

Status not_built_yet(std::string_view operation) {
  return Status(Code::Other, fmt::format("{} is not built yet", operation));
}

}  // namespace qv::shell
