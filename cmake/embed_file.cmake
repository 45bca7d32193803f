# cmake -DIN=<file> -DOUT=<file.cpp> -DNS=<namespace> -DNAME=<symbol> [-DTEXT=1] -P embed_file.cmake
# Writes a source file holding the bytes of IN as `const unsigned char NS::NAME[]` with its
# size in NAME##Size, or, with TEXT, as a NUL-terminated `const char NS::NAME[]`.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(TEXT)
  # One literal per byte: a hexadecimal escape would swallow the digits after it.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\"\\\\x\\1\"" bytes "${hex}")
  string(REGEX REPLACE "((\"[^\"]*\"){16})" "\\1\n" bytes "${bytes}")
  set(body "extern const char ${NAME}[];\nconst char ${NAME}[] =\n${bytes};\n")
else()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line keeps the file readable for compilers and diff tools.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
  set(body "extern const unsigned char ${NAME}[];\nextern const size_t ${NAME}Size;\nconst unsigned char ${NAME}[] = {\n${bytes}};\nconst size_t ${NAME}Size = ${size};\n")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <cstddef>\nnamespace ${NS} {\n${body}}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
