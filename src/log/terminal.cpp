/*
 * Probes a writer's descriptor with a read-only terminal query.
 */
#include "log/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>

namespace vek::log {

bool isTerminal(int fd) {
  struct termios attributes {};
  return ::ioctl(fd, TCGETS, &attributes) == 0;
}

bool CheckIfTerminal(const Writer& writer) {
  int fd = writer.Fd();
  // The default descriptor, -1, short-circuits here without a system call.
  return fd >= 0 && isTerminal(fd);
}

}  // namespace vek::log
