# Writes a C++ source that carries each input file as a std::string_view.
# Usage: cmake -DOUT=<file.cpp> -DNAMESPACE=<ns> -DINPUTS=<name=path;...> -P embed.cmake
set(body "// Generated from the files in data/ at build time. Do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
foreach(entry IN LISTS INPUTS)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # Every byte as a \x escape keeps the literal exact whatever the file holds.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "\nstatic constexpr char ${name}_bytes[] =\n    \"${escaped}\";\n")
  string(APPEND body "extern const std::string_view ${name};\n")
  string(APPEND body "constexpr std::string_view ${name}{${name}_bytes, ${size}};\n")
endforeach()
string(APPEND body "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
