#pragma once
// Our message format (FORMAT.md): a byte stream opens with the preamble, then messages follow back
// to back. A message is a u32 length, a length-prefixed JSON head and length-prefixed blobs.
//
//   std::vector<std::uint8_t> bytes = encode(message).value();
//   StreamReader r;  r.feed(chunk);  while (auto m = r.next()) ...;  // r.error() once it failed

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn/velna/error.hpp"
#include "zarn/velna/message.hpp"

namespace zarn::velna {

inline constexpr std::uint32_t kFormatVersion = 1;
// "ZVLN" then the version as u32 little-endian.
std::vector<std::uint8_t> stream_preamble();

// Refuses a message whose components do not agree with their shapes, or whose kind lacks what it
// needs (InvalidMessage).
Result<std::vector<std::uint8_t>> encode(const Message& m);
// Appends to out; on failure out is left as it was.
Result<void> encode_into(const Message& m, std::vector<std::uint8_t>& out);

// One whole message (its length prefix included); MalformedData names what is wrong.
Result<Message> decode(std::span<const std::uint8_t> bytes);

// Largest message the reader accepts (a bound for hostile input, far above any real message).
inline constexpr std::uint32_t kMaxMessageBytes = 256u << 20;

// Reads a byte stream in pieces of any size: the preamble first, then the messages.
class StreamReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole message, or nullopt when more bytes are needed or the stream failed.
  std::optional<Message> next();
  const std::optional<Error>& error() const { return error_; }
  // Bytes fed but not yet read as a message.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  bool preamble_read_ = false;
  std::optional<Error> error_;
};

// Reads a whole encoded stream; fails on trailing bytes that are not a whole message.
Result<std::vector<Message>> decode_stream(std::span<const std::uint8_t> bytes);

}  // namespace zarn::velna
