// The tactile bag files: the encoding (read back by an outside reader too), the atomic write, the read's path
// and size checks, and the listing order.
#include "devices/zarn_glove/tactile_bag.hpp"

#include <gtest/gtest.h>
#include <zarn/nlohmann_json.hpp>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "glove/tactile_bag_support.hpp"
#include "log/support.hpp"

namespace zarn::sdk::glove {
namespace tactile_bag_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using test::synthetic_bag;

// Compares two bags field by field and treats two NaN pressures as equal, since NaN never equals
// itself and a correct round trip would otherwise fail. Only pressure gets this allowance: a NaN
// in t or qpos still makes the bags differ.
bool same(const tc::TactileBag& a, const tc::TactileBag& b) {
  const auto floats_equal = [](const auto& x, const auto& y) {
    return std::ranges::equal(x, y, [](auto p, auto q) { return p == q || (std::isnan(p) && std::isnan(q)); });
  };
  return a.schema == b.schema && a.pose == b.pose && a.hand_side == b.hand_side && a.recorded_at == b.recorded_at &&
         a.frames == b.frames && a.rows == b.rows && a.cols == b.cols && a.t == b.t && a.qpos == b.qpos &&
         floats_equal(a.pressure, b.pressure);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TactileBagFiles : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  sdk::log::test::TempDir tmp_;
};

// Zero frames checks that empty vectors survive the encoding; three frames adds real values and a
// NaN.
TEST_F(TactileBagFiles, EmptyAndShortBagsRoundTrip) {
  for (std::uint32_t frames : {0u, 3u}) {
    SCOPED_TRACE(frames);
    auto bag = synthetic_bag(frames, "claw curl/2");
    // A bag of zero frames has an empty pressure vector, so index 5 exists only in the longer one.
    if (frames != 0) bag.pressure[5] = NAN;
    const auto path = dir() / ("b" + std::to_string(frames) + ".bag");
    ASSERT_TRUE(write_tactile_bag(bag, path));
    const std::string bytes = slurp(path);
    ASSERT_GT(bytes.size(), 12u);
    // The encoding opens with the schema text: a length byte of 0x0b, which is 11, then the 11
    // characters of zarnhand_nc, 12 bytes in all.
    EXPECT_EQ(bytes.substr(0, 12), "\x0bzarnhand_nc");
    auto back = read_tactile_bag(path);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(same(*back, bag));
  }
}

TEST_F(TactileBagFiles, TrailingBytesAreIgnoredAndDecodeFailuresNamed) {
  auto bytes = encode_tactile_bag(synthetic_bag(2));
  bytes.push_back(0x42);
  EXPECT_TRUE(decode_tactile_bag(bytes));
  // Ten bytes off the end takes away the added byte and the last nine of the encoding proper, so
  // the data now stops short.
  bytes.resize(bytes.size() - 10);
  auto cut = decode_tactile_bag(bytes);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, tc::ErrorKind::InvalidBag);
  EXPECT_TRUE(cut.error().display().starts_with("invalid calibration bag: bag postcard decode: ")) << cut.error().display();
}

// The writer stores the dimensions as given, without comparing them with the expected layout; it
// is the read that refuses them. Changing cols alone is enough, although the pressure vector still
// holds 31 columns for each row.
TEST_F(TactileBagFiles, ReadValidatesWhatItDecodes) {
  auto bag = synthetic_bag(2);
  bag.cols = 32;
  ASSERT_TRUE(write_tactile_bag(bag, dir() / "legacy.bag"));
  auto r = read_tactile_bag(dir() / "legacy.bag");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid calibration bag: bag tactile dims 24x32 != expected 24x31; re-record with current firmware/SDK");
}

// Round trips through our own encoder and decoder would pass even if both shared the same mistake,
// so a separate Python script decodes the file and prints JSON for comparison.
TEST_F(TactileBagFiles, AnOutsideReaderDecodesTheLayout) {
  auto bag = synthetic_bag(3, "pinch");
  bag.pressure[2] = NAN;  // what the collection stores for a negative reading
  // A frame holds 24 x 31 = 744 values, so this is value 9 of the second frame. A NaN beyond the
  // first frame also shows that the frames follow one another without padding.
  bag.pressure[744 + 9] = NAN;
  const auto path = dir() / "x.bag";
  ASSERT_TRUE(write_tactile_bag(bag, path));
  const std::string cmd = std::string(ZARN_PYTHON3) + " " + ZARN_TACTILE_BAG_READER + " " + path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output is read to its end before the close, so the script cannot block on a full pipe. A
  // status of 0 means that it exited normally with code 0.
  ASSERT_EQ(::pclose(p), 0) << out;
  const auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["schema"], "zarnhand_nc");
  EXPECT_EQ(j["pose"], "pinch");
  EXPECT_EQ(j["hand_side"], "left");
  EXPECT_EQ(j["recorded_at"], "2026-03-05T07:08:09Z");
  EXPECT_EQ(j["frames"], 3);
  EXPECT_EQ(j["rows"], 24);
  EXPECT_EQ(j["cols"], 31);
  // The comparison is exact, so the script has to print doubles with enough digits to give back
  // the same value.
  EXPECT_EQ(j["t"].get<std::vector<double>>(), bag.t);
  EXPECT_EQ(j["qpos"].get<std::vector<double>>(), bag.qpos);
  ASSERT_EQ(j["pressure"].size(), bag.pressure.size());
  EXPECT_EQ(j["pressure_nan"], 2);
  // JSON has no NaN, so the script prints null in its place and counts them separately in
  // pressure_nan.
  EXPECT_TRUE(j["pressure"][2].is_null());
  EXPECT_TRUE(j["pressure"][744 + 9].is_null());
  EXPECT_EQ(j["pressure"][3].get<double>(), bag.pressure[3]);
}

