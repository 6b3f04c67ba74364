#pragma once
// A blocking HTTP GET over libcurl. Each request uses its own handle, so one client serves several threads.

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zarn::sdk::log {

struct HttpTimeouts {
  std::chrono::seconds connect{10};
  std::chrono::seconds total{60};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  // No timeouts means the library's defaults. Fails with the library's text when it cannot be set up.
  static std::expected<HttpClient, std::string> create(std::optional<HttpTimeouts> timeouts);

  // A request that cannot be sent, is stopped or whose body cannot be read fails with the reason.
  std::expected<HttpResponse, std::string> get(const std::string& url, std::stop_token stop = {}) const;

  // Percent-encodes everything but the unreserved characters, for a query value or one path segment.
  static std::string escape(std::string_view text);

 private:
  explicit HttpClient(std::optional<HttpTimeouts> timeouts) : timeouts_(timeouts) {}
  std::optional<HttpTimeouts> timeouts_;
};

}  // namespace zarn::sdk::log
