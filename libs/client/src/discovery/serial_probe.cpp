#include "zarn/client/discovery/serial_probe.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "transport/serial_open.hpp"
#include "zarn/client/discovery/discover_reply.hpp"
#include "zarn/client/discovery/records.hpp"
#include "zarn/client/transport/frame_parser.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
using Clock = std::chrono::steady_clock;

TransportError probe_os_error(int err) { return TransportError::io(std::system_category().message(err)); }

// Waits at most `timeout` for the descriptor to be ready for `events`: false on time-out.
std::expected<bool, TransportError> wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return std::unexpected(probe_os_error(errno));
  }
}

constexpr std::size_t kReadChunk = 256;

}  // namespace

SerialPort::~SerialPort() {
  if (fd_ < 0) return;
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
}

std::expected<void, TransportError> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(probe_os_error(errno));
    // A full output queue: wait until it takes more, but not forever.
    auto ready = wait_ready(fd_, POLLOUT, std::chrono::milliseconds(1000));
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(TransportError::io("write timed out"));
  }
  if (::tcdrain(fd_) != 0) return std::unexpected(probe_os_error(errno));
  return {};
}

std::expected<std::size_t, TransportError> SerialPort::read_timeout(std::span<std::uint8_t> buffer,
                                                                    std::chrono::milliseconds timeout) {
  auto ready = wait_ready(fd_, POLLIN, timeout);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::unexpected(TransportError::io("the port was hung up"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return std::unexpected(probe_os_error(errno));
  }
}

std::expected<OpenedSerialPort, TransportError> open_serial_port(const std::string& path,
                                                                 std::chrono::milliseconds /*timeout*/) {
  // Every read of the probe names its own time-out, so the port keeps none of its own.
  auto fd = open_serial_fd(path);
  if (!fd) return std::unexpected(TransportError::io(fd.error()));
  SerialPort port(*fd);
  return OpenedSerialPort{std::move(port), serial_port_record(path, usb_serial_number_of_port(path))};
}

std::optional<std::pair<std::string, DeviceType>> probe_usb_port(const std::string& path,
                                                                 const ProbeOptions& options) {
  auto opened = open_serial_port(path, options.open_timeout);
  if (!opened) return std::nullopt;
  SerialPort& port = opened->port;
  auto request = build_discover_frame(0);
  if (!request || !port.write_all(*request)) return std::nullopt;

  // The transport's parser does the resynchronisation: noise, false magic bytes and frames of
  // other kinds are passed over, and a false magic cannot hide a real reply behind a long length.
  FrameParser parser;
  std::array<std::uint8_t, kReadChunk> chunk{};
  const auto start = Clock::now();
  while (Clock::now() - start < options.answer_window) {
    auto n = port.read_timeout(chunk, options.read_timeout);
    if (!n) break;
    if (*n == 0) continue;
    parser.push(std::span(chunk).first(*n));
    while (auto frame = parser.next_frame()) {
      if (auto reply = parse_discover_reply(*frame)) {
        log::debug(kDiscoveryLogTarget, "USB scan: discovered device SN '{}' on {}", reply->sn, path);
        return std::pair{reply->sn, device_type_of(reply->device_type)};
      }
    }
  }
  log::debug(kDiscoveryLogTarget, "USB scan: no DISCOVER response on {}, device will be ignored", path);
  return std::nullopt;
}

std::vector<DiscoveryRecord> usb_scan(const UsbScanOptions& options) {
  std::vector<DiscoveryRecord> out;
  for (auto& candidate : list_device_ports(options.list_ports)) {
    auto found = probe_usb_port(candidate.address, options.probe);
    if (!found) continue;
    candidate.sn = std::move(found->first);
    candidate.device_type = found->second;
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace zarn::client
