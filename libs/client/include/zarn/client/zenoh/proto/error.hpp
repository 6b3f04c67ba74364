#pragma once
// Why bytes from a peer were refused: the fault, the message it was found in and the field.

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::client::zenoh::proto {

enum class Fault : std::uint8_t {
  Truncated,                  // the bytes end inside a field
  PastBound,                  // an integer larger than its field allows
  PastBatch,                  // a length larger than what is left of the batch
  UnknownMandatoryExtension,  // an extension we do not know whose sender says it must be understood
  BadValue,                   // a value the field cannot take
  FragmentWithoutStart,       // a fragment that continues a message whose start never came
  ReliableGap,                // a sequence number skipped on the reliable channel
  PastReassemblyCap,          // a fragmented message larger than the reassembly cap
  Unexpected,                 // a message the session does not take in its current state
};

std::string_view to_string(Fault f);

struct CodecError {
  Fault fault = Fault::BadValue;
  const char* message = "";  // the message being read, as the protocol names it ("PUSH", "INIT")
  const char* field = "";    // its field ("key_suffix", "payload")

  // "<MESSAGE>.<field>: <fault>"
  std::string to_string() const;
  friend bool operator==(const CodecError& a, const CodecError& b) {
    return a.fault == b.fault && std::string_view(a.message) == b.message && std::string_view(a.field) == b.field;
  }
};

}  // namespace zarn::client::zenoh::proto
