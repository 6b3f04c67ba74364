/*
 * Decodes the online mask into five finger flags and gathers them over repeated reads. Flags are
 * only ever added between reads, so a finger seen once stays present even if a later mask lacks
 * it.
 */
#include "commands/viz/presence.hpp"

// GCC 12 reports the coroutine frames' own delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

namespace zarn::cli::viz {

std::array<bool, 5> fingertips_online(std::uint32_t mask) {
  std::array<bool, 5> online{};
  // Mask 0x210 has bits 4 and 9 set, giving fingers 0 and 1. The largest shift is 24, within the
  // 32 bits.
  for (std::size_t f = 0; f < online.size(); ++f) online[f] = (mask >> (5 * f + 4) & 1u) != 0;
  return online;
}

asio::awaitable<TactileNodePresence> read_tactile_node_presence(bool tactile_resources, NodeOnlineRead read) {
  TactileNodePresence out;
  if (!tactile_resources) co_return out;
  std::optional<Error> last_error;
  for (std::size_t attempt = 0; attempt < kNodeOnlineAttempts; ++attempt) {
    // Eleven attempts have ten gaps, about one second in all.
    if (attempt > 0) co_await rt::sleep(kNodeOnlineGap);
    ++out.reads;
    auto mask = read();
    if (!mask) {
      last_error = std::move(mask.error());
      continue;
    }
    last_error.reset();
    const auto online = fingertips_online(*mask);
    for (std::size_t f = 0; f < online.size(); ++f) out.present[f] = out.present[f] || online[f];
    if (std::all_of(out.present.begin(), out.present.end(), [](bool p) { return p; })) co_return out;
  }
  if (last_error) {
    // This replaces flags gathered by earlier good reads too.
    out.present.fill(true);
    out.unknown_reason = "failed to read node_online for tactile resources: " + last_error->alternate();
  }
  co_return out;
}

}  // namespace zarn::cli::viz
