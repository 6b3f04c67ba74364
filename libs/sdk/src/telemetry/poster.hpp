#pragma once
// The worker thread's one place of waiting: the HTTP client runs at most one batch post at a time without
// blocking, and its wait also ends on a wake-up from another thread or at a deadline. So batching goes on while a
// post is in flight, and stopping cancels the post wherever it is. libcurl is set up with the first post: a
// process that never posts (most commands, and every one that may not upload) does not load it, and waits between
// posts on a condition variable instead.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zarn/sdk/net/http_client.hpp"

namespace zarn::sdk::telemetry {

// Success is a status from 200 to 299; the error text never names the endpoint.
struct PostResult {
  bool ok = false;
  std::string error;
};

// The service answers a batch with a short JSON object; anything longer is not an answer.
inline constexpr std::uint64_t kPostAnswerCap = 1 << 20;

class BatchPoster {
 public:
  static std::expected<std::unique_ptr<BatchPoster>, std::string> create();
  ~BatchPoster();
  BatchPoster(const BatchPoster&) = delete;
  BatchPoster& operator=(const BatchPoster&) = delete;

  // Ends the current or next wait early; callable from any thread while the poster lives.
  void wakeup();

  bool busy() const { return transfer_.has_value(); }

  // Starts posting the JSON body to the URL; the time-out bounds the whole post.
  std::expected<void, std::string> start(const std::string& url, std::string body, std::chrono::milliseconds timeout);

  // Sleeps until a wake-up, the deadline or a step of the post; the outcome of a post that ended.
  std::optional<PostResult> wait_until(std::chrono::steady_clock::time_point deadline);

  // Abandons the post in flight, if any.
  void cancel();

 private:
  BatchPoster() = default;
  std::optional<PostResult> collect();

  // wakeup() may come from any thread: it wakes the transfer and sets woken_ under m_; the worker thread alone
  // starts and ends the transfer (under m_) and moves it on.
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;  // a wake-up came since the last wait ended
  std::optional<net::HttpTransfer> transfer_;
};

}  // namespace zarn::sdk::telemetry
