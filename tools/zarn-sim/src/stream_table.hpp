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
  };

  // A new stream with a fresh id, due at once; none when the table is full.
  std::optional<std::uint16_t> open(StreamKind kind, std::uint16_t node_id, std::uint16_t resource_id,
                                    std::string path, Clock::time_point now);
  bool close(std::uint16_t stream_id);
  void clear();
  StreamView* find(std::uint16_t stream_id);

  // The subscribed, unstopped streams due by `now`, each given its next sample number and scheduled one period (at the path's
  // present rate) later; a stream that fell behind starts a new period from now rather than catch up.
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
