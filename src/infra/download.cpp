/*
 * Sends HTTP requests through the SDK client and drains their bodies under a size and a time
 * limit. The streamed and the buffered request are both built by request_of, and their failures
 * become Error values through http_error. A streamed Response is a BodyReader, so copy_with_limits
 * can pull from it without knowing the transport. The copy applies its own byte limit, because an
 * opened stream has no body cap unless the options give one.
 */
#include "infra/download.hpp"

#include <algorithm>

#include "build_info.hpp"

namespace zarn::cli::download {
namespace {

namespace net = sdk::net;

constexpr std::uint64_t kMaxDownloadBytes = 268'435'456;
constexpr std::uint64_t kTextCap = 16 << 20;

Error http_error(const net::HttpError& e) { return Error(e.text()); }

}  // namespace

long Response::status() const { return transfer_.status(); }
const std::string& Response::url() const { return transfer_.url(); }
std::optional<std::string> Response::header(std::string_view name) const { return transfer_.header(name); }
std::optional<std::uint64_t> Response::content_length() const { return transfer_.content_length(); }

std::expected<std::optional<std::size_t>, Error> Response::read(std::span<char> out, Clock::time_point until) {
  auto n = transfer_.read(out, until);
  if (!n) return std::unexpected(http_error(n.error()));
  return *n;
}

DownloadClient::DownloadClient(ClientSettings settings) : settings_(std::move(settings)) {}

const DownloadClient& DownloadClient::shared() {
  static const DownloadClient client(ClientSettings{.user_agent = "zarn-cli/" + std::string(build_info().version)});
  return client;
}

namespace {

// A max_body in the options wins over default_cap, even when it is larger; with neither, the
// request carries no cap.
net::HttpRequest request_of(const ClientSettings& settings, const std::string& url, const RequestOptions& options,
                            std::optional<std::uint64_t> default_cap) {
  return {.url = url,
          .headers = options.headers,
          .user_agent = settings.user_agent,
          .limits = {.connect_timeout = settings.connect_timeout,
                     .idle_timeout = settings.read_timeout,
                     .total_timeout = options.total_timeout,
                     .max_body = options.max_body ? options.max_body : default_cap},
          .stop = options.stop};
}

}  // namespace

std::expected<Response, Error> DownloadClient::open(const std::string& url, const RequestOptions& options) const {
  auto transfer = net::open(request_of(settings_, url, options, std::nullopt));
  if (!transfer) return std::unexpected(http_error(transfer.error()));
  return Response(std::move(*transfer));
}

std::expected<TextResponse, Error> DownloadClient::get_text(const std::string& url,
                                                            const RequestOptions& options) const {
  auto response = net::fetch(request_of(settings_, url, options, kTextCap));
  if (!response) return std::unexpected(http_error(response.error()));
  return TextResponse{.status = response->status, .body = std::move(response->body)};
}

std::expected<Response, Error> download_get(const std::string& url) {
  auto response = DownloadClient::shared().open(url);
  if (!response) return response;
  // Tested here because open succeeds for any status; on a 404 the response is dropped with its
  // body unread.
  if (response->status() >= 400) return std::unexpected(Error("HTTP status " + std::to_string(response->status())));
  return response;
}

std::uint64_t copy_byte_limit(std::uint64_t expected_size) {
  // Size 0 (unknown) and sizes from 268435456 up get the maximum; 5000 gives 5000.
  return expected_size >= 1 && expected_size < kMaxDownloadBytes ? expected_size : kMaxDownloadBytes;
}

namespace {
constexpr std::chrono::milliseconds kStopPoll{100};
}  // namespace

std::expected<std::uint64_t, Error> copy_with_limits(BodyReader& body, const ByteSink& sink, std::uint64_t expected_size,
                                                     const ProgressHook& progress, CopyLimits limits) {
  // Fixed once for the whole copy, so a slow but steady body does not extend it.
  const auto deadline = Clock::now() + limits.deadline;
  const std::uint64_t limit = copy_byte_limit(expected_size);
  std::uint64_t total = 0;
  std::vector<char> chunk(limits.chunk);
  for (;;) {
    if (Clock::now() >= deadline) {
      return std::unexpected(Error("download timed out after " + net::seconds_text(limits.deadline) + "s"));
    }
    if (limits.stop && limits.stop()) return std::unexpected(Error("download cancelled"));
    // With a stop predicate the wait is cut into 100 ms slices, so the predicate is asked again
    // even while no bytes arrive. The min keeps a slice from passing the deadline: with 30 ms
    // left, the wait is 30 ms.
    auto n = body.read(chunk, limits.stop ? std::min(deadline, Clock::now() + kStopPoll) : deadline);
    if (!n) return std::unexpected(Error::caused_by("download interrupted", std::move(n).error()));
    if (!*n) continue;  // the deadline passed while waiting
    if (**n == 0) return total;
    total += **n;
    // Tested before the sink runs, so the chunk that crosses the limit is not written: with a
    // limit of 100 and 90 bytes copied, a chunk of 20 fails the copy and the sink has received 90.
    if (total > limit) {
      return std::unexpected(Error("download exceeds " + std::to_string(limit) + " bytes, aborting"));
    }
    if (auto written = sink(std::span<const char>(chunk.data(), **n)); !written) {
      return std::unexpected(Error::caused_by("write failed", std::move(written).error()));
    }
    if (progress) progress(**n);
  }
}

}  // namespace zarn::cli::download
