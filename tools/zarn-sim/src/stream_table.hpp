#pragma once
// The device's open streams, for the session that opened them: the topics it sends (after a SUB) at their
// current rates, and the topics the host sends it (after a PUB). Time-driven and without I/O: the
// simulator asks which subscribed streams are due and sends their samples.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/sim/simulator.hpp"

namespace zarn::sim {

class StreamTable {
 public:
  using Clock = std::chrono::steady_clock;
  using RateOf = std::function<std::uint16_t(std::string_view path)>;

  static constexpr std::size_t kMaxStreams = 32;
  // The rate of a subscribed resource that has no rate of its own.
  static constexpr std::uint16_t kDefaultRateHz = 10;

  struct Due {
    std::uint16_t stream_id = 0;
    std::uint16_t node_id = 0;
    std::string path;
    std::uint32_t sample = 0;  // counted per stream from 0
    Clock::time_point at;      // when the sample was due: a late tick still sends it, stamped with this time
  };

  // How far behind a stream may fall and still send every sample it owes. A device's timers never fall behind; the
  // simulator's thread does on a loaded host, and a filter that counts on every sample would drift. A longer stall
  // (a stopped process) starts a new period instead of a burst of stale samples.
  static constexpr std::chrono::milliseconds kCatchUp{100};

  // A new stream with a fresh id, due at once; none when the table is full.
  std::optional<std::uint16_t> open(StreamKind kind, std::uint16_t node_id, std::uint16_t resource_id,
                                    std::string path, Clock::time_point now);
  bool close(std::uint16_t stream_id);
  void clear();
  StreamView* find(std::uint16_t stream_id);

  // The samples of subscribed, unstopped streams due by `now`, each with its sample number and due time, a stream then
  // scheduled one period (at the path's present rate) later: a stream up to `kCatchUp` behind gives every sample it
  // missed, one further behind starts a new period from now.
  std::vector<Due> take_due(Clock::time_point now, const RateOf& rate_of);
  std::optional<Clock::time_point> next_due() const;

  std::vector<StreamView> views(const RateOf& rate_of) const;

 private:
  struct Entry {
    StreamView view;
    Clock::time_point next_due;
    std::uint32_t next_sample = 0;
  };

  std::vector<Entry> entries_;
  std::uint16_t next_id_ = 1;
};

}  // namespace zarn::sim
