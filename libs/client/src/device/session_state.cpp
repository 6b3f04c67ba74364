#include "zarn/client/device/session_state.hpp"

namespace zarn::client {

std::string_view to_string(SessionPhase p) {
  switch (p) {
    case SessionPhase::Idle: return "Idle";
    case SessionPhase::Identified: return "Identified";
    case SessionPhase::Established: return "Established";
    case SessionPhase::Closing: return "Closing";
  }
  return "Idle";
}

}  // namespace zarn::client
