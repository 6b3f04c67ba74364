// hand_joint_angles: the joint angles the hand solver finds for the newest emf_poses frame, published with the FK
// snapshot of the solution (for hand_skeleton and tip_poses) and the device's latest angles (for the tactile
// residual). While a synthesized stream of the device is consumed, each solution is also fused with the finger
// filters (joint_angle_fusion.hpp). The hand model follows the user's: a new generation is loaded once, and kept off
// when it fails.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include "algorithms/fk_snapshot_share.hpp"
#include "algorithms/hand_solver.hpp"
#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/handler_loop.hpp"
#include "devices/zarn_glove/handlers/joint_angle_fusion.hpp"
#include "devices/zarn_glove/handlers/latest_joint_angles.hpp"
#include "devices/zarn_glove/pairing.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;
using core::schemas::EmfPoseArray;
using core::schemas::HandJointAngles;

constexpr std::string_view kHandJointAnglesTarget = "zarn_sdk::devices::zarn_glove::handlers::hand_joint_angles";
constexpr std::string_view kTopic = "hand_joint_angles";

// Which hand_joint_angles task of a device started last. A resubscription starts a new task while the old one
// lives until its next failed send; only the newest may clean up the device's shared state.
class Owners {
 public:
  std::uint64_t claim(std::string_view serial) {
    std::lock_guard lock(mu_);
    const std::uint64_t token = ++next_;
    newest_.insert_or_assign(std::string(serial), token);
    return token;
  }
  bool is_newest(std::string_view serial, std::uint64_t token) {
    std::lock_guard lock(mu_);
    auto it = newest_.find(serial);
    return it != newest_.end() && it->second == token;
  }

 private:
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> newest_;
};

Owners& owners() {
  static Owners* o = new Owners;
  return *o;
}

struct JointAnglesState {
  bool is_right = false;
  std::string serial;
  SdkParamStorePtr store;
  algorithms::HandSolver solver;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> failed_generation;
  std::shared_ptr<algorithms::FkSnapshotShare> share;
  std::shared_ptr<const rt::Clock> clock;
  std::optional<rt::TimePoint> last_solve_error;
  std::uint64_t owner = 0;  // this task's token among the device's tasks
  JointAnglesPtr stored;    // what this task last put in latest_hand_joint_angles
  std::optional<HandFusion> fusion;  // made by the factory

  void reload_if_changed() {
    const std::uint64_t g = store->hand_model_change_counter();
    if (g == generation || failed_generation == g) return;
    auto built = algorithms::hand_solver_build(*hand_urdf_for_side(*store, is_right), is_right, clock);
    if (built) {
      solver = std::move(*built);
      generation = g;
      failed_generation.reset();
      log::info(kHandJointAnglesTarget, "hand_joint_angles: reloaded hand model for sn={} generation={}", serial, g);
    } else {
      failed_generation = g;
      log::warn(kHandJointAnglesTarget,
                "hand_joint_angles: failed to reload hand model for sn={} generation={}, keeping previous model: {}",
                serial, g, built.error().to_string());
    }
  }

