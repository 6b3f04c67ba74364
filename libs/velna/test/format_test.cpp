// Our message format: every record kind encodes and reads back equal, the reader refuses what is
// malformed, and the checked-in fixture streams still read as the code writes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fixtures.hpp"
#include "message_json.hpp"
#include "zarn/velna/format.hpp"

namespace zarn::velna {
namespace {

// Builds a Data message around the given components. A static message keeps its times empty, while
// a timed one needs at least one entry because the reader refuses "static": false without times.
Message data_message(std::vector<Component> components, bool is_static) {
  Message m;
  m.kind = MessageKind::Data;
  m.entity_path = "world/waist/l_wrist/hand/skeleton";
  m.is_static = is_static;
  // One timeline of each kind, with awkward values: the timestamp, about 1.7e18, is far above 2^53
  // (about 9.0e15) and so would lose digits in a double, and -5 checks that the sign survives.
  if (!is_static) m.times = {{"device_time", TimelineKind::Timestamp, 1'700'000'000'123'456'789}, {"sensor_time", TimelineKind::Duration, -5}};
  m.components = std::move(components);
  m.sent_us = 1'765'000'000'000'000;
  return m;
}

// NaN compares unequal to itself; compare the bytes, which is what travels.
void expect_same(const Message& a, const Message& b) {
  // Fields not compared one by one below, such as is_static and sent_us, are left to this byte
  // comparison. The checks after it mainly tell which field went wrong.
  ASSERT_EQ(encode(a).value(), encode(b).value());
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.entity_path, b.entity_path);
  EXPECT_EQ(a.times, b.times);
  EXPECT_EQ(a.time_column, b.time_column);
  // Must be fatal, since the loop indexes b with a's count. A failed ASSERT leaves this helper
  // only, so the calling test carries on with its next record or message.
  ASSERT_EQ(a.components.size(), b.components.size());
  for (std::size_t i = 0; i < a.components.size(); ++i) {
    EXPECT_EQ(a.components[i].name, b.components[i].name);
    EXPECT_EQ(a.components[i].type, b.components[i].type);
    EXPECT_EQ(a.components[i].shape, b.components[i].shape);
    EXPECT_EQ(a.components[i].bytes, b.components[i].bytes);
    EXPECT_EQ(a.components[i].texts, b.components[i].texts);
  }
}

TEST(VelnaFormat, EveryRecordStaticAndTimedReadsBackEqual) {
  for (const auto& r : test::every_record()) {
    for (bool is_static : {true, false}) {
      SCOPED_TRACE(r.name + (is_static ? " static" : " timed"));
      const Message m = data_message(r.components, is_static);
      auto bytes = encode(m);
      ASSERT_TRUE(bytes) << bytes.error().message();
      auto back = decode(*bytes);
      ASSERT_TRUE(back) << back.error().message();
      expect_same(m, *back);
    }
  }
}

TEST(VelnaFormat, EveryMessageKindReadsBackEqual) {
  Message recording;
  recording.kind = MessageKind::Recording;
  recording.application_id = "Zarn Hand 2 SN 1-2";
  recording.recording_id = "rec";
  Message chunk;
  chunk.kind = MessageKind::Chunk;
  chunk.entity_path = "viz/hand/transforms";
  // Two rows mean two texts and two times below. The times are equal on purpose: repeated values
  // in a time column are legal and must not be merged.
  chunk.rows = 2;
  chunk.components = {text_column("Transform3D.parent_frame", {"a", "b"})};
  chunk.time_column = TimeColumn{"sensor_time", TimelineKind::Duration, {7, 7}};
  // A chunk without a time column is the static form, so it must read back with the optional still
  // empty.
  Message static_chunk = chunk;
  static_chunk.time_column.reset();
  Message layout;
  layout.kind = MessageKind::Layout;
  layout.entity_path = "viewport";
  layout.is_static = true;
  layout.layout_id = "L";
  layout.components = {bool_value("ViewportBlueprint.auto_views", false)};
  Message activate;
  activate.kind = MessageKind::Activate;
  activate.layout_id = "L";
  activate.make_active = true;
  for (const Message& m : {recording, chunk, static_chunk, layout, activate}) {
    SCOPED_TRACE(std::string(to_string(m.kind)));
    auto back = decode(encode(m).value());
    ASSERT_TRUE(back) << back.error().message();
    // Uses Message's own equality, which lets this test cover fields that expect_same does not
    // name, such as rows, layout_id and make_active.
    EXPECT_EQ(*back, m);
  }
}

TEST(VelnaFormat, ValuesAreLittleEndianAndTimesKeepAll64Bits) {
  Message m = data_message({value<std::uint32_t>("X.v", 0x01020304u)}, false);
  auto bytes = encode(m).value();
  const std::uint8_t le[] = {4, 3, 2, 1};
  // A message's blobs come after its JSON head, so with a single u32 component the last four bytes
  // are its value: 0x01020304 is stored as 4, 3, 2, 1.
  EXPECT_TRUE(std::equal(bytes.end() - 4, bytes.end(), std::begin(le)));
  // Times travel as decimal texts: a JavaScript number would round them.
  const std::string text(bytes.begin(), bytes.end());
  // The head is plain JSON inside the encoded bytes, so a text search finds the time. The quotes
  // in the pattern matter: they prove that it is written as a string.
  EXPECT_NE(text.find("\"ns\":\"1700000000123456789\""), std::string::npos);
}

TEST(VelnaFormat, TextsKeepEveryCharacterAndInvalidUtf8BecomesTheReplacementCharacter) {
  // The explicit length 9 keeps the embedded NUL: 3 letters, a space, the NUL, a space and 3
  // letters. Built from the literal alone, the string would end at the NUL.
  const std::string nul("nul \0 end", 9);
  // The last two texts are invalid UTF-8 in three ways: 0xff never occurs in UTF-8, 0xc3 starts a
  // two-byte sequence that the text ends without, and ed a0 80 encodes the surrogate U+D800.
  const std::vector<std::string> texts = {"quote \" back \\ tab \t line \n", nul, "\u00e9 \u2713 \U0001F600", "\xff bad \xc3", "\xed\xa0\x80"};
  auto back = decode(encode(data_message({text_column("Points3D.labels", texts)}, true)).value());
  ASSERT_TRUE(back) << back.error().message();
  // One replacement per rejected byte. After 0xed a continuation byte may not exceed 0x9f, so a0
  // does not belong to it, and the three surrogate bytes become three replacements rather than
  // one.
  const std::vector<std::string> want = {texts[0], texts[1], texts[2], "\uFFFD bad \uFFFD", "\uFFFD\uFFFD\uFFFD"};
  EXPECT_EQ(back->components.at(0).texts, want);
}

TEST(VelnaFormat, EncodeRefusesMessagesThatDisagreeWithThemselves) {
  struct Case {
    const char* what;
    Message m;
  };
  // Shape {2, 2} calls for four elements but there are three. The span points into a temporary
  // vector, which lives until the end of this statement.
  Message wrong_size = data_message({column<float>("T.data", std::span<const float>(std::vector<float>{1, 2, 3}), {2, 2})}, true);
  Message no_entity = data_message({}, true);
  no_entity.entity_path.clear();
  Message chunk;
  chunk.kind = MessageKind::Chunk;
  chunk.entity_path = "e";
  // Three rows against a column of two texts.
  chunk.rows = 3;
  chunk.components = {text_column("Transform3D.child_frame", {"a", "b"})};
  Message time_rows = chunk;
  // Without the clear, the two-text column would already be refused and the time column, one value
  // for three rows, would go untested.
  time_rows.components.clear();
  time_rows.time_column = TimeColumn{"sensor_time", TimelineKind::Duration, {1}};
  Message unnamed = data_message({value<float>("", 1)}, true);
  for (const auto& c : {Case{"shape", wrong_size}, Case{"entity", no_entity}, Case{"chunk rows", chunk}, Case{"time rows", time_rows},
                        Case{"name", unnamed}}) {
    auto r = encode(c.m);
    ASSERT_FALSE(r) << c.what;
    // A message that cannot be encoded is InvalidMessage; bytes that cannot be decoded are
    // MalformedData, as the reader's test below expects.
    EXPECT_EQ(r.error().code, ErrorCode::InvalidMessage) << c.what;
  }
}

// Builds one message by hand, without encode(), so that tests can write heads the encoder would
// refuse. The layout is a u32 body length, a u32 head length, the head, then each blob behind its
// own u32 length, all little-endian. The first length does not count itself: a 2-byte head with
// one 4-byte blob gives a body of 4 + 2 + 4 + 4 = 14 and a frame of 18 bytes.
std::vector<std::uint8_t> frame(const std::string& head, const std::vector<std::vector<std::uint8_t>>& blobs = {}) {
  std::vector<std::uint8_t> body;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u32(static_cast<std::uint32_t>(head.size()));
  body.insert(body.end(), head.begin(), head.end());
  for (const auto& b : blobs) {
    u32(static_cast<std::uint32_t>(b.size()));
    body.insert(body.end(), b.begin(), b.end());
  }
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(VelnaFormat, ReaderRefusesMalformedMessages) {
  const std::string ok_head = R"({"kind":"data","entity":"e","static":true,"components":[{"name":"A.x","type":"f32","shape":[1],"blob":0}]})";
  // The unchanged head has to be accepted first; otherwise the cases derived from it could be
  // refused for some unrelated reason. The blob 0, 0, 128, 63 is 0x3f800000, the float 1.0.
  ASSERT_TRUE(decode(frame(ok_head, {{0, 0, 128, 63}})));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  auto head = [](const std::string& h, std::vector<std::vector<std::uint8_t>> blobs = {}) { return frame(h, blobs); };
  std::vector<std::uint8_t> cut = frame(ok_head, {{0, 0, 128, 63}});
  // The length in front still counts the removed byte, so the frame promises one byte more than it
  // has.
  cut.pop_back();
  std::vector<std::uint8_t> huge = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  // Each case should break one rule. The time 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds. The shape 4294967296 by 4294967296 multiplies to 2^64, which does not
  // fit in 64 bits. Blobs and components must pair up exactly, so a blob that is missing, shared
  // or left over is refused.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"cut short", cut},
      {"length beyond the bound", huge},
      {"head not JSON", head("{nope")},
      {"head not an object", head("[1]")},
      {"unknown kind", head(R"({"kind":"other","components":[]})")},
      {"no entity", head(R"({"kind":"data","static":true,"components":[]})")},
      {"timed without times", head(R"({"kind":"data","entity":"e","static":false,"components":[]})")},
      {"time as a number", head(R"({"kind":"data","entity":"e","static":false,"times":[{"timeline":"t","type":"duration","ns":5}],"components":[]})")},
      {"time out of range", head(R"({"kind":"data","entity":"e","static":false,"times":[{"timeline":"t","type":"duration","ns":"9223372036854775808"}],"components":[]})")},
      {"unknown element type", head(R"({"kind":"data","entity":"e","static":true,"components":[{"name":"A.x","type":"f16","shape":[1],"blob":0}]})", {{0, 0}})},
      {"blob size disagrees", head(ok_head, {{0, 0, 128}})},
      {"blob missing", head(ok_head)},
      {"blob used twice", head(R"({"kind":"data","entity":"e","static":true,"components":[{"name":"A.x","type":"u8","shape":[1],"blob":0},{"name":"A.y","type":"u8","shape":[1],"blob":0}]})", {{1}})},
      {"blob unused", head(ok_head, {{0, 0, 128, 63}, {1}})},
      {"negative shape", head(R"({"kind":"data","entity":"e","static":true,"components":[{"name":"A.x","type":"u8","shape":[-1],"blob":0}]})", {{1}})},
      {"shape overflows", head(R"({"kind":"data","entity":"e","static":true,"components":[{"name":"A.x","type":"u8","shape":[4294967296,4294967296],"blob":0}]})", {{1}})},
      {"texts disagree with shape", head(R"({"kind":"data","entity":"e","static":true,"components":[{"name":"A.t","type":"text","shape":[2],"texts":["a"]}]})")},
      {"chunk column rows", head(R"({"kind":"chunk","entity":"e","rows":2,"components":[{"name":"A.t","type":"text","shape":[1],"texts":["a"]}]})")},
      {"chunk time blob", head(R"({"kind":"chunk","entity":"e","rows":1,"time_column":{"timeline":"t","type":"duration","blob":0},"components":[]})", {{1, 2, 3}})},
  };
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, ErrorCode::MalformedData) << c.what;
  }
}

