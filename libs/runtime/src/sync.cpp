/*
 * Implements cancellation tokens that pass a cancel on to their children, and a mutex that
 * coroutines can wait for. Each keeps its flag and its wait queue under one std::mutex, and
 * subscribe checks the flag again under it, so a change since the last poll is not missed. A wake
 * hands nothing over: unlock leaves the mutex free and wakes one waiter, and another caller may
 * lock it first.
 */
#include "zarn/runtime/cancel.hpp"
#include "zarn/runtime/mutex.hpp"

namespace zarn::rt {

struct CancellationToken::State {
  std::mutex m;
  bool cancelled = false;
  detail::WaitQueue waiters;
  std::vector<std::weak_ptr<State>> children;
};

CancellationToken::CancellationToken() : st_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(st_->m);
    if (st_->cancelled) return;
    st_->cancelled = true;
    st_->waiters.wake_all();
    children.swap(st_->children);
  }
  // Children are cancelled after the parent's lock is released, so the recursion never holds two
  // states' locks at once.
  for (auto& c : children) {
    if (auto s = c.lock()) CancellationToken(std::move(s)).cancel();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(st_->m);
  return st_->cancelled;
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  std::lock_guard lock(st_->m);
  // Checked under the lock that cancel takes to swap the list out: the child is either in that
  // list or starts cancelled.
  if (st_->cancelled) {
    child->cancelled = true;
  } else {
    // Keeps a long-lived parent from collecting entries for children that are gone.
    std::erase_if(st_->children, [](const auto& w) { return w.expired(); });
    st_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

std::optional<Cancelled> CancellationToken::CancelledBranch::poll() const {
  std::lock_guard lock(st->m);
  if (st->cancelled) return Cancelled{};
  return std::nullopt;
}

void CancellationToken::CancelledBranch::subscribe(const std::shared_ptr<detail::Waiter>& w) const {
  std::lock_guard lock(st->m);
  if (st->cancelled) {
    w->wake();
    return;
  }
  st->waiters.add(w);
}

void CancellationToken::CancelledBranch::unsubscribe(const detail::Waiter* w) const {
  std::lock_guard lock(st->m);
  st->waiters.remove(w);
}

asio::awaitable<void> CancellationToken::cancelled() const { co_await detail::await_one(on_cancelled()); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(st_->m);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(st_->m);
  st_->locked = false;
  st_->waiters.wake_one();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return detail::await_one(on_lock()); }

void AsyncMutex::LockBranch::subscribe(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard lock(m->st_->m);
  if (!m->st_->locked) {
    w->wake();
    return;
  }
  m->st_->waiters.add(w);
}

void AsyncMutex::LockBranch::unsubscribe(const detail::Waiter* w) {
  std::lock_guard lock(m->st_->m);
  m->st_->waiters.remove(w);
}

// For a waiter that was woken but did not take the lock. wake_one has already removed it from the
// queue, so without this the others could sleep beside a free mutex. If the mutex is locked, its
// holder's unlock wakes the next.
void AsyncMutex::LockBranch::forward_wakeup() {
  std::lock_guard lock(m->st_->m);
  if (!m->st_->locked) m->st_->waiters.wake_one();
}

}  // namespace zarn::rt
