// synthesized/hand_joint_angles, synthesized/hand_skeleton and synthesized/tip_poses: while one of them runs, the
// hand_joint_angles task fuses the EMF with the finger filters and stores the three records; each handler
// republishes its store's record when a hand_joint_angles message arrives, once per stored record (the pointer
// decides, not the content).

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/handler_loop.hpp"
#include "devices/zarn_glove/handlers/kf_shared.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;

constexpr std::string_view kSynthesizedTarget = "zarn_sdk::devices::zarn_glove::handlers::synthesized";
constexpr std::size_t kSynthesizedCapacity = 16;

template <class T>
asio::awaitable<void> synthesized_task(std::string name, std::string serial, RecordStore<T>& store,
                                       rt::broadcast::Receiver<HubMessage> upstream,
                                       rt::broadcast::Sender<HubMessage> out) {
  const SynthesizedConsumerGuard consumer(serial);
  const auto lagged = [&name](std::uint64_t n) { log::warn(kSynthesizedTarget, "{} handler: lagged {} messages", name, n); };
  std::shared_ptr<const T> last;
  for (;;) {
    auto r = co_await upstream.recv();
    if (!r) {
      if (!r.error().is_lagged()) co_return;  // upstream closed
      lagged(r.error().lagged);
      continue;
    }
    // A burst of triggers counts once.
    bool closed = false;
    while (auto more = upstream.try_recv()) {
      if (*more) continue;
      if (!more->error().is_lagged()) {
        closed = true;
        break;
      }
      lagged(more->error().lagged);
    }
    if (out.receiver_count() == 0) co_return;
    if (auto rec = store.get(serial); !rec) {
      last.reset();
    } else if (rec != last) {
      if (!out.send(encode_message(*rec))) co_return;
      last = std::move(rec);
    }
    if (closed) co_return;
  }
}

template <class T>
VirtualHandlerFactory synthesized_factory(std::string_view name, RecordStore<T>& (*store)()) {
  return [name = std::string(name), store](rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr params,
                                           VirtualInputs inputs, rt::RuntimeHandle runtime)
             -> std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> {
    inputs.clear();
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(kSynthesizedCapacity);
    rt::spawn(runtime, synthesized_task<T>(name, params->serial(), store(), std::move(upstream), std::move(tx)));
    return std::move(rx);
  };
}

}  // namespace

VirtualHandlerFactory synthesized_hand_joint_angles_factory() {
  return synthesized_factory("synthesized/hand_joint_angles", &synthesized_fused_angles_store);
}

VirtualHandlerFactory synthesized_hand_skeleton_factory() {
  return synthesized_factory("synthesized/hand_skeleton", &synthesized_skeleton_store);
}

VirtualHandlerFactory synthesized_tip_poses_factory() {
  return synthesized_factory("synthesized/tip_poses", &synthesized_tip_poses_store);
}

}  // namespace zarn::sdk::glove
