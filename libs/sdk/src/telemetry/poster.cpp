#include "telemetry/poster.hpp"

#include <algorithm>

namespace zarn::sdk::telemetry {

std::expected<std::unique_ptr<BatchPoster>, std::string> BatchPoster::create() {
  return std::unique_ptr<BatchPoster>(new BatchPoster());
}

BatchPoster::~BatchPoster() { cancel(); }

void BatchPoster::wakeup() {
  {
    std::lock_guard lock(m_);
    woken_ = true;
    if (transfer_) transfer_->wakeup();
  }
  cv_.notify_one();
}

std::expected<void, std::string> BatchPoster::start(const std::string& url, std::string body,
                                                    std::chrono::milliseconds timeout) {
  if (busy()) return std::unexpected(std::string("a batch is already being posted"));
  auto transfer = net::HttpTransfer::start({
      .url = url,
      .post_body = std::move(body),
      .headers = {{"Content-Type", "application/json"}, {"Expect", ""}},
      .limits = {.connect_timeout = timeout, .idle_timeout = timeout, .total_timeout = timeout,
                 .max_body = kPostAnswerCap},
      .discard_body = true,
  });
  if (!transfer) return std::unexpected(std::move(transfer.error().detail));
  std::lock_guard lock(m_);
  transfer_.emplace(std::move(*transfer));
  return {};
}

std::optional<PostResult> BatchPoster::collect() {
  if (!transfer_->done()) return std::nullopt;
  PostResult result;
  if (const net::HttpError* failure = transfer_->failure()) {
    result.error = failure->detail;
  } else {
    const long status = transfer_->status();
    result.ok = status >= 200 && status <= 299;
    if (!result.ok) result.error = "the service answered with status " + std::to_string(status);
  }
  cancel();
  return result;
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
  auto until = deadline;
  {
    std::lock_guard lock(m_);
    if (woken_) until = std::chrono::steady_clock::now();  // woken before the post began, or since the last wait
    woken_ = false;
  }
  transfer_->pump(until);
  return collect();
}

void BatchPoster::cancel() {
  std::lock_guard lock(m_);
  transfer_.reset();
}

}  // namespace zarn::sdk::telemetry
