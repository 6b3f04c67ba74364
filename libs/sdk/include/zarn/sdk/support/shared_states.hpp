#pragma once
// Handler records of the same name that ask for it share one state: the first such record's state is entered
// in the map under its name, and every flagged record of that name continues with a copy of the map's state
// (sharing its references). Records without the flag keep their own.

#include <map>
#include <string>
#include <vector>

namespace zarn::sdk {

// R has `name` (text), `state` (copyable; copies share references) and `share` (bool).
template <class R>
std::vector<R> share_flagged_states(std::vector<R> records, std::map<std::string, decltype(R::state)>& states) {
  for (R& r : records) {
    if (!r.share) continue;
    r.state = states.try_emplace(r.name, r.state).first->second;
  }
  return records;
}

}  // namespace zarn::sdk
