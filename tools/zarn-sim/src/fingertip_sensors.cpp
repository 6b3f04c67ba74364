// The ZH2 fingertip sensors (fingertip_sensors.hpp): their metadata, its chunked read and their data frames.
#include "zarn/sim/fingertip_sensors.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <zarn/nlohmann_json.hpp>

#include "live/motion_cycle.hpp"
#include "payload_types.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::sim {
namespace {

using core::schemas::FingertipInfoChunk;
using core::schemas::FingertipInfoReq;
using core::schemas::FingertipSensorData;
using core::schemas::FingertipSensorInfo;

// The position in this list is the finger number used throughout: in requests, resource order and
// pad sizes. The names go into paths, frame ids and digests.
constexpr std::string_view kFingerNames[5] = {"thumb", "index", "middle", "ring", "pinky"};
constexpr std::string_view kRequestPath = "fingertip_info_req";
constexpr std::string_view kChunkPath = "fingertip_info_chunk";
constexpr std::uint16_t kInfoReqSchema = 0x0150;
constexpr std::uint16_t kInfoChunkSchema = 0x0151;
constexpr std::uint16_t kSensorDataSchema = 0x014F;
constexpr std::size_t kNormalizedFinger = 1;  // the index finger reports its point forces normalized

// The taxel pad of a finger: rows x columns, the thumb's smaller.
struct Pad {
  int rows, cols;
};
// The thumb has 54 points and the other fingers 72.
Pad pad(std::size_t finger) { return finger == 0 ? Pad{6, 9} : Pad{6, 12}; }

// These strides go into the format text and also lay out the payload, so both sides change
// together. A 72-point frame carries 72 * 6 + 14 = 446 bytes of data, the thumb's 54 * 6 + 14 =
// 338.
constexpr std::size_t kPointStride = 6;       // fx, fy, fz as i16
constexpr std::size_t kAggregateStride = 14;  // fx, fy, fz as f32, temperature as i16
// One count is 0.0001 N, so 0.05 N is sent as 500. A normalized force of 1.0 is sent as 10000.
constexpr float kPointScaleNewton = 0.0001f;
constexpr float kPointScaleNormalized = 0.0001f;
constexpr double kPeakNewton = 0.05;  // per taxel, at the pad's centre with the hand closed

std::string data_path(std::size_t finger) { return "fingertip/" + std::string(kFingerNames[finger]) + "/data"; }

// The start value is a parameter so that one hash can continue from another, as info() does with
// name and format.
std::uint32_t fnv1a(std::string_view text, std::uint32_t h = 2166136261u) {
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

// Rounds to the nearest count and writes the low byte first. Clamping comes before the conversion,
// so a force too large for the field saturates at 32767 instead of wrapping to a negative one.
void put_i16(std::vector<std::uint8_t>& out, std::size_t at, double v) {
  const auto x = static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
  const auto u = static_cast<std::uint16_t>(x);
  out[at] = std::uint8_t(u & 0xFF);
  out[at + 1] = std::uint8_t(u >> 8);
}

void put_f32(std::vector<std::uint8_t>& out, std::size_t at, float v) {
  std::uint32_t u = 0;
  // Copies the bit pattern, not the number; the shifts below then write the low byte first
  // whatever the host's byte order. 1.0f becomes 00 00 80 3F.
  std::memcpy(&u, &v, 4);
  for (int i = 0; i < 4; ++i) out[at + i] = std::uint8_t(u >> (8 * i));
}

std::mutex registry_mu;
// Maps a model to its sensors by address; callers hold registry_mu. The weak pointers keep no
// sensors alive, so an entry can outlast what it points to.
std::map<const DeviceModel*, std::weak_ptr<FingertipSensors>>& registry() {
  static std::map<const DeviceModel*, std::weak_ptr<FingertipSensors>> r;
  return r;
}

// The model's live data with the sensors' paths served by the sensors.
class FingertipLive final : public LiveData {
 public:
  // Owns the wrapped live data but shares the sensors, so whoever fitted them can flip switches
  // while this object serves frames.
  FingertipLive(std::unique_ptr<LiveData> inner, std::shared_ptr<FingertipSensors> sensors)
      : inner_(std::move(inner)), sensors_(std::move(sensors)) {}

  std::optional<std::vector<std::uint8_t>> sample(std::string_view path, Time t, std::uint32_t seq) override {
    // The sensors' own paths are tested first; any other path falls through to the wrapped data
    // with the same time and sequence number.
    if (path == kChunkPath) return sensors_->chunk_reply();
    for (std::size_t f = 0; f < 5; ++f) {
      if (path == data_path(f)) return sensors_->data(f, t.device_us, t.since_boot_s, seq);
    }
    return inner_->sample(path, t, seq);
  }
  core::StatusCode receive(std::string_view path, std::span<const std::uint8_t> bytes, Time t) override {
    if (path == kRequestPath) return sensors_->request(bytes);
    return inner_->receive(path, bytes, t);
  }
  // The calls from here on have nothing to do with the fingertips and go straight to the wrapped
  // data, so fitting the sensors does not cut off its truth, faults or hand control.
  std::optional<GloveTruth> glove_truth(double since_boot_s) const override { return inner_->glove_truth(since_boot_s); }
  void set_emf_spatial(EmfSpatialModel model) override { inner_->set_emf_spatial(model); }
  void set_emf_degrade(EmfDegrade how) override { inner_->set_emf_degrade(how); }
  void set_sensor_faults(const SensorFaults& faults) override { inner_->set_sensor_faults(faults); }
  void set_emf_dropout(std::size_t finger, double seconds) override { inner_->set_emf_dropout(finger, seconds); }
  void set_joint_error_code(std::uint8_t node, std::uint16_t code) override { inner_->set_joint_error_code(node, code); }
  std::shared_ptr<HandControl> hand_control() const override { return inner_->hand_control(); }

 private:
  std::unique_ptr<LiveData> inner_;
  std::shared_ptr<FingertipSensors> sensors_;
};

}  // namespace

FingertipSensors::FingertipSensors(std::uint64_t seed) : seed_(seed) {}

// Takes one "key=value" switch and returns "ok" or a text starting with "error:". The lock covers
// the whole change, and a refused value leaves the state as it was.
std::string FingertipSensors::apply(std::string_view text) {
  const std::size_t eq = text.find('=');
  const std::string_view key = text.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view{} : text.substr(eq + 1);
  const auto on_off = [&](bool& out) -> std::string {
    if (value != "on" && value != "off") return "error: expected on or off, got '" + std::string(value) + "'";
    out = value == "on";
    return "ok";
  };
  std::lock_guard lock(mu_);
  if (key == "replace") {
    for (std::size_t f = 0; f < 5; ++f) {
      if (value == kFingerNames[f]) {
        // Acts as a sensor swap: the generation is the format's "revision", so the format text and
        // with it the digest in later data frames change.
        ++generation_[f];
        return "ok";
      }
    }
    return "error: expected a finger name, got '" + std::string(value) + "'";
  }
  if (key == "wrong-echo") {
    if (value == "off") {
      wrong_echo_.reset();
      return "ok";
    }
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Zero is refused because replies are numbered from 1 and chunk_reply() subtracts 1 from this
    // number.
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size() || n == 0) {
      return "error: expected a reply number or off, got '" + std::string(value) + "'";
    }
    wrong_echo_ = n;
    return "ok";
  }
  if (key == "total-off-by-one") return on_off(total_off_by_one_);
  if (key == "placement") return on_off(placement_);
  return "error: unknown fingertip switch '" + std::string(key) + "'";
}

