#pragma once
// The device as one whose firmware speaks the publish/subscribe layer itself: a router-mode session that
// listens on a loopback TCP endpoint (found by scouting only when asked),
// declares "zarn/<sn>/@alive", answers "zarn/<sn>/@capability" (the full record, or a summary and pages),
// resource GETs and SETs, "zarn/<sn>/@time_sync", publishes its topics while someone listens and takes
// "joint_command". It serves the model of a running Simulator, whose UDP discovery tells hosts where it is.
//
//   auto sim = Simulator::start(o);                        // o.identity: firmware 2.6.9, data_port 7447
//   ZenohDeviceOptions z;
//   z.capability = ZenohCapabilityForm::PostcardPages;
//   z.faults.wrong_page_index = true;
//   auto dev = ZenohDevice::start((*sim)->model(), z);     // "zarn/<sn>/..." on tcp/127.0.0.1:7447
//   dev->counts().summary;                                 // the capability queries it was asked

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/sim/device_model.hpp"
#include "zarn/sim/simulator.hpp"

namespace zarn::sim {

inline constexpr std::string_view kZenohDeviceListen = "tcp/127.0.0.1:7447";

// How the device answers "kind=summary": with its full record, or a summary announcing JSON (flag 1) or
// postcard (flag 2) pages. A query without parameters always gets the full record.
enum class ZenohCapabilityForm : std::uint8_t { Full, JsonPages, PostcardPages };

struct ZenohFaults {
  bool silent_capability = false;            // capability queries are held unanswered until they expire
  bool wrong_page_index = false;             // every page says it is the one after the page asked for
  bool page_encoding_3 = false;              // the summary announces page encoding 3
  bool seventeen_nodes = false;              // postcard node page 0 lists 17 nodes
  std::optional<std::uint8_t> page_count{};  // every page claims this page count
  bool long_node_name = false;               // node page 0 holds a node named with 25 bytes (postcard)
  bool long_resource_path = false;           // node-type page 0 holds a resource path of 33 bytes (postcard)
  bool no_serial = false;                    // the capability record reports an empty serial number
};

struct ZenohDeviceOptions {
  std::string listen = std::string(kZenohDeviceListen);
  ZenohCapabilityForm capability = ZenohCapabilityForm::Full;
  ZenohFaults faults;
  std::chrono::milliseconds stream_period = std::chrono::milliseconds(20);  // topics with a listener
  // Joins this user's rendezvous of sessions, as a device answering scouting on its network would: hosts then
  // find its token by scanning, and a holder probe finds it as the device's holder.
  bool scouting = false;
  // The lease the hand on UDP announces (zenoh_hand.hpp): a host that hears nothing for so long drops it.
  std::chrono::milliseconds lease = std::chrono::milliseconds(10000);
};

// What hosts asked of the device.
struct ZenohDeviceCounts {
  std::uint32_t summary = 0;     // "kind=summary"
  std::uint32_t full = 0;        // no parameters
  std::uint32_t node_types = 0;  // "kind=node_types&index=..."
  std::uint32_t nodes = 0;       // "kind=nodes&index=..."
  std::uint32_t gets = 0;
  std::uint32_t sets = 0;
  std::uint32_t time_probes = 0;
  std::uint32_t time_applies = 0;
  std::uint32_t joint_commands = 0;
};

class ZenohDevice {
 public:
  // The session, the token and every declaration; the model must outlive the device.
  static std::expected<std::unique_ptr<ZenohDevice>, std::string> start(DeviceModel& model, ZenohDeviceOptions options);
  // The same for a running Simulator's device, as the hand plays it: a reboot ends the session, and the device
  // opens a new one once booted on a firmware below 2.7 (past 2.7 it speaks the plain protocol only).
  static std::expected<std::unique_ptr<ZenohDevice>, std::string> start(Simulator& sim, ZenohDeviceOptions options);
  ~ZenohDevice();  // stop()
  ZenohDevice(const ZenohDevice&) = delete;
  ZenohDevice& operator=(const ZenohDevice&) = delete;

  // Undeclares everything and closes the session; idempotent.
  void stop();
  ZenohDeviceCounts counts() const;
  const std::string& key() const;  // the key-safe serial number
  std::vector<std::string> locators() const;

  struct Impl;

 private:
  explicit ZenohDevice(std::unique_ptr<Impl> impl);
  static std::expected<std::unique_ptr<ZenohDevice>, std::string> launch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The command line's settings of the device: "--zenoh-listen ENDPOINT", "--zenoh-scouting", "--zenoh-capability full|json-pages|
// postcard-pages", "--zenoh-fault silent-capability|wrong-page-index|page-encoding-3|17-nodes|page-count=N|
// long-node-name|long-resource-path|no-serial". An error names what is wrong with the value.
std::optional<std::string> apply_zenoh_setting(ZenohDeviceOptions& options, std::string_view option,
                                               std::string_view value);

}  // namespace zarn::sim
