#pragma once
// The device's capability pages, as NODE_TYPES and NODES replies carry them after their 3-byte head: a u16
// (the request counter, echoed), the page count, the page index, then the entries. Node-type entries are a
// type id and its resources (ResourceInfo records); a type whose resources do not fit one page goes on over
// the next pages under the same type id, which the host merges. Node entries are NodeInfo records, at most
// 16 to a page (the model's page layout may say otherwise). Every page fits one reply frame.

#include <cstdint>
#include <optional>
#include <vector>

#include "zarn/sim/device_model.hpp"

namespace zarn::sim {

enum class PageKind : std::uint8_t { NodeTypes, Nodes };

// The body of page `index`, or none when the device has no such page.
std::optional<std::vector<std::uint8_t>> capability_page(const DeviceModel& model, PageKind kind,
                                                         std::uint16_t request_counter, std::uint8_t index);

}  // namespace zarn::sim
