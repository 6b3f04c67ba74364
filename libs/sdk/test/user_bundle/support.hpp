#pragma once
// Shared by the bundle tests: a home and a temporary directory of their own, the per-user files a bundle is made
// of, and outside readers of what was written.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "devices/zarn_glove/tactile_bag.hpp"
#include "params/support.hpp"
#include "user/support.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sdk/user/registry.hpp"
#include "zarn/tactile_calibrator/contact_info.hpp"

namespace zarn::sdk::test {

namespace fs = std::filesystem;

// A tactile bag of `frames` frames with `pixels` pressure values each.
inline std::vector<std::uint8_t> bag_bytes(std::uint32_t frames, std::size_t pixels = 744) {
  tactile_calibrator::TactileBag bag;
  bag.pose = "step";
  bag.hand_side = "left";
  bag.recorded_at = "2026-01-01T00:00:00Z";
  bag.frames = frames;
  for (std::uint32_t i = 0; i < frames; ++i) bag.t.push_back(0.01 * i);
  bag.qpos.assign(frames * 20, 0.1);
  bag.pressure.assign(frames * pixels, 1.0F);
  return glove::encode_tactile_bag(bag);
}

inline void write_bytes(const fs::path& p, std::span<const std::uint8_t> bytes) {
  write_text(p, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// Every entry below the directory (links not followed) with its mode and, for a file, its content.
inline std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = fs::relative(it->path(), dir).string();
    const auto st = it->symlink_status(ec);
    std::string value = std::to_string(static_cast<unsigned>(st.permissions())) + " ";
    if (fs::is_symlink(st)) value += "<link>";
    else if (fs::is_regular_file(st)) value += read_text(it->path()).value_or("");
    else value += "<dir>";
    out[rel] = value;
  }
  return out;
}

class BundleHome : public HomeTest {
 protected:
  BundleHome() { fs::create_directories(tmp_); }

  // Entries left in the temporary directory (staging directories that were not removed).
  std::vector<std::string> tmp_leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
    return out;
  }

  // A hand model the glove can use (the simulated wearer's), told apart from others by `tag`, a comment at its end.
  static std::string hand_model_text(Handedness side, std::string_view tag) {
    const fs::path model = fs::path(ZARN_HAND_MODELS_DIR) / (side == Handedness::Right ? "right_hand.urdf" : "left_hand.urdf");
    return read_text(model).value() + "<!-- " + std::string(tag) + " -->\n";
  }
  static void write_hand_model(std::string_view user, Handedness side, std::string_view tag) {
    write_text(*user_hand_model_path(user, side), hand_model_text(side, tag));
  }

  // A published contact model (safetensors, npz, contact.json); without the json when asked.
  static void write_model(std::string_view user, std::string_view serial, bool with_json = true) {
    const auto paths = *user_tactile_model_paths(user, serial);
    const std::vector<std::uint8_t> weights{1, 2, 3}, npz{4, 5, 6};
    ASSERT_TRUE(tactile_calibrator::publish_contact_model(paths.dir, weights, npz, {}));
    if (!with_json) fs::remove(paths.dir / "contact.json");
  }

  static void write_run(std::string_view user, std::string_view serial, std::string_view run,
                        std::vector<int> steps = {1, 2, 3, 4}, std::uint32_t frames = 2) {
    for (int k : steps) {
      write_bytes(*tactile_calibration_data_dir(user, serial) / run / ("step" + std::to_string(k) + "_a.bag"),
                  bag_bytes(frames));
    }
  }

  static void write_params(std::string_view user, std::string_view serial, std::string_view toml) {
    write_text(*user_params_path(user, serial), toml);
  }

  fs::path tmp_ = home_.path() / "tmp";
  log::test::ScopedEnv tmp_env_{"TMPDIR", tmp_.string()};
};

// python3 running the script (fed on its standard input) with the arguments; its output, or "" when it fails.
inline std::string python(const std::string& script, const std::vector<std::string>& args) {
  std::string command = std::string(ZARN_PYTHON3) + " -";
  for (const auto& a : args) command += " '" + a + "'";
  return command_output(command + " 2>&1 <<'ZARN_PYTHON_SCRIPT'\n" + script + "\nZARN_PYTHON_SCRIPT\n");
}

inline mode_t file_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace zarn::sdk::test
