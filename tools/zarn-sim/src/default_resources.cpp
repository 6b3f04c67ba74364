// The resource tables of the simulated families. Topics carry their native rate; resources served from the
// live data (topics one may also GET, the glove's EMF calibration) leave their value empty.

#include <string>

#include "fingertip_tactile_fit.hpp"
#include "payload_types.hpp"
#include "topics.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/comm_diagnostics.hpp"
#include "zarn/core/schemas/device_info.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/sim/device_model.hpp"

namespace zarn::sim {
namespace {

using namespace wire;  // the schema ids
// Marks resources whose payload has no schema to name, such as the clear-fault and motor switches.
constexpr std::uint16_t kNoSchema = 0;
constexpr auto kGet = Access::Get;
constexpr auto kSet = Access::Set;
constexpr auto kSub = Access::Sub;
constexpr auto kPub = Access::Pub;

// The stored form of a resource value: exactly the bytes that a GET of a postcard resource
// returns.
template <class T>
std::vector<std::uint8_t> postcard(const T& value) {
  std::vector<std::uint8_t> out;
  core::serialize_postcard(value, out);
  return out;
}

std::string version_text(const std::array<std::uint8_t, 3>& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// The characters alone, with no length in front, as the JSON resource needs them; postcard() of a
// string would put the length first.
std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One table row. The node id keeps its default, so the row belongs to the device itself unless the
// caller changes it, as fit_fingertip_tactile does. A native rate of 0 means that the resource is
// no rate-controlled topic.
Resource make(std::string_view path, std::uint16_t id, std::uint16_t schema, Access access,
              std::vector<std::uint8_t> value = {}, std::uint16_t native_hz = 0) {
  Resource r;
  r.path = path;
  r.resource_id = id;
  r.schema_id = schema;
  r.access = access;
  r.value = std::move(value);
  r.native_hz = native_hz;
  return r;
}

// Link statistics a healthy hand reports: every finger busy, its joint nodes answering, and its fingertip tactile
// module (the fifth node) answering when one is fitted.
core::schemas::HandCommunicationDiagnostics hand_comm_diagnostics(bool fingertips_fitted) {
  core::schemas::HandCommunicationDiagnostics d;
  // Totals grow with the finger's number so that fingers can be told apart in the host's output:
  // the third has 300000 frames sent, and 60000 requests for each of its five nodes.
  std::uint32_t finger = 0;
  for (auto& f : d.fingers) {
    ++finger;
    f.tx_frame_total = 100000 * finger;
    f.rx_frame_total = 99990 * finger;
    f.tx_byte_total = 1600000 * finger;
    f.rx_byte_total = 2400000 * finger;
    f.tx_frame_per_sec = 1000;
    f.rx_frame_per_sec = 999;
    f.tx_kbps = 128;
    f.rx_kbps = 192;
    for (auto& n : f.nodes) {
      n.node_type = 1;
      n.online = 1;
      n.request_total = f.tx_frame_total / 5;
      n.response_ok_total = f.rx_frame_total / 5;
      n.response_rate_pct = 99;
      n.request_per_sec = 200;
    }
    auto& tip = f.nodes[4];
    tip.node_type = 5;
    // Replaces the whole record, so an unfitted module shows its node type with the other fields
    // at their defaults instead of the figures the loop has just filled in.
    if (!fingertips_fitted) tip = core::schemas::NodeDiagnostics{.node_type = 5};
  }
  return d;
}

// A topic's value stays empty because its samples are computed when they are asked for. Pass kGet
// as well for a topic that can also be read.
Resource topic_of(std::string_view path, std::uint16_t id, std::uint16_t schema, std::uint16_t native_hz,
                  Access access = kSub) {
  return make(path, id, schema, access, {}, native_hz);
}

// Ids every family but the ZH1 uses for its identity and rate resources (the ZH1 hand numbers its own).
struct CommonIds {
  // The defaults leave ids from 7 up to the family's own rows; the glove, the ZH2 and the example
  // start theirs at 10.
  std::uint16_t handedness = 1, hw_version = 2, firmware_version = 3, product_sn = 4, rate_capabilities = 5,
                rate_request = 6;
};

void add_common(std::vector<Resource>& out, const Identity& id, const CommonIds& ids, bool firmware_as_text) {
  // The same fallback as in the DeviceModel constructor, so a table built straight from an
  // Identity without a serial number carries the same one.
  const std::string sn = id.sn.empty() ? default_serial(id.type, id.hand) : id.sn;
  out.push_back(make("handedness", ids.handedness, kU8, kGet, postcard(static_cast<std::uint8_t>(id.hand))));
  out.push_back(make("hw_version", ids.hw_version, kHwVersion, kGet, {id.hardware.begin(), id.hardware.end()}));
  if (firmware_as_text) {
    out.push_back(make("firmware_version", ids.firmware_version, kString, kGet, postcard(version_text(id.firmware))));
  } else {
    // One byte for each part, major highest: 2.6.9 becomes 0x020609, which is 132617.
    // DeviceModel::set_versions packs it the same way and must change together with this.
    const std::uint32_t packed =
        (std::uint32_t{id.firmware[0]} << 16) | (std::uint32_t{id.firmware[1]} << 8) | id.firmware[2];
    out.push_back(make("firmware_version", ids.firmware_version, kU32, kGet, postcard(packed)));
  }
  out.push_back(make("product_sn", ids.product_sn, kString, kGet, postcard(sn)));
  // The model fills the capabilities from its topics.
  out.push_back(make(kRateCapabilitiesPath, ids.rate_capabilities, kRateCapabilities, kGet));
  // Write-only. DeviceModel::write recognises this path and handles the request itself, so no
  // value is ever stored here.
  out.push_back(make(kRateRequestPath, ids.rate_request, kRateRequest, kSet));
}

// Extra resources that each family gets, covering forms the real tables use little: two-byte ids,
// JSON and raw byte encodings, and topics of plain types. The ids start at 300, clear of the
// families' own.
void add_play(std::vector<Resource>& out) {
  // A resource id above 127 takes a two-byte varint in a GET request.
  out.push_back(make("sim/counter", 300, kU16, Access::ReadWrite, postcard(std::uint16_t{0})));
  // The quotation marks are part of the value, because a JSON string includes them.
  Resource note = make("sim/note", 301, kString, Access::ReadWrite, text_bytes("\"hello\""));
  note.encoding = Encoding::Json;
  out.push_back(std::move(note));
  // Both directions: a host can subscribe to this topic and can also publish to it.
  out.push_back(topic_of(topic::kBlob, 302, kBytes, 10, kSub | kPub));
  // The little-endian byte form, which only a byte list has: its bytes as they are.
  Resource raw = make("sim/raw", 303, kBytes, Access::ReadWrite, {0x01, 0x02, 0x03});
  raw.encoding = Encoding::LeBytes;
  out.push_back(std::move(raw));
  out.push_back(topic_of(topic::kTicks, 304, kU32, 1000));
  out.push_back(topic_of(topic::kGarbled, 305, kBool, 100));
  out.push_back(topic_of(topic::kLevel, 306, kF32, 100));
}

void add_glove(std::vector<Resource>& out, const Identity& id) {
  out.push_back(make(topic::kHandSide, 10, kString, kGet, postcard(std::string(to_string(id.hand)))));
  // Empty, so that a read asks the live data for the calibration that belongs to the samples it
  // produces.
  out.push_back(make(topic::kEmfCalibData, 11, kEmfCalibrationData, kGet));
  out.push_back(topic_of(topic::kEmfRawData, 12, kEmfRawData, 200));
  // The IMU topics take 13 and upwards in the order of kImuRaw. The tactile topic has 19, so at
  // most six paths fit before the ids would clash.
  std::uint16_t next = 13;
  for (std::string_view imu : topic::kImuRaw) out.push_back(topic_of(imu, next++, kImuData, 800));
  out.push_back(topic_of(topic::kTactile, 19, kTactileFrame, 100));
  out.push_back(topic_of(topic::kTactileZones, 20, kTactileZones, 100));
}

// A stream of raw bytes whose lengths cycle (example_payload), the largest fragmented on the wire.
void add_example(std::vector<Resource>& out) {
  // The row is a plain topic apart from its encoding, which topic_of leaves at the default, so it
  // is changed before the row goes in.
  Resource r = topic_of(topic::kTestSub, 10, kBytes, 100);
  r.encoding = Encoding::LeBytes;
  out.push_back(std::move(r));
}

// The ids run from 10 to 20 but leave out 16, which add_hand_diagnostics uses for the link
// statistics.
void add_zh2(std::vector<Resource>& out) {
  out.push_back(topic_of(topic::kRealtimeStream, 10, kRealtimeStreamFrame, 500));
  out.push_back(make(topic::kJointCommand, 11, kJointCommandFrame, kSet | kPub));
  MitParams gains;
  // One pair of gains for each of the 20 joints; the control mode and effort limit vectors below
  // have the same length.
  gains.joints.assign(20, MitParam{2.0f, 0.05f});
  out.push_back(make(topic::kMitParams, 12, kMitParams, Access::ReadWrite, wire::encode(gains)));
  // Nodes 1 to 25, five per finger: the 20 joint controllers answer; the fingertip tactile modules (the
  // fifth of each finger) are not fitted.
  std::uint32_t online = 0;
  for (std::uint32_t node = 1; node <= 25; ++node) {
    // Node n has bit n-1, and the multiples of five stay clear: nodes 1 to 4 give 0x0F, node 5
    // nothing, and the finished mask is 0x00F7BDEF. fingertips_fitted reads bit 4 of this value.
    if (node % 5 != 0) online |= 1u << (node - 1);
  }
  out.push_back(make(topic::kNodeOnline, 13, kU32, kGet, postcard(online)));
  out.push_back(make(topic::kClearFault, 14, kNoSchema, kSet));
  out.push_back(make(topic::kEmergencyStop, 15, kNoSchema, kSet));
  // The per-joint parameters, served by the hand control (hand_control.hpp) with these values at start.
  out.push_back(make(topic::kControlMode, 17, kControlModeVec, Access::ReadWrite,
                     postcard(core::schemas::ControlModeVec{std::vector<std::uint8_t>(20, 0)})));
  out.push_back(make(topic::kEffortLimit, 18, kEffortLimitVec, Access::ReadWrite,
                     postcard(core::schemas::EffortLimitVec{std::vector<float>(20, 1.5f)})));
  out.push_back(make(topic::kMotorEnable, 19, kNoSchema, kSet));
  out.push_back(make(topic::kMotorDisable, 20, kNoSchema, kSet));
}

// This family numbers its identity resources among its own, so it calls add_common itself with
// other ids; together the rows use 1 to 15 once each. default_resources must not call add_common
// for it again.
void add_zh1(std::vector<Resource>& out, const Identity& id) {
  out.push_back(make("input_voltage", 1, kF32, kGet, postcard(24.0f)));
  out.push_back(make("temperature", 2, kF32, kGet, postcard(36.5f)));
  add_common(out, id, {.handedness = 3, .hw_version = 13, .firmware_version = 4, .product_sn = 5,
                       .rate_capabilities = 14, .rate_request = 15},
             /*firmware_as_text=*/false);
  // Readable as well as streamed: with no stored value, a GET gets a sample computed at that
  // moment.
  out.push_back(topic_of(topic::kJointStates, 6, kHandJointStates, 1000, kGet | kSub));
  out.push_back(make(topic::kJointCommand, 7, kHandJointCommand, kSet | kPub));
  out.push_back(topic_of(topic::kTactileStatus, 8, kTactileGloveStatus, 20, kGet | kSub));
  out.push_back(topic_of(topic::kTactilePressure, 9, kTactileGloveFrame, 100, kGet | kSub));
  const std::string sn = id.sn.empty() ? default_serial(id.type, id.hand) : id.sn;
  // The tactile glove has a serial number of its own, made from the hand's, so that the two can be
  // told apart.
  out.push_back(make("tactile/device_info", 10, kTactileGloveDeviceInfo, kGet,
                     wire::encode(TactileGloveDeviceInfo{"TG" + sn, {1, 0, 0, 0}, {1, 2, 0, 0}})));
  out.push_back(make("tactile/handedness", 11, kU8, kGet, postcard(static_cast<std::uint8_t>(id.hand))));
  out.push_back(make(topic::kTactileDiagnostics, 12, kTactileGloveDiagnostics, kGet));
}

}  // namespace

namespace {

// Tells from the node-online mask whether the tactile modules are there. Node 5 stands for the
// others, since fit_fingertip_tactile sets the whole mask at once. A device without that resource,
// or with a value that does not decode, counts as not fitted.
bool fingertips_fitted(const DeviceModel& model) {
  const auto online = model.resource(topic::kNodeOnline);
  if (!online) return false;
  const auto mask = core::deserialize_postcard<std::uint32_t>(online->value);
  return mask && (*mask & (1u << 4)) != 0;  // node 5, the thumb's fingertip
}

}  // namespace

// Can run before or after fit_fingertip_tactile. If the modules are fitted already, their mask is
// seen here; if they come later, fit_fingertip_tactile rewrites this value. A second call fails,
// as the path is taken.
std::expected<void, std::string> add_hand_diagnostics(DeviceModel& model) {
  return model.add_resource(make(topic::kCommDiagHand, 16, kHandCommDiagnostics, kGet,
                                postcard(hand_comm_diagnostics(fingertips_fitted(model)))));
}

// The codes start as an empty frame, which both a GET and the stream serve from the stored value
// until set_health_codes replaces it. `hz` becomes the topic's native rate.
std::expected<void, std::string> add_health_codes(DeviceModel& model, std::uint16_t hz,
                                                  const std::vector<std::uint8_t>& history) {
  constexpr std::uint16_t kCodesId = 43, kHistoryId = 44;
  if (auto ok = model.add_resource(make(topic::kHmsCodes, kCodesId, kIdOf<core::schemas::HmsCodesFrame>,
                                        kSub | kGet, postcard(core::schemas::HmsCodesFrame{}), hz));
      !ok) {
    return ok;
  }
  // The history exists on a glove only, and only when there is one to serve. On another device a
  // given history is passed over and the call still succeeds.
  if (history.empty() || model.identity().type != DeviceType::Glove) return {};
  return model.add_resource(make(topic::kHmsHistory, kHistoryId, kIdOf<core::schemas::HmsErrorHistory>, kGet, history));
}

// Fails if add_health_codes has not run, or if the bytes do not fit the frame's schema; the
// earlier codes then stay.
std::expected<void, std::string> set_health_codes(DeviceModel& model, std::vector<std::uint8_t> frame) {
  return model.set_value(topic::kHmsCodes, std::move(frame));
}

// Adds one node for each finger with four resources, then brings the values that mention the
// modules into line. It needs the ZH2's node-online resource. It stops at the first failure, and
// what was added before that stays in the model.
std::expected<void, std::string> fit_fingertip_tactile(DeviceModel& model) {
  constexpr std::uint8_t kFingertipNodeType = 5;
  std::uint16_t node = 0;
  for (std::string_view finger : topic::kFingers) {
    // The module is the fifth node of its finger, so the ids are 5, 10, 15 and so on, matching the
    // bits that add_zh2 leaves clear.
    node += 5;
    // The node comes before its resources because its name is the prefix of their full paths,
    // which add_resource compares for duplicates.
    if (auto ok = model.add_node({node, kFingertipNodeType, std::string(finger)}); !ok) return ok;
    const Resource rows[] = {
        make(topic::kTactileQueryStatus, 1, kBool, kSet | Access::Exec),
        make(topic::kTactileState, 2, kU8, Access::ReadOnly),  // served by the nodes
        make(topic::kTactileType, 3, kU8, Access::ReadOnly),
        make(topic::kTactileCalibrate, 4, kBool, kSet | Access::Exec),
    };
    for (Resource r : rows) {
      // Ids need to be unique within a node only, so each finger can use 1 to 4. Left on the
      // device's own node, id 1 would clash with the handedness resource.
      r.node_id = node;
      if (auto ok = model.add_resource(std::move(r)); !ok) return ok;
    }
  }
  run_fingertip_tactile_nodes(model);
  // The low 25 bits are set: the joint nodes and the fingertip modules now all answer.
  if (auto ok = model.set_value(topic::kNodeOnline, postcard(std::uint32_t{0x01FFFFFF})); !ok) return ok;
  // The link statistics are optional. When they are absent there is nothing to update, and
  // add_hand_diagnostics will read the new mask if it is called later.
  if (!model.resource(topic::kCommDiagHand)) return {};
  return model.set_value(topic::kCommDiagHand, postcard(hand_comm_diagnostics(true)));
}

std::expected<void, std::string> add_tactile_online(DeviceModel& model, std::uint8_t fingers) {
  return model.add_resource(make(topic::kTactileOnline, 40, kU8, kGet, postcard(fingers)));
}

// A host writes a two-byte key to the request resource and then reads the answer from the reply
// resource. The table is fixed from here on and belongs to the reply's function.
std::expected<void, std::string> add_flash_kv(DeviceModel& model,
                                              std::map<std::array<std::uint8_t, 2>, std::vector<std::uint8_t>> table) {
  // Replaces the pair a fitted flash log brought.
  model.remove_resource(topic::kFlashKvRequest);
  // A pair that is not there is no error, so the results are ignored. Without the removal,
  // add_resource would refuse the duplicate paths.
  model.remove_resource(topic::kFlashKvReply);
  if (auto ok = model.add_resource(make(topic::kFlashKvRequest, 41, kNoSchema, kSet)); !ok) return ok;
  Resource reply = make(topic::kFlashKvReply, 42, kNoSchema, kGet);
  // Links the two: DeviceModel::read passes the value last written to this path into reply_of, or
  // no bytes if nothing has been written yet.
  reply.reply_key = topic::kFlashKvRequest;
  // Called while the model holds its lock, so it must work from the key and its own table and not
  // call the model.
  reply.reply_of = [table = std::move(table)](std::span<const std::uint8_t> key) {
    if (key.size() == 2) {
      if (auto it = table.find({key[0], key[1]}); it != table.end()) return it->second;
    }
    // The answer for a key that is not in the table or is not two bytes long, which includes a
    // read before the first request.
    return std::vector<std::uint8_t>{0xFF, 0, 0, 0, 0};
  };
  return model.add_resource(std::move(reply));
}

// The constructor takes this table as it is, without add_resource's checks. Ids and paths must
// therefore be kept unique, and values within their schemas, by hand; on a duplicate, the lookups
// would find the first row only.
std::vector<Resource> default_resources(const Identity& identity) {
  std::vector<Resource> out;
  switch (identity.type) {
    case DeviceType::Glove:
      add_common(out, identity, {}, true);
      add_glove(out, identity);
      break;
    case DeviceType::Zh2:
      add_common(out, identity, {}, true);
      add_zh2(out);
      break;
    case DeviceType::Zh1:
      add_zh1(out, identity);
      break;
    case DeviceType::Example:
      add_common(out, identity, {}, true);
      add_example(out);
      break;
  }
  add_play(out);
  return out;
}

}  // namespace zarn::sim
