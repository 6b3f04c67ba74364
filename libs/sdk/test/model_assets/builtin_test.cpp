/*
 * Checks the model assets built into the library, by name and with two outside readers: a URDF
 * checker and a Python script that loads STL meshes. For these readers, embedded bytes are copied
 * into a temporary directory under their asset paths. The tool then runs as a shell command whose
 * output is collected, so that a failing check prints what the tool had to say.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "zarn/sdk/model_assets.hpp"

namespace zarn::sdk::model_assets {
namespace {

namespace fs = std::filesystem;

// Builds the names from their pattern: 6 fixed paths, then for each of the two sides 5 fingers
// times 5 parts plus mount and wrist, which is 27, so 6 + 2 * 27 = 60. The side shows twice in a
// mesh path, as directory and as prefix, for example mesh/left/l_index_finger_distal.STL.
std::set<std::string> expected_paths() {
  std::set<std::string> out = {"assets/viz/glove/mesh/base_link_RX.STL", "assets/viz/glove/mesh/base_link_TX.STL",
                               "assets/viz/glove/urdf/left.urdf",        "assets/viz/glove/urdf/right.urdf",
                               "assets/viz/hand2/urdf/left.urdf",        "assets/viz/hand2/urdf/right.urdf"};
  for (const auto& [side, p] : {std::pair{"left", "l_"}, std::pair{"right", "r_"}}) {
    const std::string dir = std::string("assets/viz/hand2/mesh/") + side + "/" + p;
    for (const char* finger : {"index_finger", "middle_finger", "ring_finger", "pinky", "thumb"}) {
      for (const char* part : {"distal", "middle", "proximal", "proximal_abd", "tip_sensor_frame"}) {
        out.insert(dir + finger + "_" + part + ".STL");
      }
    }
    out.insert(dir + "mount.STL");
    out.insert(dir + "wrist.STL");
  }
  return out;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs this writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "zarn-model-assets-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path write(const fs::path& dir, std::string_view name, std::string_view bytes) {
  const fs::path path = dir / name;
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // a tool can read it at once.
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Reads the pipe to its end before pclose, so a tool with much output is not held up by a full
// pipe. The result is the wait status from pclose, which is 0 when the command exits with 0.
int run(const std::string& command, std::string* output = nullptr) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (output != nullptr) *output = out;
  return ::pclose(pipe);
}

TEST(BuiltinAssets, EverySixtyPathResolves) {
  const auto paths = embedded_asset_paths();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected_paths());
  // The set comparison above would hide a path that is listed twice; the count does not.
  EXPECT_EQ(paths.size(), 60u);
  for (const auto& path : expected_paths()) EXPECT_TRUE(embedded_asset(path)) << path;
  EXPECT_FALSE(embedded_asset("assets/viz/hand/urdf/left.urdf"));
}

TEST(BuiltinAssets, UrdfsPassAnOutsideReaderAndTheirMeshesAreBuiltIn) {
  TempDir dir;
  for (const auto& [type, product] : {std::pair{std::uint8_t{1}, "glove"}, std::pair{std::uint8_t{2}, "hand2"}}) {
    for (const auto side : {HandSide::Left, HandSide::Right}) {
      auto model = load_builtin_model(type, side);
      ASSERT_TRUE(model) << to_string(model.error());
      const std::string side_name = side == HandSide::Left ? "left" : "right";
      EXPECT_EQ(model->urdf_path, std::string("assets/viz/") + product + "/urdf/" + side_name + ".urdf");
      EXPECT_EQ(model->side, side);
      EXPECT_TRUE(model->used_default);
      EXPECT_EQ(model->source_commit, std::nullopt);
      EXPECT_FALSE(model->mesh_paths.empty());
      for (const auto& mesh : model->mesh_paths) EXPECT_TRUE(embedded_asset(mesh)) << mesh;

      const fs::path file = write(dir.path(), model->urdf_path, *embedded_asset(model->urdf_path));
      std::string out;
      EXPECT_EQ(run(std::string(ZARN_CHECK_URDF) + " '" + file.string() + "'", &out), 0) << out;
    }
  }
  // One side's 25 finger parts plus mount and wrist.
  EXPECT_EQ(load_builtin_model(2, HandSide::Left)->mesh_paths.size(), 27u);
  // Type 3 is hand1, which has no built-in URDF, so loading it is an error and not another
  // product's model.
  auto hand1 = load_builtin_model(3, HandSide::Left);
  ASSERT_FALSE(hand1);
  EXPECT_EQ(to_string(hand1.error()), "fallback asset is missing for product hand1 side left");
  for (const char* side : {"left", "right"}) EXPECT_FALSE(fallback_urdf_asset("hand1", side)) << side;
  EXPECT_FALSE(fallback_urdf_asset("glove", "unknown"));
}

TEST(BuiltinAssets, MeshesAreBinaryStlAnOutsideReaderLoads) {
  TempDir dir;
  std::string list;
  for (const auto path : embedded_asset_paths()) {
    if (!path.ends_with(".STL")) continue;
    const std::string_view bytes = *embedded_asset(path);
    // A binary STL has an 80-byte header, a 4-byte triangle count and 50 bytes per triangle. This
    // check comes first because the copy below reads bytes 80 to 83.
    ASSERT_GE(bytes.size(), 84u) << path;
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 80, 4);
    EXPECT_GT(count, 0u) << path;
    // For example, 2 triangles need 84 + 100 = 184 bytes; a cut-off file or trailing bytes break
    // the equality.
    EXPECT_EQ(bytes.size(), 84u + 50u * count) << path;
    list += write(dir.path(), path, bytes).string() + "\n";
  }
  write(dir.path(), "list.txt", list);
  const std::string script =
      "import sys\n"
      "from stl import mesh\n"
      "for path in open(sys.argv[1]).read().split():\n"
      "    m = mesh.Mesh.from_file(path)\n"
      "    assert len(m.vectors) > 0, path\n"
      "    print(path, len(m.vectors))\n";
  write(dir.path(), "check.py", script);
  std::string out;
  EXPECT_EQ(run(std::string(ZARN_PYTHON3) + " -W ignore '" + (dir.path() / "check.py").string() + "' '" +
                    (dir.path() / "list.txt").string() + "'",
                &out),
            0)
      << out;
}

}  // namespace
}  // namespace zarn::sdk::model_assets
