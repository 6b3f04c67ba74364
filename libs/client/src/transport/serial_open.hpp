#pragma once
// Opening a serial port the one way every user of a device port does it (the transport and the
// discovery probe): raw at 115200 8N1, no flow control, held for this process alone.

#include <expected>
#include <string>

namespace zarn::client {

// A non-blocking descriptor of the port, or the system's error text. The terminal's exclusive mode
// is left on; clear it (TIOCNXCL) before closing so the next owner can open the port.
std::expected<int, std::string> open_serial_fd(const std::string& path);

}  // namespace zarn::client
