#pragma once
// Ctrl+C (SIGINT) and SIGTERM for the whole process, and leaving it at once.
//
//   auto listener = rt::CtrlC::listen();              // installs the handling on first use
//   if (!listener) ...listener.error() (std::error_code)...
//   co_await listener->pressed();                     // a press after the listener was made
//   select_random(sub.on_recv(), listener->on_press());
//   if (rt::CtrlC::presses() >= 2) rt::exit_now(130); // a second press: leave without waiting
//
// Once listening, SIGINT no longer ends the process: every listener sees every press. A press
// that comes while nobody waits is kept until the listener is next awaited. exit_now runs the
// flush hooks (registered with on_exit_flush, newest first) and ends the process with _Exit,
// waiting for nothing else. TermSignal is the same for SIGTERM: once listening, SIGTERM no longer
// ends the process either.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt {

namespace detail {
struct SignalSlot;
}

// Sees the signals of one kind that came after it was made.
class SignalListener {
 public:
  // Gives the process's count of the signal when one came that this listener has not reported yet.
  asio::awaitable<std::uint64_t> pressed();

  struct PressBranch {
    using value_type = std::uint64_t;
    SignalListener* l;
    std::optional<std::uint64_t> poll();
    void subscribe(const std::shared_ptr<detail::Waiter>& w);
    void unsubscribe(const detail::Waiter* w);
  };
  PressBranch on_press() { return PressBranch{this}; }

 private:
  friend class CtrlC;
  friend class TermSignal;
  SignalListener(detail::SignalSlot* slot, std::uint64_t seen) : slot_(slot), seen_(seen) {}
  detail::SignalSlot* slot_;
  std::uint64_t seen_;
};
using CtrlCListener = SignalListener;

class CtrlC {
 public:
  static std::expected<SignalListener, std::error_code> listen();
  // Presses since the handling was installed.
  static std::uint64_t presses();
};

class TermSignal {
 public:
  static std::expected<SignalListener, std::error_code> listen();
  // SIGTERMs since the handling was installed.
  static std::uint64_t received();
};

// Registers f to run in exit_now (for example flushing a recording's index).
void on_exit_flush(std::function<void()> f);
[[noreturn]] void exit_now(int code);

}  // namespace zarn::rt