// Builds the JSON that tells a host how to decode data(), so offsets, scales and point order must
// match the bytes written there. It reads generation_ and placement_ without locking; the caller
// holds mu_, as info() does. The ordered JSON type keeps keys in insertion order, and the digest
// depends on the exact text.
std::string FingertipSensors::format_text(std::size_t finger) const {
  const Pad p = pad(finger);
  const bool normalized = finger == kNormalizedFinger;
  nlohmann::ordered_json point_fields = nlohmann::ordered_json::array();
  for (int k = 0; k < 3; ++k) {
    // The three i16 fields sit at offsets 0, 2 and 4, which fills the 6-byte point stride.
    nlohmann::ordered_json f = {{"name", std::string("f") + "xyz"[k]}, {"type", "i16"}, {"offset", 2 * k},
                                {"scale", normalized ? kPointScaleNormalized : kPointScaleNewton}};
    if (normalized) f["unit"] = "normalized";  // the others take the format's unit
    point_fields.push_back(f);
  }
  nlohmann::ordered_json aggregate_fields = nlohmann::ordered_json::array();
  for (int k = 0; k < 3; ++k) {
    aggregate_fields.push_back({{"name", std::string("f") + "xyz"[k]}, {"type", "f32"}, {"offset", 4 * k}, {"unit", "N"}});
  }
  // Follows the three floats at 0, 4 and 8, and ends the 14-byte aggregate.
  aggregate_fields.push_back({{"name", "temperature"}, {"type", "i16"}, {"offset", 12}, {"scale", 0.01}, {"unit", "degC"}});
  nlohmann::ordered_json f = {{"v", 1},
                              {"encoding", "point_array"},
                              {"point_count", p.rows * p.cols},
                              {"point_stride", kPointStride},
                              {"point_fields", point_fields},
                              {"aggregate_stride", kAggregateStride},
                              {"aggregate_fields", aggregate_fields},
                              {"unit", "N"},
                              {"revision", generation_[finger]}};
  // The extra keys change the format text, so toggling placement changes the digest too.
  if (placement_) {
    // A curved pad: the columns wrap around the fingertip, the rows run along it.
    nlohmann::ordered_json positions = nlohmann::ordered_json::array();
    nlohmann::ordered_json rpy = nlohmann::ordered_json::array();
    // Row by row, the same order in which data() writes the points, so entry r * cols + c
    // describes that point.
    for (int r = 0; r < p.rows; ++r) {
      for (int c = 0; c < p.cols; ++c) {
        // The angle is centred on the pad: 12 columns run from -5.5 * 0.16 = -0.88 to 0.88 rad,
        // the thumb's 9 from -0.64 to 0.64.
        const double a = (c - (p.cols - 1) / 2.0) * 0.16;
        // Rounding to six decimals keeps the text short, since it is read in chunks.
        positions.push_back({std::round(0.007 * std::sin(a) * 1e6) / 1e6, std::round((0.002 + 0.0018 * r) * 1e6) / 1e6,
                             std::round(0.007 * std::cos(a) * 1e6) / 1e6});
        // The pitch equals the column's angle, so each point is turned as far as it lies around
        // the curve.
        rpy.push_back({0.0, std::round(a * 1e4) / 1e4, 0.0});
      }
    }
    f["positions"] = positions;
    f["point_rpy"] = rpy;
    f["base_xyz"] = {0.0, 0.001, 0.012};
    f["base_rpy"] = {0.0, 0.0, 0.05};
  }
  return f.dump();
}

