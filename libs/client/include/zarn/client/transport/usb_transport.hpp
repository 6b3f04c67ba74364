#pragma once
// The USB-serial frame link: a serial port at 115200 baud, 8N1, raw, no flow control, held for
// exclusive use (a second open of the same port fails while this one lives). Frames are cut out
// of the byte stream by a FrameParser; recv gives up after 100 ms without a whole frame.
//
//   auto ex = co_await asio::this_coro::executor;
//   auto t = UsbTransport::open(ex, "/dev/ttyACM0");        // ClientError::Transport (Io) on failure
//   auto n = co_await (*t)->recv(buf);                      // 0: no whole frame within 100 ms

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zarn/client/transport/transport.hpp"

namespace zarn::client {

inline constexpr unsigned kUsbBaudRate = 115'200;
inline constexpr std::chrono::milliseconds kUsbReadTimeout{100};

class UsbTransport final : public Transport {
 public:
  // Opens the port (a synchronous call on the calling thread) and looks up its USB serial number.
  static std::expected<std::unique_ptr<UsbTransport>, ClientError> open(const asio::any_io_executor& ex,
                                                                        const std::string& path);
  ~UsbTransport() override;

  asio::awaitable<std::expected<void, TransportError>> send(std::span<const std::uint8_t> data) override;
  asio::awaitable<std::expected<std::size_t, TransportError>> recv(std::span<std::uint8_t> buffer) override;
  const DiscoveryRecord& info() const override;
  asio::awaitable<std::expected<void, TransportError>> close() override;

  struct Impl;

 private:
  explicit UsbTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The USB serial-number property of the serial port at path; none when the port is no USB port,
// has none, or the system's port listing fails.
std::optional<std::string> usb_serial_number(const std::string& path);

}  // namespace zarn::client
