// The source time of a record, read from JSON that the recordable table's own writers produced, and from hand
// made texts for what no writer produces.
#include "zarn/recording/source_time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zarn/core/schemas/device_info.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/recording/recordable.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::recording {
namespace source_time_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
namespace schemas = core::schemas;
constexpr std::string_view kSourceTimeTarget = "zarn_recording::schema_dispatch";
// The last microsecond count that survives multiplying by 1000 in 64 bits: 18446744073709551,
// which gives 18446744073709551000.
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max() / 1000;

// The writer is picked by id alone, so T must be the type that id stands for. The lookup result is
// used unchecked, so the id must be recordable.
template <class T>
std::string written(std::uint16_t id, const T& value) {
  return recordable_schema(id)->to_json(&value);
}

// The seq of 7, the empty frame_id and the single 1.5 are repeated in expectations below; change
// them together.
schemas::TactileFrame tactile(std::uint64_t us) {
  schemas::TactileFrame f;
  f.header = {7, us, ""};
  f.data = {1.5f};
  return f;
}

TEST(SourceTime, ThroughTheWriters) {
  schemas::JointStateFrame joints;
  // Zero counts as no time at all, while 1 already gives 1000 ns.
  joints.header.timestamp_us = 0;
  schemas::ErrorLogEntry error_entry;
  error_entry.timestamp_us = 1;
  schemas::FrameTransforms transforms;
  transforms.transforms.resize(2);
  for (auto& t : transforms.transforms) t.timestamp_us = 5;
  const std::vector<double> with_nan{1.0, std::nan("")};
  const std::uint64_t bare = 12345;

  struct Case {
    const char* name;
    std::string json;
    std::uint16_t id;
    std::optional<std::uint64_t> ns;
  };
  // Only a timestamp_us directly inside a top-level "header" gives a time. The same key at the top
  // level or in list elements is passed over.
  const Case cases[] = {
      {"header 1", written(256, tactile(1)), 256, 1000},
      {"header 1500", written(256, tactile(1500)), 256, 1500000},
      {"largest convertible", written(256, tactile(kLargest)), 256, kLargest * 1000},
      {"header 0", written(330, joints), 330, std::nullopt},
      {"top-level timestamp_us", written(328, error_entry), 328, std::nullopt},
      {"timestamp_us in list elements", written(0x8004, transforms), 0x8004, std::nullopt},
      {"bare u64", written(4, bare), 4, std::nullopt},
      {"f64 list with NaN", written(21, with_nan), 21, std::nullopt},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    EXPECT_EQ(source_timestamp_ns(c.json, c.id), c.ns) << c.name << ": " << c.json;
    // Having no source time is an ordinary outcome and must not log.
    EXPECT_TRUE(cap.records().empty()) << c.name;
  }
  // Pins the text the writers really produce, so the cases above are known to cover this shape,
  // including NaN written as null.
  EXPECT_EQ(written(256, tactile(1)), R"({"header":{"seq":7,"timestamp_us":1,"frame_id":""},"data":[1.5]})");
  EXPECT_EQ(written(21, with_nan), "[1.0,null]");
}

TEST(SourceTime, OverflowIsAWarning) {
  log::Capture cap;
  // One microsecond more would be 18446744073709552000 ns, past the 64-bit maximum, so the result
  // is empty rather than a wrapped, far too small time.
  EXPECT_EQ(source_timestamp_ns(written(256, tactile(kLargest + 1)), 256), std::nullopt);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, log::Level::Warn);
  EXPECT_EQ(cap.records()[0].target, kSourceTimeTarget);
  EXPECT_EQ(cap.records()[0].message, "Source timestamp overflows MCAP nanoseconds; using receive time schema_id=256 "
                                      "timestamp_us=" + std::to_string(kLargest + 1));
}

