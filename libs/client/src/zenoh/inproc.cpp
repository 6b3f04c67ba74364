#include "inproc.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zarn::client::zenoh::detail {
namespace {

class InProcessFace final : public Face {
 public:
  // peer_face: the id of the face towards us in the peer, known before either face is added.
  InProcessFace(const std::shared_ptr<SessionCore>& peer, std::uint64_t peer_face)
      : Face(peer->zid(), peer->settings().mode), peer_(peer), peer_face_(peer_face) {}
  void send(const Message& m) override {
    if (auto p = peer_.lock()) p->handle(peer_face_, m);
  }
  void close() override {
    if (auto p = peer_.lock()) p->remove_face(peer_face_);
  }

 private:
  std::weak_ptr<SessionCore> peer_;
  const std::uint64_t peer_face_;
};

struct Registry {
  std::mutex m;
  std::vector<std::weak_ptr<SessionCore>> sessions;
};
// Never destroyed: sessions kept in statics of their own unregister at exit, in any order.
Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

bool names(const std::vector<WhatAmI>& list, WhatAmI w) { return std::ranges::find(list, w) != list.end(); }

}  // namespace

bool should_link(const SessionSettings& a, const SessionSettings& b) {
  return names(a.autoconnect, b.mode) || names(b.autoconnect, a.mode);
}

void link_in_process(const std::shared_ptr<SessionCore>& a, const std::shared_ptr<SessionCore>& b) {
  // Both ids first: a face is used from the moment it is added. What a sends before b has added its face is
  // dropped by b, and sent again by the sync.
  auto ida = a->new_face_id();
  auto idb = b->new_face_id();
  a->add_face(ida, std::make_shared<InProcessFace>(b, idb));
  b->add_face(idb, std::make_shared<InProcessFace>(a, ida));
  a->sync_to(ida);
  b->sync_to(idb);
}

void unregister_session(const SessionCore* s) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  std::erase_if(r.sessions, [&](const auto& w) {
    auto p = w.lock();
    return !p || p.get() == s;
  });
}

void join_process_sessions(const std::shared_ptr<SessionCore>& s) {
  std::vector<std::shared_ptr<SessionCore>> earlier;
  {
    // The look and the registration are one step: of two sessions opening at once, each would otherwise look
    // before the other had registered, and neither link (nor link by socket, since each finds the other here).
    auto& r = registry();
    std::lock_guard lock(r.m);
    std::erase_if(r.sessions, [](const auto& w) { return w.expired(); });
    for (auto& w : r.sessions)
      if (auto p = w.lock(); p && !p->closed()) earlier.push_back(std::move(p));
    r.sessions.push_back(s);
  }
  for (auto& o : earlier)
    if (should_link(s->settings(), o->settings()) && !s->linked_with(o->zid())) link_in_process(s, o);
}

std::shared_ptr<SessionCore> find_process_session(const Zid& z) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  for (auto& w : r.sessions)
    if (auto p = w.lock(); p && p->zid() == z) return p;
  return nullptr;
}

}  // namespace zarn::client::zenoh::detail
