// Model files come from disk and from imported bundles. Whatever their bytes, the readers return a
// value or an error; this drives them with seeded mutations of valid files (run it under the
// sanitizer build to catch what a plain run cannot see).
#include <gtest/gtest.h>

#include <random>

#include "fixtures.hpp"

namespace zarn::tactile_calibrator {
namespace malformed_input_test {  // its own names in the unity unit it shares
namespace {

using namespace testing;

Bytes mutate(Bytes bytes, std::mt19937& gen) {
  std::uniform_int_distribution<int> kind(0, 3), byte(0, 255);
  const int edits = 1 + static_cast<int>(gen() % 4);
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    const std::size_t at = gen() % bytes.size();
    switch (kind(gen)) {
      case 0: bytes[at] = static_cast<std::uint8_t>(byte(gen)); break;
      case 1: bytes[at] ^= static_cast<std::uint8_t>(1U << (gen() % 8)); break;
      case 2: bytes.resize(at); break;
      case 3: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(byte(gen))); break;
    }
  }
  return bytes;
}

// Header bytes are where parsers branch; mutate mostly there.
Bytes head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size()))); }

TEST(MalformedInput, MutatedFilesNeverCrashTheReaders) {
  std::mt19937 gen(2024);
  const Bytes npz = contact_npz();
  const Bytes weights = contact_weights();
  const Bytes small_weights = head(weights, 1200);  // header and a little data: fast to parse
  const std::string manifest = contact_info_to_json(
      ContactInfo{1, {}, {{"contact.npz", {std::string(64, 'a'), 10}}, {"contact.safetensors", {std::string(64, 'b'), 20}}}, {}}).value();
  const Bytes npy_file = npy::encode_f32(std::vector<std::uint64_t>{2, 3}, std::vector<float>(6, 1.5F));
  int accepted = 0;
  for (int i = 0; i < 1500; ++i) {
    accepted += parse_contact_npz(mutate(npz, gen)).has_value();
    const Bytes st = mutate(small_weights, gen);
    accepted += safetensors::parse(st).has_value();
    accepted += BaselineMlpFast::from_safetensors(mutate(weights, gen), 40, 744, 0.1F).has_value();
    const Bytes text = mutate(text_bytes(manifest), gen);
    if (auto info = parse_contact_info({reinterpret_cast<const char*>(text.data()), text.size()})) {
      // Whatever a reader accepts is written back and read to the same record.
      if (auto again = contact_info_to_json(*info)) {
        EXPECT_EQ(parse_contact_info(*again).value(), *info);
      }
      ++accepted;
    }
    const Bytes array_file = mutate(npy_file, gen);
    if (auto array = npy::parse(array_file)) {
      (void)npy::as_f32(*array);
      (void)npy::as_f64(*array);
      (void)npy::as_u8(*array);
      ++accepted;
    }
  }
  EXPECT_GT(accepted, 0);  // some mutations land in data bytes and stay valid
}

}  // namespace
}  // namespace malformed_input_test
}  // namespace zarn::tactile_calibrator
