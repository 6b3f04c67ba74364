#pragma once
// A hand whose firmware speaks Zenoh itself: a Zenoh 1.x peer on UDP unicast, each host a transport session of its
// own on the one port. On every session it declares its liveliness token "zarn/<sn>/@alive", its queryables
// ("zarn/<sn>/@capability", "zarn/<sn>/@time_sync", "zarn/<sn>/**") and its subscriber of "zarn/<sn>/joint_command",
// and again in answer to an INTEREST (then DECLARE FINAL). A host's subscriber that matches one of its topics gets
// that topic's samples at the topic's rate, and one that matches "zarn/<sn>/@status" gets "online". When the
// simulated device loses power (a reboot after an upgrade) its sessions and its port go silent at once; when it has
// booted again it listens on the same port.
//
//   auto sim = Simulator::start(o);                  // o.identity: a ZH2, firmware 2.6.9, data_port 7447
//   ZenohDeviceOptions z;
//   z.listen = "udp/127.0.0.1:0";
//   auto hand = ZenohHand::start(**sim, z);
//   (*hand)->locator();                              // "udp/127.0.0.1:41234"

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "zarn/sim/simulator.hpp"
#include "zarn/sim/zenoh_device.hpp"

namespace zarn::sim {

// Where the hand listens unless told: the Zenoh port on every address.
inline constexpr std::string_view kZenohHandListen = "udp/0.0.0.0:7447";

class ZenohHand {
 public:
  // Listens on options.listen ("udp/<IPv4>:<port>"); the simulator must outlive the hand.
  static std::expected<std::unique_ptr<ZenohHand>, std::string> start(Simulator& sim, ZenohDeviceOptions options);
  ~ZenohHand();  // stop()
  ZenohHand(const ZenohHand&) = delete;
  ZenohHand& operator=(const ZenohHand&) = delete;

  // Closes every session (CLOSE) and the port; idempotent.
  void stop();
  ZenohDeviceCounts counts() const;
  const std::string& key() const;  // the key-safe serial number
  std::string locator() const;     // "udp/<address>:<port>"
  std::size_t sessions() const;    // open transport sessions

  struct Impl;

 private:
  explicit ZenohHand(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zarn::sim