TEST(SourceTime, UnusableValuesGiveNothingQuietly) {
  // All of these are valid JSON, which is why they stay quiet. The number must be a plain unsigned
  // integer: 1e6 is refused although its value is whole, and 2^64 is one past the range.
  const char* texts[] = {
      R"({"header":{"timestamp_us":1.5}})",
      R"({"header":{"timestamp_us":-3}})",
      R"({"header":{"timestamp_us":1e6}})",
      R"({"header":{"timestamp_us":"123"}})",
      R"({"header":{"timestamp_us":18446744073709551616}})",  // 2^64
      R"({"header":{"timestamp_us":[1]}})",
      R"({"header":null})",
      R"({"header":[{"timestamp_us":1}]})",
      R"({"other":{"timestamp_us":1}})",
      R"({"timestamp_us":1})",
      R"([{"header":{"timestamp_us":1}}])",
      R"("text")",
      "true",
      "42",
  };
  for (const char* text : texts) {
    log::Capture cap;
    EXPECT_EQ(source_timestamp_ns(text, 256), std::nullopt) << text;
    EXPECT_TRUE(cap.records().empty()) << text;
  }
  // The id does not limit the reading: 1 is not among the types that begin with a header, yet 9 us
  // still becomes 9000 ns.
  EXPECT_EQ(source_timestamp_ns(R"( {"x":[1,{"y":2}],"header":{"frame_id":"a","timestamp_us":9}} )", 1), 9000u)
      << "found wherever the header and its member stand";
}

TEST(SourceTime, TextThatIsNotOneDocumentIsAnError) {
  // The last two hold a readable timestamp_us before the fault. They still give nothing, so a
  // value counts only once the whole text has parsed.
  const char* texts[] = {"", R"({"header":)", R"({"header":{"timestamp_us":1}} x)", R"({"header":{"timestamp_us":1},})"};
  for (const char* text : texts) {
    log::Capture cap;
    EXPECT_EQ(source_timestamp_ns(text, 330), std::nullopt) << text;
    ASSERT_EQ(cap.records().size(), 1u) << text;
    EXPECT_EQ(cap.records()[0].level, log::Level::Error);
    // Matched up to "error=" because the parser's detail after it differs from text to text.
    EXPECT_TRUE(cap.contains(log::Level::Error, kSourceTimeTarget,
                             "Serialized topic payload could not be inspected for source timestamp schema_id=330 "
                             "error="))
        << text;
  }
  // A fresh capture, so that record 0 below belongs to the empty text, whose message is pinned in
  // full.
  log::Capture cap;
  (void)source_timestamp_ns("", 330);
  EXPECT_EQ(cap.records()[0].message,
            "Serialized topic payload could not be inspected for source timestamp schema_id=330 error=EOF while "
            "parsing a value at line 1 column 0");
}

TEST(SourceTime, TheHeaderSeqInTheSamePass) {
  struct Case {
    std::string json;
    std::optional<std::uint32_t> seq;
    std::optional<std::uint64_t> ns;
  };
  // Seq and time are judged separately: 4294967296 is too big for a 32-bit seq, yet its timestamp
  // of 2 still yields 2000. When seq is repeated the first one stands, so 5 then 6 gives 5.
  const Case cases[] = {
      {written(256, tactile(3)), 7, 3000},
      {R"({"header":{"seq":4294967295}})", 4294967295u, std::nullopt},
      {R"({"header":{"seq":4294967296,"timestamp_us":2}})", std::nullopt, 2000},
      {R"({"header":{"seq":-1}})", std::nullopt, std::nullopt},
      {R"({"header":{"seq":"5"}})", std::nullopt, std::nullopt},
      {R"({"header":{"seq":5,"seq":6}})", 5, std::nullopt},
      {R"({"seq":5})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const SourceHeader h = read_source_header(c.json, 256);
    EXPECT_EQ(h.seq, c.seq) << c.json;
    EXPECT_EQ(h.time_ns, c.ns) << c.json;
  }
}

}  // namespace
}  // namespace source_time_test
}  // namespace zarn::recording
