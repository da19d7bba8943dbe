# Turns a text file into a C++ source that returns it as a std::string_view, so
# the program carries the text and never reads it from disk at run time.
#
#   cmake -DIN=<file> -DOUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_text.cmake
#
# The function is declared by hand in the module's header as
#   std::string_view <name>();
foreach(v IN ITEMS IN OUT NAMESPACE FUNCTION)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "embed_text.cmake: ${v} is not set")
  endif()
endforeach()

file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR byte_count "${hex_len} / 2")
# Sixteen bytes to a line keeps the generated file readable in a debugger.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${IN}" NAME)

set(content "// Generated from ${name} at build time; edit ${name}, not this file.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
// Unsigned bytes, so UTF-8 above 0x7F needs no narrowing; one NUL after the text.
constexpr unsigned char kBytes[${byte_count} + 1] = {
    ${bytes}0x00};
}  // namespace

std::string_view ${FUNCTION}() {
  return std::string_view(reinterpret_cast<const char*>(kBytes), ${byte_count});
}
}  // namespace ${NAMESPACE}
")

file(WRITE "${OUT}" "${content}")
