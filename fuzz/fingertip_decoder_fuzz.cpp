// Whatever format text a hand sends and whatever payloads follow, the fingertip decoder is built or refused
// with a message, and each payload decodes or is refused: never a crash or a read past the payload. A decoded
// reading has one finite force per point. The input is a format text, a 0x00 byte, then payloads of the
// decoder's length (the rest is cut into such payloads, the last one short).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "viz/tactile/fingertip_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::cli::viz;
  std::size_t cut = 0;
  while (cut < size && data[cut] != 0) ++cut;
  zarn::core::schemas::FingertipSensorInfo info;
  info.header.frame_id = "middle_tip_sensor_frame";
  info.digest = 7;
  info.format.assign(reinterpret_cast<const char*>(data), cut);
  const auto decoder = build_fingertip_decoder(info, 2);
  if (!decoder) return 0;
  if (decoder->payload_length == 0 || decoder->points.size() != decoder->point_count) std::abort();
  zarn::core::schemas::FingertipSensorData frame;
  frame.info_digest = 7;
  for (std::size_t at = cut + 1; at < size;) {
    const std::size_t n = std::min<std::size_t>(size - at, decoder->payload_length);
    frame.data.assign(data + at, data + at + n);
    at += n;
    const auto reading = decode_fingertip_frame(*decoder, frame);
    if (!reading) continue;
    if (n != decoder->payload_length || reading->point_forces.size() != decoder->point_count) std::abort();
    for (const auto& f : reading->point_forces) {
      if (!std::isfinite(f[0]) || !std::isfinite(f[1]) || !std::isfinite(f[2])) std::abort();
    }
  }
  return 0;
}
