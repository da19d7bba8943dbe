/*
 * Builds each line whole before a single write, and rethrows the exception in flight to read its
 * message.
 */
#include "failures.h"

#include <cstdio>
#include <exception>

namespace qv::shell {

void error_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string caught_message() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

}  // namespace qv::shell
