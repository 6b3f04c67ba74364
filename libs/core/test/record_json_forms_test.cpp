// The JSON-text record reader on a one-field record: the object form, the sequence form and their faults.
#include <gtest/gtest.h>

#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/encoder_calibration.hpp"

namespace zarn::core::schemas {
namespace record_json_forms_test {  // its own names in the unity unit it shares
namespace {

TEST(RecordJsonForms, OneFieldRecord) {
  const Enc2CalibResult joint{.enc2_status = 1, .enc2_error_code = 2, .enc2_range_deg = 3.5f, .system_error_code = 4};
  const std::vector<std::pair<std::string, std::optional<Enc2CalibResultVec>>> cases = {
      {R"({"joints":[],"len":3})", Enc2CalibResultVec{}},
      {R"({"len":[1,{"a":2}],"joints":[]})", Enc2CalibResultVec{}},
      {R"({"joints":[{"enc2_status":1,"enc2_error_code":2,"enc2_range_deg":3.5,"system_error_code":4}]})",
       Enc2CalibResultVec{{joint}}},
      {"[[]]", Enc2CalibResultVec{}},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {"[[],[]]", std::nullopt},
      {R"({"joints":[],"joints":[]})", std::nullopt},
      {R"({"joints":[]} [])", std::nullopt},
      {"[[]] 1", std::nullopt},
      {"null", std::nullopt},
      {R"("joints")", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = from_json_text<Enc2CalibResultVec>(text);
    if (want) {
      ASSERT_TRUE(got) << text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *want) << text;
    } else {
      EXPECT_FALSE(got) << text;
    }
  }
}

}  // namespace
}  // namespace record_json_forms_test
}  // namespace zarn::core::schemas