// Built afresh on each call, so a switch takes effect in the next metadata read and the next data
// frame.
FingertipSensorInfo FingertipSensors::info(std::size_t finger) const {
  std::lock_guard lock(mu_);
  FingertipSensorInfo i;
  i.header.frame_id = std::string(kFingerNames[finger]) + "_tip_sensor_frame";
  i.format = format_text(finger);
  // The finger's name is hashed first: middle, ring and pinky have identical format text at equal
  // revisions, and without the name their digests would be the same.
  i.digest = fnv1a(i.format, fnv1a(kFingerNames[finger]));
  i.model = "ZTS-72";
  i.device_type = 1;
  i.rate_hz = 100;
  return i;
}

// Stores which finger and offset the next chunk_reply() answers for. Only the latest request is
// kept, so a host must read the chunk before asking for another. Bytes that do not decode leave
// the earlier request standing. The finger is not range-checked here; chunk_reply() deals with
// unknown ones.
core::StatusCode FingertipSensors::request(std::span<const std::uint8_t> bytes) {
  auto req = wire::read_exactly<FingertipInfoReq>(bytes);
  if (!req) return core::StatusCode::DeserializeFailed;
  std::lock_guard lock(mu_);
  finger_ = req->finger;
  offset_ = req->offset;
  return core::StatusCode::Success;
}

