/*
 * Keeps the full key text behind each numeric id, apart for the local and the remote side, and
 * turns a scope id plus suffix back into a key. The sender_mapping bit picks the side, and
 * received and sent read it in opposite ways. A declaration is resolved before it is stored, so it
 * may build on an earlier id and outlives that id's removal. Only the remote side is bounded.
 */
#include "zarn/client/zenoh/proto/expr_table.hpp"

namespace zarn::client::zenoh::proto {

std::expected<Key, CodecError> ExprTable::resolve(Side side, const WireExpr& key, const char* message) const {
  const std::string_view suffix = key.suffix.value_or(std::string_view{});
  if (key.scope == 0) return Key{{}, suffix};
  const auto& t = table(side);
  const auto it = t.find(key.scope);
  if (it == t.end()) return std::unexpected(CodecError{Fault::BadValue, message, "key_scope"});
  return Key{it->second, suffix};
}

std::expected<Key, CodecError> ExprTable::received(const WireExpr& key, const char* message) const {
  return resolve(key.sender_mapping ? Side::Remote : Side::Local, key, message);
}

std::expected<Key, CodecError> ExprTable::sent(const WireExpr& key, const char* message) const {
  return resolve(key.sender_mapping ? Side::Local : Side::Remote, key, message);
}

std::expected<void, CodecError> ExprTable::declare(Side side, std::uint16_t id, const WireExpr& key) {
  constexpr const char* kMessage = "DECLARE_KEYEXPR";
  if (id == 0) return std::unexpected(CodecError{Fault::BadValue, kMessage, "expr_id"});
  auto k = resolve(side, key, kMessage);
  if (!k) return std::unexpected(k.error());
  std::string text = k->text();
  auto& t = table(side);
  if (side == Side::Remote) {
    const auto old = t.find(id);
    // A redeclared id replaces its text, so the old size comes off first: with 100 bytes held, 30
    // of them under this id, a new text of 50 makes 120. Both bounds are checked before the total
    // changes, so a refusal leaves the table as it was.
    const std::size_t kept = remote_bytes_ - (old == t.end() ? 0 : old->second.size());
    if (kept + text.size() > kMaxRemoteBytes) return std::unexpected(CodecError{Fault::PastBound, kMessage, "key_suffix"});
    if (old == t.end() && t.size() >= kMaxRemoteExprs) return std::unexpected(CodecError{Fault::PastBound, kMessage, "expr_id"});
    remote_bytes_ = kept + text.size();
  }
  t[id] = std::move(text);
  return {};
}

void ExprTable::undeclare(Side side, std::uint16_t id) {
  auto& t = table(side);
  const auto it = t.find(id);
  if (it == t.end()) return;
  if (side == Side::Remote) remote_bytes_ -= it->second.size();
  t.erase(it);
}

}  // namespace zarn::client::zenoh::proto
