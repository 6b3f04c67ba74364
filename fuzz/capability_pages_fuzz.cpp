// Whatever bytes a device sends as a capability page, decoding returns a page or an error, and a page it
// returns keeps every bound of the form.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zarn/client/capability/native_pages.hpp"

namespace {

using namespace zarn;

void check_resources(const client::NodeTypePage& page) {
  for (const auto& type : page.node_types) {
    for (const auto& r : type.resources) {
      if (r.path.size() > core::kResourcePathCapacity || r.default_priority > client::kMaxDefaultPriority ||
          r.internal > 1) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto types = client::decode_node_type_page(in)) check_resources(*types);
  if (auto nodes = client::decode_node_list_page(in)) {
    if (nodes->nodes.size() > client::kMaxNodesPerPage) std::abort();
    for (const auto& n : nodes->nodes) {
      if (n.name.size() > core::kNodeNameCapacity) std::abort();
    }
  }
  return 0;
}
