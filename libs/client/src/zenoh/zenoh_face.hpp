#pragma once
// A link to another Zenoh node (a session of another process, a Zenoh program, a device) over one
// transport session: the session's Messages become Zenoh network messages and back. Entity ids are
// the sender's own on the wire, so the face maps the (origin, id) pairs it declares to ids of its
// own; a put or query carries its origin and sequence in the source-info extension, which lets the
// session drop what reaches it twice. Keys sent often (a stream's) are declared once per link and
// then sent as their number.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "message.hpp"
#include "session_core.hpp"
#include "zarn/client/zenoh/proto/expr_table.hpp"
#include "zarn/client/zenoh/transport/session.hpp"

namespace zarn::client::zenoh::detail {

// The interest that asks a new link for everything it declares; its answers end with DECLARE FINAL.
inline constexpr std::uint32_t kInitialInterest = 0;

class ZenohFace final : public Face, public std::enable_shared_from_this<ZenohFace> {
 public:
  // zid: our own session's, named as the responder of our replies.
  ZenohFace(std::shared_ptr<transport::Session> session, const Zid& own);
  void send(const Message& m) override;
  void close() override;
  std::string address() const override;

  // A network message from the link, for the session (on the link's reader task).
  void deliver(SessionCore& core, std::uint64_t face_id, const proto::NetworkMessage& m);

  // Set once the other end has sent what it declared so far.
  std::atomic<bool> synced{false};

  // What one peer may keep declared on its link: past either bound the link is closed.
  static constexpr std::size_t kMaxDeclarations = 4096;          // per kind: subscribers, queryables, tokens
  static constexpr std::size_t kMaxDeclaredBytes = 1024 * 1024;  // their keys' text, all kinds together

  // "<zid> at <address>", as the link's records name the other end.
  std::string peer_text() const;
  // Whether the link was closed for passing a bound (once its reader has ended).
  bool refused() const { return refused_; }

 private:
  void translate_locked(const Message& m);
  proto::WireExpr key_locked(const std::string& key, bool repeated);
  std::uint32_t wire_id_locked(int table, const Zid& origin, std::uint64_t id, bool declare);
  void flush();
  friend class DeliverBatch;

  const std::shared_ptr<transport::Session> session_;
  const Zid own_;

  std::mutex m_;
  // The ids we gave on this link to what we declare, per table.
  std::map<std::pair<Zid, std::uint64_t>, std::uint32_t> out_ids_[3];
  std::uint32_t next_out_id_ = 0;
  std::unordered_map<std::string, std::uint16_t> out_keys_;  // keys declared on this link
  std::uint16_t next_key_ = 0;
  std::unordered_map<std::uint32_t, std::string> queries_in_;  // the keys of queries we answer, by request id
  proto::ExprTable exprs_;  // the keys both ends declared on this link

  // Counts a declaration of the peer (or its withdrawal); false when it passes a bound.
  bool count_declared(int table, std::uint32_t id, std::size_t key_bytes, bool declare);
  // Closes the link, once, with a record of why; what the link still brings is dropped.
  void refuse(const std::string& why);

  // The reader's alone: the peer's declarations by kind (id -> key bytes) and their total.
  std::uint64_t anonymous_puts_ = 0;
  std::unordered_map<std::uint32_t, std::size_t> in_ids_[3];
  std::size_t in_bytes_ = 0;
  bool refused_ = false;
};

// Starts the face's reader on the open transport session and joins the face to core. Returns null
// when the other end is this session or one it is linked with already (the transport is closed).
// accepted: the other end linked to us.
struct ZenohLink {
  std::shared_ptr<ZenohFace> face;
  std::uint64_t face_id = 0;
};
std::optional<ZenohLink> start_zenoh_link(const std::shared_ptr<SessionCore>& core,
                                          std::shared_ptr<transport::Session> session, bool accepted = false);

// The transport settings of the session's links.
transport::SessionConfig transport_config(const SessionCore& core);

}  // namespace zarn::client::zenoh::detail
