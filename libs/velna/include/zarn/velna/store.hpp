#pragma once
// Static data as the page keeps it: a later static value of a component at an entity replaces the
// earlier one. The data server keeps its pinned history the same way.

#include <map>
#include <string>
#include <string_view>

#include "zarn/velna/message.hpp"

namespace zarn::velna {

class StaticStore {
 public:
  // Takes static data messages and static chunks; everything else is left alone.
  void apply(const Message& m);
  const Component* find(std::string_view entity_path, std::string_view component) const;
  std::size_t entity_count() const { return entities_.size(); }

 private:
  std::map<std::string, std::map<std::string, Component, std::less<>>, std::less<>> entities_;
};

}  // namespace zarn::velna
