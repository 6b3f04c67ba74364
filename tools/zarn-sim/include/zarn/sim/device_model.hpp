#pragma once
// What the simulated device is and holds: its identity, its nodes and resource table, the rates of its
// topics, its live data and its clock. The links and the session protocol sit on top of this and never
// reach into it except through these calls.

#include <array>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/sim/sensor_faults.hpp"
#include "zarn/core/status.hpp"
#include "zarn/sim/live_data.hpp"

namespace zarn::sim {

// The device type codes of the DISCOVER reply.
// Example: the SDK's example device type, whose one stream only tests the path of a virtual resource.
enum class DeviceType : std::uint8_t { Glove = 1, Zh2 = 2, Zh1 = 3, Example = 254 };
// The codes of the "handedness" resource.
enum class Handedness : std::uint8_t { Left = 1, Right = 2 };

std::string_view to_string(DeviceType t);  // "ZG1", "ZH2", "ZH1", "EXA"
std::string_view to_string(Handedness h);  // "left", "right"
// "zg1" (or "glove"), "zh1", "zh2", "example", in any case.
std::optional<DeviceType> parse_device_type(std::string_view text);
std::optional<Handedness> parse_handedness(std::string_view text);
// "2.8.0" -> {2, 8, 0}; each part 0-255.
std::optional<std::array<std::uint8_t, 3>> parse_version(std::string_view text);

inline constexpr std::size_t kSerialLen = 16;  // the DISCOVER reply's serial number field

struct Identity {
  DeviceType type = DeviceType::Zh2;
  Handedness hand = Handedness::Right;
  std::string sn;  // empty: default_serial(type, hand)
  std::array<std::uint8_t, 3> firmware{2, 8, 0};
  std::array<std::uint8_t, 3> hardware{1, 0, 0};
  // The data port the DISCOVER reply announces; the UDP session link's port when absent.
  std::optional<std::uint16_t> data_port;
};

// "ZH2K0001": the type, then the side letter in fourth place ('J' left, 'K' right), as device serials carry it.
std::string default_serial(DeviceType type, Handedness hand);

enum class Encoding : std::uint8_t { Postcard = 0, Json = 1, LeBytes = 2 };

// What a host may do with a resource: the access bits of the capability pages.
enum class Access : std::uint8_t {
  None = 0,
  Get = 1,
  Set = 2,
  Sub = 4,    // a topic the device streams
  Pub = 8,    // a topic the host streams to the device
  Exec = 16,
  ReadOnly = Get,
  WriteOnly = Set,
  ReadWrite = Get | Set,
};
constexpr Access operator|(Access a, Access b) {
  return static_cast<Access>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(Access a, Access bit) {
  return (static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(bit)) != 0;
}

inline constexpr std::uint16_t kDeviceNode = 1;        // the node that holds the device's own resources
inline constexpr std::uint8_t kDeviceNodeType = 1;
inline constexpr std::size_t kMaxResourcePath = 32;    // what a capability record can carry
inline constexpr std::size_t kMaxNodeName = 24;
inline constexpr std::size_t kMaxResourceValue = 1475;  // a GET reply's 5-byte head and the value fit one frame

// One node of the device: an instance of a node type under a name, which prefixes the paths of its
// resources. Nodes of one type are to hold the same resources: the capability pages list a type's
// resources once, from the first node of that type.
struct Node {
  std::uint16_t node_id = kDeviceNode;
  std::uint8_t type_id = kDeviceNodeType;
  std::string name;  // empty: the node's resources keep their own paths

  friend bool operator==(const Node&, const Node&) = default;
};

// What a SET did: its status and, for the resources that answer with data, the reply body.
struct WriteResult {
  core::StatusCode status = core::StatusCode::Success;
  std::vector<std::uint8_t> reply;
  bool drop_reply = false;  // the device acted on it, but its reply never leaves (lost on the way)
};

struct Resource {
  std::string path;  // within its node
  std::uint16_t resource_id = 0;
  std::uint16_t node_id = kDeviceNode;
  std::uint16_t schema_id = 0;
  Encoding encoding = Encoding::Postcard;
  Access access = Access::ReadWrite;
  // What a GET serves. Left empty, a GET is served from the live data (a topic's latest sample, the glove's
  // EMF calibration), or with no value when the live data has none.
  std::vector<std::uint8_t> value;
  // Non-zero for a topic whose rate the host can set: its native rate, the default and the highest.
  std::uint16_t native_hz = 0;
  std::uint8_t default_priority = 0;  // 0 to 4, as the capability pages carry it
  bool internal = false;
  // A native-rate parameter: a u16 (postcard) whose written value becomes this topic's native rate (its gear),
  // which the rate capabilities then report.
  std::string gear_of{};
  // A request/reply pair: each GET answers with reply_of(the value last written to the resource reply_key).
  std::string reply_key{};
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)> reply_of{};
  // A resource with behaviour of its own (the firmware side): a GET, and a stream sample of a topic, answer what
  // on_read gives (an error status refuses the GET and sends no sample); a SET that passed the access and value
  // checks is answered by on_write, which stores nothing in `value`. Called without the model's lock held.
  std::function<std::expected<std::vector<std::uint8_t>, core::StatusCode>()> on_read{};
  std::function<WriteResult(std::span<const std::uint8_t>)> on_write{};
  // Told of each SUB the device grants (a behaviour that counts its subscribers); called without the model's lock.
  std::function<void()> on_subscribe{};
  // A scripted topic: sample n of each stream (counted from 0) is what on_sample gives, when it gives something;
  // otherwise the sample is served as above. Called without the model's lock.
  std::function<std::optional<std::vector<std::uint8_t>>(std::uint32_t)> on_sample{};
};

// How the device cuts its capability pages. The defaults are a sound device's: a page holds what fits one
// reply frame and at most 16 nodes. Tests change them to spread a table over more pages, or to make pages
// that a host has to refuse or stop on.
struct PageLayout {
  std::size_t node_types_per_page = 0;  // node-type entries on a page at most; 0: as many as fit the frame
  std::size_t nodes_per_page = 16;      // above 16 the node pages break what a host accepts
  // Every page says it is this page, whichever was asked for: a device that never ends its pages.
  std::optional<std::uint8_t> stuck_index;
};

// The resource paths every device serves for stream rates (RateCapabilities and RateRequest).
inline constexpr std::string_view kRateCapabilitiesPath = "rate/capabilities";
inline constexpr std::string_view kRateRequestPath = "rate/request";

class DeviceModel {
 public:
  // Installs the device's node and its family's resources (default_resources) and live data.
  // imu_mount_seed: how a glove's IMUs sit against their segments (0: in their frames); hand_seed: its wearer's
  // hand (0: the built-in one).
  explicit DeviceModel(Identity identity, std::uint64_t seed = 1, std::uint64_t imu_mount_seed = 0,
                       std::uint64_t hand_seed = 0);
  ~DeviceModel();

