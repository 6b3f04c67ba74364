#pragma once
// What sessions say to each other over a link, in one process or between processes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarn/client/zenoh/session.hpp"

namespace zarn::client::zenoh::detail {

using Zid = std::array<std::uint8_t, 16>;
std::string zid_text(const Zid& z);

struct Message {
  enum class Type : std::uint8_t {
    DeclareSubscriber = 1,
    UndeclareSubscriber,
    DeclareQueryable,
    UndeclareQueryable,
    DeclareToken,
    UndeclareToken,
    Put,
    Query,
    Reply,
    ReplyError,
    ReplyFinal,
    KeepAlive,
    DeclareFinal,  // the declarations so far (of an interest, when set) are all sent
  };
  Type type = Type::KeepAlive;
  Zid origin{};       // the session a declaration, put or query started at
  std::uint64_t id = 0;   // declaration id, put sequence or query id at the origin
  std::uint64_t hop = 0;  // the query's id on this link; its replies carry it back
  std::string key;
  std::string parameters;
  std::optional<Bytes> payload;
  SampleKind kind = SampleKind::Put;            // a put's: a deletion travels as a put of kind Delete
  std::optional<std::uint32_t> interest;        // the declarations that answer a link's interest
};

// One end of a link, as the session at this end sees it.
class Face {
 public:
  Face(Zid zid, WhatAmI mode) : zid_(zid), mode_(mode) {}
  virtual ~Face() = default;
  // Never blocks and never calls back into the sending session while it holds its lock.
  virtual void send(const Message& m) = 0;
  // Ends the link; the other end learns of it.
  virtual void close() = 0;
  // Where the other end is reached ("<host>:<port>"), when the link knows.
  virtual std::string address() const { return {}; }
  const Zid& zid() const { return zid_; }
  WhatAmI mode() const { return mode_; }

 private:
  Zid zid_;
  WhatAmI mode_;
};

}  // namespace zarn::client::zenoh::detail