TEST_F(TactileBagFiles, WriteCreatesTheDirectoryAndReplacesAtomically) {
  const auto path = dir() / "out" / "new" / "step3_claw.bag";
  ASSERT_TRUE(write_tactile_bag(synthetic_bag(1, "old"), path));
  ASSERT_TRUE(write_tactile_bag(synthetic_bag(2, "claw"), path));
  auto back = read_tactile_bag(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pose, "claw");
  EXPECT_FALSE(fs::exists(dir() / "out" / "new" / "step3_claw.bag.tmp"));
  // Counting the entries catches a leftover file under any name, not just the temporary name
  // checked above.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A path without an extension goes through "<name>.bag.tmp".
  ASSERT_TRUE(fs::create_directory(dir() / "x.bag.tmp"));  // the temporary name taken: the write fails there
  auto blocked = write_tactile_bag(synthetic_bag(1), dir() / "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().display().starts_with("write \"" + (dir() / "x.bag.tmp").string() + "\": "))
      << blocked.error().display();

  // Here the parent is the bag written earlier, a regular file, so the write fails while creating
  // directories and the message names the parent, not the bag.
  auto parent_is_file = write_tactile_bag(synthetic_bag(1), path / "y.bag");
  ASSERT_FALSE(parent_is_file);
  EXPECT_TRUE(parent_is_file.error().display().starts_with("create_dir_all \"" + path.string() + "\": "))
      << parent_is_file.error().display();
}

TEST_F(TactileBagFiles, ReadRefusesWhatIsNotARegularFile) {
  ASSERT_TRUE(write_tactile_bag(synthetic_bag(2), dir() / "real.bag"));
  // The link points to a valid bag, so only the check on the path itself can refuse it.
  fs::create_symlink(dir() / "real.bag", dir() / "link.bag");
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {dir() / "link.bag", "invalid calibration bag: bag path \"" + (dir() / "link.bag").string() +
                               "\" must be a regular file (symlinks and special files are rejected)"},
      {dir(), "invalid calibration bag: bag path \"" + dir().string() +
                  "\" must be a regular file (symlinks and special files are rejected)"},
      {dir() / "missing.bag", "inspect \"" + (dir() / "missing.bag").string() + "\": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = read_tactile_bag(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().display(), c.message);
  }
  // Listing does not apply the read's file check: the link is listed beside the real bag and is
  // refused only when it is read.
  auto listed = list_tactile_bags(dir());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(TactileBagFiles, TheSizeLimitIsCheckedBeforeReading) {
  const auto path = dir() / "zeros.bag";
  { std::ofstream(path, std::ios::binary); }
  fs::resize_file(path, kTactileBagMaxBytes);  // sparse: zeros decode as empty texts and vectors
  auto at_limit = read_tactile_bag(path);
  ASSERT_FALSE(at_limit);
  // A file of exactly the limit passes the size check and fails later, on its empty schema, which
  // shows that the limit is inclusive.
  EXPECT_EQ(at_limit.error().display(), "invalid calibration bag: bag schema \"\" != zarnhand_nc");

  // One byte more changes the error to the size one, so the file is refused before its contents
  // matter.
  fs::resize_file(path, kTactileBagMaxBytes + 1);
  auto over = read_tactile_bag(path);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "invalid calibration bag: bag path \"" + path.string() + "\" exceeds 268435456-byte limit");
}

TEST_F(TactileBagFiles, ListingIsByModificationTimeAndExactExtension) {
  // Each file holds only its own name, not a bag, so the listing must work without decoding
  // anything.
  for (const char* name : {"a.bag", "b.bag", "notes.txt", "x.BAG", "c.bag.tmp"}) std::ofstream(dir() / name) << name;
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(dir() / "a.bag", now);
  // The times are set by hand because files made in quick succession may share one. With b.bag
  // five seconds older, oldest first gives b then a, the reverse of name order.
  fs::last_write_time(dir() / "b.bag", now - std::chrono::seconds(5));
  auto listed = list_tactile_bags(dir());
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, (std::vector<fs::path>{dir() / "b.bag", dir() / "a.bag"}));

  // A path that exists but is a regular file gives an error, not an empty list.
  auto not_dir = list_tactile_bags(dir() / "a.bag");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().display(), "invalid calibration bag: not a directory: \"" + (dir() / "a.bag").string() + "\"");
}

}  // namespace
}  // namespace tactile_bag_test
}  // namespace zarn::sdk::glove