  Identity identity() const;
  // The versions DISCOVER and the identity resources ("firmware_version", "hw_version") report from now on, as
  // after a firmware change.
  void set_versions(std::array<std::uint8_t, 3> firmware, std::array<std::uint8_t, 3> hardware);

  // ---- Nodes ----
  // Refuses a name longer than 24 bytes and a node id that exists.
  std::expected<void, std::string> add_node(Node n);
  std::vector<Node> nodes() const;
  void set_page_layout(PageLayout layout);
  PageLayout page_layout() const;

  // ---- Resources ----
  // Refuses a path longer than 32 bytes, a value that does not fit a GET reply, a value its schema id and
  // encoding do not accept (an empty one is the live data's to serve), a priority above 4, and a duplicate
  // full path or (node, resource id). The capability pages list a resource only when its node exists.
  std::expected<void, std::string> add_resource(Resource r);
  bool remove_resource(std::string_view full_path);
  // By full path: the node's name, '/', the resource's path (or the resource's path on a node without name).
  std::optional<Resource> resource(std::string_view full_path) const;
  std::vector<Resource> resources() const;
  std::string full_path(const Resource& r) const;
  // A test's write, past the access rule but not past the value check.
  std::expected<void, std::string> set_value(std::string_view full_path, std::vector<std::uint8_t> value);

  // The resource with this id on this node, whatever its access.
  std::optional<Resource> find(std::uint16_t node_id, std::uint16_t resource_id) const;
  // What a GET sees: the resource with its current value (a topic's latest sample), or ResourceNotFound,
  // AccessDenied, or BufferOverflow for a sample too large for a GET reply.
  std::expected<Resource, core::StatusCode> read(std::uint16_t node_id, std::uint16_t resource_id) const;
  // What a SET does: stores the value, or ResourceNotFound / AccessDenied / DeserializeFailed (or the live
  // data's refusal) and nothing changes. A rate request changes a topic's rate and answers with a body.
  WriteResult write(std::uint16_t node_id, std::uint16_t resource_id, std::span<const std::uint8_t> value);
  // A message the host sent on a stream it publishes to this resource; handed to the live data.
  core::StatusCode publish(std::uint16_t node_id, std::uint16_t resource_id, std::span<const std::uint8_t> data);

