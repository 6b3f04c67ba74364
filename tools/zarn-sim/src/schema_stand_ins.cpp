// The postcard forms of the stand-in payload types, fields in declaration order.
#include "schema_stand_ins.hpp"

namespace zarn::sim::wire {

using core::postcard_get;
using core::postcard_put;

// Fields go out back to back with no names or tags, so the order of these calls is the wire
// layout; swapping two of them changes what a reader decodes.
void write_postcard(core::PostcardWriter& w, const TactileFrame& v) {
  postcard_put(w, v.header);
  postcard_put(w, v.data);
}

// The list fixes the zone order on the wire. Each zone carries its own length, so an empty one
// still takes its place as a zero count.
void write_postcard(core::PostcardWriter& w, const TactileZones& v) {
  postcard_put(w, v.header);
  for (const auto* zone : {&v.palm, &v.thumb, &v.index, &v.middle, &v.ring, &v.pinky}) postcard_put(w, *zone);
}

void write_postcard(core::PostcardWriter& w, const EmfRawData& v) {
  postcard_put(w, v.header);
  postcard_put(w, v.data);
}

// The covariances are fixed nine-element arrays, so no length precedes them, unlike the vectors in
// the other payloads.
void write_postcard(core::PostcardWriter& w, const ImuData& v) {
  postcard_put(w, v.header);
  postcard_put(w, v.orientation);
  postcard_put(w, v.orientation_covariance);
  postcard_put(w, v.angular_velocity);
  postcard_put(w, v.angular_velocity_covariance);
  postcard_put(w, v.linear_acceleration);
  postcard_put(w, v.linear_acceleration_covariance);
}

// The nested type has no writer of its own, so the sequence is spelled out: a varint count, then
// each element's fields. A channel takes 1 + 15 * 4 = 61 bytes, so two channels make 1 + 122 =
// 123.
void write_postcard(core::PostcardWriter& w, const EmfCalibrationData& v) {
  w.put_varint(v.channels.size());
  for (const auto& c : v.channels) {
    postcard_put(w, c.channel_id);
    postcard_put(w, c.rx_coef);
    postcard_put(w, c.tx_coef);
    postcard_put(w, c.fixed_phase);
  }
}

void write_postcard(core::PostcardWriter& w, const RealtimeStreamFrame& v) {
  postcard_put(w, v.header);
  // Written as the caller set it, apart from the count that follows; a decoder takes the number of
  // entries from that count.
  postcard_put(w, v.num_joints);
  w.put_varint(v.joints.size());
  for (const auto& e : v.joints) {
    postcard_put(w, e.nid);
    postcard_put(w, e.status_word);
    postcard_put(w, e.pos_rad_jnt_fb);
    postcard_put(w, e.vel_rad_s_jnt_fb);
    postcard_put(w, e.effort);
    postcard_put(w, e.current);
    postcard_put(w, e.vbus_v_fb);
    postcard_put(w, e.mcu_temp_c_fb);
    postcard_put(w, e.error_code_current);
  }
}

void write_postcard(core::PostcardWriter& w, const HandJointStates& v) {
  postcard_put(w, v.header);
  postcard_put(w, v.position);
  postcard_put(w, v.velocity);
  postcard_put(w, v.effort);
}

// Integers wider than a byte are varints, so the size varies with the value: an age of 300 is sent
// as AC 02.
void write_postcard(core::PostcardWriter& w, const TactileGloveStatus& v) {
  postcard_put(w, v.state);
  postcard_put(w, v.last_frame_age_ms);
}

void write_postcard(core::PostcardWriter& w, const TactileGloveFrame& v) {
  postcard_put(w, v.handedness);
  postcard_put(w, v.sequence);
  postcard_put(w, v.timestamp_ms);
  postcard_put(w, v.pressure);
}

void write_postcard(core::PostcardWriter& w, const TactileGloveDiagnostics& v) {
  postcard_put(w, v.uptime_ms);
  postcard_put(w, v.frame_count);
  postcard_put(w, v.crc_err_count);
  postcard_put(w, v.dropout_count);
  postcard_put(w, v.usb_reset_count);
}

void write_postcard(core::PostcardWriter& w, const TactileGloveDeviceInfo& v) {
  postcard_put(w, v.serial);
  postcard_put(w, v.hw_revision);
  postcard_put(w, v.fw_version);
}

void write_postcard(core::PostcardWriter& w, const RateCapabilities& v) {
  w.put_varint(v.entries.size());
  for (const auto& e : v.entries) {
    postcard_put(w, e.path);
    postcard_put(w, e.native_hz);
  }
}

void write_postcard(core::PostcardWriter& w, const MitParams& v) {
  w.put_varint(v.joints.size());
  for (const auto& j : v.joints) {
    postcard_put(w, j.kp);
    postcard_put(w, j.kd);
  }
}

// On false, v may hold the joints decoded so far, so use it only after true.
bool read_postcard(core::PostcardReader& r, MitParams& v) {
  std::uint64_t n = 0;
  if (!r.get_len(n)) return false;
  // Clearing first keeps a reused value from carrying over old joints.
  v.joints.clear();
  // The count comes from the input, so it passes through reserve_hint before sizing an allocation.
  v.joints.reserve(r.reserve_hint(n, sizeof(MitParam)));
  for (std::uint64_t i = 0; i < n; ++i) {
    MitParam& j = v.joints.emplace_back();
    if (!postcard_get(r, j.kp) || !postcard_get(r, j.kd)) return false;
  }
  return true;
}

// No count is read: the array always takes 20 joints of 12 bytes, 240 after seq, and shorter input
// fails.
bool read_postcard(core::PostcardReader& r, JointCommandFrame& v) {
  if (!postcard_get(r, v.seq)) return false;
  for (auto& j : v.joints) {
    if (!postcard_get(r, j.position) || !postcard_get(r, j.velocity) || !postcard_get(r, j.effort)) return false;
  }
  return true;
}

// The && chain reads in wire order and stops at the first failure. Each list has its own length,
// and they are not compared here.
bool read_postcard(core::PostcardReader& r, HandJointCommand& v) {
  return postcard_get(r, v.seq) && postcard_get(r, v.position) && postcard_get(r, v.velocity) &&
         postcard_get(r, v.effort);
}

bool read_postcard(core::PostcardReader& r, RateRequest& v) {
  return postcard_get(r, v.path) && postcard_get(r, v.hz);
}

}  // namespace zarn::sim::wire
