#pragma once
// A simulated device on its own thread: a UDP session socket, optionally a UDP discovery socket and a
// pseudo-terminal standing in for a USB serial port, all served by one poll loop. Tests start one
// in-process; the zarn-sim executable wraps the same class.
//
//   zarn::sim::SimOptions options;
//   options.heartbeat_grant_ms = 50;
//   auto sim = zarn::sim::Simulator::start(options);     // the device runs on its own thread
//   ... connect a host to (*sim)->udp_address() ...
//   (*sim)->set_faults(faults);                          // e.g. Faults::silent, or reply rules
//   (*sim)->log().wait_until(saw_three_heartbeats, 1s);  // what the host sent, header and payload
//   (*sim)->streams();                                   // the streams the host opened, with their counts

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarn/sim/sensor_faults.hpp"
#include "zarn/sim/device_model.hpp"
#include "zarn/sim/faults.hpp"
#include "zarn/sim/frame_log.hpp"
#include "zarn/sim/glove_truth.hpp"
#include "zarn/sim/wear_mode.hpp"

namespace zarn::sim {

struct SimError {
  enum class Kind : std::uint8_t { InvalidOption, Socket, Pty };
  Kind kind = Kind::InvalidOption;
  std::string detail;

  // "invalid option: ...", "socket error: ...", "pseudo-terminal error: ..."
  std::string message() const;
};

// A hand's firmware below 2.7 speaks Zenoh itself on port 7447, and its discovery reply names that port; from 2.7
// on it speaks the plain protocol on its UDP port (7001 unless told), and the reply names that one.
inline constexpr std::uint16_t kZenohHandPort = 7447;
inline constexpr std::uint16_t kPlainHandPort = 7001;
bool speaks_zenoh(std::array<std::uint8_t, 3> firmware);

struct SimOptions {
  // Built, copied and destroyed in simulator.cpp: inline, every test that starts a device generated them again.
  SimOptions();
  SimOptions(const SimOptions&);
  SimOptions(SimOptions&&) noexcept;
  SimOptions& operator=(const SimOptions&);
  SimOptions& operator=(SimOptions&&) noexcept;
  ~SimOptions();

  Identity identity;
  // Where the UDP sockets bind. Loopback by default: nothing a test starts is reachable from elsewhere.
  std::string bind_address = "127.0.0.1";
  std::optional<std::uint16_t> udp_port = 0;   // the session socket (0: any free port); none: no UDP link
  std::optional<std::uint16_t> discovery_port;  // the discovery socket (0: any free port); none: not opened
  bool pty = false;                             // open a pseudo-terminal as a serial link
  // What HELLO grants; the host's requested values when absent.
  std::optional<std::uint16_t> heartbeat_grant_ms;
  std::optional<std::uint8_t> timeout_count_grant;
  std::uint32_t first_session_id = 0x12345678;
  // Sets everything the device's live data does (motion phases, noise, calibration).
  std::uint64_t seed = 1;
  // The device drops a session that has been quiet for (granted count + 1) granted intervals.
  bool expire_sessions = true;
  Faults faults;
  // A glove's spatial EMF calibration (offered only when not None) and the damage done to its EMF frames.
  EmfSpatialModel emf_spatial = EmfSpatialModel::None;
  EmfDegrade emf_degrade = EmfDegrade::None;
  // A glove's finger receiver that reads noise for a while from the first EMF frame on.
  std::optional<EmfDropout> emf_dropout;
  // A glove's broken EMF receivers and tactile pixels (sensor_faults.hpp).
  SensorFaults sensor_faults;
  // A glove's tactile layout and values.
  TactileLayout tactile_layout = TactileLayout::Current;
  TactilePattern tactile_pattern = TactilePattern::Live;
  // Turns each glove IMU by a seeded 10° to 40° rotation against its segment (the palm's against the hand);
  // 0 keeps the IMUs in their segments' frames.
  std::uint64_t imu_mount_seed = 0;
  // A glove's wearer: 0 the built-in hand; another seed moves the hand's transmitter pose, bone lengths and coil
  // poses, as people's hands differ (wearer_hand_urdf writes it).
  std::uint64_t hand_seed = 0;
  // What a glove's wearer does from the start (wear_mode.hpp).
  WearMode wear;
  // Called on the simulator's thread for every frame received (the executable writes its frame log here).
  std::function<void(const ReceivedFrame&)> on_frame;
};

// What the device's current session looks like, for tests.
struct SessionView {
  std::uint32_t session_id = 0;  // 0: no session
  std::uint16_t heartbeat_ms = 0;
  std::uint8_t timeout_count = 0;
};

enum class StreamKind : std::uint8_t { Subscribed, Published };

// One stream of the current session.
struct StreamView {
  std::uint16_t stream_id = 0;
  StreamKind kind = StreamKind::Subscribed;
  std::uint16_t node_id = 0;
  std::uint16_t resource_id = 0;
  std::string path;          // the resource's full path
  std::uint16_t rate_hz = 0;  // subscribed: the rate it streams at now
  std::uint32_t sent = 0;      // subscribed: messages put on the wire
  std::uint32_t withheld = 0;  // subscribed: messages a fault kept off the wire (dropped, a fragment lost, silent)
  std::uint32_t received = 0;  // published: whole messages the host sent and the device took
  bool stopped = false;        // a fault made it go quiet without telling the host
};

class Simulator {
 public:
  // Opens the links and starts the device's thread.
  static std::expected<std::unique_ptr<Simulator>, SimError> start(SimOptions options);
  ~Simulator();  // stop()

  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Ends the thread and closes every link; idempotent.
  void stop();

