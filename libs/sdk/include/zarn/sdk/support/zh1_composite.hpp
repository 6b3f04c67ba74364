#pragma once
// What the ZH1 hand's composite device needs of its driver's errors and its resource paths: the driver error,
// the composite's error, the one table that maps the first onto the second, and the class of a resource path.

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::sdk {

// The error the ZH1 hand's native driver returns: a kind tag (0 to 19 and more), the detail text that kind 8
// carries, and the driver's own display text.
struct Zh1DriverError {
  std::uint8_t kind = 0;
  std::string detail;
  std::string display;
};

// The composite's error: a message, or the one kind without payload.
struct Zh1CompositeError {
  enum class Kind : std::uint8_t { Message, NoPayload };
  Kind kind = Kind::Message;
  std::string message;
  friend bool operator==(const Zh1CompositeError&, const Zh1CompositeError&) = default;
};

Zh1CompositeError map_zh1_driver_error(Zh1DriverError&& error);
Zh1CompositeError convert_zh1_driver_error(Zh1DriverError error);

// The class of a resource path of the ZH1 composite.
struct Zh1ResourceClass {
  enum class Kind : std::uint8_t { TactileStatus = 0, Tactile = 1, JointStates = 2, JointCommand = 3, DeviceInfo = 4, Other = 5 };
  Kind kind = Kind::Other;
  std::string text;  // the rest behind "tactile/" (Tactile), the whole path (DeviceInfo)
  friend bool operator==(const Zh1ResourceClass&, const Zh1ResourceClass&) = default;
};

Zh1ResourceClass classify_zh1_resource_path(std::string_view path);

}  // namespace zarn::sdk
