#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zarn/client/message/fragmenter.hpp"
#include "zarn/client/message/reassembler.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace log = rt::log;
constexpr const char* kReassemblerTarget = "zarn_client::message::reassembler";

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return b;
}

Bytes payload_of(const Bytes& frame) {
  auto f = core::decode_frame(frame);
  EXPECT_TRUE(f.has_value());
  auto v = f ? f->payload.view() : std::span<const std::uint8_t>{};
  return {v.begin(), v.end()};
}

// A frame of the given type and payload, as a device would send it.
Bytes frame_with(std::uint8_t type, const Bytes& payload) {
  core::WireFrame f;
  f.header.msg_type = type;
  EXPECT_TRUE(core::frame_set_payload(f, payload).has_value());
  Bytes out(core::kMaxFrameLen);
  auto n = core::encode_frame(f, out);
  EXPECT_TRUE(n.has_value());
  out.resize(n.value_or(0));
  return out;
}

// One fragment frame whose header says whatever the test needs, with `chunk` bytes of piece.
Bytes fragment(FragmentHeader h, std::size_t chunk) {
  Bytes p;
  core::PostcardWriter w(p);
  write_postcard(w, h);
  const Bytes piece = pattern(h.offset + chunk);
  p.insert(p.end(), piece.begin() + h.offset, piece.end());
  return frame_with(msg::FRAGMENT, p);
}

TEST(Fragmenter, SplitsIntoChunksOf1024) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;  // empty: refused
  };
  const std::vector<Case> cases = {
      {0, {0}},
      {1, {1}},
      {1024, {1024}},
      {1401, {1024, 377}},
      {3000, {1024, 1024, 952}},
      {65536, std::vector<std::size_t>(64, 1024)},
      {65537, {}},
      {200000, {}},
  };
  for (const Case& c : cases) {
    const Bytes data = pattern(c.size);
    auto frames = fragment_message({}, 0x11223344, 100, 3, 5, 1'000'000, data);
    if (c.chunks.empty()) {
      ASSERT_FALSE(frames.has_value()) << c.size;
      EXPECT_EQ(frames.error(), FragmentError::TooManyFragments);
      EXPECT_EQ(to_string(frames.error()), "TooManyFragments");
      continue;
    }
    ASSERT_TRUE(frames.has_value()) << c.size;
    ASSERT_EQ(frames->size(), c.chunks.size()) << c.size;
    Bytes joined;
    for (std::size_t i = 0; i < frames->size(); ++i) {
      const Bytes& bytes = (*frames)[i];
      ASSERT_LE(bytes.size(), core::kMaxFrameLen);
      auto f = core::decode_frame(bytes);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->header.msg_type, msg::FRAGMENT);
      EXPECT_EQ(f->header.flags, 0);
      EXPECT_EQ(f->header.session_id, 0x11223344u);
      EXPECT_EQ(f->header.seq, 100 + i) << "one sequence number per fragment";
      EXPECT_EQ(f->header.node_id, 3);
      core::PostcardReader r(f->payload.view());
      FragmentHeader h;
      ASSERT_TRUE(read_postcard(r, h));
      EXPECT_EQ(h, (FragmentHeader{5, 1'000'000, static_cast<std::uint32_t>(c.size),
                                   static_cast<std::uint32_t>(i * 1024), static_cast<std::uint16_t>(i),
                                   static_cast<std::uint16_t>(c.chunks.size())}));
      const auto chunk = f->payload.view().subspan(f->payload.view().size() - r.remaining());
      EXPECT_EQ(chunk.size(), c.chunks[i]) << c.size << " fragment " << i;
      joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(joined, data) << c.size;
  }
}

