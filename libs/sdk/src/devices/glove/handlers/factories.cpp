/*
 * Maps a handler key to the factory that starts it, and finds the hand side among a handler's
 * dependency values.
 */
#include "devices/glove/handlers/factories.hpp"

namespace zarn::sdk::glove {

HandSideValue hand_side_input(const VirtualInputs& inputs) {
  auto it = inputs.find("hand_side");
  if (it == inputs.end()) return std::nullopt;
  // Views the map's own bytes, so inputs must outlive the result.
  return std::span<const std::uint8_t>(it->second);
}

VirtualHandlerFactory glove_handler_factory(VirtualHandler handler) {
  switch (handler) {
    case VirtualHandler::ImuData: return imu_data_factory;
    case VirtualHandler::Tf: return tf_factory;
    case VirtualHandler::TfStatic: return tf_static_factory;
    default: return {};
  }
}

}  // namespace zarn::sdk::glove
