#pragma once
// The writer's one error type: a code with a fixed text, what it was doing, and the OS cause if any.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "zarn/recording/mcap/types.hpp"

namespace zarn::recording::mcap {

enum class ErrorCode : std::uint8_t {
  CreateFailed,
  WriteFailed,
  SyncFailed,
  RenameFailed,
  Damaged,
  CompressionFailed,
  UnknownSchema,
  UnknownChannel,
  IdsExhausted,
  FieldTooLarge,
  Finished,
  NoSpace,
  NotMcap,
  ReadFailed,
};

// Fixed display text of each code ("failed to create file", ...).
std::string_view to_string(ErrorCode code);

struct [[nodiscard]] Error {
  ErrorCode code;
  std::string context;    // what the writer was doing or the input at fault, e.g. the file path
  std::error_code cause;  // operating-system error behind it, if any
  // Messages that earlier calls had accepted and that this failure took out of the file, per
  // channel id (a chunk that could not be written). The failing call's own message is never in it.
  ChannelCounts lost;

  // "<code text>: <context>: <cause text>", leaving out the parts that are empty.
  std::string message() const;
};

}  // namespace zarn::recording::mcap