TEST(Fragmenter, HeaderBytesOfTheSecondOfThree) {
  const Bytes data = pattern(3000);
  Bytes out(core::kMaxFrameLen);
  auto n = build_fragment_frame({}, {9, 0, 5, 1'000'000}, 42, data, 1, out);
  ASSERT_TRUE(n.has_value());
  out.resize(*n);
  const Bytes p = payload_of(out);
  const Bytes head = {0x05, 0xC0, 0x84, 0x3D, 0xB8, 0x17, 0x80, 0x08, 0x01, 0x03};
  ASSERT_EQ(p.size(), head.size() + 1024);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 10), head);
  EXPECT_EQ(Bytes(p.begin() + 10, p.end()), Bytes(data.begin() + 1024, data.begin() + 2048));
}

struct Fixture {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  Reassembler r{5s, clock};
  log::Capture cap;
};

TEST(Reassembler, PiecesInAnyOrderWithDuplicatesMakeTheMessageOnce) {
  const Bytes data = pattern(5000);
  auto frames = fragment_message({}, 1, 1, 0, 7, 123456789, data);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 5u);
  const std::vector<std::vector<std::size_t>> orders = {
      {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}, {0, 0, 1, 1, 4, 2, 2, 3}, {3, 3, 3, 1, 0, 2, 4},
  };
  for (const auto& order : orders) {
    Fixture f;
    int delivered = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
      auto m = f.r.reassemble_fragment((*frames)[order[k]]);
      if (!m) continue;
      ++delivered;
      EXPECT_EQ(m->data, data);
      EXPECT_EQ(m->stream_id, 7);
      EXPECT_EQ(m->timestamp, 123456789u);
    }
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(f.r.pending_groups(), 0u);
    EXPECT_TRUE(f.cap.records().empty());
    // A copy arriving after the message was whole opens a group of its own, which the sweep drops.
    EXPECT_FALSE(f.r.reassemble_fragment((*frames)[0]));
    EXPECT_EQ(f.r.pending_groups(), 1u);
  }
}

TEST(Reassembler, AnIncompleteGroupExpiresAfterItsTimeOut) {
  Fixture f;
  auto frames = fragment_message({}, 1, 1, 0, 3, 77, pattern(2500));
  ASSERT_TRUE(frames.has_value());
  EXPECT_FALSE(f.r.reassemble_fragment((*frames)[0]));
  f.clock->advance(4s);
  EXPECT_FALSE(f.r.reassemble_fragment((*frames)[2]));
  f.clock->advance(1s);
  f.r.expire_fragment_groups();
  EXPECT_EQ(f.r.pending_groups(), 1u) << "exactly 5 s old: kept; the age counts from the first piece";
  f.clock->advance(1ms);
  f.r.expire_fragment_groups();
  EXPECT_EQ(f.r.pending_groups(), 0u);
  EXPECT_TRUE(
      f.cap.contains(log::Level::Debug, kReassemblerTarget, "Fragment group timeout: stream_id=3, timestamp=77, received=2/3"));
  // The late piece starts a new group rather than completing the dropped one.
  EXPECT_FALSE(f.r.reassemble_fragment((*frames)[1]));
  EXPECT_EQ(f.r.pending_groups(), 1u);
}

