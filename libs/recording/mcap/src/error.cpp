#include "zarn/recording/mcap/error.hpp"

namespace zarn::recording::mcap {

std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::CreateFailed: return "failed to create file";
    case ErrorCode::WriteFailed: return "failed to write file";
    case ErrorCode::SyncFailed: return "failed to sync file";
    case ErrorCode::RenameFailed: return "failed to move file into place";
    case ErrorCode::Damaged: return "file was left damaged by an earlier failed write";
    case ErrorCode::CompressionFailed: return "chunk compression failed";
    case ErrorCode::UnknownSchema: return "unknown schema id";
    case ErrorCode::UnknownChannel: return "unknown channel id";
    case ErrorCode::IdsExhausted: return "no ids left";
    case ErrorCode::FieldTooLarge: return "field too large for the format";
    case ErrorCode::Finished: return "writer is finished";
    case ErrorCode::NoSpace: return "no space left for the file";
    case ErrorCode::NotMcap: return "not an MCAP file";
    case ErrorCode::ReadFailed: return "failed to read file";
  }
  return "unknown error";
}

std::string Error::message() const {
  std::string text(to_string(code));
  if (!context.empty()) text += ": " + context;
  if (cause) text += ": " + cause.message();
  return text;
}

}  // namespace zarn::recording::mcap
