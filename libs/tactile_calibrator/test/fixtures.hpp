/*
 * Supplies the tests with temporary directories, raw .npy files, model archives, network weights
 * and recorded bags. The pieces build on each other: plain values become .npy members, members
 * become an archive, and a network becomes a safetensors file. Random content comes from
 * generators with fixed default seeds, so a repeated call gives the same bytes. Encoding errors
 * are reported as test failures inside the helpers, which then still return a value.
 */
#pragma once
// Shared test fixtures: temporary directories, archives and weights built from plain values.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zarn/tactile_calibrator/contact_info.hpp"
#include "zarn/tactile_calibrator/contract.hpp"
#include "zarn/tactile_calibrator/loader.hpp"
#include "zarn/tactile_calibrator/mlp_fast.hpp"
#include "zarn/tactile_calibrator/npy.hpp"
#include "zarn/tactile_calibrator/npz.hpp"
#include "zarn/tactile_calibrator/safetensors.hpp"

namespace zarn::tactile_calibrator::testing {

namespace fs = std::filesystem;

// Owns one directory for the life of the object. Copying is deleted because two owners would
// remove the same directory, the first while the other still uses it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zarn-tc-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, which matters in a
    // destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A file that cannot be opened gives empty bytes, not an error.
inline Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const fs::path& path, std::string_view text) {
  write_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An .npy file with a header text of our choosing, padded as a writer would pad it.
inline Bytes raw_npy(std::string header, std::span<const std::uint8_t> data, std::uint8_t major = 1) {
  // Six magic bytes, two version bytes and the header length, which takes two bytes in version 1
  // and four otherwise.
  const std::size_t prefix = major == 1 ? 10 : 12;
  // Pads so that the data starts at a multiple of 64. A 59-character header in version 1 makes 10
  // + 59 + 1 = 70, so 58 spaces bring it to 128. The outer remainder turns a full 64 into 0 when
  // the length already fits.
  header.append((64 - (prefix + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', major, 0};
  // The length is little-endian and counts padding and newline: 118 in the example above, written
  // as 0x76 0x00.
  for (std::size_t i = 0; i < prefix - 8; ++i) out.push_back(static_cast<std::uint8_t>(header.size() >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// One array of an archive under test, already encoded as an .npy file.
struct NpzMember {
  std::string name;
  Bytes npy;
};

inline Bytes make_npz(const std::vector<NpzMember>& members) {
  npz::Writer writer;
  // A refused member marks the test as failed, but the archive is still built from the others.
  for (const auto& m : members) EXPECT_TRUE(writer.add(m.name, m.npy).has_value());
  return writer.finish();
}

inline NpzMember f32_member(std::string name, std::vector<std::uint64_t> shape, std::vector<float> values) {
  return {std::move(name), npy::encode_f32(shape, values)};
}
inline NpzMember f64_member(std::string name, std::vector<std::uint64_t> shape, std::vector<double> values) {
  return {std::move(name), npy::encode_f64(shape, values)};
}
inline NpzMember u8_member(std::string name, std::vector<std::uint64_t> shape, std::vector<std::uint8_t> values) {
  return {std::move(name), npy::encode_u8(shape, values)};
}

// The six arrays a trained model carries, with recognisable values.
inline std::vector<NpzMember> contact_members(float scale = 1.0F) {
  std::vector<float> thresholds(kTactilePixels), bias(kTactilePixels);
  std::vector<std::uint8_t> mask(kTactilePixels, 1);
  for (std::size_t i = 0; i < kTactilePixels; ++i) {
    thresholds[i] = 2.0F + static_cast<float>(i) * 0.001F;
    bias[i] = static_cast<float>(i % 7) * 0.01F;
  }
  // One dead taxel, so that code ignoring the mask can be told from code using it.
  mask[3] = 0;
  std::vector<double> mean(kStateDim), stddev(kStateDim);
  for (std::size_t k = 0; k < kStateDim; ++k) {
    mean[k] = 0.1 * static_cast<double>(k);
    // Starts at 0.5 and grows, so no deviation is zero and dividing by it is possible.
    stddev[k] = 0.5 + 0.01 * static_cast<double>(k);
  }
  // thr_scale_user has an empty shape, which makes it a scalar holding one value, not an array of
  // length one.
  return {f32_member("z_threshold", {kTactilePixels}, thresholds), u8_member("valid_mask", {kTactilePixels}, mask),
          f64_member("state_mean", {kStateDim}, mean),            f64_member("state_std", {kStateDim}, stddev),
          f32_member("thr_scale_user", {}, {scale}),              f32_member("bias_offset", {kTactilePixels}, bias)};
}

inline Bytes contact_npz(float scale = 1.0F) { return make_npz(contact_members(scale)); }

// Replaces (or with no value, drops) one member of the standard archive.
inline Bytes contact_npz_with(const std::string& name, std::optional<Bytes> npy_file) {
  auto members = contact_members();
  std::vector<NpzMember> out;
  for (auto& m : members) {
    if (m.name != name) out.push_back(std::move(m));
  }
  // A replaced member moves to the end of the archive, so tests must not rely on its place. A name
  // that is not among the six adds a seventh member.
  if (npy_file) out.push_back({name, std::move(*npy_file)});
  return make_npz(out);
}

// Only a view: the vector must outlive it and must not be resized meanwhile.
inline std::span<const std::uint8_t> float_bytes(const std::vector<float>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(float)};
}

// The network's eight tensors as a safetensors file.
inline Bytes weights_file(const BaselineMlpFast& net, const std::map<std::string, std::string>* metadata = nullptr) {
  // Weight shapes are outputs by inputs. The entries point into net's vectors, which stay in place
  // until encode has run.
  const std::vector<safetensors::TensorRef> tensors = {
      {"fc1.weight", safetensors::Dtype::F32, {kHiddenDim, net.in_dim}, float_bytes(net.fc1_w)},
      {"fc1.bias", safetensors::Dtype::F32, {kHiddenDim}, float_bytes(net.fc1_b)},
      {"fc2.weight", safetensors::Dtype::F32, {kHiddenDim, kHiddenDim}, float_bytes(net.fc2_w)},
      {"fc2.bias", safetensors::Dtype::F32, {kHiddenDim}, float_bytes(net.fc2_b)},
      {"mu_head.weight", safetensors::Dtype::F32, {net.out_dim, kHiddenDim}, float_bytes(net.mu_w)},
      {"mu_head.bias", safetensors::Dtype::F32, {net.out_dim}, float_bytes(net.mu_b)},
      {"log_sigma_head.weight", safetensors::Dtype::F32, {net.out_dim, kHiddenDim}, float_bytes(net.ls_w)},
      {"log_sigma_head.bias", safetensors::Dtype::F32, {net.out_dim}, float_bytes(net.ls_b)},
  };
  auto bytes = safetensors::encode(tensors, metadata);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// A network of the contract's size with small pseudo-random weights.
inline BaselineMlpFast random_network(std::uint32_t seed = 7) {
  auto net = BaselineMlpFast::zeros(kStateDim, kTactilePixels, kSigmaMin);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-0.1F, 0.1F);
  // One generator fills the tensors in this order, so changing the order gives other weights for
  // the same seed.
  for (auto* v : {&net.fc1_w, &net.fc1_b, &net.fc2_w, &net.fc2_b, &net.mu_w, &net.mu_b, &net.ls_w, &net.ls_b}) {
    for (auto& x : *v) x = u(gen);
  }
  return net;
}

inline Bytes contact_weights(std::uint32_t seed = 7) { return weights_file(random_network(seed)); }

// A network whose outputs do not depend on its input: mu and the raw spread are the biases.
inline BaselineMlpFast constant_network(float mu, float raw) {
  auto net = BaselineMlpFast::zeros(kStateDim, kTactilePixels, kSigmaMin);
  net.mu_b.assign(kTactilePixels, mu);
  net.ls_b.assign(kTactilePixels, raw);
  return net;
}

}  // namespace zarn::tactile_calibrator::testing

#include "zarn/tactile_calibrator/bag.hpp"

namespace zarn::tactile_calibrator::testing {

// A bag of a hand moving smoothly at 100 Hz whose pressures follow its joints, as a glove at rest
// would; taxel 3 is flat, every other one varies.
inline TactileBag synthetic_bag(std::uint32_t frames, std::uint32_t seed = 1) {
  TactileBag bag;
  bag.pose = "flat";
  bag.hand_side = "right";
  bag.recorded_at = "2026-03-05T07:08:09Z";
  bag.frames = frames;
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0F, 0.005F);
  for (std::uint32_t f = 0; f < frames; ++f) {
    const double t = 0.01 * f;
    bag.t.push_back(t);
    for (std::size_t j = 0; j < kJointCount; ++j) {
      bag.qpos.push_back(0.6 * std::sin(0.7 * t * (1.0 + 0.1 * static_cast<double>(j)) + static_cast<double>(j + seed)));
    }
    // Taken after this frame's joints are added and again for each frame, since push_back may move
    // the storage and leave an older pointer dangling.
    const double* q = bag.qpos.data() + static_cast<std::size_t>(f) * kJointCount;
    for (std::size_t p = 0; p < kTactilePixels; ++p) {
      // Each taxel follows two joints: taxel 45 uses joint 45 % 20 = 5 and, more weakly, joint 45
      // / 20 = 2. Joints stay within 0.6 of zero, so the base lies between 0.09 and 0.51.
      const float base = 0.3F + 0.25F * static_cast<float>(q[p % kJointCount]) + 0.1F * static_cast<float>(q[(p / 20) % kJointCount]);
      bag.pressure.push_back(p == 3 ? 0.2F : base + noise(gen));
    }
  }
  return bag;
}

}  // namespace zarn::tactile_calibrator::testing