// A peer that opens group after group and never finishes one: at most kMaxOpenGroups stay open, each one
// evicted is counted lost with a warning, and the oldest goes first, so a message that is still arriving
// completes.
TEST(Reassembler, AFloodOfUnfinishedGroupsEvictsTheOldest) {
  Fixture f;
  const Bytes data = pattern(2500);
  const auto first_piece = [&](std::uint64_t timestamp, std::size_t piece) {
    auto frames = fragment_message({}, 1, 1, 0, 3, timestamp, data);
    EXPECT_TRUE(frames.has_value());
    return (*frames)[piece];
  };
  constexpr std::uint64_t kFlood = 1000;
  for (std::uint64_t ts = 1; ts <= kFlood; ++ts) {
    ASSERT_FALSE(f.r.reassemble_fragment(first_piece(ts, 0)));
    ASSERT_LE(f.r.pending_groups(), Reassembler::kMaxOpenGroups) << "after group " << ts;
  }
  EXPECT_EQ(f.r.pending_groups(), Reassembler::kMaxOpenGroups);
  EXPECT_EQ(f.r.lost_groups(), kFlood - Reassembler::kMaxOpenGroups);
  EXPECT_EQ(f.cap.count(log::Level::Warn, kReassemblerTarget, "Fragment group evicted"), kFlood - Reassembler::kMaxOpenGroups);
  EXPECT_TRUE(f.cap.contains(log::Level::Warn, kReassemblerTarget,
                             "Fragment group evicted: 16 groups are open; stream_id=3, timestamp=1 lost with 1/3 "
                             "fragments"));

  // The newest groups are still open: the last one of the flood completes.
  EXPECT_FALSE(f.r.reassemble_fragment(first_piece(kFlood, 1)));
  auto last = f.r.reassemble_fragment(first_piece(kFlood, 2));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->data, data);
  // And a whole message after the flood arrives.
  auto after = fragment_message({}, 1, 1, 0, 3, kFlood + 1, data);
  ASSERT_TRUE(after.has_value());
  std::optional<ReassembledMessage> got;
  for (const Bytes& b : *after) got = f.r.reassemble_fragment(b);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->timestamp, kFlood + 1);
  EXPECT_EQ(got->data, data);

  // Expired groups count as lost as well.
  f.clock->advance(6s);
  f.r.expire_fragment_groups();
  EXPECT_EQ(f.r.pending_groups(), 0u);
  EXPECT_EQ(f.r.lost_groups(), kFlood - 1);
}

TEST(Reassembler, RefusesGroupsItCannotHold) {
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    const char* warning;  // null: none
  };
  const std::uint32_t too_long = static_cast<std::uint32_t>(Reassembler::kMaxMessageLen) + 1;
  const std::vector<Case> cases = {
      {"65 fragments announced", {fragment({1, 2, 1000, 0, 0, 65}, 10)},
       "Fragment group rejected: total_fragments=65 exceeds MAX_FRAGMENTS=64 for stream_id=1, timestamp=2"},
      {"a declared length over 64 frames of payload", {fragment({1, 2, too_long, 0, 0, 64}, 10)},
       "Fragment group rejected: total_length=94721 exceeds the largest message of 94720 bytes"},
      {"pieces short of the declared length",
       {fragment({1, 2, 3000, 0, 0, 2}, 1024), fragment({1, 2, 3000, 1024, 1, 2}, 100)},
       "Fragment group dropped: pieces hold 1124 bytes, total_length=3000"},
      {"pieces past the declared length", {fragment({1, 2, 1000, 0, 0, 1}, 1024)},
       "Fragment group dropped: pieces hold 1024 bytes, total_length=1000"},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const Bytes& b : c.frames) EXPECT_FALSE(f.r.reassemble_fragment(b)) << c.name;
    EXPECT_EQ(f.r.pending_groups(), 0u) << c.name;
    EXPECT_TRUE(f.cap.contains(log::Level::Warn, kReassemblerTarget, c.warning)) << c.name;
  }
}

TEST(Reassembler, GroupsThatDisagreeOrMisplaceAPiece) {
  {
    Fixture f;
    EXPECT_FALSE(f.r.reassemble_fragment(fragment({1, 9, 2048, 0, 0, 2}, 1024)));
    // Same stream and time stamp, another message: its pieces are refused and the group stays.
    EXPECT_FALSE(f.r.reassemble_fragment(fragment({1, 9, 3000, 1024, 1, 3}, 1024)));
    EXPECT_TRUE(f.cap.contains(log::Level::Warn, kReassemblerTarget, "Fragment group mismatch for stream_id=1, timestamp=9"));
    auto m = f.r.reassemble_fragment(fragment({1, 9, 2048, 1024, 1, 2}, 1024));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, pattern(2048));
  }
  {
    Fixture f;
    // An offset that disagrees with its index is reported, and the piece still goes by its index.
    Bytes p;
    core::PostcardWriter w(p);
    write_postcard(w, FragmentHeader{1, 9, 4, 500, 0, 1});
    p.insert(p.end(), {1, 2, 3, 4});
    auto m = f.r.reassemble_fragment(frame_with(msg::FRAGMENT, p));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->data, (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(f.cap.contains(log::Level::Warn, kReassemblerTarget, "Fragment offset mismatch: expected 0, got 500"));
  }
  {
    Fixture f;
    // Zero fragments: complete at once, and empty.
    auto m = f.r.reassemble_fragment(fragment({4, 1, 0, 0, 0, 0}, 0));
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->data.empty());
    // An index past the count is dropped without a word.
    EXPECT_FALSE(f.r.reassemble_fragment(fragment({4, 2, 2048, 2048, 5, 2}, 10)));
    EXPECT_EQ(f.r.pending_groups(), 1u);
  }
}

