#pragma once
// The one HTTP client of the project, over libcurl. Every request, from the SDK or the front end, goes through
// here, so the rules on schemes, redirects, sizes and time-outs hold in one place:
//
//   auto transfer = net::open({.url = url, .limits = {.idle_timeout = 5s}});  // waits for the final headers
//   auto n = transfer->read(buffer, until);                                    // the body as a stream
//   auto whole = net::fetch({.url = url, .limits = {.max_body = 1 << 20}});   // the body in memory
//
// - The first address must be https, or plain http to a loopback address or where plain http is the setting's
//   own value (`scheme_allowed`).
// - Redirects are followed by the client itself, at most kMaxRedirects times, never from https to http and never
//   to an address the first rule refuses; the caller's headers (a token) go to the original host only. A POST
//   follows only the redirects that keep its method (307, 308): the others would drop its body.
// - The size cap and the time-outs are the request's own.
// - Proxies come from the environment as libcurl reads it (http_proxy, https_proxy, all_proxy, no_proxy), and
//   SSL_CERT_FILE names other trusted certificates, as OpenSSL's tools take it.
// - Errors name the address without its query or credentials (`shown_url`).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/sdk/net/url.hpp"

namespace zarn::sdk::net {

using Clock = std::chrono::steady_clock;
using Header = std::pair<std::string, std::string>;

inline constexpr int kMaxRedirects = 5;

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  // The longest wait for the next byte of a response (the first one included).
  std::chrono::milliseconds idle_timeout{60'000};
  // From the start of the request to the end of the body; none: no overall limit.
  std::optional<std::chrono::milliseconds> total_timeout = {};
  // The most body bytes taken; a longer body ends the transfer with TooLarge. None: no cap.
  std::optional<std::uint64_t> max_body = {};
};

struct HttpRequest {
  std::string url;
  std::optional<std::string> post_body = {};  // a POST of this body; a GET without
  std::vector<Header> headers = {};           // sent to the original host only
  std::string user_agent = {};
  HttpLimits limits = {};
  int max_redirects = kMaxRedirects;  // at most kMaxRedirects
  bool plain_http_is_default = false;
  bool discard_body = false;  // the body counts against the cap but is not kept
  std::stop_token stop = {};
};

enum class HttpErrorKind : std::uint8_t { Setup, Refused, Redirects, Timeout, TooLarge, Cancelled, Transfer };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transfer;
  std::string detail;  // the reason, without the address
  std::string url;     // the address concerned, as `shown_url` gives it

  // "{url}: {detail}"
  std::string text() const;
};

// Why a redirect from one address to another is not followed; none when it may be.
std::optional<std::string> redirect_refusal(std::string_view from, std::string_view to, bool plain_http_is_default);

// A duration in seconds as errors show it: "60", "0.25".
std::string seconds_text(std::chrono::milliseconds d);

// One request in flight. Not shared between threads, but for `wakeup`.
class HttpTransfer {
 public:
  struct State;

  // Starts the request without waiting for anything.
  static std::expected<HttpTransfer, HttpError> start(HttpRequest request);
  HttpTransfer(HttpTransfer&&) noexcept;
  HttpTransfer& operator=(HttpTransfer&&) noexcept;
  ~HttpTransfer();

  // Moves the transfer on, waiting at most until `until`, a wake-up or a stop request for something to happen.
  void pump(Clock::time_point until);
  // Ends the current or next wait of `pump` early; callable from any thread while the transfer lives.
  void wakeup();

  bool has_response() const;  // the final response's headers have arrived
  bool done() const;
  const HttpError* failure() const;

  long status() const;
  // The first header of that name (any letter case), its value without surrounding blanks.
  std::optional<std::string> header(std::string_view name) const;
  // Content-Length when present and a valid unsigned number.
  std::optional<std::uint64_t> content_length() const;
  // The address that answered, after redirects.
  const std::string& url() const;

  // Waits until bytes arrive (their count), the body ends (0) or `until` passes (none).
  std::expected<std::optional<std::size_t>, HttpError> read(std::span<char> out, Clock::time_point until);

 private:
  explicit HttpTransfer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the request and waits, within its limits, for the final response's headers.
std::expected<HttpTransfer, HttpError> open(HttpRequest request);

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The whole body of a response of any status.
std::expected<HttpResponse, HttpError> fetch(HttpRequest request);

}  // namespace zarn::sdk::net
