/*
 * Stands in for a device connection in tests of the manager: a test builds a record over this
 * backend, registers it, and then reads or changes the backend through its own pointer. The two
 * public fields are the whole interface for that, one to steer the connection state and one to
 * count the closes.
 */
#pragma once
// A custom backend for the manager's own rules: the manager only asks it whether it is connected and tells
// it to disconnect; everything else fails as a disconnected device would.

#include <atomic>
#include <memory>
#include <string>

#include "zarn/client/backend/backend_ops.hpp"
#include "zarn/client/manager/client_device.hpp"

namespace zarn::client::test {

class FakeBackend : public BackendOps {
 public:
  // A test sets this to false to act out a session that ended by itself, with no disconnect call.
  // It is atomic because the flag may be read and written from different threads.
  std::atomic<bool> connected{true};
  // Counts calls, so a test can tell one close from none or from two.
  std::atomic<int> disconnects{0};

  std::expected<std::vector<std::uint8_t>, ClientError> get(std::string_view) override { return gone(); }
  std::expected<void, ClientError> set(std::string_view, std::span<const std::uint8_t>) override { return gone(); }
  std::expected<RawSubscription, ClientError> subscribe(std::string_view) override { return gone(); }
  std::expected<void, ClientError> publish(std::string_view, std::span<const std::uint8_t>) override { return gone(); }
  // Clears the flag before returning the error, so a holder of the record sees it closed whatever
  // the caller does with the result.
  std::expected<void, ClientError> disconnect() override {
    ++disconnects;
    connected = false;
    return gone();  // the manager ignores what a custom backend says here
  }
  bool is_connected() const override { return connected; }
  const DeviceCapability& capability() const override { return capability_; }
  rt::mpsc::Sender<std::uint16_t> stream_cancel_sender() override { return cancel_.first; }
  std::expected<std::shared_ptr<BackendOps>, ClientError> clone_for_publish() override { return gone(); }
  std::shared_ptr<void> arc_self() const override { return nullptr; }

 private:
  static std::unexpected<ClientError> gone() { return std::unexpected(ClientError::of(ClientError::Kind::Disconnected)); }
  DeviceCapability capability_;
  // Holds both ends of the channel, so the receiving side stays open for as long as the backend
  // lives.
  std::pair<rt::mpsc::Sender<std::uint16_t>, rt::mpsc::Receiver<std::uint16_t>> cancel_ =
      rt::mpsc::channel<std::uint16_t>(64);
};

// The record points to the same backend object, so a change made through this pointer is what the
// manager sees.
struct FakeDevice {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<ClientDevice> record;
};

// The serial number is needed twice, for the record and for its endpoint, so it is copied and not
// moved. The record starts out connected.
inline FakeDevice fake_device(std::string alias, std::string serial) {
  FakeDevice d;
  ClientDevice::Parts parts;
  parts.backend = CustomBackend{d.backend};
  parts.alias = std::move(alias);
  parts.serial_number = serial;
  parts.endpoint = DeviceEndpoint{"", serial, std::nullopt, DeviceTransport::CppNative, 0};
  d.record = std::make_shared<ClientDevice>(std::move(parts));
  return d;
}

}  // namespace zarn::client::test