std::vector<std::uint8_t> FingertipSensors::chunk_reply() const {
  std::uint8_t finger = 0;
  std::uint16_t offset = 0;
  std::optional<std::uint32_t> wrong_echo;
  bool off_by_one = false;
  {
    // The state is copied out and the lock released before info() is called, because info() locks
    // mu_ itself.
    std::lock_guard lock(mu_);
    finger = finger_;
    offset = offset_;
    wrong_echo = wrong_echo_;
    off_by_one = total_off_by_one_;
  }
  // Finger and offset are echoed so the host can match the chunk to its request. A finger of 5 or
  // more gets this reply with total 0 and no bytes.
  FingertipInfoChunk reply{.finger = finger, .offset = offset, .total = 0, .chunk = {}};
  if (finger < 5) {
    const std::vector<std::uint8_t> bytes = wire::encode(info(finger));
    reply.total = static_cast<std::uint16_t>(bytes.size() + (off_by_one ? 1 : 0));
    // An offset at or past the end yields an empty chunk that still carries the total.
    if (offset < bytes.size()) {
      // The last chunk is shorter when the total is not a multiple of kChunkSize.
      const std::size_t n = std::min(kChunkSize, bytes.size() - offset);
      reply.chunk.assign(bytes.begin() + offset, bytes.begin() + static_cast<long>(offset + n));
    }
  }
  // The fault picks a reply by its offset, not by counting: wrong-echo=3 hits each request at 2 *
  // kChunkSize, repeats included. The reply keeps the right bytes but claims offset 0. The first
  // chunk is already at 0, so it is left out.
  if (wrong_echo && offset == (*wrong_echo - 1) * kChunkSize && offset != 0) reply.offset = 0;
  return wire::encode(reply);
}

