#pragma once
// Shared test fixtures: one of every record, and small scenes and layouts shaped like the viewers'.

#include <string>
#include <utility>
#include <vector>

#include "zarn/velna/layout.hpp"
#include "zarn/velna/message.hpp"
#include "zarn/velna/scene.hpp"

namespace zarn::velna::test {

// A named batch of components: what one record writes.
struct NamedRecord {
  std::string name;
  std::vector<Component> components;
};

template <Record R>
NamedRecord named(std::string name, const R& r) {
  NamedRecord n{std::move(name), {}};
  r.append_to(n.components);
  return n;
}

// One of every scene and layout record with values that tell fields apart.
std::vector<NamedRecord> every_record();

// The messages of a small scene of both viewers, as a stream writes them (fixed ids, sent_us 0).
std::vector<Message> small_scene();
// Layout messages shaped like the hand viewer's (tactile) and the glove viewer's, with fixed ids.
std::vector<Message> hand_layout();
// The hand viewer's layout of a hand without tactile sensors: the pose view alone.
std::vector<Message> hand_pose_layout();
std::vector<Message> glove_layout();

}  // namespace zarn::velna::test
