# cmake -DIN=<text file> -DOUT=<file.cpp> -DNAME=<symbol> -P embed_text.cmake
# Writes the file's bytes as a char array (a zero after them) and their count.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" chars)
math(EXPR bytes "${chars} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}.\n#include <cstddef>\n"
  "extern const char ${NAME}[] = {${body}0};\n"
  "extern const size_t ${NAME}Size = ${bytes};\n")
