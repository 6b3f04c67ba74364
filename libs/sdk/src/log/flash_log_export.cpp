// The flash-log read-out of a ZH2 (flash_log_export.hpp): one coroutine-free loop of head, chunk requests and
// chunk replies, since every request waits for its reply anyway.
#include "zarn/client/manager/client_device.hpp"
#include "zarn/sdk/log/flash_log_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "support/errno_text.hpp"
#include "zarn/core/json/text.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/support/files.hpp"

namespace zarn::sdk::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zarn_sdk::device";
// Must fit the 16-bit length field of a request.
constexpr std::uint32_t kMaxChunk = 1024;
constexpr int kMaxRequests = 6;  // the first and five resends
// Restarts come on top of the first pass, so the log is read at most four times.
constexpr int kMaxRestarts = 3;
constexpr std::uint8_t kOutOfRange = 0xFD, kInvalidated = 0xFE, kDeviceError = 0xFF;

FlashExportError error_of(FlashExportErrorKind kind, std::string cause = {}) { return {kind, std::move(cause), {}}; }
FlashExportError malformed() { return error_of(FlashExportErrorKind::Malformed); }
FlashExportError io(std::string text) { return error_of(FlashExportErrorKind::Io, std::move(text)); }

// Moves at past the bytes it consumed, also on failure. Gives nothing when the input ends inside
// the number or ten bytes all have the continuation bit set.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    const std::uint8_t b = bytes[at++];
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

std::optional<std::string> read_text(std::span<const std::uint8_t> bytes, std::size_t& at) {
  const auto n = read_varint(bytes, at);
  // Compared in 64 bits before the cast to size_t, so a huge length is refused and not cut down to
  // a small one. at never exceeds the size, so the subtraction cannot wrap.
  if (!n || *n > bytes.size() - at) return std::nullopt;
  const auto text = bytes.subspan(at, static_cast<std::size_t>(*n));
  if (!core::is_valid_utf8(text)) return std::nullopt;
  at += text.size();
  return std::string(text.begin(), text.end());
}

// A GET reply's content: a postcard byte list, nothing after it.
std::expected<std::vector<std::uint8_t>, FlashExportError> byte_list(std::span<const std::uint8_t> reply) {
  const auto content = decode_byte_list(reply);
  if (!content) return std::unexpected(malformed());
  // Copied, because the decoded view points into the reply buffer.
  return std::vector<std::uint8_t>(content->begin(), content->end());
}

// Exact to the second, so two exports within one second get the same text;
// create_unique_flash_log_file has to tell them apart.
std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::array<char, 32> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d_%H%M%S", &tm);
  return std::string(buf.data(), n);
}

// The temporary file: opened without following a link someone put in its place.
class TempFile {
 public:
  // A failure to close is lost here, so the successful path calls close() itself and checks the
  // result.
  ~TempFile() { (void)close(); }
  // Can be called again for a restart: the earlier descriptor is closed and O_TRUNC throws away
  // the lines of the abandoned pass.
  std::expected<void, FlashExportError> open(const fs::path& path) {
    (void)close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) return std::unexpected(io(path.string() + ": " + errno_text(errno)));
    return {};
  }
  // write(2) may take only part of the text, so the loop goes on with what is left. An interrupted
  // call is repeated; after another error, part of the text may already be in the file.
  std::expected<void, std::string> write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::expected<void, FlashExportError> close() {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    // Cleared before the result is checked: Linux frees the descriptor even when close fails, and
    // a second close could hit a descriptor that was opened in the meantime.
    fd_ = -1;
    // Some file systems report a failed write only at close, so this error has to fail the export.
    if (rc != 0) return std::unexpected(io(errno_text(errno)));
    return {};
  }

 private:
  int fd_ = -1;
};

using Head = FlashLogHead;

