# Writes the bridge's command table from the pages' protocol table:
#   cmake -DIN=app/web/src/commands.json -DOUT=<file>.inc -P command_table.cmake
#
# For each command it declares the handler commands.cpp must define, cmd_<name>
# (answers on the event loop) or slow_<name> (answers from a thread of its own),
# and lists it in kCommands in the table's order. A command without a handler
# does not link; a handler without a command is an unused function, which the
# build's warnings reject.

file(READ "${IN}" text)
string(JSON count LENGTH "${text}" commands)
math(EXPR last "${count} - 1")
set(declarations "")
set(rows "")
foreach(i RANGE ${last})
  string(JSON name GET "${text}" commands ${i} name)
  if(NOT name MATCHES "^[a-z][a-z_]*$")
    message(FATAL_ERROR "${IN}: command \"${name}\" is not a lower-case name with underscores")
  endif()
  string(JSON slow ERROR_VARIABLE no_slow GET "${text}" commands ${i} slow)
  if(NOT no_slow AND slow)
    string(APPEND declarations "Reply slow_${name}(App&, Args&);\n")
    string(APPEND rows "    {\"${name}\", nullptr, slow_${name}},\n")
  else()
    string(APPEND declarations "Reply cmd_${name}(App&, const Call&, Args&);\n")
    string(APPEND rows "    {\"${name}\", cmd_${name}},\n")
  endif()
endforeach()

set(out "// Made by command_table.cmake from app/web/src/commands.json: change that table, not this file.\n")
string(APPEND out "${declarations}\nconstexpr Command kCommands[] = {\n${rows}};\n")
# Rewritten only when it changes, so commands.cpp is not rebuilt for nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL out)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${out}")
