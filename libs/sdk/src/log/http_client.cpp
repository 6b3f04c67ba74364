/*
 * Performs blocking GET requests with libcurl and returns the status and body, or an error text.
 * create() builds a trial handle to bring set-up errors out early; get() makes a handle of its
 * own, attaches the callbacks and runs the transfer. The callbacks collect the body and poll the
 * stop token. The state shared between requests is libcurl's global set-up, which is done once.
 */
#include "log/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace zarn::sdk::log {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// call_once lets several threads arrive together. The result is kept, so a failed set-up is
// returned to later callers and not tried again.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

std::expected<Easy, std::string> make_handle(const std::optional<HttpTimeouts>& timeouts) {
  if (const CURLcode code = global_init(); code != CURLE_OK) return std::unexpected(curl_easy_strerror(code));
  Easy h(curl_easy_init());
  if (!h) return std::unexpected(std::string("cannot create an HTTP handle"));
  CURLcode code = CURLE_OK;
  // Once an option fails, the later ones are skipped and the first error is kept, so the one check
  // at the end covers them all.
  auto set = [&](auto option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h.get(), option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  if (timeouts) {
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts->connect.count()));
    set(CURLOPT_TIMEOUT, static_cast<long>(timeouts->total.count()));
  }
  if (code != CURLE_OK) return std::unexpected(curl_easy_strerror(code));
  return h;
}

// Called once per received piece, so it appends. The data have no terminating zero, and returning
// any other count would make libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A nonzero result makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which get() reports
// as cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::stop_token*>(user);
  return stop->stop_requested() ? 1 : 0;
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::create(std::optional<HttpTimeouts> timeouts) {
  // The probe is thrown away; its purpose is to fail here and not in the first get().
  auto probe = make_handle(timeouts);
  if (!probe) return std::unexpected(probe.error());
  return HttpClient(timeouts);
}

std::expected<HttpResponse, std::string> HttpClient::get(const std::string& url, std::stop_token stop) const {
  if (stop.stop_requested()) return std::unexpected(std::string("request cancelled"));
  auto handle = make_handle(timeouts_);
  if (!handle) return std::unexpected(handle.error());
  CURL* h = handle->get();
  HttpResponse response;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  // libcurl calls the progress function only when NOPROGRESS is off; without this line a stop
  // request would go unnoticed during the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("request cancelled"));
  // The buffer holds the more detailed text but may be empty, in which case the general text for
  // the code is used.
  if (code != CURLE_OK) return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(code)));
  // An HTTP error status such as 404 still counts as a response, so callers must check status
  // themselves.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives
// "a%20b%2F%C3%A9".
std::string HttpClient::escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, because a negative char would give a wrong table index after the shift.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace zarn::sdk::log
