#pragma once
// Message types of the device protocol. A request has an even number and its reply is the request's
// number + 1; stream traffic flows both ways.

#include <cstdint>
#include <optional>

namespace zarn::client::msg {

inline constexpr std::uint8_t DISCOVER = 0x00;
inline constexpr std::uint8_t DISCOVER_RESP = 0x01;
inline constexpr std::uint8_t HELLO = 0x02;
inline constexpr std::uint8_t HELLO_RESP = 0x03;
inline constexpr std::uint8_t HEARTBEAT = 0x04;
inline constexpr std::uint8_t HEARTBEAT_RESP = 0x05;
inline constexpr std::uint8_t DISCONNECT = 0x06;
inline constexpr std::uint8_t DISCONNECT_RESP = 0x07;
inline constexpr std::uint8_t NODE_TYPES = 0x08;
inline constexpr std::uint8_t NODE_TYPES_RESP = 0x09;
inline constexpr std::uint8_t NODES = 0x0A;
inline constexpr std::uint8_t NODES_RESP = 0x0B;
inline constexpr std::uint8_t TIME_SYNC = 0x0C;
inline constexpr std::uint8_t TIME_SYNC_RESP = 0x0D;
inline constexpr std::uint8_t TIME_OFFSET = 0x0E;
inline constexpr std::uint8_t TIME_OFFSET_RESP = 0x0F;
inline constexpr std::uint8_t GET = 0x20;
inline constexpr std::uint8_t GET_RESP = 0x21;
inline constexpr std::uint8_t SET = 0x22;
inline constexpr std::uint8_t SET_RESP = 0x23;
inline constexpr std::uint8_t PUB = 0x30;
inline constexpr std::uint8_t PUB_RESP = 0x31;
inline constexpr std::uint8_t SUB = 0x32;
inline constexpr std::uint8_t SUB_RESP = 0x33;
inline constexpr std::uint8_t CANCEL = 0x34;
inline constexpr std::uint8_t CANCEL_RESP = 0x35;
inline constexpr std::uint8_t STREAM_DATA = 0x50;
inline constexpr std::uint8_t FRAGMENT = 0x51;

// The odd numbers 0x01-0x0F, 0x21, 0x23, 0x31, 0x33 and 0x35: routed to the waiter of their seq.
constexpr bool is_reply(std::uint8_t t) {
  return (t <= 0x0F && (t & 1) == 1) || t == GET_RESP || t == SET_RESP || t == PUB_RESP || t == SUB_RESP ||
         t == CANCEL_RESP;
}

constexpr bool is_stream_traffic(std::uint8_t t) { return t == STREAM_DATA || t == FRAGMENT; }

// DISCOVER, HEARTBEAT, TIME_SYNC and TIME_OFFSET are sent once; these are retransmitted when unanswered.
constexpr bool is_retransmitted(std::uint8_t t) {
  return t == HELLO || t == DISCONNECT || t == NODE_TYPES || t == NODES || t == GET || t == SET || t == PUB ||
         t == SUB || t == CANCEL;
}

// Replies to DISCOVER and HELLO are matched by seq alone: their requests carry no session yet.
constexpr bool matched_without_session(std::uint8_t reply_type) {
  return reply_type == DISCOVER_RESP || reply_type == HELLO_RESP;
}

}  // namespace zarn::client::msg
