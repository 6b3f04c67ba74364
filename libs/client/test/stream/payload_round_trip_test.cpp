// Each payload type of the conversion table goes out and back through the payload codec pair in postcard and
// JSON. Compiled once per part of the type list (zarn_test_parts), which keeps each part's instantiations small.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "../support/sample_values.hpp"
#include "zarn/client/stream/payload_codec.hpp"
#include "zarn/core/schemas/schema_type_parts.hpp"

namespace zarn::client {
namespace {

namespace schemas = core::schemas;
constexpr auto kPostcard = PayloadEncoding::Postcard;
constexpr auto kJson = PayloadEncoding::Json;

// Each payload type's sample goes out and back in postcard and JSON and is the same value.
template <class T>
std::string round_trip_failures(int seed) {
  auto sample = schemas::from_json_value<T>(test::sample_value(schemas::Codec<T>::descriptor(), seed));
  if (!sample) return " sample: " + sample.error().to_string();
  if (*sample == T{}) return " the sample is the initial value";
  std::string out;
  for (PayloadEncoding e : {kPostcard, kJson}) {
    const auto bytes = encode_stream_payload(*sample, e);
    const bool same = bytes && decode_stream_payload<T>(*bytes, e) == *sample;
    if (!same) out += " encoding " + std::to_string(static_cast<int>(e)) + ";";
  }
  return out;
}

// The type's place in the conversion table, from 1: the seed of its sample.
template <class T>
constexpr int table_place() {
  int place = 1;
  for (const auto id : schemas::ALL_SCHEMA_IDS) {
    if (id == *schemas::schema_id_of<T>()) break;
    place += schemas::is_convertible_schema_id(id) ? 1 : 0;
  }
  return place;
}

TEST(StreamPayloadRoundTrip, ZARN_TEST_PART_NAME(EveryPayloadTypeInPostcardAndJson)) {
  schemas::for_each_schema_type_part<ZARN_TEST_PART, ZARN_TEST_PARTS>([&]<class T>(std::type_identity<T>) {
    if constexpr (schemas::ConvertiblePayload<T>) {
      EXPECT_EQ(round_trip_failures<T>(table_place<T>()), "") << schemas::qualified_name<T>();
    }
  });
}

}  // namespace
}  // namespace zarn::client