  // ---- Topics ----
  // The rate a topic streams at now: what the host's last rate request set, else its native rate; 0 for a
  // path that is no rate-controlled topic.
  std::uint16_t topic_rate_hz(std::string_view full_path) const;
  // Whether writing a native-rate parameter changes its topic's native rate (on by default). Off, the device keeps
  // reporting the old gear: a firmware that is slow to apply it.
  void set_gear_applies(bool applies);
  // A firmware without rate control for these topics: each keeps streaming at its native rate but is left out of
  // the rate capabilities, and a rate request for it is refused. Fails for a path that is no rate-controlled topic.
  std::expected<void, std::string> withhold_rate_control(std::string_view full_path);
  // The payload of one sample of a topic, from the live data.
  std::optional<std::vector<std::uint8_t>> sample(std::string_view full_path, std::uint32_t seq) const;
  std::optional<std::vector<std::uint8_t>> sample(std::string_view full_path, LiveData::Time t,
                                                  std::uint32_t seq) const;
  // The time a sample taken now carries.
  LiveData::Time now() const;
  // The time a sample taken at that instant carries: one reading of the clock for both of its fields.
  LiveData::Time at(std::chrono::steady_clock::time_point when) const;
  // A glove's hand at the device time a sample carried (read back through the current clock offset).
  std::optional<GloveTruth> glove_truth(std::uint64_t device_time_us) const;
  // A glove's true IMU mountings; none for a hand.
  std::optional<ImuMountTruth> imu_mount_truth() const;
  // A glove: offers `emf_spatial_calib_data` (GET) with that calibration, which its EMF frames then follow;
  // None offers nothing. Call once, before a host connects.
  void set_emf_spatial(EmfSpatialModel model);
  // A glove: damages its EMF frames from the next one on.
  void set_emf_degrade(EmfDegrade how);
  // A glove: that finger's receiver reads noise for that long, from its next EMF frame on.
  void set_emf_dropout(std::size_t finger, double seconds);
  void set_sensor_faults(const SensorFaults& faults);
  // Puts a layer over the live data that serves some paths itself and hands the rest on. Before a host connects.
  void wrap_live_data(const std::function<std::unique_ptr<LiveData>(std::unique_ptr<LiveData>)>& wrap);
  // Scripted GETs of one resource: read n (counted from this call, 1-based) answers step n, the last step
  // answering every read after it; a step without a value refuses the read (InternalError). An empty script
  // ends the scripting and the resource's own value answers again.
  void set_read_script(std::string_view full_path, std::vector<std::optional<std::vector<std::uint8_t>>> steps);
  // How many GETs of the resource the current script has answered.
  std::size_t scripted_reads(std::string_view full_path) const;
  // A ZH2's control side (hand_control.hpp); null for the other families.
  std::shared_ptr<HandControl> hand_control() const;
  // A ZH2: the error code a joint node (1 to 25) reports in its realtime_stream entries from now on.
  void set_joint_error_code(std::uint8_t node, std::uint16_t code);
  // A glove: its tactile frames from the next one on.
  void set_tactile_layout(TactileLayout layout);
  void set_tactile_pattern(TactilePattern pattern);
  void set_tactile_press(std::optional<TactilePress> press);
  // A glove: what its wearer does from now on (going there through an open hand), or from the start. Returns the
  // device time from which the hand moves; refused for the other families.
  std::expected<std::uint64_t, std::string> wear(const WearMode& mode, bool from_start = false);

  // ---- Clock ----
  // Device time = raw clock + offset. The raw clock counts microseconds from the model's creation (a device
  // counts from boot) plus the skew; the offset is what the host's last TIME_OFFSET set.
  std::uint64_t raw_clock_us() const;
  std::uint64_t device_time_us() const;
  std::int64_t clock_offset_us() const;
  void set_clock_offset_us(std::int64_t offset);
  void set_clock_skew_us(std::int64_t skew);
  // When set, TIME_SYNC replies carry these T2 (receive) and T3 (transmit) times instead of the clock's.
  void set_fixed_sync_times(std::optional<std::pair<std::uint64_t, std::uint64_t>> t2_t3);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fixed_sync_times() const;