std::expected<Head, FlashExportError> read_head(const Device& device) {
  auto reply = device.get_raw("flash_log.head");
  if (!reply) {
    // A device without this path cannot export its flash log, which is told apart from a failed
    // request.
    if (reply.error().kind == SdkErrorKind::PathNotFound) {
      return std::unexpected(error_of(FlashExportErrorKind::NotSupported));
    }
    return std::unexpected(FlashExportError::from(std::move(reply.error())));
  }
  auto content = byte_list(*reply);
  if (!content) return std::unexpected(content.error());
  const auto head = parse_flash_log_head(*content);
  if (!head) return std::unexpected(malformed());
  return *head;
}

// Owns its data, because the parsed chunk is a view into a buffer that lives for just one pass of
// the loop in chunk().
struct Reply {
  std::uint8_t status = kFlashChunkStatusOk;
  std::vector<std::uint8_t> data;
};

// One export's state that outlives a restart.
struct ExportRun {
  // Both are references to what the caller of export_flash_log passed in and must outlive the run.
  const Device& device;
  const std::function<bool()>& stop;
  // Kept here and not in read(), so the warning appears once per export even after restarts.
  bool warned_legacy = false;

  // An empty function means the export cannot be stopped.
  bool stopped() const { return stop && stop(); }

  // Asks for one chunk until a reply answers this request: at most six requests.
  std::expected<Reply, FlashExportError> chunk(const Head& head, std::uint32_t offset, std::uint16_t length) {
    const FlashLogEcho asked{head.session_id, offset, length};
    const auto req = encode_flash_log_chunk_request(asked);
    for (int attempt = 1;; ++attempt) {
      // Checked before each request, resends included, so a stop takes effect once the current
      // exchange is over.
      if (stopped()) return std::unexpected(error_of(FlashExportErrorKind::Interrupted));
      // Request and reply are two separate calls, so another client's request can slip in between.
      // The echo compared below shows whose request was answered.
      if (auto ok = device.set_raw("flash_log.chunk_req", req); !ok) {
        return std::unexpected(FlashExportError::from(std::move(ok.error())));
      }
      auto raw = device.get_raw("flash_log.chunk");
      if (!raw) return std::unexpected(FlashExportError::from(std::move(raw.error())));
      auto content = byte_list(*raw);
      if (!content) return std::unexpected(content.error());
      auto parsed = parse_flash_log_chunk(*content);
      if (!parsed) return std::unexpected(parsed.error());
      // Without an echo there is nothing to compare, so the reply is accepted as the answer to
      // this request.
      if (!parsed->echo) {
        if (!warned_legacy) {
          rt::log::warn(kTarget,
                        "flash_log/chunk answered without the request echo; this device's firmware predates it, so a "
                        "concurrent export of the same device cannot be detected on this path");
          warned_legacy = true;
        }
      } else if (*parsed->echo != asked) {
        const FlashLogEcho got = *parsed->echo;
        // Mismatches on attempts 1 to 5 are followed by a resend; the one on attempt 6 ends the
        // export.
        if (attempt == kMaxRequests) {
          rt::log::error(kTarget,
                         "flash_log/chunk kept answering a foreign request (asked sid={} off={} len={}, got sid={} "
                         "off={} len={}); another export is running on this device",
                         asked.session_id, asked.offset, asked.length, got.session_id, got.offset, got.length);
          return std::unexpected(error_of(FlashExportErrorKind::ExportAlreadyRunning));
        }
        rt::log::warn(kTarget, "flash_log/chunk answered offset {} while we asked for {}; resending ({}/{})",
                      got.offset, offset, attempt, kMaxRequests - 1);
        continue;
      }
      // The status is passed on as it is; read() decides what it means. Only a foreign echo leads
      // to a resend here.
      return Reply{parsed->status, std::vector<std::uint8_t>(parsed->data.begin(), parsed->data.end())};
    }
  }