TEST(VelnaFormat, StreamReaderTakesAnySplitOfTheBytes) {
  const auto messages = test::small_scene();
  ASSERT_FALSE(messages.empty());
  auto bytes = stream_preamble();
  for (const auto& m : messages) ASSERT_TRUE(encode_into(m, bytes));
  // Single bytes put a break at every position, even inside a length; 7 does not line up with the
  // four-byte lengths; the last size feeds everything at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, bytes.size()}) {
    StreamReader r;
    std::vector<Message> got;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // The last piece may be shorter: 20 bytes in pieces of 7 go in as 7, 7 and 6. Draining after
      // each feed also checks that next() comes back empty on a partial message and resumes later.
      r.feed(std::span<const std::uint8_t>(bytes).subspan(at, std::min(piece, bytes.size() - at)));
      while (auto m = r.next()) got.push_back(std::move(*m));
    }
    // An empty next() can mean either that more bytes are needed or that the stream is broken, so
    // error() has to tell them apart.
    ASSERT_FALSE(r.error()) << r.error()->message();
    ASSERT_EQ(got.size(), messages.size()) << "pieces of " << piece;
    for (std::size_t i = 0; i < got.size(); ++i) expect_same(got[i], messages[i]);
  }
}

TEST(VelnaFormat, StreamReaderStopsAtABadPreambleOrVersion) {
  StreamReader wrong;
  const std::uint8_t not_ours[] = {'N', 'O', 'P', 'E', 1, 0, 0, 0};
  wrong.feed(not_ours);
  EXPECT_FALSE(wrong.next());
  ASSERT_TRUE(wrong.error());
  auto later = stream_preamble();
  // Overwrites the byte after the four-letter mark, so the mark still matches and the version does
  // not.
  later[4] = 2;
  EXPECT_FALSE(decode_stream(later));
  auto trailing = stream_preamble();
  // A single byte is the start of an unfinished message. StreamReader would wait for the rest, but
  // decode_stream is given the whole stream and must refuse it.
  trailing.push_back(3);
  EXPECT_FALSE(decode_stream(trailing));
}

