#include "test/hand_model/pose_picture_generator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <Eigen/Geometry>

#include "zarn/gauge/algo/kinematics/fk.hpp"
#include "zarn/gauge/algo/skeleton.hpp"
#include "zarn/gauge/api/calibrate.hpp"
#include "zarn/gauge/api/pose_angles.hpp"

namespace zarn::cli::test {
namespace {

using gauge::Vec3;

// The largest canvas that fits the picture bounds, in dots.
constexpr int kDotColumns = console::kPictureColumns * 2;
constexpr int kDotRows = console::kPictureRows * 4;
// How far the view is tilted about the across-the-palm axis, so that fingers bent out of the palm plane
// still show as lines.
constexpr double kTilt = 0.6;

// 256-colour indices: thumb, index, middle, ring, pinky, palm.
constexpr std::array<int, 6> kColors = {203, 221, 114, 81, 177, 250};
constexpr int kPalm = 5;

struct Point2 {
  double x = 0, y = 0;
};

// The five chains of one pose: base, the joints, fingertip.
using Chains = std::array<std::array<Vec3, 5>, gauge::kFingerCount>;

Chains pose_chains(const gauge::HandModel& model, const std::vector<double>& angles) {
  Chains chains;
  for (std::size_t f = 0; f < gauge::kFingerCount; ++f) {
    const auto frames = gauge::finger_frames_in_hand(model, f, gauge::finger_angles(angles, f));
    for (std::size_t k = 0; k < 5; ++k) chains[f][k] = frames[k].position;
  }
  return chains;
}

// Axes of the view from the flat hand: `across` from the index knuckle to the pinky's, `along` from the
// knuckles to the middle fingertip, `normal` out of the palm.
struct View {
  Vec3 across, along, normal;
  Point2 project(const Vec3& p) const {
    const double a = p.dot(along), n = p.dot(normal);
    return {p.dot(across), a * std::cos(kTilt) + n * std::sin(kTilt)};
  }
};

View view_of(const Chains& flat) {
  View v;
  v.across = (flat[4][0] - flat[1][0]).normalized();
  const Vec3 along = flat[2][4] - flat[2][0];
  v.along = (along - along.dot(v.across) * v.across).normalized();
  v.normal = v.across.cross(v.along);
  return v;
}

struct Segment {
  Point2 a, b;
  int color;
};

std::vector<Segment> segments(const View& view, const Chains& chains) {
  std::vector<Segment> out;
  // The palm: the knuckles joined in a row, and each outer knuckle and the thumb's base to the wrist.
  const Vec3 wrist = (chains[1][0] + chains[4][0]) / 2 - view.along * 70.0;
  for (std::size_t f = 1; f + 1 < gauge::kFingerCount; ++f)
    out.push_back({view.project(chains[f][0]), view.project(chains[f + 1][0]), kPalm});
  for (const std::size_t f : {std::size_t{0}, std::size_t{1}, std::size_t{4}})
    out.push_back({view.project(chains[f][0]), view.project(wrist), kPalm});
  for (std::size_t f = 0; f < gauge::kFingerCount; ++f) {
    for (std::size_t k = 0; k + 1 < 5; ++k)
      out.push_back({view.project(chains[f][k]), view.project(chains[f][k + 1]), static_cast<int>(f)});
  }
  return out;
}

// Dots on a canvas, each with the colour of the last segment drawn over it (fingers after the palm).
struct Canvas {
  int width, height;
  std::vector<int> dots;  // -1 empty
  Canvas(int w, int h) : width(w), height(h), dots(static_cast<std::size_t>(w * h), -1) {}
  void plot(int x, int y, int color) {
    if (x >= 0 && y >= 0 && x < width && y < height) dots[static_cast<std::size_t>(y * width + x)] = color;
  }
  int at(int x, int y) const { return dots[static_cast<std::size_t>(y * width + x)]; }
  void line(Point2 a, Point2 b, int color) {
    const int steps = static_cast<int>(std::ceil(std::max(std::fabs(b.x - a.x), std::fabs(b.y - a.y)))) + 1;
    for (int i = 0; i <= steps; ++i) {
      const double t = static_cast<double>(i) / steps;
      plot(static_cast<int>(std::lround(a.x + (b.x - a.x) * t)), static_cast<int>(std::lround(a.y + (b.y - a.y) * t)),
           color);
    }
  }
  Canvas mirrored() const {
    Canvas m(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) m.plot(width - 1 - x, y, at(x, y));
    return m;
  }
};

// Braille dot bits by (column, row) inside a cell.
constexpr int kDotBit[2][4] = {{0x01, 0x02, 0x04, 0x40}, {0x08, 0x10, 0x20, 0x80}};

std::string braille(int bits) {
  const int cp = 0x2800 + bits;
  std::string s;
  s += static_cast<char>(0xE0 | (cp >> 12));
  s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  s += static_cast<char>(0x80 | (cp & 0x3F));
  return s;
}

std::string render(const Canvas& c) {
  std::string text;
  for (int row = 0; row * 4 < c.height; ++row) {
    if (row > 0) text += "\n";
    int current = -1;  // the colour in effect
    std::string line;
    for (int col = 0; col * 2 < c.width; ++col) {
      int bits = 0, color = -1;
      for (int dx = 0; dx < 2; ++dx)
        for (int dy = 0; dy < 4; ++dy) {
          const int x = col * 2 + dx, y = row * 4 + dy;
          if (x >= c.width || y >= c.height) continue;
          const int d = c.at(x, y);
          if (d < 0) continue;
          bits |= kDotBit[dx][dy];
          if (color < 0 || d < color) color = d;  // a finger wins over the palm
        }
      if (bits == 0) {
        if (current >= 0) line += "\x1b[0m";
        current = -1;
        line += ' ';
        continue;
      }
      if (color != current) line += "\x1b[38;5;" + std::to_string(kColors[static_cast<std::size_t>(color)]) + "m";
      current = color;
      line += braille(bits);
    }
    if (current >= 0) line += "\x1b[0m";
    text += line;
  }
  return text;
}

}  // namespace

std::vector<GeneratedPicture> generate_pose_pictures() {
  const gauge::HandModel model = *gauge::parse_skeleton_json(gauge::builtin_skeleton(false));
  const auto poses = gauge::required_poses();
  const auto angles = gauge::pose_angles(model);
  std::vector<Chains> chains;
  for (const auto& a : angles) chains.push_back(pose_chains(model, a));
  const View view = view_of(chains.front());

  // One scale for every pose, from the bounds of them all, so that the pictures share their size.
  double min_x = std::numeric_limits<double>::max(), max_x = -min_x, min_y = min_x, max_y = -min_x;
  std::vector<std::vector<Segment>> drawn;
  for (const Chains& c : chains) {
    drawn.push_back(segments(view, c));
    for (const Segment& s : drawn.back())
      for (const Point2& p : {s.a, s.b}) {
        min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
      }
  }
  const double scale = std::min((kDotColumns - 9) / (max_x - min_x), (kDotRows - 9) / (max_y - min_y));
  // Whole cells, so that the mirror of the canvas is the mirror of each row of cells.
  const auto whole = [](double dots, int cell) { return (static_cast<int>(std::ceil(dots)) + cell) / cell * cell; };
  const int width = whole((max_x - min_x) * scale, 2);
  const int height = whole((max_y - min_y) * scale, 4);

  std::vector<GeneratedPicture> out;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    Canvas canvas(width, height);
    const auto dot = [&](Point2 p) { return Point2{(p.x - min_x) * scale, (max_y - p.y) * scale}; };
    for (const Segment& s : drawn[i]) canvas.line(dot(s.a), dot(s.b), s.color);
    out.push_back({poses[i].first, console::PictureSide::Right, render(canvas)});
    out.push_back({poses[i].first, console::PictureSide::Left, render(canvas.mirrored())});
  }
  return out;
}

std::string pose_pictures_source(const std::vector<GeneratedPicture>& pictures) {
  std::string out =
      "// Generated from gauge's built-in hand by the pose picture test; ZARN_UPDATE_GOLDEN=1 rewrites it.\n"
      "// clang-format off\n";
  for (const GeneratedPicture& p : pictures) {
    out += "{\"" + p.pose + "\", PictureSide::" + (p.side == console::PictureSide::Right ? "Right" : "Left") + ",\n";
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = p.text.find('\n', start);
      std::string row = p.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      std::string escaped;
      for (const char c : row) escaped += c == '\x1b' ? std::string("\\x1b") : std::string(1, c);
      out += " \"" + escaped + (nl == std::string::npos ? "\"},\n" : "\\n\"\n");
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  out += "// clang-format on\n";
  return out;
}

}  // namespace zarn::cli::test
