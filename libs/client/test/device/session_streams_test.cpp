#include <gtest/gtest.h>

#include "zarn/client/device/session_streams.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client {
namespace {

// Notes where each send ran; the stream layer's own sender is tested with the stream layer.
struct RuntimeProbe final : StreamDataSender {
  std::vector<rt::RuntimeHandle> ran_on;
  std::vector<std::vector<std::uint8_t>> sent;
  asio::awaitable<std::expected<void, ClientError>> send(std::uint16_t, std::vector<std::uint8_t> data) override {
    ran_on.push_back(rt::Runtime::current());
    sent.push_back(std::move(data));
    co_return std::expected<void, ClientError>{};
  }
};

TEST(SendStreamData, RunsWhereTheCallerIs) {
  RuntimeProbe probe;
  const std::vector<std::uint8_t> data{1, 2, 3};
  // Outside any runtime: on the process-wide shared runtime.
  ASSERT_TRUE(send_stream_data(probe, 7, data).has_value());
  ASSERT_EQ(probe.ran_on.size(), 1u);
  EXPECT_EQ(probe.ran_on[0], shared_stream_runtime());
  EXPECT_EQ(probe.sent[0], data);

  // On a multi-thread runtime: in place, on that runtime.
  rt::RuntimeOptions o;
  o.workers = 1;
  auto mt = rt::Runtime::multi_thread(o).value();
  auto ok = mt->block_on([](RuntimeProbe& p) -> asio::awaitable<bool> {
    co_return send_stream_data(p, 7, std::vector<std::uint8_t>{4}).has_value();
  }(probe));
  EXPECT_TRUE(ok);
  ASSERT_EQ(probe.ran_on.size(), 2u);
  EXPECT_EQ(probe.ran_on[1], mt);

  // On a current-thread runtime: refused, not run.
  auto ct = rt::Runtime::current_thread();
  auto refused = ct->block_on([](RuntimeProbe& p) -> asio::awaitable<ClientError> {
    co_return send_stream_data(p, 7, std::vector<std::uint8_t>{5}).error();
  }(probe));
  EXPECT_EQ(refused.kind, ClientError::Kind::CurrentThreadRuntimeNotSupported);
  EXPECT_EQ(probe.sent.size(), 2u);
}

}  // namespace
}  // namespace zarn::client
