#pragma once
// A custom backend that serves a few resources by path and writes down every path it was handed, so tests
// see exactly what reached it (or that nothing did). Its streams carry what a test sends on them; the ids
// their handles release arrive on its own cancel channel.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_backend.hpp"
#include "zarn/client/backend/backend_ops.hpp"
#include "zarn/client/manager/resource_ops.hpp"

namespace zarn::client::test {

class PathBackend : public FakeBackend {
 public:
  // The table rows (paths without '/') and what a GET of each gives.
  explicit PathBackend(std::map<std::string, std::vector<std::uint8_t>> values) : values_(std::move(values)) {
    std::uint16_t id = 1;
    for (const auto& [path, value] : values_) {
      ResourceEntry row;
      row.path = path;
      row.resource_id = id++;
      table_.resources.push_back(row);
    }
  }

  std::expected<std::vector<std::uint8_t>, ClientError> get(std::string_view path) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(path);
    auto it = values_.find(std::string(path.starts_with('/') ? path.substr(1) : path));
    if (it == values_.end()) return std::unexpected(ClientError::of(ClientError::Kind::NoData));
    return it->second;
  }
  std::expected<void, ClientError> set(std::string_view path, std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(path);
    values_[std::string(path.starts_with('/') ? path.substr(1) : path)].assign(payload.begin(), payload.end());
    return {};
  }
  std::expected<RawSubscription, ClientError> subscribe(std::string_view path) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(path);
    return RawSubscription{next_stream_id_++, stream_.subscribe()};
  }
  rt::mpsc::Sender<std::uint16_t> stream_cancel_sender() override { return cancel_.first; }
  const DeviceCapability& capability() const override { return table_; }

  // One message on every open stream.
  void send_on_streams(std::vector<std::uint8_t> data) {
    (void)stream_.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(data)));
  }
  // The stream ids released so far (taken off the cancel channel).
  std::vector<std::uint16_t> released() {
    std::vector<std::uint16_t> out;
    while (auto id = cancel_.second.try_recv()) out.push_back(*id);
    return out;
  }

  DeviceCapability& table() { return table_; }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::uint8_t>> values_;
  std::vector<std::string> seen_;
  DeviceCapability table_;
  std::uint16_t next_stream_id_ = 1;
  rt::broadcast::Sender<RawStreamMessage> stream_ = rt::broadcast::channel<RawStreamMessage>(16).first;
  std::pair<rt::mpsc::Sender<std::uint16_t>, rt::mpsc::Receiver<std::uint16_t>> cancel_ =
      rt::mpsc::channel<std::uint16_t>(64);
};

inline std::shared_ptr<ClientDevice> custom_device(std::shared_ptr<PathBackend> backend) {
  return connect_custom("custom", "CUSTOM01", DeviceEndpoint{"", "CUSTOM01", std::nullopt, DeviceTransport::CppNative, 0},
                        std::move(backend));
}

}  // namespace zarn::client::test
