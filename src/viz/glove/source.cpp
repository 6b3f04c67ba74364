// The glove stream source of the live view: its subscriptions and rate requests, the pump, the render loop and
// the stop.

#include "viz/glove/source.hpp"

#include <utility>

#include <fmt/format.h>

#include "device/session.hpp"
#include "zarn/runtime/optional_branch.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/select.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"

namespace zarn::cli::viz {
namespace {

using namespace core::schemas;

// The conversion of each stream, by index.
constexpr auto kConverters = std::tuple{&convert_static_transforms, &convert_transforms,          &convert_emf_poses,
                                        &convert_hand_skeleton,     &convert_tactile_point_cloud, &convert_tactile_matrix};

// Strips the std::optional from tuple slot I, leaving the bare subscription type.
template <std::size_t I>
using SubscriptionType = typename std::tuple_element_t<I, GloveSubscriptions>::value_type;

// Declared without a body, so a tuple slot that isn't an sdk::Subscription fails to compile
// instead of picking a wrong frame type.
template <class S>
struct FrameOf;
template <class T>
struct FrameOf<sdk::Subscription<T>> {
  using type = T;
};
// The frame type is read from the tuple itself, so subscribing by index can't disagree with the
// slot that will hold the subscription.
template <std::size_t I>
using FrameType = typename FrameOf<SubscriptionType<I>>::type;


// Built anew for each wait. A stream whose active flag is cleared, or whose subscription was
// dropped, gives an empty branch and simply stops taking part, while the branch positions stay the
// same.
template <std::size_t I>
auto stream_branch(GloveStreamSource& s) {
  auto& sub = std::get<I>(s.streams);
  using B = typename SubscriptionType<I>::RecvBranch;
  rt::OptionalBranch<B> out;
  if (s.slots.active[I] && sub) out.branch.emplace(sub->on_recv());
  return out;
}

// A frame (or receive error) of stream I: drained to the newest, converted, stored.
template <std::size_t I, class T>
GlovePumpStream take_stream_item(GloveStreamSource& s, Received<T> item) {
  // A receive error skips the drain and goes to the converter as it is. The drain can itself turn
  // a good frame into an error, when the stream fails behind it in the queue.
  if (item) item = drain_latest(*std::get<I>(s.streams), std::move(*item));
  GloveFrameItem converted = std::get<I>(kConverters)(I, s.label, std::move(item));
  return {I, store_glove_item(s.slots, I, std::move(converted))};
}

template <class R, std::size_t... I>
GlovePumpEvent stream_event(GloveStreamSource& s, R& r, std::index_sequence<I...>) {
  // Optional because a default GlovePumpEvent would already be a Ctrl+C event.
  std::optional<GlovePumpEvent> out;
  (void)((r.index() == 2 + I ? (out.emplace(take_stream_item<I>(s, std::move(std::get<2 + I>(r)))), true) : false) || ...);
  return std::move(*out);
}

// Opens the topic's subscription on first use and asks for the rate.
template <class T>
RateResult subscribe_and_rate(GloveStreamSource& s, std::optional<sdk::Subscription<T>>& sub, std::string_view topic,
                              std::uint16_t rate_hz) {
  if (!sub) {
    // A source without a device handle, or whose handle has no SDK device, reports "disconnected"
    // here and leaves the slot empty, so a later call tries again.
    const sdk::Device* device = s.device ? s.device->sdk() : nullptr;
    if (device == nullptr) return std::unexpected(sdk::SdkError::disconnected());
    auto made = sdk::device_subscribe_typed<T>(*device, topic);
    if (!made) return std::unexpected(std::move(made.error()));
    sub.emplace(std::move(*made));
  }
  // If the request fails the subscription is kept, so the next call only repeats the rate request.
  return sub->set_rate(rate_hz);
}

// Never subscribes, unlike subscribe_and_rate: the main streams were opened earlier, and an empty
// slot means one was dropped.
template <class T>
RateResult rate_of(const std::optional<sdk::Subscription<T>>& sub, std::uint16_t rate_hz) {
  if (!sub) return std::unexpected(sdk::SdkError::stream_closed());
  return sub->set_rate(rate_hz);
}

// Warns when the message differs from the one last warned about for the stream.
void note_problem(GloveStreamSource& s, std::size_t index, std::string_view what, const Error& error, const VizSinks& sinks) {
  std::string message = error.alternate();
  if (s.last_message[index] == message) return;
  sinks.warn(fmt::format("{} stream {}: {}", GLOVE_STREAM_NAMES[index], what, message));
  s.last_message[index] = std::move(message);
}

}  // namespace

std::string glove_hand_side_of(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Plain ASCII arithmetic, independent of the locale: 'L' is 76, and 76 - 65 + 97 = 108, which
    // is 'l'. Other bytes pass through unchanged, so "Left" matches while " left" ends as
    // "unknown".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "left" || lower == "l") return "left";
  if (lower == "right" || lower == "r") return "right";
  return "unknown";
}

std::string read_glove_hand_side(const sdk::Device& device, const VizSinks& sinks) {
  auto text = device.get_typed<std::string>("hand_side");
  if (!text) {
    sinks.warn(fmt::format("failed to read Zarn Glove hand side: {}", text.error().to_string()));
    return "unknown";
  }
  // Text that was read but not recognised gives "unknown" without a warning; only a failed read
  // warns.
  return glove_hand_side_of(*text);
}

std::expected<GloveSubscriptions, Error> subscribe_glove_streams(const sdk::Device& device) {
  GloveSubscriptions subs;
  std::optional<sdk::SdkError> failure;
  auto open = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    // After the first failure the remaining calls do nothing, so the error reported is the first
    // one and no further streams are opened.
    if (failure) return;
    auto s = sdk::device_subscribe_typed<FrameType<I>>(device, GLOVE_STREAM_TOPICS[I]);
    if (!s) {
      failure = std::move(s.error());
      return;
    }
    std::get<I>(subs).emplace(std::move(*s));
  };
  // `tf` before `tf_static`, then the rest in stream order.
  open(std::integral_constant<std::size_t, GLOVE_TRANSFORMS>{});
  open(std::integral_constant<std::size_t, GLOVE_STATIC_TRANSFORMS>{});
  open(std::integral_constant<std::size_t, GLOVE_EMF_POSES>{});
  open(std::integral_constant<std::size_t, GLOVE_SKELETON>{});
  open(std::integral_constant<std::size_t, GLOVE_POINT_CLOUD>{});
  open(std::integral_constant<std::size_t, GLOVE_TACTILE>{});
  if (failure) return std::unexpected(Error(failure->to_string()).context("failed to subscribe to Zarn Glove streams"));
  return subs;
}

