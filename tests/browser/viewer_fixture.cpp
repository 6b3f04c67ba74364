// A known scene for the browser tests: logs through velna to the viewer's data server, serves the
// page and prints "url {viewer URL}". A red STL box (binary, 40 mm) at world/box slides along x
// by a timed transform (a 3 s sawtooth of ±15 mm), inside four invisible points that fix what the
// page frames. Runs until its standard input closes or it is told to stop (SIGINT, SIGTERM).
#include <poll.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "viz/endpoint.hpp"
#include "viz/web.hpp"

namespace {

using namespace zarn;
using namespace zarn::cli::viz;

volatile std::sig_atomic_t stop_requested = 0;

void put_f32(std::vector<std::uint8_t>& out, float v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

// A cube of half size h as a binary STL.
std::vector<std::uint8_t> box_stl(float h) {
  const std::array<std::array<float, 3>, 8> v = {{{-h, -h, -h}, {h, -h, -h}, {h, h, -h}, {-h, h, -h}, {-h, -h, h}, {h, -h, h}, {h, h, h}, {-h, h, h}}};
  const std::array<std::array<int, 3>, 12> faces = {{{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                                                     {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}}};
  // An 80-byte header, then the triangle count.
  std::vector<std::uint8_t> out(84, 0);
  const std::uint32_t n = faces.size();
  std::memcpy(out.data() + 80, &n, sizeof n);
  for (const auto& f : faces) {
    for (int k = 0; k < 3; ++k) put_f32(out, 0);  // the reader works the normals out
    for (int i : f) {
      for (float c : v[static_cast<std::size_t>(i)]) put_f32(out, c);
    }
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

int fail(const cli::Error& e) {
  std::fprintf(stderr, "error: %s\n", e.alternate().c_str());
  return 1;
}

}  // namespace

int main() {
  std::signal(SIGINT, [](int) { stop_requested = 1; });
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  const auto address = *IpAddress::parse("127.0.0.1");
  auto live = open_viewer_stream("Zarn Viewer Fixture", address, std::chrono::milliseconds(16), 8u << 20);
  if (!live) return fail(live.error());
  auto& s = live->stream;
  velna::Points3D corners;
  for (float x : {-0.1f, 0.1f}) {
    for (float y : {-0.1f, 0.1f}) corners.positions.push_back({x, y, 0});
  }
  corners.colors = {velna::Color{0, 0, 0, 0}};
  corners.radii = {0};
  if (!s.log_static("world", velna::ViewCoordinates::right_forward_up()) || !s.log_static("world/bounds", corners) ||
      !s.log_static("world/box", velna::Asset3D{box_stl(0.02f), "model/stl", velna::Color{220, 40, 40, 255}}) || !s.flush()) {
    std::fprintf(stderr, "error: the static scene was not logged\n");
    return 1;
  }
  auto web = start_web_viewer(address, {live->grpc_url}, false);
  if (!web) return fail(web.error());
  std::printf("url %s\n", web->url().c_str());
  std::fflush(stdout);

  constexpr std::int64_t kStepNs = 33'333'333;
  constexpr std::int64_t kPeriodNs = 3'000'000'000;
  for (std::int64_t t = 0; !stop_requested; t += kStepNs) {
    const float phase = static_cast<float>(t % kPeriodNs) / static_cast<float>(kPeriodNs);
    if (!s.set_time_duration_ns("sensor_time", t) || !s.log("world/box", velna::Transform3D{velna::Vec3{0.015f * (2 * phase - 1), 0, 0}, std::nullopt, std::nullopt})) {
      std::fprintf(stderr, "error: a frame was not logged\n");
      return 1;
    }
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 33) > 0) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) break;
    }
  }
  (void)s.flush_for(std::chrono::milliseconds(250));
  return 0;
}