  // Where the links listen (fixed at start; still given after a disconnect).
  std::optional<std::uint16_t> udp_port() const;
  std::string udp_address() const;  // "127.0.0.1:PORT", or empty without a UDP link
  const std::string& bind_address() const;  // SimOptions::bind_address
  std::optional<std::uint16_t> discovery_port() const;
  std::optional<std::string> pty_path() const;  // the slave side, e.g. "/dev/pts/3"

  DeviceModel& model();
  FrameLog& log();
  const FrameLog& log() const;

  void set_faults(Faults faults);
  Faults faults() const;
  // Closes every link at once, as a device that is unplugged or powered off; its session ends.
  void disconnect();
  bool disconnected() const;
  // Blocks until the device has disconnected (by disconnect() or a fault), or the time is up.
  bool wait_disconnected(std::chrono::milliseconds timeout) const;

  // A glove's hand at the device time that a frame header carries; none for a hand.
  std::optional<GloveTruth> glove_truth(std::uint64_t device_time_us);
  // A glove's true IMU mountings; none for a hand.
  std::optional<ImuMountTruth> imu_mount_truth() const;
  // A glove damages its EMF frames from the next one on (EmfDegrade::None: no more).
  void set_emf_degrade(EmfDegrade how);
  // A glove's receiver of that finger (thumb 0 ... pinky 4) reads noise for that long from its next EMF frame on,
  // so that the host's confidence in it falls below 0.85; none for a hand.
  void emf_dropout(std::size_t finger, double seconds);
  // A glove's broken sensors from its next frames on; empty lists: none.
  SensorFaults sensor_faults() const;
  void set_sensor_faults(SensorFaults faults);
  // A glove sends its tactile frames in that layout from the next one on.
  void set_tactile_layout(TactileLayout layout);
  // A glove adds a constant pressure to every cell of one zone of its tactile frames from the next one on, on top
  // of the hand's own pattern (none: no more).
  void tactile_press(std::optional<TactilePress> press);
  // The wearer's hand of a glove as a wrist-base URDF of its side; none for a hand.
  std::optional<std::string> wearer_hand_urdf();
  // What a glove's wearer does from now on: the hand leaves where it is, opens, and is in the new mode within half a
  // second. Returns the device time (as frame headers carry it) from which the hand moves; an error for a hand.
  std::expected<std::uint64_t, std::string> wear(const WearMode& mode);

  // ---- Power and the device's own timers ----
  using Clock = std::chrono::steady_clock;
  // A device behaviour that runs on the device's thread: called on every turn of its loop, it says when it next
  // wants to run (none: within the loop's usual 20 ms).
  using Ticker = std::function<std::optional<Clock::time_point>(Clock::time_point now)>;
  void add_ticker(Ticker ticker);
  // The device loses power: every link closes at once and its session ends; after `off_for` it has booted again
  // and its links are back on the same ports (the pseudo-terminal stays, deaf while off). None: it stays off.
  // Unlike disconnect(), the device's thread keeps running.
  void power_off(std::optional<std::chrono::milliseconds> off_for);
  bool powered() const;
  // Whether a hand whose discovery names port 7447 serves Zenoh now: powered, on a firmware below 2.7. Past
  // 2.7 it serves the plain protocol only, and its reply names its UDP port instead.
  bool zenoh_up() const;

  SessionView session() const;
  std::vector<StreamView> streams() const;
  void set_heartbeat_grant(std::optional<std::uint16_t> interval_ms, std::optional<std::uint8_t> count);

  struct Impl;

 private:
  explicit Simulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::sim
