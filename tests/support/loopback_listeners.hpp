// Makes a process's own loopback TCP listeners fail: a listener shut down
// for reading fails every accept on it (EINVAL), as a listener whose socket
// broke under the daemon would.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

namespace calderix::testing {

// Shuts down for reading every IPv4 TCP listener of this process, or only
// the one on `port`; answers how many it shut.
inline int fail_loopback_accepts(std::optional<int> port = std::nullopt) {
  int shut = 0;
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 1 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        (!port || ntohs(address.sin_port) == *port)) {
      shut += ::shutdown(fd, SHUT_RD) == 0 ? 1 : 0;
    }
  }
  return shut;
}

}  // namespace calderix::testing
