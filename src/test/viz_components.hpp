#pragma once
// The viz tests' reads of one component of a logged message: empty when the message lacks it.

#include <string>
#include <string_view>
#include <vector>

#include "zarn/velna/message.hpp"

namespace zarn::cli::viz::test {

inline std::vector<float> floats(const velna::Message& m, std::string_view name) {
  const auto* c = m.component(name);
  return c ? c->values<float>() : std::vector<float>{};
}
inline std::vector<std::string> texts(const velna::Message& m, std::string_view name) {
  const auto* c = m.component(name);
  return c ? c->texts : std::vector<std::string>{};
}

}  // namespace zarn::cli::viz::test