  // Reads the whole log into the temporary file; a snapshot invalidated on the way starts it over.
  std::expected<void, FlashExportError> read(const fs::path& temp, const FlashLogTextFilter& filter) {
    TempFile file;
    for (int restarts = 0;; ++restarts) {
      // The head is read again on each pass, because the session id and byte count of an
      // invalidated snapshot no longer apply.
      auto head = read_head(device);
      if (!head) return std::unexpected(head.error());
      if (auto ok = file.open(temp); !ok) return ok;
      // A new writer per pass, so half a record carried over from the old snapshot is not joined
      // to bytes of the new one.
      FlashLogLineWriter writer([&file](std::string_view line) { return file.write(line); }, filter);
      std::uint32_t offset = 0;
      bool invalidated = false;
      // With a byte count of 2500 the requests are for 1024, 1024 and 452 bytes. A shorter reply
      // is fine, as the next request starts where the data ended. A count of 0 asks for nothing
      // and leaves an empty file.
      while (offset < head->byte_count && !invalidated) {
        const auto length = static_cast<std::uint16_t>(std::min(head->byte_count - offset, kMaxChunk));
        auto reply = chunk(*head, offset, length);
        if (!reply) return std::unexpected(reply.error());
        switch (reply->status) {
          case kFlashChunkStatusOk:
            // Accepting this would leave offset unchanged and repeat the same request forever.
            if (reply->data.empty()) {
              rt::log::error(kTarget,
                             "flash_log/chunk returned OK with an empty payload at offset {} (byte_count={}); "
                             "aborting export",
                             offset, head->byte_count);
              return std::unexpected(malformed());
            }
            // More than was asked for would carry the offset past the request.
            if (reply->data.size() > length) return std::unexpected(malformed());
            if (auto ok = writer.write_chunk(reply->data); !ok) return ok;
            // Cannot pass byte_count: length is at most what is left, and the data are no longer
            // than length.
            offset += static_cast<std::uint32_t>(reply->data.size());
            break;
          case kOutOfRange: return std::unexpected(error_of(FlashExportErrorKind::OffsetOutOfRange));
          case kDeviceError: return std::unexpected(error_of(FlashExportErrorKind::DeviceError));
          case kInvalidated:
            // restarts counts from 0, so invalidations in passes 1 to 3 start over and one in the
            // fourth pass gives up.
            if (restarts == kMaxRestarts) return std::unexpected(error_of(FlashExportErrorKind::SnapshotRetriesExhausted));
            // Ends the while loop; the break below only leaves the switch.
            invalidated = true;
            break;
          default:
            rt::log::error(kTarget, "unknown flash_log/chunk status byte: 0x{:02X}", reply->status);
            return std::unexpected(malformed());
        }
      }
      // Closed here and not by the destructor, so a late write error is returned before the file
      // gets renamed.
      if (!invalidated) return file.close();
    }
  }
};

// The error_code form does not throw, and its result is dropped so that cleaning up cannot hide
// the error that led to it.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// Payload: the level as a varint, then target and message, each a varint length followed by UTF-8
// text. 02 01 61 02 68 69 gives level 2 (Info), target "a" and message "hi".
std::expected<FlashLogEntry, FlashExportError> decode_flash_log_entry(std::span<const std::uint8_t> payload) {
  std::size_t at = 0;
  const auto level = read_varint(payload, at);
  // Checked before the cast to 8 bits, which would turn 256 into 0.
  if (!level || *level > 4) return std::unexpected(malformed());
  auto target = read_text(payload, at);
  if (!target) return std::unexpected(malformed());
  auto message = read_text(payload, at);
  if (!message) return std::unexpected(malformed());
  return FlashLogEntry{static_cast<std::uint8_t>(*level), std::move(*target), std::move(*message)};
}

std::string_view flash_log_level_name(std::uint8_t level) {
  static constexpr std::string_view kNames[] = {"Trace", "Debug", "Info", "Warn", "Error"};
  // Keeps the index inside the table for a level that did not come from decode_flash_log_entry,
  // which refuses anything above 4.
  return level < 5 ? kNames[level] : "Error";
}

