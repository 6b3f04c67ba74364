/*
 * Sends each feedback event to the output chosen when the renderer was made. The event becomes a
 * view on the caller's thread; the plain outputs print it there, while the live one queues it for
 * a display thread. finish_hand_model_renderer, or else the destructor, closes the output once,
 * guarded by the finished flag. For the live display that means queueing the outcome if there is
 * one, dropping the sender and joining the thread, and then printing its warnings.
 */
#include "commands/calib/hand_model/render.hpp"

#include <exception>
#include <thread>
#include <variant>

#include "commands/calib/hand_model/linear_lines.hpp"
#include "commands/calib/hand_model/live_display.hpp"
#include "console/lines.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::cli::calib::hand_model {
namespace {

using Message = std::variant<HandModelProgressView, HandModelOutcome>;

// The live display on its own thread: views in, the outcome last.
class LiveThread {
 public:
  explicit LiveThread(std::optional<console::PictureSide> side)
      : LiveThread(side, rt::mpsc::unbounded_channel<Message>()) {}
  // The thread holds this object's address, so the object must stay in place. Deleting the copies
  // also rules out moves, which is why the renderer keeps it behind a unique_ptr.
  LiveThread(const LiveThread&) = delete;
  LiveThread& operator=(const LiveThread&) = delete;
  ~LiveThread() { (void)finish(std::nullopt); }

  void send(HandModelProgressView view) {
    // The send result is dropped: if the display has already stopped on an error, its warning
    // comes out of finish.
    if (tx_) (void)tx_->blocking_send(std::move(view));
  }

  // The warnings of the thread: its failure and the capture's. Without an outcome (the command is unwinding)
  // the display only gives stderr back.
  std::vector<std::string> finish(std::optional<HandModelOutcome> outcome) {
    if (outcome && tx_) (void)tx_->blocking_send(std::move(*outcome));
    tx_.reset();  // ends the display's loop
    // After the join the thread can no longer write warnings_, so it is read without a lock. A
    // second call, such as the destructor's, finds no sender and nothing to join.
    if (thread_.joinable()) thread_.join();
    return std::move(warnings_);
  }

 private:
  using Channel = std::pair<rt::mpsc::Sender<Message>, rt::mpsc::Receiver<Message>>;
  LiveThread(std::optional<console::PictureSide> side, Channel channel) : tx_(std::move(channel.first)) {
    // Started in the body, once warnings_ and the other members exist, because the thread may use
    // them at once.
    thread_ = std::thread([this, side, rx = std::move(channel.second)] { tty_render_thread(side, rx); });
  }

  void tty_render_thread(std::optional<console::PictureSide> side, const rt::mpsc::Receiver<Message>& rx) {
    rt::set_current_thread_name("hand-model-tty-render");
    // An exception leaving a thread's function would end the process, so a std::exception is
    // turned into a warning.
    try {
      // Leaving this scope by any path (an exception's included) stops the capture.
      LiveDisplay display(side);
      // An empty receive means the sender was dropped without an outcome; the loop then ends and
      // the display is destroyed.
      while (auto message = rx.blocking_recv()) {
        if (auto* view = std::get_if<HandModelProgressView>(&*message)) {
          display.render_human_progress(*view);
          continue;
        }
        if (auto warning = display.render_human_outcome(std::get<HandModelOutcome>(*message)))
          warnings_.push_back(*warning);
        return;
      }
    } catch (const std::exception& e) {
      warnings_.push_back(std::string("hand model progress rendering failed: ") + e.what());
    }
  }

  std::optional<rt::mpsc::Sender<Message>> tx_;
  std::thread thread_;
  std::vector<std::string> warnings_;
};

// The JSON modes keep stdout for their records, and the wearer is told the poses on stderr as in an unattended
// human run: a calibration nobody can follow cannot succeed.
struct Json {
  LinearLines lines;
};
// Same contents as Json; the separate type is what lets the variant tell the two modes apart.
struct JsonLines {
  LinearLines lines;
};

}  // namespace

struct HandModelRenderer::Impl {
  std::variant<Json, JsonLines, LinearLines, std::unique_ptr<LiveThread>> variant;
  bool finished = false;
};

HandModelRenderer::HandModelRenderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HandModelRenderer::HandModelRenderer(HandModelRenderer&&) noexcept = default;
HandModelRenderer& HandModelRenderer::operator=(HandModelRenderer&&) noexcept = default;
HandModelRenderer::~HandModelRenderer() {
  // A moved-from renderer has no impl_, and a finished one has nothing left to close.
  if (!impl_ || impl_->finished) return;
  impl_->finished = true;
  if (auto* live = std::get_if<std::unique_ptr<LiveThread>>(&impl_->variant))
    for (const std::string& warning : (*live)->finish(std::nullopt)) console::print_warning(warning);
}

HandModelRenderer hand_model_renderer_new(OutputMode mode, bool interactive, std::optional<console::PictureSide> side) {
  auto impl = std::make_unique<HandModelRenderer::Impl>();
  // The JSON modes are tested before interactive, so a terminal does not bring up the live display
  // for them.
  if (mode == OutputMode::Json) {
    impl->variant.emplace<Json>();
  } else if (mode == OutputMode::Jsonl) {
    impl->variant.emplace<JsonLines>();
  } else if (interactive) {
    impl->variant = std::make_unique<LiveThread>(side);
  } else {
    impl->variant.emplace<LinearLines>();
  }
  return HandModelRenderer(std::move(impl));
}

std::expected<void, Error> render_hand_model_event(HandModelRenderer& renderer,
                                                   const report::calibration::DeviceIdentity& device,
                                                   const report::calibration::UserIdentity& user,
                                                   const sdk::ExecutorFeedback& event) {
  auto& impl = renderer.impl();
  if (impl.finished) return {};
  const sdk::CalibrateProgressView feedback = sdk::parse_calibrate_feedback(event);
  HandModelProgressView view = progress_view_from_feedback(feedback);
  if (auto* json = std::get_if<Json>(&impl.variant)) {
    json->lines.render(view);
  } else if (auto* jsonl = std::get_if<JsonLines>(&impl.variant)) {
    jsonl->lines.render(view);
    // Of the outputs, only this one can return an error. The wearer's lines are already out by
    // then.
    return report::calibration::emit_event(OutputMode::Jsonl, progress_event_from_feedback(device, user, feedback));
  } else if (auto* linear = std::get_if<LinearLines>(&impl.variant)) {
    linear->render(view);
  } else {
    // Queued, not drawn: success here says nothing about the display, whose errors surface when it
    // is finished.
    std::get<std::unique_ptr<LiveThread>>(impl.variant)->send(std::move(view));
  }
  return {};
}

void finish_hand_model_renderer(HandModelRenderer& renderer, const HandModelOutcome& outcome) {
  auto& impl = renderer.impl();
  if (impl.finished) return;
  // Set before the work, so that the destructor does not close the output a second time.
  impl.finished = true;
  if (auto* live = std::get_if<std::unique_ptr<LiveThread>>(&impl.variant)) {
    for (const std::string& warning : (*live)->finish(outcome)) console::print_warning(warning);
  }
}

}  // namespace zarn::cli::calib::hand_model
