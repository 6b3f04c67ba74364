#pragma once
// Failures a flow expects, written one level lower while it expects them: a device's link that drops while the
// device restarts gives receive errors and missed heartbeats that are no news to anyone watching the restart.
//
//   const rt::log::Demotion quiet({"zarn_client::message::actor", "zarn_client::device"}, rt::log::Level::Info);
//   ... the reboot wait: those targets' warnings and errors are written as INFO ...
//
// A record of a named target (or one below it, as level rules match) above `level` is written at `level`; captures
// see it at that level too. Demotions nest; each lasts as long as its object.

#include <cstdint>
#include <string>
#include <vector>

#include "zarn/runtime/log.hpp"

namespace zarn::rt::log {

class Demotion {
 public:
  Demotion(std::vector<std::string> targets, Level level);
  ~Demotion();
  Demotion(const Demotion&) = delete;
  Demotion& operator=(const Demotion&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace zarn::rt::log
