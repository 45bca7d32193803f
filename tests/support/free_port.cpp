/*
 * Binds sockets to port 0 so that the kernel picks a free port for each, then reads the picks
 * back. The sockets stay open until the last one is bound, which keeps the ports of one call
 * distinct.
 */
#include "tests/support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

std::vector<uint16_t> FreePorts(int sockType, size_t count) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, sockType | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof a;
    // The descriptor is already in fds, so leaving the loop here still gets it closed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      break;
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) ::close(fd);
  if (ports.size() != count) ports.clear();
  return ports;
}

uint16_t FreePort(int sockType) {
  const std::vector<uint16_t> one = FreePorts(sockType, 1);
  return one.empty() ? 0 : one[0];
}