GloveStreamSource make_glove_source(GloveSubscriptions streams, device::DeviceManager& manager, device::DeviceHandle device,
                                    const VizConfig& config, const VizSinks& sinks) {
  GloveStreamSource s;
  s.streams = std::move(streams);
  // Must be read before the handle is moved into the source below.
  s.label = device ? device->serial_number() : std::string();
  s.manager = &manager;
  s.device = std::move(device);
  // Needs s.device in place, since the two auxiliary topics are subscribed through it. Failed
  // requests are only reported; the source is returned all the same.
  report_glove_stream_rates(set_glove_topic_rates(s, config.render_rate_hz), config.render_rate_hz, sinks);
  return s;
}

std::array<TopicRateResult, 4> set_glove_topic_rates(GloveStreamSource& s, std::uint16_t rate_hz) {
  RateResult zones = subscribe_and_rate(s, s.tactile_zones, "tactile_zones", rate_hz);
  RateResult imu = subscribe_and_rate(s, s.imu_palm, "imu_raw/palm", rate_hz);
  RateResult emf = rate_of(std::get<GLOVE_EMF_POSES>(s.streams), rate_hz);
  RateResult tactile = rate_of(std::get<GLOVE_TACTILE>(s.streams), rate_hz);
  return {TopicRateResult{"emf_poses", std::move(emf)}, TopicRateResult{"tactile", std::move(tactile)},
          TopicRateResult{"tactile_zones", std::move(zones)}, TopicRateResult{"imu_raw/palm", std::move(imu)}};
}

