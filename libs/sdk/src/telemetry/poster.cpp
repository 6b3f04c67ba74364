#include "telemetry/poster.hpp"

#include <algorithm>
#include <mutex>

namespace zarn::sdk::telemetry {
namespace {

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

std::expected<std::unique_ptr<BatchPoster>, std::string> BatchPoster::create() {
  return std::unique_ptr<BatchPoster>(new BatchPoster());
}

std::expected<void, std::string> BatchPoster::open_http() {
  if (multi_ != nullptr) return {};
  if (const CURLcode code = global_init(); code != CURLE_OK) return std::unexpected(curl_easy_strerror(code));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return std::unexpected(std::string("cannot create an HTTP multi handle"));
  std::lock_guard lock(m_);
  multi_ = multi;
  return {};
}

BatchPoster::~BatchPoster() {
  cancel();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void BatchPoster::wakeup() {
  CURLM* multi = nullptr;
  {
    std::lock_guard lock(m_);
    woken_ = true;
    multi = multi_;
  }
  cv_.notify_one();
  // A wake-up while no poll runs is kept by libcurl and ends the next poll at once.
  if (multi != nullptr) curl_multi_wakeup(multi);
}

std::expected<void, std::string> BatchPoster::start(const std::string& url, std::string body,
                                                    std::chrono::milliseconds timeout) {
  if (busy()) return std::unexpected(std::string("a batch is already being posted"));
  if (auto opened = open_http(); !opened) return std::unexpected(std::move(opened.error()));
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(std::string("cannot create an HTTP handle"));
  body_ = std::move(body);
  headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  headers_ = curl_slist_append(headers_, "Expect:");
  CURLcode code = CURLE_OK;
  const auto set = [&](auto option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_HTTPHEADER, headers_);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body_.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  set(CURLOPT_WRITEFUNCTION, discard_body);
  if (code == CURLE_OK && curl_multi_add_handle(multi_, easy) != CURLM_OK) code = CURLE_FAILED_INIT;
  if (code != CURLE_OK) {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    return std::unexpected(std::string(curl_easy_strerror(code)));
  }
  easy_ = easy;
  return {};
}

std::optional<PostResult> BatchPoster::collect() {
  int running = 0;
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy_) continue;
    PostResult result;
    if (msg->data.result != CURLE_OK) {
      result.error = curl_easy_strerror(msg->data.result);
    } else {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      result.ok = status >= 200 && status <= 299;
      if (!result.ok) result.error = "the service answered with status " + std::to_string(status);
    }
    cancel();
    return result;
  }
  return std::nullopt;
}

// A wake-up is taken when the wait it ended (or skipped) returns: the caller then looks at what was sent to it
// before the wake-up.
std::optional<PostResult> BatchPoster::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (!busy()) {
    std::unique_lock lock(m_);
    cv_.wait_until(lock, deadline, [&] { return woken_; });
    woken_ = false;
    return std::nullopt;
  }
  if (auto done = collect()) return done;
  using namespace std::chrono;
  const auto left = ceil<milliseconds>(deadline - steady_clock::now());
  int timeout_ms = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 3'600'000));
  {
    std::lock_guard lock(m_);
    if (woken_) timeout_ms = 0;  // woken before libcurl was set up, or since the last wait
    woken_ = false;
  }
  curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr);
  return collect();
}

void BatchPoster::cancel() {
  if (easy_ != nullptr) {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (headers_ != nullptr) curl_slist_free_all(headers_);  // none: libcurl may never have been loaded
  headers_ = nullptr;
  body_.clear();
}

}  // namespace zarn::sdk::telemetry
