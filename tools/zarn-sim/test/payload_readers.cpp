/*
 * Decodes the simulator's postcard payloads by schema id, either to a yes-or-no answer or to a
 * struct the tests can inspect. Small helpers consume one piece each from a PostcardReader and
 * return false when it does not fit, so a reader is a chain of them in wire order. decodes() asks
 * the host's schema list first and turns to the local table for ids that list lacks. The read_
 * functions run the same helpers through whole(). The last two functions go the other way and
 * write command payloads.
 */
#include "payload_readers.hpp"

#include <functional>
#include <map>

#include "zarn/core/schemas/registry.hpp"

namespace zarn::sim::test {
namespace {

using core::PostcardReader;
using Read = std::function<bool(PostcardReader&)>;

bool header(PostcardReader& r, FrameHeader& h) { return core::postcard_get(r, h); }

template <class T>
bool list(PostcardReader& r, std::vector<T>& out) {
  return core::postcard_get(r, out);
}

// Runs a reader over the span and then requires that no byte is left, so a payload with one byte
// too many fails like a short one. A list holding one float is 5 bytes, a count and four data
// bytes; a sixth byte gives false.
template <class F>
bool whole(std::span<const std::uint8_t> b, F&& read) {
  PostcardReader r(b);
  return read(r) && r.remaining() == 0;
}

bool skip_f32(PostcardReader& r, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    float v;
    if (!r.get_f32(v)) return false;
  }
  return true;
}

// Fields are read in wire order, as postcard carries no names or tags. Fixed arrays have no length
// in front, so a channel is 1 + 12 + 12 + 36 = 61 bytes.
bool emf_channel(PostcardReader& r, EmfChannel& c) {
  return r.get_u8(c.channel_id) && core::postcard_get(r, c.rx_coef) && core::postcard_get(r, c.tx_coef) &&
         core::postcard_get(r, c.fixed_phase);
}

bool imu(PostcardReader& r, Imu& v) {
  // Takes the covariances after the angular velocity and after the acceleration, which Imu does
  // not keep. They must still be read: skipping one would make its 72 bytes pass for what follows.
  std::array<double, 9> cov{};
  return header(r, v.header) && core::postcard_get(r, v.orientation) &&
         core::postcard_get(r, v.orientation_covariance) &&
         core::postcard_get(r, v.angular_velocity) && core::postcard_get(r, cov) &&
         core::postcard_get(r, v.linear_acceleration) && core::postcard_get(r, cov);
}

bool realtime(PostcardReader& r, Realtime& v) {
  std::uint64_t n = 0;
  // num_joints and the list length are separate values on the wire. The length drives the loop;
  // num_joints is just stored for the caller.
  if (!header(r, v.header) || !r.get_u8(v.num_joints) || !r.get_len(n)) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    RealtimeEntry& e = v.joints.emplace_back();
    if (!r.get_u8(e.nid) || !r.get_u32(e.status_word) || !r.get_f32(e.position) || !r.get_f32(e.velocity) ||
        !r.get_f32(e.effort) || !r.get_f32(e.current) || !r.get_f32(e.vbus) || !r.get_f32(e.temperature) ||
        !r.get_u16(e.error_code)) {
      return false;
    }
  }
  return true;
}

// The types the schema list does not declare yet, by schema id.
const std::map<std::uint16_t, Read>& readers() {
  static const std::map<std::uint16_t, Read> table = {
      {256, [](PostcardReader& r) { Tactile v; return header(r, v.header) && list(r, v.data); }},
      {258, [](PostcardReader& r) {
         Zones v;
         if (!header(r, v.header)) return false;
         // The number of zones is fixed by the type, so no count precedes them, but each zone has
         // its own length.
         for (auto& z : v.zones) {
           if (!list(r, z)) return false;
         }
         return true;
       }},
      {260, [](PostcardReader& r) { EmfRaw v; return header(r, v.header) && list(r, v.data); }},
      {261, [](PostcardReader& r) { Imu v; return imu(r, v); }},
      {266, [](PostcardReader& r) {
         std::uint64_t n = 0;
         if (!r.get_len(n)) return false;
         for (std::uint64_t i = 0; i < n; ++i) {
           EmfChannel c;
           if (!emf_channel(r, c)) return false;
         }
         return true;
       }},
      {280, [](PostcardReader& r) {  // MitParams: list of {kp, kd}
         std::uint64_t n = 0;
         // Two floats per entry: a count of 3 skips 6 floats, 24 bytes.
         return r.get_len(n) && skip_f32(r, 2 * n);
       }},
      {283, [](PostcardReader& r) {  // HwVersion: three u8
         std::uint8_t a, b, c;
         return r.get_u8(a) && r.get_u8(b) && r.get_u8(c);
       }},
      {291, [](PostcardReader& r) { Realtime v; return realtime(r, v); }},
      {529, [](PostcardReader& r) {
         HandStates v;
         return header(r, v.header) && list(r, v.position) && list(r, v.velocity) && list(r, v.effort);
       }},
      {533, [](PostcardReader& r) {  // TactileGloveStatus
         std::uint8_t state;
         std::uint32_t age;
         return r.get_u8(state) && r.get_u32(age);
       }},
      {544, [](PostcardReader& r) {  // TactileGloveFrame
         std::uint8_t hand;
         std::uint32_t seq, ms;
         std::vector<float> pressure;
         return r.get_u8(hand) && r.get_u32(seq) && r.get_u32(ms) && list(r, pressure);
       }},
      {545, [](PostcardReader& r) {  // TactileGloveDiagnostics
         std::uint32_t up, crc, drop, reset;
         std::uint64_t frames;
         return r.get_u32(up) && r.get_u64(frames) && r.get_u32(crc) && r.get_u32(drop) && r.get_u32(reset);
       }},
      {546, [](PostcardReader& r) {  // TactileGloveDeviceInfo
         std::string serial;
         std::array<std::uint8_t, 4> hw{}, fw{};
         return r.get_string(serial) && core::postcard_get(r, hw) && core::postcard_get(r, fw);
       }},
      {547, [](PostcardReader& r) {
         std::uint64_t n = 0;
         if (!r.get_len(n)) return false;
         for (std::uint64_t i = 0; i < n; ++i) {
           RateEntry e;
           if (!r.get_string(e.path) || !r.get_u16(e.native_hz)) return false;
         }
         return true;
       }},
  };
  return table;
}

}  // namespace

