#pragma once
// Shared helpers of the gauge tests: random models and angles, and the rotation vector used by the
// central-difference checks.

#include <stdlib.h>

#include <Eigen/Geometry>
#include <random>
#include <vector>

#include "zarn/gauge/algo/geometry.hpp"
#include "zarn/gauge/algo/hand.hpp"
#include "zarn/gauge/algo/kinematics/fk.hpp"

namespace zarn::gauge::test {

inline double uniform(std::mt19937& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

inline Vec3 random_vec(std::mt19937& rng, double lo, double hi) {
  return {uniform(rng, lo, hi), uniform(rng, lo, hi), uniform(rng, lo, hi)};
}

// A plausible but arbitrary hand: every field random, root pose included.
inline HandModel random_model(std::mt19937& rng) {
  HandModel m;
  m.emf_tx_pos = random_vec(rng, -100, 100);
  m.emf_tx_rpy = random_vec(rng, -3, 3);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    FingerModel& fm = m.finger(f);
    fm.meta_pos = random_vec(rng, -60, 60);
    fm.bones = {uniform(rng, 10, 60), uniform(rng, 10, 60), uniform(rng, 10, 60)};
    fm.emf_rx_pos = random_vec(rng, -10, 10);
    fm.emf_rx_rpy = random_vec(rng, -0.6, 0.6);
  }
  return m;
}

inline std::vector<double> random_angles(std::mt19937& rng, std::size_t n = kHandAngles) {
  std::vector<double> a(n);
  for (double& v : a) v = uniform(rng, -1.2, 1.2);
  return a;
}

// The rotation vector of a rotation matrix.
inline Vec3 rotation_vector(const Mat3& r) {
  const Eigen::AngleAxisd aa(r);
  return aa.axis() * aa.angle();
}

}  // namespace zarn::gauge::test

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zarn::gauge::test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::filesystem::path test_data(std::string_view name) { return std::filesystem::path(GAUGE_TEST_DATA) / name; }

// A fresh directory under the system's temporary directory, removed with the fixture.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gauge-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path file(std::string_view name, std::string_view text) const {
    write_file(path_ / name, text);
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace zarn::gauge::test
