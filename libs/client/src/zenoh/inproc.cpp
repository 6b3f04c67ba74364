#include "inproc.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zarn::client::zenoh::detail {
namespace {

class InProcessFace final : public Face {
 public:
  InProcessFace(const std::shared_ptr<SessionCore>& peer)
      : Face(peer->zid(), peer->settings().mode), peer_(peer) {}
  void set_peer_face(std::uint64_t id) { peer_face_ = id; }
  void send(const Message& m) override {
    if (auto p = peer_.lock()) p->handle(peer_face_, m);
  }
  void close() override {
    if (auto p = peer_.lock()) p->remove_face(peer_face_);
  }

 private:
  std::weak_ptr<SessionCore> peer_;
  std::uint64_t peer_face_ = 0;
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
  auto fa = std::make_shared<InProcessFace>(b);
  auto fb = std::make_shared<InProcessFace>(a);
  auto ida = a->add_face(fa);
  auto idb = b->add_face(fb);
  fa->set_peer_face(idb);
  fb->set_peer_face(ida);
  a->sync_to(ida);
  b->sync_to(idb);
}

void register_session(const std::shared_ptr<SessionCore>& s) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  std::erase_if(r.sessions, [](const auto& w) { return w.expired(); });
  r.sessions.push_back(s);
}

void unregister_session(const SessionCore* s) {
  auto& r = registry();
  std::lock_guard lock(r.m);
  std::erase_if(r.sessions, [&](const auto& w) {
    auto p = w.lock();
    return !p || p.get() == s;
  });
}

void link_with_process_sessions(const std::shared_ptr<SessionCore>& s) {
  std::vector<std::shared_ptr<SessionCore>> others;
  {
    auto& r = registry();
    std::lock_guard lock(r.m);
    for (auto& w : r.sessions)
      if (auto p = w.lock(); p && p != s && !p->closed()) others.push_back(std::move(p));
  }
  for (auto& o : others)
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