asio::awaitable<GlovePumpEvent> glove_pump(GloveStreamSource& s, GloveCtrlC& ctrl_c, rt::Interval& tick) {
  // A listener that could not be set up ends the wait before any stream is touched, so the render
  // loop stops on its first turn.
  if (!ctrl_c) co_return GlovePumpCtrlC{ctrl_c.error()};
  // The argument order is fixed: the index checks below and the offset in stream_event both rely
  // on it.
  auto r = co_await rt::select_random(ctrl_c->on_press(), tick.on_tick(), stream_branch<0>(s), stream_branch<1>(s),
                                      stream_branch<2>(s), stream_branch<3>(s), stream_branch<4>(s), stream_branch<5>(s));
  if (r.index() == 0) co_return GlovePumpCtrlC{};
  if (r.index() == 1) co_return GlovePumpTick{};
  co_return stream_event(s, r, std::make_index_sequence<GLOVE_STREAM_COUNT>{});
}

GloveFrameLogger glove_viewer_logger(GloveLogState& state) {
  return [&state](const GloveFrameItem& item) { return log_glove_frame(state, item); };
}

std::expected<void, Error> GloveLoopEnd::result() const {
  // An error wins over ended streams. Pressing Ctrl+C after all streams ended still gives a
  // failure, while Ctrl+C with a stream open gives success.
  if (error) return std::unexpected(*error);
  if (all_ended) return std::unexpected(Error(std::string(kAllGloveStreamsEnded)));
  return {};
}

// `log` and `sinks` are taken by value so the coroutine keeps its own copies across suspensions;
// the reference parameters are not kept alive by it.
asio::awaitable<GloveLoopEnd> run_glove_render_loop(GloveStreamSource& s, GloveFrameLogger log, GloveCtrlC& ctrl_c,
                                                    std::chrono::nanoseconds period, VizSinks sinks) {
  rt::Interval tick(std::chrono::duration_cast<rt::Duration>(period));
  tick.reset();  // the first tick one period from now
  GloveLoopEnd end;
  for (;;) {
    GlovePumpEvent event = co_await glove_pump(s, ctrl_c, tick);
    if (auto* c = std::get_if<GlovePumpCtrlC>(&event)) {
      if (c->error) {
        end.error = Error(c->error->message()).context("failed to listen for Ctrl+C");
      } else {
        sinks.line("");
        sinks.line("interrupted, disconnecting...");
      }
      co_return end;
    }
    if (std::holds_alternative<GlovePumpTick>(event)) {
      if (!s.slots.new_data) continue;
      s.slots.new_data = false;
      // Items stay in their slots after drawing, so one new frame on any stream redraws the held
      // item of the others too.
      for (const auto& item : s.slots.items) {
        if (!item) continue;
        if (auto r = log(*item); !r) {
          end.error = std::move(r.error()).context("failed to update Velna visualization");
          co_return end;
        }
      }
      continue;
    }
    auto& e = std::get<GlovePumpStream>(event);
    switch (e.result.kind) {
      case GloveStoreKind::Stored:
        // Forgetting the message lets the same problem warn again if it returns after a good
        // frame.
        s.last_message[e.index].reset();
        break;
      case GloveStoreKind::Rejected:
        note_problem(s, e.index, "frame invalid", *e.result.error, sinks);
        break;
      case GloveStoreKind::Failed:
        note_problem(s, e.index, "ended", *e.result.error, sinks);
        // Tested only when a stream fails, and the flag keeps the warning to one. The loop goes on
        // with just Ctrl+C and the tick left to wait for.
        if (!s.slots.any_active() && !end.all_ended) {
          end.all_ended = true;
          sinks.warn(fmt::format("{}; the Viewer is frozen. Press Ctrl+C to stop.", kAllGloveStreamsEnded));
        }
        break;
    }
  }
}

asio::awaitable<void> stop_glove_source(GloveStreamSource& s) {
  if (s.stopped) co_return;
  // Set before the first suspension, so a second call made while the session is still closing
  // returns at once, without waiting for that close.
  s.stopped = true;
  // The comma fold resets the subscriptions in tuple order, before the session they came from is
  // closed.
  std::apply([](auto&... sub) { (sub.reset(), ...); }, s.streams);
  s.tactile_zones.reset();
  s.imu_palm.reset();
  if (s.manager != nullptr && s.device) {
    // The task holds the manager as a raw pointer, so the manager must live until the join below
    // completes.
    auto close = rt::spawn_blocking([manager = s.manager, device = std::move(s.device)]() mutable {
      device::close_device_session(*manager, std::move(device));
    });
    co_await close.join();
  }
  s.device.reset();
  // With the slots cleared, no converted frame outlives the stop.
  s.slots = GloveSlots{};
  s.last_message = {};
}

}  // namespace zarn::cli::viz
