// The ZH1 hand composite: reads, writes, commands, the shared realtime controller and the disconnect.
#include "devices/zarn_hand/composite.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "devices/zarn_hand/stream_state.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/support/zh1_composite.hpp"

namespace zarn::sdk::zh1 {
namespace {

namespace log = rt::log;
using client::ClientError;
using hand::HandDriverError;
using K = Zh1ResourceClass::Kind;

std::unexpected<ClientError> disconnected() { return std::unexpected(ClientError::of(ClientError::Kind::Disconnected)); }

// Turns a driver read into postcard bytes, or its error into a client error. get() calls it with
// the connection's lock held, so the driver call in the argument runs under that lock.
template <class T>
std::expected<std::vector<std::uint8_t>, ClientError> encoded(hand::DriverResult<T> read) {
  if (!read) return std::unexpected(to_client_error(read.error()));
  std::vector<std::uint8_t> out;
  core::serialize_postcard(*read, out);  // into a growable buffer: cannot fail
  return out;
}

client::ResourceEntry row(std::string path, std::uint16_t id, std::uint16_t schema, std::uint8_t access) {
  client::ResourceEntry e;
  e.path = std::move(path);
  e.resource_id = id;
  e.schema_id = schema;
  e.access = access;
  return e;
}

}  // namespace

client::DeviceCapability zh1_resource_table() {
  using namespace client::access;
  client::DeviceCapability t;
  t.resources = {
      row("input_voltage", 1, 9, kGet),
      row("temperature", 2, 9, kGet),
      row("handedness", 3, 1, kGet),
      row("firmware_version", 4, 3, kGet),
      row("product_sn", 5, 12, kGet),
      row("joint/states", 6, 529, kGet | kSub),
      row("joint_command", 7, 530, kSet | kPub),
      row("tactile/status", 8, 533, kGet | kSub),
      row("tactile/pressure_frame", 9, 544, kGet | kSub),
      row("tactile/device_info", 10, 546, kGet),
      row("tactile/handedness", 11, 1, kGet),
      row("tactile/diagnostics", 12, 545, kGet),
  };
  // The index is built from the rows, so a new row needs no second entry: looking up
  // "joint/states" gives 6. Paths must be unique, as emplace keeps the first of two.
  for (const auto& r : t.resources) t.path_index.emplace(r.path, r.resource_id);
  return t;
}

ClientError to_client_error(const HandDriverError& e) {
  using DK = HandDriverError::Kind;
  // Closed is the one kind that becomes the client's Disconnected; the driver's own Disconnected
  // turns into a protocol error with text.
  switch (e.kind) {
    case DK::Closed: return ClientError::of(ClientError::Kind::Disconnected);
    case DK::Busy: return protocol_error("device busy");
    case DK::Disconnected: return protocol_error("device disconnected");
    case DK::Timeout: return protocol_error("timeout");
    case DK::Unsupported: return protocol_error("unsupported: " + e.text);
    case DK::NoTactile: return protocol_error("tactile not present");
    case DK::InvalidArgument:
    case DK::Other: break;
  }
  return protocol_error(e.to_string());
}

std::shared_ptr<HandComposite> new_hand_composite(std::shared_ptr<hand::HandConnection> hand,
                                                  std::optional<TactileGlove> glove, std::string serial,
                                                  client::DeviceCapability table) {
  std::shared_ptr<HandComposite> c(new HandComposite());
  c->table_ = std::move(table);
  c->serial_ = std::move(serial);
  c->hand_ = std::move(hand);
  if (glove) {
    c->glove_ = std::move(glove->connection);
    // tactile_closed_ is given a flag in both branches, so glove_present() and the status stream
    // can load it without a null test.
    c->tactile_closed_ = glove->closed ? std::move(glove->closed) : std::make_shared<std::atomic<bool>>(false);
  } else {
    c->tactile_closed_ = std::make_shared<std::atomic<bool>>(false);
  }
  return c;
}

HandComposite::~HandComposite() = default;

bool HandComposite::glove_present() const { return glove_ && !tactile_closed_->load(); }

std::expected<std::vector<std::uint8_t>, ClientError> HandComposite::get(std::string_view path) {
  if (hand_closed_->load()) return disconnected();
  const auto cls = classify_zh1_resource_path(path);
  switch (cls.kind) {
    case K::TactileStatus: return std::unexpected(protocol_error("tactile/status is SUB-only; use subscribe()"));
    case K::JointStates: return std::unexpected(protocol_error("joint/states is SUB-only; use subscribe()"));
    case K::Tactile: {
      if (!glove_present()) return std::unexpected(protocol_error("tactile_not_present"));
      std::lock_guard lock(glove_mu_);
      if (cls.text == "handedness") return encoded(glove_->read_handedness());
      if (cls.text == "device_info") return encoded(glove_->read_device_info());
      if (cls.text == "diagnostics") return encoded(glove_->read_diagnostics());
      return std::unexpected(ClientError::path_not_found("tactile." + cls.text));
    }
    case K::DeviceInfo: {
      std::lock_guard lock(hand_mu_);
      if (cls.text == "input_voltage") return encoded(hand_->read_input_voltage());
      if (cls.text == "temperature") return encoded(hand_->read_temperature());
      if (cls.text == "handedness") return encoded(hand_->read_handedness());
      if (cls.text == "firmware_version") return encoded(hand_->read_firmware_version());
      // Fallback for any device-info name not matched above, so a new name needs its own line
      // before this one or it reads the product_sn value.
      return encoded(hand_->read_product_sn());
    }
    case K::JointCommand:
    case K::Other: break;
  }
  return std::unexpected(ClientError::path_not_found(std::string(path)));
}

std::expected<void, ClientError> HandComposite::set(std::string_view path, std::span<const std::uint8_t>) {
  if (hand_closed_->load()) return disconnected();
  return std::unexpected(ClientError::unsupported(fmt::format("SET not supported for {}", path)));
}

std::expected<void, ClientError> HandComposite::publish(std::string_view path, std::span<const std::uint8_t> payload) {
  if (hand_closed_->load()) return disconnected();
  if (path != "joint_command") return std::unexpected(ClientError::unsupported(fmt::format("PUB not supported for {}", path)));
  auto cmd = core::deserialize_postcard<core::schemas::HandJointCommand>(payload);
  if (!cmd) return std::unexpected(protocol_error(fmt::format("decode: {}", core::to_string(cmd.error()))));
  // The count is checked before the lock is taken, so a command of the wrong length, say one joint
  // short, is refused without touching the driver.
  if (cmd->position.size() != hand::kHandJointCount) {
    return std::unexpected(to_client_error(HandDriverError::invalid_argument(
        fmt::format("expected {} position values, got {}", hand::kHandJointCount, cmd->position.size()))));
  }
  std::lock_guard lock(hand_mu_);
  if (auto sent = hand_->send_positions(cmd->position); !sent) return std::unexpected(to_client_error(sent.error()));
  return {};
}

std::expected<void, ClientError> HandComposite::disconnect() {
  // Set first: new reads, publishes and subscriptions are refused from here on, and the stream
  // workers leave their loops at the next test of the flag. The driver steps after it log their
  // failures and go on, so one failing step does not keep the later ones from running, and the
  // result is success.
  hand_closed_->store(true);
  const bool gone = realtime_gone_for_disconnect();
  {
    std::lock_guard lock(hand_mu_);
    if (auto off = hand_->disable_all(); !off) {
      log::warn(kHandlerTarget, "[{}] zarn_hand disconnect: disable_all failed: {}", serial_, off.error().to_string());
    }
  }
  // Tests the handle and not glove_present(), so the connection is closed even when its link was
  // already flagged as lost.
  if (glove_) {
    std::lock_guard lock(glove_mu_);
    if (auto closed = glove_->close(); !closed) {
      log::warn(kHandlerTarget, "[{}] zarn_hand disconnect: tactile close failed: {}", serial_,
                closed.error().to_string());
    }
  }
  // When gone is false, something still holds the controller. If that is the joint-state worker,
  // it repeats the test after giving its reference back and closes the hand itself.
  if (gone) {
    close_hand_connection();
  } else {
    log::warn(kHandlerTarget,
              "[{}] zarn_hand disconnect: realtime controller still referenced; USB claim will release after the "
              "realtime controller stops",
              serial_);
  }
  return {};
}

rt::mpsc::Sender<std::uint16_t> HandComposite::stream_cancel_sender() { return stream_state()->control.first; }

std::expected<std::shared_ptr<client::BackendOps>, ClientError> HandComposite::clone_for_publish() {
  // Hands out another owner of this same composite, not a copy, so locks and streams stay shared.
  // self() is null until set_arc_self has run.
  if (auto s = self()) return std::shared_ptr<client::BackendOps>(std::move(s));
  return std::unexpected(ClientError::unsupported(
      "clone_for_publish: arc_self not initialised — SdkManager::connect_cpp_native must call "
      "composite.set_arc_self() after Arc::new"));
}

std::shared_ptr<void> HandComposite::arc_self() const { return self(); }

void HandComposite::set_arc_self(const std::shared_ptr<HandComposite>& self) {
  // self_ is weak, since a strong handle to itself would keep the composite alive forever.
  std::call_once(self_once_, [&] { self_ = self; });
}

std::expected<std::shared_ptr<hand::RealtimeController>, HandDriverError> HandComposite::acquire_realtime(
    double rate_hz, bool strict) {
  if (hand_closed_->load()) return std::unexpected(HandDriverError::closed());
  std::shared_ptr<hand::RealtimeController> out;
  {
    std::lock_guard slot(realtime_mu_);
    if (realtime_) {
      // A strict caller gets the rate it asked for or an error: with 1000 Hz active, 500 Hz is
      // refused. A non-strict caller joins at the active rate, whatever it asked for.
      if (strict && std::abs(realtime_->rate_hz - rate_hz) > std::numeric_limits<double>::epsilon()) {
        return std::unexpected(HandDriverError::invalid_argument(fmt::format(
            "a realtime controller is already active at {} Hz; close it (and any joint/states subscription that "
            "implicitly opened it) before attaching a {} Hz controller, or open the realtime controller before "
            "subscribing to joint/states",
            realtime_->rate_hz, rate_hz)));
      }
    } else {
      // The slot lock is still held, so two first users cannot both attach a controller.
      std::lock_guard lock(hand_mu_);
      auto attached = hand_->attach_realtime(rate_hz);
      if (!attached) return std::unexpected(std::move(attached.error()));
      realtime_ = RealtimeSlot{rate_hz, std::move(*attached), 0};
    }
    ++realtime_->users;
    out = realtime_->controller;
  }
  std::lock_guard watch(watch_mu_);
  // Weak, so it observes the latest controller without keeping it alive;
  // realtime_gone_for_disconnect() reads it after the slot is emptied.
  watch_ = out;
  return out;
}

void HandComposite::release_realtime(std::shared_ptr<hand::RealtimeController> controller) {
  std::lock_guard slot(realtime_mu_);
  // Compared before the reset below, which drops the caller's reference. A disconnect may have
  // emptied the slot, and then the count is no longer this caller's to lower.
  const bool held = realtime_ && realtime_->controller == controller;
  controller.reset();
  if (!held) return;  // already taken out by a disconnect
  if (--realtime_->users > 0) return;
  // The last user is gone, so the slot's own reference goes before the driver is told to detach.
  // With two users, the first release takes the count from 2 to 1 and returns above.
  realtime_.reset();
  std::lock_guard lock(hand_mu_);
  hand_->detach_realtime();
}

bool HandComposite::realtime_gone_for_disconnect() {
  {
    std::lock_guard lock(hand_mu_);
    hand_->detach_realtime();
  }
  {
    std::lock_guard slot(realtime_mu_);
    // The slot's own reference must go before the test below, or the weak pointer could not
    // expire. An empty watch_ means no controller was handed out, which counts as gone.
    realtime_.reset();
  }
  std::lock_guard watch(watch_mu_);
  return !watch_ || watch_->expired();
}

void HandComposite::close_hand_connection() {
  // Disconnect and the joint-state worker can both get here; the exchange lets one of them
  // through, even when they arrive together.
  if (hand_released_.exchange(true)) return;
  std::lock_guard lock(hand_mu_);
  if (auto closed = hand_->close_hand(); !closed) {
    log::warn(kCompositeTarget, "[{}] zarn_hand close_hand failed: {}", serial_, closed.error().to_string());
  }
}

}  // namespace zarn::sdk::zh1