TEST(Reassembler, StreamDataFramesAndMalformedInput) {
  Fixture f;
  // Device stream data: varint stream id 300 (AC 02), varint time stamp 1 (01), then the data.
  auto m = f.r.reassemble_fragment(frame_with(msg::STREAM_DATA, {0xAC, 0x02, 0x01, 9, 8, 7}));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->stream_id, 300);
  EXPECT_EQ(m->timestamp, 1u);
  EXPECT_EQ(m->data, (Bytes{9, 8, 7}));

  Bytes whole = frame_with(msg::STREAM_DATA, {0x01, 0x02, 0x03});
  const std::vector<Bytes> ignored = {
      Bytes(whole.begin(), whole.begin() + 18),
      Bytes(whole.begin(), whole.begin() + 19),
      frame_with(msg::STREAM_DATA, {0xFF, 0xFF, 0xFF, 0xFF}),  // a stream id past 16 bits
      frame_with(msg::FRAGMENT, {0x01, 0x02}),                 // a cut fragment header
      frame_with(msg::GET_RESP, {0x00, 0x00, 0x01}),
      Bytes(20, 0x00),                                         // no frame header
  };
  for (const Bytes& b : ignored) EXPECT_FALSE(f.r.reassemble_fragment(b)) << b.size();
  EXPECT_EQ(f.r.pending_groups(), 0u);
}


// Many fragments of small, clashing groups with random fields: whatever arrives, only messages whose pieces
// add up to their declared length come out, and the sweep leaves nothing behind.
TEST(Reassembler, RandomFragmentsNeverYieldAMessageOfTheWrongLength) {
  std::mt19937 rng(12345);
  auto pick = [&](std::initializer_list<std::uint32_t> values) {
    return *(values.begin() + std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng));
  };
  auto clock = std::make_shared<rt::ManualClock>();
  Reassembler r(5s, clock);
  log::set_level(kReassemblerTarget, log::Level::Off);  // thousands of refusals
  std::size_t delivered = 0;
  for (int i = 0; i < 20000; ++i) {
    FragmentHeader h;
    h.stream_id = static_cast<std::uint16_t>(pick({0, 1}));
    h.timestamp = pick({0, 1, 2, 3});
    h.total_fragments = static_cast<std::uint16_t>(pick({0, 1, 2, 3, 64, 65}));
    h.fragment_index = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, h.total_fragments + 1)(rng));
    h.total_length = pick({0, 100, 1024, 2048, 2500, 65536, 94720, 94721, 0xFFFFFFFF});
    h.offset = h.fragment_index * 1024u + pick({0, 0, 0, 1});
    const std::size_t chunk = pick({0, 100, 452, 1024, 1024, 1400});
    Bytes p;
    core::PostcardWriter w(p);
    write_postcard(w, h);
    p.resize(p.size() + chunk, 0xAB);
    if (auto m = r.reassemble_fragment(frame_with(msg::FRAGMENT, p))) {
      ++delivered;
      ASSERT_EQ(m->data.size(), h.total_length) << "fragment " << i;
    }
    ASSERT_LE(r.pending_groups(), 8u) << "one group per (stream id, time stamp)";
    if (i % 500 == 0) {
      clock->advance(6s);
      r.expire_fragment_groups();
      ASSERT_EQ(r.pending_groups(), 0u);
    }
  }
  log::reset_levels();
  EXPECT_GT(delivered, 0u);
}

}  // namespace
}  // namespace zarn::client