// Builds one JSON object per line. The level name comes from a fixed table and needs no escaping;
// target and message are the device's text and go through append_quoted.
std::string flash_log_line(std::uint64_t timestamp_ms, const FlashLogEntry& entry) {
  std::string out = "{\"timestamp_ms\":" + std::to_string(timestamp_ms) + ",\"level\":\"";
  out += flash_log_level_name(entry.level);
  out += "\",\"target\":";
  core::json::append_quoted(out, entry.target);
  out += ",\"message\":";
  core::json::append_quoted(out, entry.message);
  out += "}\n";
  return out;
}

// Chunks are cut by size, not at record ends, so an unfinished record waits in carry_. If 30 bytes
// of a 50-byte record arrive, no line is written for it; the next chunk brings the other 20 and
// completes it.
std::expected<void, FlashExportError> FlashLogLineWriter::write_chunk(std::span<const std::uint8_t> data) {
  carry_.insert(carry_.end(), data.begin(), data.end());
  // records is a view into carry_, so carry_ must not change until the loop is done.
  FlashLogRecords records(carry_);
  std::optional<std::string> write_error;
  while (const auto record = records.next()) {
    // After a failed write the remaining whole records are still stepped over, without output, so
    // that the erase below removes them too.
    if (write_error) continue;
    auto entry = decode_flash_log_entry(record->payload);
    // The record header already gave the length, so one undecodable payload costs only its own
    // line and the next record is still found.
    if (!entry) {
      rt::log::warn(kTarget, "skipping bad flash-log frame at ts={}: {}", record->timestamp, entry.error().message());
      continue;
    }
    if (filter_) {
      // The filter sees the plain text, before JSON quoting, so its result is quoted like any
      // other text.
      entry->target = filter_(entry->target);
      entry->message = filter_(entry->message);
    }
    if (auto ok = sink_(flash_log_line(record->timestamp, *entry)); !ok) write_error = std::move(ok.error());
    else ++lines_;
  }
  // Keeps just the unfinished tail: with 100 bytes held and 30 remaining, the first 70 go.
  carry_.erase(carry_.begin(), carry_.end() - static_cast<std::ptrdiff_t>(records.remaining().size()));
  if (write_error) return std::unexpected(io(std::move(*write_error)));
  return {};
}

// Reserves the final name with an empty file, writes the lines to a temporary file and renames
// that over the reserved one. A reader thus sees either the empty placeholder or the finished
// export, not a half-written one.
std::expected<fs::path, FlashExportError> export_flash_log(const Device& device, const FlashExportOptions& options) {
  fs::path dir;
  if (options.directory) {
    dir = *options.directory;
  } else if (auto fallback = default_flash_log_dir()) {
    dir = std::move(*fallback);
  } else {
    return std::unexpected(io("cannot resolve home directory for the default export dir"));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io(dir.string() + ": " + ec.message()));

  const std::string sn = sanitize_file_name_part(device.client_device()->serial_number());
  const std::string when = local_time_text();
  auto reserved = create_unique_flash_log_file(dir, sn, when);
  if (!reserved) {
    if (reserved.error().code() == std::errc::file_exists) {
      return std::unexpected(io("flash_" + sn + "_" + when + ": all 1000 candidate file names are taken"));
    }
    return std::unexpected(io(reserved.error().what()));
  }
  // The file was opened only to claim the name; its contents come from the rename.
  std::fclose(reserved->file);
  const fs::path path = reserved->path;
  fs::path temp = path;
  // Same directory as the target, since rename(2) does not work across file systems.
  temp.replace_extension(".jsonl.tmp");

  ExportRun run{device, options.stop};
  auto done = run.read(temp, options.filter);
  // read() has closed the file by now, so the rename moves complete contents.
  if (done) {
    fs::rename(temp, path, ec);
    if (ec) done = std::unexpected(io(ec.message()));
  }
  if (!done) {
    // An empty file under the export's name would pass for the export of an empty log.
    remove_quietly(temp);
    remove_quietly(path);
    return std::unexpected(done.error());
  }
  return path;
}

}  // namespace zarn::sdk::log
