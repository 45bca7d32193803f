# cmake -DIN=<module.spv> -DOUT=<file.cpp> -DNAME=<symbol> -P embed_spirv.cmake
# Writes the module as a uint32_t array with its byte size, for the renderer's built-ins.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" chars)
math(EXPR bytes "${chars} / 2")
set(words "")
set(i 0)
while(i LESS chars)
  string(SUBSTRING "${hex}" ${i} 8 w)
  # SPIR-V words are little-endian in the file.
  string(SUBSTRING "${w}" 6 2 b3)
  string(SUBSTRING "${w}" 4 2 b2)
  string(SUBSTRING "${w}" 2 2 b1)
  string(SUBSTRING "${w}" 0 2 b0)
  string(APPEND words "0x${b3}${b2}${b1}${b0}u,")
  math(EXPR i "${i} + 8")
endwhile()
file(WRITE "${OUT}" "// Generated from ${IN}.\n#include <cstddef>\n#include <cstdint>\n"
  "extern const uint32_t ${NAME}[] = {${words}};\n"
  "extern const size_t ${NAME}Size = ${bytes};\n")
