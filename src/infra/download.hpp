#pragma once
// The front end's HTTP downloads: one client for the process, a GET whose body is read as a stream, a small
// buffered GET for JSON look-ups, and a copy of a body into any sink under a byte limit and a deadline.
//
//   auto response = download_get(url);                // HTTP errors (>= 400) are errors
//   auto copied = copy_with_limits(*response, sink, response->content_length().value_or(0), progress);
//
// Requests go through the SDK's HTTP client (`zarn/sdk/net/http_client.hpp`), whose rules on schemes, redirects,
// sizes and time-outs hold here too.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "zarn/sdk/net/http_client.hpp"

namespace zarn::cli::download {

using Clock = sdk::net::Clock;
using Header = sdk::net::Header;

struct ClientSettings {
  std::chrono::milliseconds connect_timeout{10'000};
  // The longest wait for the next byte of a response.
  std::chrono::milliseconds read_timeout{60'000};
  std::string user_agent;
};

struct RequestOptions {
  std::vector<Header> headers = {};  // sent to the original host only
  // From the start of the request to the end of the body; none: no overall limit.
  std::optional<std::chrono::milliseconds> total_timeout = {};
  // The most body bytes taken; none: 16 MiB for a whole small response, no cap for a stream (its copy bounds it).
  std::optional<std::uint64_t> max_body = {};
  std::stop_token stop = {};  // a stop request ends the request early, as an error
};

// A source of body bytes. `read` waits until bytes arrive, the body ends (0) or `until` passes (none).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::expected<std::optional<std::size_t>, Error> read(std::span<char> out, Clock::time_point until) = 0;
};

class Response final : public BodyReader {
 public:
  explicit Response(sdk::net::HttpTransfer transfer) : transfer_(std::move(transfer)) {}

  long status() const;
  // The first header of that name (any letter case), its value without surrounding blanks.
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length when present and a valid unsigned number.
  std::optional<std::uint64_t> content_length() const;
  // The address that answered, after redirects.
  const std::string& url() const;

  std::expected<std::optional<std::size_t>, Error> read(std::span<char> out, Clock::time_point until) override;

 private:
  sdk::net::HttpTransfer transfer_;
};

// A whole small response.
struct TextResponse {
  long status = 0;
  std::string body;
};

class DownloadClient {
 public:
  explicit DownloadClient(ClientSettings settings);

  // The process-wide client: default time-outs, "zarn-cli/<version>". Built on first use.
  static const DownloadClient& shared();

  const ClientSettings& settings() const { return settings_; }

  // A response of any status once its headers have arrived; an error when there is none.
  std::expected<Response, Error> open(const std::string& url, const RequestOptions& options = {}) const;
  // The whole body of a response of any status.
  std::expected<TextResponse, Error> get_text(const std::string& url, const RequestOptions& options = {}) const;

 private:
  ClientSettings settings_;
};

// GET with the shared client; a status of 400 or above is an error.
std::expected<Response, Error> download_get(const std::string& url);

struct CopyLimits {
  std::size_t chunk = 65'536;
  std::chrono::milliseconds deadline{600'000};
  // Asked between reads (at least every 100 ms while it is set): true ends the copy with "download cancelled".
  std::function<bool()> stop = {};
};
using ByteSink = std::function<std::expected<void, Error>(std::span<const char>)>;
using ProgressHook = std::function<void(std::uint64_t)>;  // bytes written since the last call

// The byte limit of a copy: the expected size when it is 1..268435455, else 268435456.
std::uint64_t copy_byte_limit(std::uint64_t expected_size);

// Copies the body into the sink, in reads of `limits.chunk` bytes, and returns the bytes copied. Fails with
// "download timed out after <s>s", "download exceeds <limit> bytes, aborting", or the contexts
// "download interrupted" (a read error) and "write failed" (a sink error); "download cancelled" when `stop` says so.
std::expected<std::uint64_t, Error> copy_with_limits(BodyReader& body, const ByteSink& sink, std::uint64_t expected_size,
                                                     const ProgressHook& progress = {}, CopyLimits limits = {});

}  // namespace zarn::cli::download
