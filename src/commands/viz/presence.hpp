#pragma once
// Which fingertip tactile modules of a ZH2 are online: up to eleven reads of the hand's `node_online`, 100 ms
// apart, until all five fingers were seen. A read that fails is remembered until a later one succeeds; when the
// reads run out with a failure remembered, the presence is unknown and every finger counts as present.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::cli::viz {

inline constexpr std::size_t kNodeOnlineAttempts = 11;
inline constexpr rt::Duration kNodeOnlineGap = std::chrono::milliseconds(100);

struct TactileNodePresence {
  std::array<bool, 5> present{};  // thumb, index, middle, ring, pinky
  // Set when the reads gave up on a failure: "failed to read node_online for tactile resources: {}".
  std::optional<std::string> unknown_reason;
  std::size_t reads = 0;
};

// Finger f's fingertip module is node 5f + 5: bit 5f + 4 of the mask.
std::array<bool, 5> fingertips_online(std::uint32_t mask);

using NodeOnlineRead = std::function<std::expected<std::uint32_t, Error>()>;

// Without tactile resources no read is made and no finger is present.
asio::awaitable<TactileNodePresence> read_tactile_node_presence(bool tactile_resources, NodeOnlineRead read);

}  // namespace zarn::cli::viz
