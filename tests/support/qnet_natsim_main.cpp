// tg_qnet_natsim <cone|symmetric>: the NAT stand-in (see qnet_natsim.h) as a program of its
// own. Prints "nat <mode> reflector 127.0.0.1:<port>" and stops when its standard input
// closes (or on SIGTERM).
#include <cstdio>
#include <string>

#include <unistd.h>

#include "tests/support/qnet_natsim.h"

int main(int argc, char** argv) {
  NatSim::Mode mode;
  if (argc != 2 || !NatSim::ParseMode(argv[1], mode)) {
    std::fprintf(stderr, "usage: tg_qnet_natsim cone|symmetric\n");
    return 2;
  }
  NatSim nat(mode);
  std::printf("nat %s reflector %s\n", argv[1], nat.reflector_address().c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
