/*
 * Plays the host's side of a firmware upgrade against a simulated device over UDP, so that tests
 * see what a real host would. Requests carry the session id kept in `s` and go out through its
 * socket; the reply's status is checked and its leading bytes are cut off before a value is
 * decoded. The upgrade steps and the polling are built on those plain reads and writes. A device
 * that is off shows up as an empty optional, not as a test failure, which lets tests wait through
 * a restart. After one, `reconnect` replaces both the socket and the session id, and later calls
 * use the new ones.
 */
#include "firmware_host.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"

namespace zarn::sim::test {
namespace {

// Long enough for a loaded machine, short enough that a device that is off does not hold a test for long.
constexpr auto kShort = 500ms;

SimOptions options_of(DeviceType type) {
  SimOptions o;
  o.identity.type = type;
  return o;
}

}  // namespace

FirmwareHost::FirmwareHost(DeviceType type, const std::vector<std::string>& switches, FirmwareSetup setup)
    : s(options_of(type)) {
  // ASSERT macros cannot be used in a constructor, so a failed fit is recorded and `fw` stays
  // unset; tests check it before going on. Switches are applied in the order given, and each must
  // answer `ok`.
  auto fitted = fit_firmware(*s.sim, setup);
  EXPECT_TRUE(fitted.has_value()) << (fitted ? "" : fitted.error());
  if (!fitted) return;
  fw = *fitted;
  for (const std::string& sw : switches) EXPECT_EQ(fw->apply(sw), "ok") << sw;
}

// None means that no reply came within `kShort`. A refusal is still a frame, and its status tells
// it apart.
std::optional<WireFrame> FirmwareHost::get(std::string_view path) {
  const Resource r = s.resource(path);
  return s.host->request(built(client::build_get_request(s.sid, r.node_id, 0, r.resource_id)), kShort);
}

// The body starts after the three bytes of status and version, so what is left is the device's own
// text, such as `ok` or `nok`. Silence and refusal both give none; use `set` where the difference
// matters.
std::optional<Bytes> FirmwareHost::set_body(std::string_view path, const Bytes& value) {
  const Resource r = s.resource(path);
  auto reply = s.host->request(built(client::build_set_request(s.sid, r.node_id, 0, r.resource_id, value)), kShort);
  if (!reply || status_of(*reply) != 0) return std::nullopt;
  const Bytes p = payload_of(*reply);
  return Bytes(p.begin() + 3, p.end());
}

// Returns the status itself: 0 is accepted, another number is a refusal and none is silence.
std::optional<std::uint16_t> FirmwareHost::set(std::string_view path, const Bytes& value) {
  const Resource r = s.resource(path);
  auto reply = s.host->request(built(client::build_set_request(s.sid, r.node_id, 0, r.resource_id, value)), kShort);
  if (!reply) return std::nullopt;
  return status_of(*reply);
}

std::optional<Bytes> FirmwareHost::value(std::string_view path) {
  auto reply = get(path);
  if (!reply || status_of(*reply) != 0) return std::nullopt;
  const Bytes p = payload_of(*reply);
  return Bytes(p.begin() + 5, p.end());  // status, version, the u16 hosts do not read
}

std::optional<UpgradeStatus> FirmwareHost::status() {
  auto v = value("upgrade_status");
  if (!v) return std::nullopt;
  auto st = core::deserialize_postcard<UpgradeStatus>(*v);
  // No answer is normal while the device is off, but an answer that does not decode is a test
  // failure.
  EXPECT_TRUE(st.has_value());
  if (!st) return std::nullopt;
  return *st;
}

// Gives the first status that satisfies `done`. When time runs out it gives the last one seen, so
// a result does not prove that `done` held; none means that no status was read at all. Polls
// without an answer are skipped, so a restart in between does not end the wait.
std::optional<UpgradeStatus> FirmwareHost::wait_status(const std::function<bool(const UpgradeStatus&)>& done,
                                                       std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::optional<UpgradeStatus> last;
  while (std::chrono::steady_clock::now() < end) {
    if (auto st = status()) {
      last = st;
      if (done(*st)) return st;
    }
    std::this_thread::sleep_for(5ms);
  }
  return last;
}

// Does not use the stored session id, so it works before a session exists and can probe for a
// device that is coming back.
std::optional<DiscoverBody> FirmwareHost::discover() {
  auto reply = s.host->request(built(client::build_discover_request(0, 0)), kShort);
  if (!reply || !client::check_reply(*reply, client::msg::DISCOVER)) return std::nullopt;
  auto body = core::decode_reply_body<DiscoverBody>(reply->payload.view());
  if (!body) return std::nullopt;
  return *body;
}

// The limit is checked only between attempts, so a call can run over it by the requests still
// waiting for their replies.
bool FirmwareHost::reconnect(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // A fresh socket: the old one may hold the refusals of the time the port was closed.
    s.host = std::make_unique<UdpHost>(*s.sim->udp_port());
    if (!discover()) continue;
    // Refused while the device still holds the old session (it has not gone off yet): ask again.
    auto hello = s.host->request(built(client::build_hello_request(0, 1000, 10)), kShort);
    if (!hello || !client::check_reply(*hello, client::msg::HELLO)) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    auto body = core::decode_reply_body<HelloBody>(hello->payload.view());
    // A hello that was accepted but does not decode would not improve with a retry, so this gives
    // up at once.
    if (!body) return false;
    s.sid = body->session_id;
    return true;
  }
  return false;
}

std::optional<std::string> FirmwareHost::firmware_version() {
  auto v = value("firmware_version");
  if (!v) return std::nullopt;
  auto text = core::deserialize_postcard<std::string>(*v);
  if (!text) return std::nullopt;
  return *text;
}

std::optional<std::uint16_t> FirmwareHost::prepare(std::uint32_t size) {
  return set("upgrade_control", postcard(core::schemas::UpgradeControlRequest{core::schemas::UpgradeAction::Prepare, size}));
}

// Returns the index of the first chunk that was not accepted, or none when all were. With 1000
// bytes and chunks of 400, the offsets are 0, 400 and 800 and the last chunk has 200 bytes. Only
// the first carries the total size, and only the last sets `is_last`. An empty image sends nothing
// and gives none.
std::optional<std::size_t> FirmwareHost::send_chunks(const Bytes& image, std::size_t chunk) {
  for (std::size_t i = 0, at = 0; at < image.size(); ++i, at += chunk) {
    const std::size_t len = std::min(chunk, image.size() - at);
    core::schemas::UpgradeDataRequest req;
    req.total_size = at == 0 ? static_cast<std::uint32_t>(image.size()) : 0;
    req.offset = static_cast<std::uint32_t>(at);
    req.data.assign(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + len));
    req.is_last = at + len == image.size();
    // An empty optional also differs from 0, so a chunk without a reply stops the transfer just as
    // a refused one does.
    if (set("upgrade_data", postcard(req)) != 0) return i;
  }
  return std::nullopt;
}

bool holds_within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the deadline catches a condition that came true during the last sleep.
  return done();
}

// If the image cannot be made, the failure is recorded and the caller gets an empty one.
Bytes image_for(DeviceType type, std::array<std::uint8_t, 3> version, std::size_t size) {
  auto image = make_firmware_image(type, version, size);
  EXPECT_TRUE(image.has_value());
  return image.value_or(Bytes{});
}

// Postcard puts the length before the bytes: {1} goes out as 1, 1.
Bytes byte_list_of(const Bytes& bytes) { return postcard(bytes); }

}  // namespace zarn::sim::test