 private:
  std::optional<std::size_t> index_of(std::uint16_t node_id, std::uint16_t resource_id) const;
  std::optional<std::size_t> index_of(std::string_view full_path) const;
  std::string full_path_locked(const Resource& r) const;
  void refresh_rate_capabilities_locked();
  std::uint64_t raw_clock_us_locked(std::chrono::steady_clock::time_point when) const;
  WriteResult request_rate_locked(std::span<const std::uint8_t> value);
  void apply_gear_locked(const std::string& topic, std::span<const std::uint8_t> value);

  mutable std::mutex mu_;
  Identity identity_;
  std::vector<Node> nodes_;
  PageLayout page_layout_;
  std::vector<Resource> resources_;
  std::map<std::string, std::uint16_t, std::less<>> rates_;  // full path -> rate the host asked for
  std::set<std::string, std::less<>> without_rate_control_;  // full paths
  std::unique_ptr<LiveData> live_;  // has its own lock; called with mu_ held or not
  std::chrono::steady_clock::time_point boot_ = std::chrono::steady_clock::now();
  bool gear_applies_ = true;
  std::int64_t skew_us_ = 0;
  std::int64_t offset_us_ = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fixed_sync_;
  struct ReadScript {
    std::vector<std::optional<std::vector<std::uint8_t>>> steps;
    std::size_t reads = 0;
  };
  mutable std::map<std::string, ReadScript, std::less<>> read_scripts_;  // full path -> its script (a GET counts)
};

// The resources of the device node: the identity every device holds ("handedness", "hw_version",
// "firmware_version", "product_sn", read-only), the rate resources, the topics and parameters of its
// family (families.cpp lists them), and four to play with, one per payload encoding and a topic:
// "sim/counter" (u16, postcard), "sim/note" (String, JSON), "sim/raw" (a byte list, le_bytes) and the
// topic "sim/blob" (a 10 kB byte list, which the host may also publish to).
std::vector<Resource> default_resources(const Identity& identity);

// Whether a value is one that a resource of this schema id and encoding accepts: primitive schema ids
// (1-12, 17-21) are checked exactly (postcard: the whole value decodes as the type; JSON: one document
// of the matching JSON type); schema id 0 (no schema) takes anything; a generated schema type must be
// non-empty, and in JSON an object.
bool value_fits(std::uint16_t schema_id, Encoding encoding, std::span<const std::uint8_t> value);

// Adds a ZH2's link statistics "comm_diag/hand" (HandCommunicationDiagnostics of a healthy hand, its fingertip
// modules online once fitted, whichever of the two calls comes first).
std::expected<void, std::string> add_hand_diagnostics(DeviceModel& model);

// Adds a glove's or a ZH2's health codes: the topic "hms_codes" (once a second unless `hz` says otherwise), each
// frame the HmsCodesFrame last set with set_health_codes (a healthy one at first); for a glove given a history, also
// "hms_history" (GET, that HmsErrorHistory).
std::expected<void, std::string> add_health_codes(DeviceModel& model, std::uint16_t hz = 1,
                                                  const std::vector<std::uint8_t>& history = {});
// What every "hms_codes" frame from now on carries: the postcard HmsCodesFrame.
std::expected<void, std::string> set_health_codes(DeviceModel& model, std::vector<std::uint8_t> frame);

// Fits the five fingertip tactile modules of a ZH2: the nodes "thumb" ... "pinky" (ids 5, 10, 15, 20, 25), each
// with the actions "tactile/tactile_query_status" and "tactile/tactile_calibrate" and the u8 values
// "tactile/tactile_state" and "tactile/tactile_type", run by the nodes of fingertip_tactile.hpp; "node_online"
// then has every node bit set.
std::expected<void, std::string> fit_fingertip_tactile(DeviceModel& model);

// A ZH2 that reports which fingertip tactile modules are fitted in its own u8 "tactile_online" (bit i: finger i,
// the thumb first), so that hosts need not read "node_online".
std::expected<void, std::string> add_tactile_online(DeviceModel& model, std::uint8_t fingers);

// The flash log's key-value store of a ZH2: a SET of the two key bytes to "flash_log/kv_req", then a GET of
// "flash_log/kv_get" answers with the table's reply for that key, as it is (the device's forms: a kind byte and a
// little-endian u32, sometimes after a leading 5). A key not in the table answers kind 0xFF. Replaces the pair a
// fitted flash log (flash_log.hpp) brought.
std::expected<void, std::string> add_flash_kv(DeviceModel& model,
                                              std::map<std::array<std::uint8_t, 2>, std::vector<std::uint8_t>> table);

}  // namespace zarn::sim
