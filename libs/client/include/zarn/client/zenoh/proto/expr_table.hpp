#pragma once
// The key expressions declared on one link, by numeric id: one table for what we declared, one
// for what the peer declared. A wire expression's scope names an entry of the sender's table or of
// the receiver's, as its mapping says.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zarn/client/zenoh/proto/types.hpp"

namespace zarn::client::zenoh::proto {

// A resolved key: the declared prefix, then the suffix (either may be empty).
struct Key {
  std::string_view prefix;
  std::string_view suffix;
  std::string text() const {
    std::string s;
    s.reserve(prefix.size() + suffix.size());  // one allocation: a stream's every sample resolves its key
    s.append(prefix).append(suffix);
    return s;  // s itself: append's reference would be copied
  }
  friend bool operator==(const Key& a, const Key& b) { return a.text() == b.text(); }
};

class ExprTable {
 public:
  enum class Side : std::uint8_t { Local, Remote };
  // What a peer may keep declared on one link: key expressions, and their text.
  static constexpr std::size_t kMaxRemoteExprs = 4096;
  static constexpr std::size_t kMaxRemoteBytes = 1024 * 1024;

  // A key expression declaration: its own scope refers to the declarer's table.
  std::expected<void, CodecError> declare(Side side, std::uint16_t id, const WireExpr& key);
  void undeclare(Side side, std::uint16_t id);

  // The key of a wire expression we received, and of one we send; `message` names it in errors.
  std::expected<Key, CodecError> received(const WireExpr& key, const char* message) const;
  std::expected<Key, CodecError> sent(const WireExpr& key, const char* message) const;

 private:
  std::expected<Key, CodecError> resolve(Side side, const WireExpr& key, const char* message) const;
  std::unordered_map<std::uint16_t, std::string>& table(Side s) { return s == Side::Local ? local_ : remote_; }
  const std::unordered_map<std::uint16_t, std::string>& table(Side s) const { return s == Side::Local ? local_ : remote_; }

  std::unordered_map<std::uint16_t, std::string> local_;
  std::unordered_map<std::uint16_t, std::string> remote_;
  std::size_t remote_bytes_ = 0;
};

}  // namespace zarn::client::zenoh::proto
