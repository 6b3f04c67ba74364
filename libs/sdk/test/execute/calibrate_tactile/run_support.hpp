#pragma once
// Simulated gloves through the SDK manager, a runtime for the executor's runs, and a named SDK user that is
// current both in the user registry and for the gloves' parameter stores.

#include <gtest/gtest.h>

#include "glove/live_support.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/execute/builder.hpp"
#include "zarn/sdk/user/registry.hpp"

namespace zarn::sdk::test {

// The state of an event, and the step it names (none for events without one).
struct EventStep {
  std::string state;
  std::optional<std::uint32_t> step;
  bool operator==(const EventStep&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const EventStep& e) {
  return os << e.state << (e.step ? "#" + std::to_string(*e.step) : "");
}

// Events as the hook receives them; the hook may be called from any thread.
struct EventLog {
  std::mutex mu;
  std::vector<ExecutorFeedback> events;

  FeedbackFn hook() {
    return [this](ExecutorFeedback e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
    };
  }
  std::vector<ExecutorFeedback> all() {
    std::lock_guard lock(mu);
    return events;
  }
  // The events' states and steps, repeated progress events of one state and step folded into one.
  std::vector<EventStep> steps() {
    std::vector<EventStep> out;
    for (const auto& e : all()) {
      EventStep s{typed_fields_get_string(e, "state").value_or("?"), typed_fields_get_u32(e, "step_index")};
      if (out.empty() || !(out.back() == s)) out.push_back(std::move(s));
    }
    return out;
  }
};

class TactileRunTest : public GloveLive {
 protected:
  void SetUp() override {
    GloveLive::SetUp();
    if (HasFatalFailure()) return;
    rt::RuntimeOptions options;
    options.workers = 4;
    auto r = rt::Runtime::multi_thread(std::move(options));
    ASSERT_TRUE(r);
    rt_ = *r;
    auto u = create_user("Wearer", std::nullopt, std::nullopt);
    ASSERT_TRUE(u) << u.error().to_string();
    user_ = u->user_id;
    become(user_);
  }
  void TearDown() override {
    GloveLive::TearDown();
    if (rt_) rt_->shutdown(std::chrono::seconds(10));
  }

  // The user current in the registry and for every glove's store.
  void become(const std::string& user_id) {
    ASSERT_TRUE(switch_user(user_id));
    ASSERT_TRUE(manager_->switch_user(user_id));
  }

  ExecuteBuilder request(Glove& g) { return execute_builder_new(*g.device, "calibrate_tactile"); }
  ExecuteResult run(ExecuteBuilder b) { return rt_->block_on(execute_into_future(std::move(b))); }
  rt::JoinHandle<ExecuteResult> start(ExecuteBuilder b) { return rt::spawn(rt_, execute_into_future(std::move(b))); }

  std::filesystem::path data_dir(const Glove& g) {
    return *tactile_calibration_data_dir(user_, g.device->client_device()->serial_number());
  }
  // The entries of the glove's calibration-data directory.
  std::vector<std::string> runs(const Glove& g) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir(g), ec))
      out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  bool locked(const Glove& g) { return g.device->client_device()->tactile_calibration_guard().held(); }

  rt::RuntimeHandle rt_;
  std::string user_;
};

}  // namespace zarn::sdk::test
