#pragma once
// Messages as JSON, value for value, in the form the page's tests build from their own reader
// (web/viewer/test): the golden *.json beside each fixture stream.

#include <string>
#include <vector>

#include "zarn/velna/message.hpp"

namespace zarn::velna::test {

// Integers of 64 bits and times as decimal texts, f32 widened to double, NaN as null.
std::string messages_json(const std::vector<Message>& messages);

}  // namespace zarn::velna::test
