// Postcard encode and decode of one record of 64 mixed integers and floats.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/registry.hpp"

namespace {

using namespace zarn::core;

// Four groups of 16 make the 64 values. Postcard writes the integers as varints, signed ones
// zigzagged first, so their size depends on the value, while a float is always four bytes.
struct Mixed64 {
  std::array<std::uint16_t, 16> counters{};
  std::array<std::uint32_t, 16> words{};
  std::array<std::int32_t, 16> offsets{};
  std::array<float, 16> values{};
};

// The wire carries no field names or tags, so this order must match read_postcard exactly.
void write_postcard(PostcardWriter& w, const Mixed64& m) {
  postcard_put(w, m.counters);
  postcard_put(w, m.words);
  postcard_put(w, m.offsets);
  postcard_put(w, m.values);
}

// Stops at the first field that fails, leaving the earlier ones already filled in m.
bool read_postcard(PostcardReader& r, Mixed64& m) {
  return postcard_get(r, m.counters) && postcard_get(r, m.words) && postcard_get(r, m.offsets) &&
         postcard_get(r, m.values);
}

Mixed64 sample() {
  Mixed64 m;
  for (std::size_t i = 0; i < 16; ++i) {
    // The largest is 15 * 997 = 14955, so the cast loses nothing.
    m.counters[i] = static_cast<std::uint16_t>(i * 997);
    m.words[i] = static_cast<std::uint32_t>(i * 123456789u);
    // The cast comes before the subtraction, so the result can go negative: i = 7 gives -16479 and
    // i = 8 gives 24024, covering both signs.
    m.offsets[i] = static_cast<std::int32_t>(i * 40503) - 300000;
    m.values[i] = static_cast<float>(i) * 0.37f - 2.0f;
  }
  return m;
}

void BM_PostcardEncodeMixed64(benchmark::State& state) {
  const Mixed64 m = sample();
  // Room for the worst case: 16 * (3 + 5 + 5 + 4) = 272 bytes.
  std::array<std::uint8_t, 512> buf{};
  for (auto _ : state) {
    auto n = serialize_postcard_into(m, buf);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  // An item is one whole record, not one of its 64 values.
  state.SetItemsProcessed(state.iterations());
}

void BM_PostcardDecodeMixed64(benchmark::State& state) {
  std::vector<std::uint8_t> wire;
  // Encoded once outside the loop, so only decoding is timed.
  serialize_postcard(sample(), wire);
  for (auto _ : state) {
    auto v = deserialize_postcard<Mixed64>(wire);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// Declared types through the generic codecs: 16 poses (112 floats).
std::vector<schemas::Pose> poses() {
  std::vector<schemas::Pose> out(16);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float f = static_cast<float>(i);
    out[i].position = {f * 0.1f, -f, f * 2.5f};
    out[i].orientation = {0.5f, -0.5f, f * 0.01f, 0.70710677f};
  }
  return out;
}

void BM_PostcardEncodePoses16(benchmark::State& state) {
  const auto v = poses();
  // 112 floats take 448 bytes, plus one byte for the vector's length.
  std::array<std::uint8_t, 1024> buf{};
  for (auto _ : state) {
    auto n = serialize_postcard_into(v, buf);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PostcardDecodePoses16(benchmark::State& state) {
  std::vector<std::uint8_t> wire;
  serialize_postcard(poses(), wire);
  for (auto _ : state) {
    // Each pass builds a new vector, so its allocation counts in the time.
    auto v = deserialize_postcard<std::vector<schemas::Pose>>(wire);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_JsonWritePoses16(benchmark::State& state) {
  const auto v = poses();
  for (auto _ : state) {
    // The time includes building the result string.
    auto text = schemas::serialize_json(v);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_JsonReadPoses16(benchmark::State& state) {
  const std::string text = schemas::serialize_json(poses());
  for (auto _ : state) {
    auto v = schemas::from_json_text<std::vector<schemas::Pose>>(text);
    benchmark::DoNotOptimize(v);
  }
  // An item is all 16 poses, as in the Postcard pose runs, so the rates compare directly.
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PostcardEncodeMixed64);
BENCHMARK(BM_PostcardDecodeMixed64);
BENCHMARK(BM_PostcardEncodePoses16);
BENCHMARK(BM_PostcardDecodePoses16);
BENCHMARK(BM_JsonWritePoses16);
BENCHMARK(BM_JsonReadPoses16);

}  // namespace
