# cmake -DOUTPUT=<file.cpp> -DSCRIPTS="<name>=<path>;..." -P embed.cmake
# Writes script_source(name) over the scripts' text.
set(body "// Generated from platform/shell/scripts.\n#include <platform/shell/internal.h>\n\nnamespace platform::shell {\n\nstd::string_view script_source(std::string_view name)\n{\n")
foreach(entry ${SCRIPTS})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" text)
  string(APPEND body "    if (name == \"${name}\")\n        return R\"__script__(${text})__script__\";\n")
endforeach()
string(APPEND body "    return {};\n}\n\n}\n")
file(WRITE "${OUTPUT}" "${body}")
