#pragma once
// What the glove handler tests share: dependency values, messages, a runtime of the test's own, a store and a
// home directory per test, and waiting for a handler's output.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "log/support.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/params/store.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk::glove {

using namespace std::chrono_literals;
using Receiver = rt::broadcast::Receiver<HubMessage>;

inline std::vector<std::uint8_t> text_value(std::string_view s) {
  std::vector<std::uint8_t> out;
  core::serialize_postcard(std::string(s), out);
  return out;
}

inline VirtualInputs side_inputs(std::optional<std::string_view> side) {
  VirtualInputs in;
  if (side) in.emplace("hand_side", text_value(*side));
  return in;
}

template <class T>
HubMessage message_of(const T& v) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  core::serialize_postcard(v, *bytes);
  return bytes;
}

template <class T>
T next_of(Receiver& rx) {
  auto m = rx.blocking_recv();
  EXPECT_TRUE(m) << m.error().to_string();
  if (!m) return T{};
  auto v = core::deserialize_postcard<T>(**m);
  EXPECT_TRUE(v);
  return v ? *v : T{};
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class GloveHandlers : public ::testing::Test {
 protected:
  rt::RuntimeHandle runtime(std::shared_ptr<rt::Clock> clock = nullptr) {
    rt::RuntimeOptions o;
    o.workers = 2;
    o.clock = std::move(clock);
    return *rt::Runtime::multi_thread(std::move(o));
  }
  SdkParamStorePtr store(std::string user = "") { return param_store_new_empty(serial_, std::move(user), 1); }

  std::string serial_ = "ZG1T" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name();
  sdk::log::test::TempDir home_;
  sdk::log::test::ScopedEnv home_env_{"HOME", home_.path().string()};
};

}  // namespace zarn::sdk::glove