  // The message to send for one frame, or none (skipped).
  std::optional<HubMessage> process(const std::vector<std::uint8_t>& bytes) {
    auto poses = core::deserialize_postcard<EmfPoseArray>(bytes);
    if (!poses) {
      log::warn(kHandJointAnglesTarget, "hand_joint_angles: failed to deserialize EmfPoseArray: {}", core::to_string(poses.error()));
      return std::nullopt;
    }
    reload_if_changed();
    const auto started = std::chrono::steady_clock::now();
    auto solved = algorithms::hand_solver_solve(solver, *poses);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!solved) {
      const auto now = clock->now();
      if (!last_solve_error || std::chrono::duration_cast<std::chrono::seconds>(now - *last_solve_error).count() > 9) {
        last_solve_error = now;
        log::warn(kHandJointAnglesTarget, "hand_joint_angles: {}", solved.error().to_string());
      }
      return std::nullopt;
    }
    if (took > std::chrono::milliseconds(10)) {
      log::debug(kHandJointAnglesTarget, "hand_joint_angles: IK solve took {}ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    }
    auto angles = std::make_shared<const HandJointAngles>(std::move(solved->angles));
    // A task that a newer one of its device has replaced only waits for its failed send: it must not overwrite
    // what the newer task shares.
    if (owners().is_newest(serial, owner)) {
      publish_snapshot(*solved, *angles);
      latest_hand_joint_angles_set(serial, angles);
      stored = angles;
      fusion->on_frame(*poses, *solved, *angles);
    }
    return encode_message(*angles);
  }

  // A frame passed over unsolved: the fusion still takes what it can of it.
  void pass_over(const std::vector<std::uint8_t>& bytes) {
    if (!owners().is_newest(serial, owner)) return;
    if (auto poses = core::deserialize_postcard<EmfPoseArray>(bytes)) fusion->on_skipped(*poses);
  }

  // `r`'s own angles have moved into `angles`.
  void publish_snapshot(const algorithms::HandSolveResult& r, const HandJointAngles& angles) {
    auto snap = std::make_shared<algorithms::FkSnapshot>();
    snap->tip_poses = r.tip_poses;
    snap->joint_frames.reserve(r.joint_frames.size());
    for (const auto& f : r.joint_frames) snap->joint_frames.push_back({f.name, f.pose, 0.0f});
    snap->timestamp_us = angles.header.timestamp_us;
    snap->seq = angles.header.seq;
    for (std::size_t f = 0; f < std::min<std::size_t>(5, angles.fingers.size()); ++f) {
      snap->finger_confidence[f] = angles.fingers[f].confidence;
    }
    algorithms::fk_snapshot_publish(*share, std::move(snap));
  }

  // What the newest task of the device clears when it ends, besides the latest angles: the synthesized records
  // and the device's finger filters, so that the next binding starts them afresh.
  void end_fusion() {
    synthesized_records_remove(serial);
    kf_states_reset(serial);
  }
};

// Frames the solver never saw, counted and said where the user sees them: the skeleton and tip poses lack their
// numbers.
void report_lagged(const std::string& serial, std::uint64_t n) {
  add_lagged_messages(serial, kTopic, n);
  log::warn(kHandJointAnglesTarget, "hand_joint_angles handler lagged {} messages", n);
}

// The device time of a queued frame, or none when it does not decode (its own processing says so).
std::optional<std::uint64_t> frame_us(const HubMessage& m) {
  if (!m) return std::nullopt;
  auto poses = core::deserialize_postcard<EmfPoseArray>(*m);
  if (!poses) return std::nullopt;
  return poses->header.timestamp_us;
}

asio::awaitable<void> hand_joint_angles_task(std::shared_ptr<JointAnglesState> st,
                                             rt::broadcast::Receiver<HubMessage> upstream,
                                             rt::broadcast::Sender<HubMessage> out) {
  st->owner = owners().claim(st->serial);
  // What is queued behind the frame in hand. A backlog within the pairing tolerance of device time is the
  // delivery's jitter: each frame is solved in turn, since the skeleton numbers its frames by them and a frame passed
  // over is a hole there. One that spans more says the solver is not keeping up: only the newest queued frame is
  // solved and the ones it replaces count as lost, so that nothing the task sends or fuses is older than that; the
  // fusion still takes what the passed-over frames tell its filters.
  std::deque<HubMessage> backlog;
  for (bool open = true; open || !backlog.empty();) {
    if (backlog.empty()) {
      auto r = co_await upstream.recv();
      if (!r) {
        if (r.error().is_lagged()) {
          report_lagged(st->serial, r.error().lagged);
          continue;
        }
        log::debug(kHandJointAnglesTarget, "hand_joint_angles handler: source closed");
        break;
      }
      backlog.push_back(std::move(*r));
    }
    std::uint64_t skipped = 0;
    while (open) {
      auto more = upstream.try_recv();
      if (!more) break;
      if (*more) {
        backlog.push_back(std::move(**more));
      } else if (more->error().is_lagged()) {
        skipped += more->error().lagged;
      } else {
        open = false;
        log::debug(kHandJointAnglesTarget, "hand_joint_angles handler: source closed");
      }
    }
    if (backlog.size() > 1) {
      const auto first = frame_us(backlog.front()), last = frame_us(backlog.back());
      if (first && last && *last > *first + kPairingToleranceUs) {
        skipped += backlog.size() - 1;
        for (auto m = backlog.begin(); m != std::prev(backlog.end()); ++m) {
          if (*m) st->pass_over(**m);
        }
        backlog.erase(backlog.begin(), std::prev(backlog.end()));
      }
    }
    if (skipped > 0) report_lagged(st->serial, skipped);
    HubMessage frame = std::move(backlog.front());
    backlog.pop_front();
    if (frame) {
      if (auto message = st->process(*frame); message && !out.send(std::move(*message))) break;
    }
  }
  if (owners().is_newest(st->serial, st->owner)) st->end_fusion();
  if (st->stored) latest_hand_joint_angles_remove(st->serial, st->stored.get());
}

}  // namespace

VirtualHandlerFactory make_hand_joint_angles_factory(std::shared_ptr<const rt::Clock> clock) {
  return [clock](rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
                 rt::RuntimeHandle runtime) -> std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> {
    auto st = std::make_shared<JointAnglesState>();
    st->is_right = resolve_hand_side(hand_side_input(inputs)).is_right;
    st->clock = clock ? clock : rt::SystemClock::instance();
    st->generation = store->hand_model_change_counter();
    auto solver = algorithms::hand_solver_build(*hand_urdf_for_side(*store, st->is_right), st->is_right, st->clock);
    if (!solver) return std::unexpected(std::move(solver.error()));
    st->solver = std::move(*solver);
    st->share = algorithms::fk_snapshot_share_for(store->serial());
    st->serial = store->serial();
    st->fusion.emplace(st->serial, st->is_right, store);
    st->store = std::move(store);
    inputs.clear();
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(kFrameStreamCapacity);
    rt::spawn(runtime, hand_joint_angles_task(std::move(st), std::move(upstream), std::move(tx)));
    return std::move(rx);
  };
}

}  // namespace zarn::sdk::glove
