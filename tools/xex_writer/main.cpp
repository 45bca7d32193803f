// xex_writer <output> [stored|basic|normal|elf]: writes the stand-in title's executable.
#include <cstdio>
#include <cstring>

#include "tools/xex_writer/xex_writer.h"

// Turns the command line into one WriteFile call: "elf" writes the bytes of WriteStandinElf, while
// the other names, or no second argument, pick a Form that goes through StandinTitle and WriteXex.
// Exits with 0 on success, 1 when the file cannot be written, 2 for a wrong argument count or an
// unknown form.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: xex_writer <output> [stored|basic|normal|elf]\n");
    return 2;
  }
  xexw::Form form = xexw::Form::kNormal;
  if (argc == 3 && std::strcmp(argv[2], "elf") == 0) {
    if (xexw::WriteFile(argv[1], xexw::WriteStandinElf())) return 0;
    std::fprintf(stderr, "xex_writer: cannot write %s\n", argv[1]);
    return 1;
  }
  if (argc == 3) {
    if (std::strcmp(argv[2], "stored") == 0)
      form = xexw::Form::kStored;
    else if (std::strcmp(argv[2], "basic") == 0)
      form = xexw::Form::kBasic;
    else if (std::strcmp(argv[2], "normal") != 0) {
      std::fprintf(stderr, "xex_writer: unknown form '%s'\n", argv[2]);
      return 2;
    }
  }
  if (!xexw::WriteFile(argv[1], xexw::WriteXex(xexw::StandinTitle(form)))) {
    std::fprintf(stderr, "xex_writer: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