// Computes one frame from the seed, the finger and the time, so the same inputs give the same
// forces. The payload is all points row by row, then the aggregate.
std::vector<std::uint8_t> FingertipSensors::data(std::size_t finger, std::uint64_t device_us, double since_boot_s,
                                                 std::uint32_t seq) const {
  // Fetched for each frame so that the digest sent is that of the current format; a host can tell
  // from it that its metadata is stale.
  const FingertipSensorInfo meta = info(finger);
  const Pad p = pad(finger);
  const double closure = live::MotionCycle(seed_).closure(finger, since_boot_s);
  const bool normalized = finger == kNormalizedFinger;
  const std::size_t points = static_cast<std::size_t>(p.rows * p.cols);
  std::vector<std::uint8_t> payload(points * kPointStride + kAggregateStride, 0);
  double sum[3] = {0, 0, 0};
  for (int r = 0; r < p.rows; ++r) {
    for (int c = 0; c < p.cols; ++c) {
      const double dc = c - (p.cols - 1) / 2.0;
      const double dr = r - (p.rows - 1) / 2.0;
      // A bell-shaped press around the pad's centre, scaled by how far the finger is closed. The
      // centre lies between taxels on a 6 x 12 pad, so the nearest, half a step off both ways,
      // reach exp(-0.5 / 8) = 0.94 of the peak.
      const double weight = closure * std::exp(-(dc * dc + dr * dr) / 8.0);
      // The x shear changes sign across the pad, so it nearly cancels in the sum; the y shear is a
      // steady 5 percent of the pressure.
      const double force[3] = {0.08 * weight * dc / p.cols, 0.05 * weight, weight};  // shear, then pressure
      const std::size_t at = static_cast<std::size_t>(r * p.cols + c) * kPointStride;
      for (int k = 0; k < 3; ++k) {
        const double newton = kPeakNewton * force[k];
        // Summed in newtons for the index finger as well, because the aggregate fields are
        // declared in N for each finger.
        sum[k] += newton;
        // With weight 0.94 the index finger sends about 9400 counts for fz, while another finger
        // sends 0.047 N as about 470.
        put_i16(payload, at + 2 * k, normalized ? force[k] / kPointScaleNormalized : newton / kPointScaleNewton);
      }
    }
  }
  const std::size_t base = points * kPointStride;
  for (int k = 0; k < 3; ++k) put_f32(payload, base + 4 * k, static_cast<float>(sum[k]));
  // Sent in hundredths of a degree, as the format's 0.01 scale says: 3150 with closure 0 and 3300
  // with closure 1.
  put_i16(payload, base + 12, (31.5 + 1.5 * closure) / 0.01);

  FingertipSensorData frame;
  frame.header.seq = seq;
  frame.header.timestamp_us = device_us;
  frame.header.frame_id = meta.header.frame_id;
  frame.info_digest = meta.digest;
  frame.data = std::move(payload);
  return wire::encode(frame);
}

// Adds the sensors to a ZH2 model in three steps: resources, live data, registry. The live data is
// wrapped only once each resource has been accepted; an error returns before that.
std::expected<std::shared_ptr<FingertipSensors>, std::string> fit_fingertip_sensors(DeviceModel& model,
                                                                                    std::uint64_t seed) {
  if (model.identity().type != DeviceType::Zh2) return std::unexpected("fingertip sensors are a ZH2's");
  auto sensors = std::make_shared<FingertipSensors>(seed);
  const auto make = [](std::string path, std::uint16_t id, std::uint16_t schema, Access access, std::uint16_t hz) {
    Resource r;
    r.path = std::move(path);
    r.resource_id = id;
    r.schema_id = schema;
    r.access = access;
    r.native_hz = hz;
    return r;
  };
  // A host sets the request resource and then gets the chunk resource; neither has a rate of its
  // own, hence 0 Hz.
  std::vector<Resource> rows = {make(std::string(kRequestPath), 60, kInfoReqSchema, Access::Set, 0),
                                make(std::string(kChunkPath), 61, kInfoChunkSchema, Access::Get, 0)};
  for (std::size_t f = 0; f < 5; ++f) {
    // Takes ids 62 to 66 in finger order. The 100 Hz here is the rate that info() reports, so
    // change both together.
    rows.push_back(make(data_path(f), static_cast<std::uint16_t>(62 + f), kSensorDataSchema, Access::Sub | Access::Get, 100));
  }
  for (Resource& r : rows) {
    if (auto ok = model.add_resource(std::move(r)); !ok) return std::unexpected(ok.error());
  }
  model.wrap_live_data([&](std::unique_ptr<LiveData> inner) -> std::unique_ptr<LiveData> {
    // The wrapper holds a shared reference, which keeps the sensors alive as long as the wrapper
    // exists, even if the caller drops the returned pointer.
    return std::make_unique<FingertipLive>(std::move(inner), sensors);
  });
  std::lock_guard lock(registry_mu);
  registry()[&model] = sensors;
  return sensors;
}

// Gives null both for a model that was never fitted and for one whose sensors are already gone.
std::shared_ptr<FingertipSensors> fitted_fingertip_sensors(const DeviceModel& model) {
  std::lock_guard lock(registry_mu);
  const auto it = registry().find(&model);
  return it == registry().end() ? nullptr : it->second.lock();
}

}  // namespace zarn::sim
