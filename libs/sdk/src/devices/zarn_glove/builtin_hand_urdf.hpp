#pragma once
// The SDK's own hand model of each glove side: the wearer's hand as a wrist-rooted URDF robot ("left_hand",
// "right_hand") with the EMF transmitter, the 21 movable finger joints, the receiver coils and two contact points
// per finger. The text is generated once from the joint and origin tables; its visuals are plain spheres,
// cylinders and boxes.

#include <string_view>

namespace zarn::sdk::glove {

// "right_hand" for the right hand, "left_hand" otherwise.
std::string_view builtin_hand_urdf(bool is_right);

}  // namespace zarn::sdk::glove
