#include "infra/ctrl_c_watch.hpp"

#include "zarn/runtime/signal.hpp"

namespace zarn::cli::infra {

CtrlCWatch CtrlCWatch::start() {
  auto listener = rt::CtrlC::listen();
  if (!listener) return none();
  return CtrlCWatch(true, rt::CtrlC::presses());
}

bool CtrlCWatch::pressed() const { return active_ && rt::CtrlC::presses() > baseline_; }

}  // namespace zarn::cli::infra
