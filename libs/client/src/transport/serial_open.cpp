#include "transport/serial_open.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "zarn/runtime/fd.hpp"

namespace zarn::client {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

}  // namespace

// Opens the port raw at 115200 8N1 without flow control, locked for this process alone. The
// terminal's exclusive mode alone does not stop a privileged process, so an advisory lock backs it.
std::expected<int, std::string> open_serial_fd(const std::string& path) {
  rt::Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected("Unable to acquire exclusive lock on serial port");
    return std::unexpected(os_error(errno));
  }
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return std::unexpected(os_error(errno));
  termios t{};
  if (::tcgetattr(fd.get(), &t) != 0) return std::unexpected(os_error(errno));
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // One byte satisfies a read and an empty port reports would-block, so a read of nothing means the
  // line was hung up (the device went away) rather than "no data yet".
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0 || ::tcsetattr(fd.get(), TCSANOW, &t) != 0) {
    return std::unexpected(os_error(errno));
  }
  return fd.release();
}


}  // namespace zarn::client
