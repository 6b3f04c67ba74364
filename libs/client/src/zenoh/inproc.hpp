#pragma once
// Links between sessions of this process, and the registry through which they find each other.

#include <memory>

#include "session_core.hpp"

namespace zarn::client::zenoh::detail {

// Whether two discovered sessions link: either one's autoconnect names the other's mode.
bool should_link(const SessionSettings& a, const SessionSettings& b);

// Links a with b directly (no socket): each sees a face towards the other.
void link_in_process(const std::shared_ptr<SessionCore>& a, const std::shared_ptr<SessionCore>& b);

// The open sessions of this process that take part in scouting. join registers s and links it with every
// session registered before it that should_link says it should; a session registered later links with s.
void join_process_sessions(const std::shared_ptr<SessionCore>& s);
void unregister_session(const SessionCore* s);
// The registered session with this zid, if any.
std::shared_ptr<SessionCore> find_process_session(const Zid& z);

}  // namespace zarn::client::zenoh::detail