bool declared(std::uint16_t schema_id) {
  return core::schemas::visit_schema(schema_id, []<class T>(std::type_identity<T>) {}).has_value();
}

bool decodes(std::uint16_t schema_id, std::span<const std::uint8_t> bytes) {
  auto host = core::schemas::visit_schema(schema_id, [&]<class T>(std::type_identity<T>) {
    auto v = core::deserialize_postcard<T>(bytes);
    if (!v) return false;
    std::vector<std::uint8_t> again;
    core::serialize_postcard(*v, again);
    // Compares lengths as well as bytes, so an input that decodes but is not what the writer would
    // produce is refused.
    return std::equal(again.begin(), again.end(), bytes.begin(), bytes.end());
  });
  // host holds a value for a declared id even when that value is false, so a failed decode there
  // is final and the local table is not tried.
  if (host) return *host;
  auto reader = readers().find(schema_id);
  return reader != readers().end() && whole(bytes, reader->second);
}

std::optional<EmfRaw> read_emf_raw(std::span<const std::uint8_t> b) {
  EmfRaw v;
  if (!whole(b, [&](PostcardReader& r) { return header(r, v.header) && list(r, v.data); })) return std::nullopt;
  return v;
}

std::optional<std::vector<EmfChannel>> read_emf_calibration(std::span<const std::uint8_t> b) {
  std::vector<EmfChannel> v;
  if (!whole(b, [&](PostcardReader& r) {
        std::uint64_t n = 0;
        if (!r.get_len(n)) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
          // Grows the vector and fills the new element in place. A failure midway leaves a partial
          // entry, which is dropped when nullopt is returned. A count of 0 gives an empty vector,
          // not nullopt.
          if (!emf_channel(r, v.emplace_back())) return false;
        }
        return true;
      })) {
    return std::nullopt;
  }
  return v;
}

std::optional<Imu> read_imu(std::span<const std::uint8_t> b) {
  Imu v;
  if (!whole(b, [&](PostcardReader& r) { return imu(r, v); })) return std::nullopt;
  return v;
}

std::optional<Tactile> read_tactile(std::span<const std::uint8_t> b) {
  Tactile v;
  if (!whole(b, [&](PostcardReader& r) { return header(r, v.header) && list(r, v.data); })) return std::nullopt;
  return v;
}

std::optional<Zones> read_zones(std::span<const std::uint8_t> b) {
  Zones v;
  if (!whole(b, [&](PostcardReader& r) {
        if (!header(r, v.header)) return false;
        for (auto& z : v.zones) {
          if (!list(r, z)) return false;
        }
        return true;
      })) {
    return std::nullopt;
  }
  return v;
}

std::optional<Realtime> read_realtime(std::span<const std::uint8_t> b) {
  Realtime v;
  if (!whole(b, [&](PostcardReader& r) { return realtime(r, v); })) return std::nullopt;
  return v;
}

std::optional<HandStates> read_hand_states(std::span<const std::uint8_t> b) {
  HandStates v;
  if (!whole(b, [&](PostcardReader& r) {
        return header(r, v.header) && list(r, v.position) && list(r, v.velocity) && list(r, v.effort);
      })) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::vector<RateEntry>> read_rate_capabilities(std::span<const std::uint8_t> b) {
  std::vector<RateEntry> v;
  if (!whole(b, [&](PostcardReader& r) {
        std::uint64_t n = 0;
        if (!r.get_len(n)) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
          RateEntry& e = v.emplace_back();
          if (!r.get_string(e.path) || !r.get_u16(e.native_hz)) return false;
        }
        return true;
      })) {
    return std::nullopt;
  }
  return v;
}

std::vector<std::uint8_t> joint_command_frame(std::uint32_t seq, std::span<const float, 20> positions) {
  std::vector<std::uint8_t> out;
  core::PostcardWriter w(out);
  // No count precedes the positions, as the span's type fixes them at 20. Each takes 12 bytes with
  // its two zeros, so with seq 300, a two-byte varint, the frame is 242 bytes.
  w.put_varint(seq);
  for (float p : positions) {
    w.put_f32(p);
    w.put_f32(0.0f);
    w.put_f32(0.0f);
  }
  return out;
}

std::vector<std::uint8_t> hand_joint_command(std::uint32_t seq, std::span<const double> positions) {
  std::vector<std::uint8_t> out;
  core::PostcardWriter w(out);
  w.put_varint(seq);
  w.put_varint(positions.size());
  for (double p : positions) w.put_f64(p);
  // Empty lists still need their zero count, or a reader would run out of bytes at the velocity
  // list. Two positions with seq 1 give 1 + 1 + 16 + 2 = 20 bytes.
  w.put_varint(0);
  w.put_varint(0);
  return out;
}

}  // namespace zarn::sim::test
