/*
 * Records how a task ends and tells those who join it. The finish functions take the mutex and
 * return if the task is already done, so the first end stands; finish_locked then wakes the
 * joiners. abort only asks: it sets a flag and, for a task with a strand, posts the cancellation
 * there.
 */
#include "zarn/runtime/task.hpp"

#include <system_error>

namespace zarn::rt {

namespace {
std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// An exception_ptr can only be examined by rethrowing it; anything but a std::system_error gives
// false.
bool is_operation_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace

JoinError JoinError::failed(std::exception_ptr e) {
  // The text is taken before e is moved into the error.
  auto message = describe(e);
  return JoinError(Kind::Failed, std::move(message), std::move(e));
}

std::string JoinError::to_string() const {
  return is_aborted() ? std::string("task was aborted") : "task failed: " + message_;
}

namespace detail {

void TaskStateBase::abort() {
  std::lock_guard lock(m_);
  if (done_ || abort_requested_) return;
  abort_requested_ = true;
  if (!strand_) return;  // a blocking job: it checks the flag before it starts
  // A cancellation signal is not thread-safe, so it is emitted on the task's strand. The task may
  // end before this handler runs, hence the second check; the captured pointer keeps the state
  // alive until then.
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskStateBase::finished() const {
  std::lock_guard lock(m_);
  return done_;
}

bool TaskStateBase::abort_requested() const {
  std::lock_guard lock(m_);
  return abort_requested_;
}

void TaskStateBase::finish_exception(std::exception_ptr e) {
  std::lock_guard lock(m_);
  if (done_) return;
  // An abort ends a task with operation_aborted; a task that was never aborted failed.
  if (abort_requested_ || is_operation_aborted(e)) {
    set_error_locked(JoinError::aborted());
  } else {
    set_error_locked(JoinError::failed(std::move(e)));
  }
  finish_locked();
}

// Gives joiners an aborted error when the task goes away without a result, so they do not wait
// forever.
void TaskStateBase::finish_dropped() {
  std::lock_guard lock(m_);
  if (done_) return;
  set_error_locked(JoinError::aborted());
  finish_locked();
}

// Call with m_ held and the outcome already stored, since done_ announces that it is there.
void TaskStateBase::finish_locked() {
  done_ = true;
  strand_ = {};  // a handle may outlive the runtime; the strand must not
  joiners_.wake_all();
}

void TaskStateBase::subscribe(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(m_);
  // wake_all has already run for a finished task, so a late joiner must be woken here or it would
  // sleep on.
  if (done_) {
    w->wake();
    return;
  }
  joiners_.add(w);
}

void TaskStateBase::unsubscribe(const Waiter* w) {
  std::lock_guard lock(m_);
  joiners_.remove(w);
}

template class TaskState<void>;
template asio::awaitable<void> run_task<void>(std::shared_ptr<TaskState<void>>, asio::awaitable<void>);

}  // namespace detail
}  // namespace zarn::rt