// The fixture streams the page's tests read. ZARN_UPDATE_GOLDEN=1 rewrites them from the code;
// review the difference before committing it.
TEST(VelnaFormat, FixtureStreamsMatchTheGoldenFiles) {
  const std::filesystem::path dir = ZARN_VELNA_GOLDEN_DIR;
  // A variable that is set but empty counts as off. The null check comes first because getenv
  // returns null for an unset variable.
  const bool update = std::getenv("ZARN_UPDATE_GOLDEN") != nullptr && *std::getenv("ZARN_UPDATE_GOLDEN") != '\0';
  struct Golden {
    const char* file;
    std::vector<Message> messages;
  };
  for (const auto& g : {Golden{"small_scene.zvln", test::small_scene()}, Golden{"hand_layout.zvln", test::hand_layout()},
                        Golden{"hand_pose_layout.zvln", test::hand_pose_layout()}, Golden{"glove_layout.zvln", test::glove_layout()}}) {
    SCOPED_TRACE(g.file);
    ASSERT_GT(g.messages.size(), 1u);
    auto bytes = stream_preamble();
    for (const auto& m : g.messages) ASSERT_TRUE(encode_into(m, bytes));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading below.
    if (update) std::ofstream(dir / g.file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::ifstream in(dir / g.file, std::ios::binary);
    ASSERT_TRUE(in) << "no golden file; run with ZARN_UPDATE_GOLDEN=1 and review it";
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Not fatal, so a changed encoding still lets the JSON comparison below run and show whether
    // the values changed too.
    EXPECT_EQ(golden, bytes) << "the encoding changed; run with ZARN_UPDATE_GOLDEN=1 and review the difference";
    auto back = decode_stream(golden);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->size(), g.messages.size());
    // What our reader makes of it, value for value, for the page's reader to agree with.
    const auto json_file = dir / std::filesystem::path(g.file).replace_extension(".json");
    // Made from the decoded file rather than from g.messages, so it records what the reader
    // returns, replacement characters and all.
    const auto json = test::messages_json(*back);
    if (update) std::ofstream(json_file) << json;
    std::ifstream json_in(json_file);
    ASSERT_TRUE(json_in) << "no golden file; run with ZARN_UPDATE_GOLDEN=1 and review it";
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(json_in)), std::istreambuf_iterator<char>()), json);
  }
}

}  // namespace
}  // namespace zarn::velna
