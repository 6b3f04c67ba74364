#include "zarn/client/transport/usb_transport.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/serial_port.hpp>
#include <asio/write.hpp>

#include "transport/serial_open.hpp"
#include "zarn/client/transport/frame_parser.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::client {
namespace {

constexpr const char* kUsbTransportTarget = "zarn_client::transport::usb";

std::string debug_form(const std::optional<std::string>& sn) {
  return sn ? fmt::format("Some(\"{}\")", *sn) : std::string("None");
}

}  // namespace

struct UsbTransport::Impl {
  asio::serial_port port;
  DiscoveryRecord record;
  FrameParser parser;
  std::array<std::uint8_t, core::kMaxFrameLen> read_buffer{};

  Impl(const asio::any_io_executor& ex, int fd, DiscoveryRecord r) : port(ex), record(std::move(r)) {
    port.assign(fd);
  }
  ~Impl() {
    // Leave the terminal openable for the next owner; closing the port drops the advisory lock.
    if (port.is_open()) ::ioctl(port.native_handle(), TIOCNXCL);
  }

  asio::awaitable<std::tuple<std::error_code, std::size_t>> read_some() {
    co_return co_await port.async_read_some(asio::buffer(read_buffer), asio::experimental::as_tuple(asio::use_awaitable));
  }
};

std::expected<std::unique_ptr<UsbTransport>, ClientError> UsbTransport::open(const asio::any_io_executor& ex,
                                                                             const std::string& path) {
  rt::log::debug(kUsbTransportTarget, "Opening USB port: {} (baud: {})", path, kUsbBaudRate);
  auto fd = open_serial_fd(path);
  if (!fd) {
    rt::log::error(kUsbTransportTarget, "Failed to open serial port {}: {}", path, fd.error());
    return std::unexpected(ClientError(TransportError::io(fd.error())));
  }
  DiscoveryRecord record{path, usb_serial_number(path), std::nullopt, TransportKind::Usb, DeviceType::Unknown};
  rt::log::info(kUsbTransportTarget, "USB port opened: {} (SN: {})", path, debug_form(record.sn));
  try {
    return std::unique_ptr<UsbTransport>(new UsbTransport(std::make_unique<Impl>(ex, *fd, std::move(record))));
  } catch (const std::system_error& e) {
    ::close(*fd);
    return std::unexpected(ClientError(TransportError::io(e.code().message())));
  }
}

UsbTransport::UsbTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UsbTransport::~UsbTransport() = default;

const DiscoveryRecord& UsbTransport::info() const { return impl_->record; }

asio::awaitable<std::expected<void, TransportError>> UsbTransport::close() { co_return std::expected<void, TransportError>{}; }

asio::awaitable<std::expected<void, TransportError>> UsbTransport::send(std::span<const std::uint8_t> data) {
  // async_write repeats partial writes until every byte is taken. Nothing is buffered in this
  // process, so the write's completion is the flush; draining the line would block a worker.
  auto [ec, n] = co_await asio::async_write(impl_->port, asio::buffer(data.data(), data.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(TransportError::io(ec.message()));
  if (n != data.size()) co_return std::unexpected(TransportError::io("failed to write whole buffer"));
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<std::size_t, TransportError>> UsbTransport::recv(std::span<std::uint8_t> buffer) {
  Impl& im = *impl_;
  auto frame = im.parser.next_frame();
  if (!frame) {
    const rt::TimePoint deadline = rt::deadline_after(kUsbReadTimeout);
    while (!frame) {
      if (rt::clock().now() >= deadline) co_return 0;
      auto r = co_await rt::with_deadline(deadline, im.read_some());
      if (!r) co_return 0;  // the time ran out before a byte came
      auto [ec, k] = *r;
      // A read cut off by the deadline ends as aborted: that too is the time running out.
      if (ec == asio::error::operation_aborted) co_return 0;
      if (ec) {
        rt::log::warn(kUsbTransportTarget, "USB recv error: {}", ec.message());
        co_return std::unexpected(TransportError::io(ec.message()));
      }
      if (k == 0) continue;
      im.parser.push(std::span(im.read_buffer).first(k));
      frame = im.parser.next_frame();
    }
  }
  const std::size_t n = std::min(frame->size(), buffer.size());
  std::copy_n(frame->begin(), n, buffer.begin());
  co_return n;
}

}  // namespace zarn::client
