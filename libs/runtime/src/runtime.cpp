#include "zarn/runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "runtime_core.hpp"
#include "zarn/runtime/detail/wait.hpp"

namespace zarn::rt {

namespace detail {

namespace {
[[noreturn]] void panic(const char* what) {
  std::fprintf(stderr, "zarn runtime: %s\n", what);
  std::abort();
}
}  // namespace

ThreadContext& this_thread_context() {
  thread_local ThreadContext ctx;
  return ctx;
}

RuntimeCore::RuntimeCore(RuntimeKind kind, RuntimeOptions options)
    : kind_(kind),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::shared_ptr<Clock>(SystemClock::instance())),
      // Never a hint of 1: with it Asio keeps what a thread posts in that thread's own queue, out of reach of the
      // threads that stand in for a worker blocked in place (a one-worker runtime would stall), and of the other
      // threads driving a current-thread runtime.
      ctx_(ASIO_CONCURRENCY_HINT_DEFAULT),
      work_(asio::make_work_guard(ctx_)),
      pool_(*this, options_.thread_name, options_.max_blocking_threads) {
  target_ = kind == RuntimeKind::MultiThread ? options_.workers : 0;
}

RuntimeCore::~RuntimeCore() {
  // The suspended tasks go first, while the io_context their frames are posted to still exists.
  waiters_.drop_all();
}

WaiterRegistry* current_waiter_registry() {
  auto* core = this_thread_context().core;
  return core ? &core->waiters() : nullptr;
}

bool RuntimeCore::start() {
  std::lock_guard lock(m_);
  for (std::size_t i = 0; i < target_; ++i) {
    if (!add_serving_thread_locked()) return false;
  }
  return true;
}

// Puts one more thread to serving the io_context: a parked one if there is one, else a new one.
bool RuntimeCore::add_serving_thread_locked() {
  ++serving_;
  if (idle_ > lent_) {
    ++lent_;
    park_cv_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back([this] { runner(); });
  } catch (const std::system_error&) {
    --serving_;
    return false;
  }
  ++live_;
  return true;
}

void RuntimeCore::runner() {
  ThreadContextScope scope(this, RuntimeKind::MultiThread);
  set_current_thread_name(options_.thread_name);
  // One run for the thread's whole life: each run of Asio's loop makes the thread's cache of handler memory afresh
  // and frees it as it returns, so a loop of run_one allocated anew the blocks that every handler needs (three for
  // each frame of a stream). A stand-in that goes back to rest parks inside its retire handler.
  ctx_.run();
  std::lock_guard lock(m_);
  --live_;
  exit_cv_.notify_all();
}

void RuntimeCore::retire_one() {
  asio::post(ctx_, [this] {
    // A worker driving the context from inside a handler (block_on in place) must not park there: the task it
    // waits for would wait with it. The retirement goes to whichever worker takes it next at its top.
    auto& here = this_thread_context();
    if (here.driving > 0) {
      here.retire_owed = true;
      return;
    }
    std::unique_lock lock(m_);
    if (stopping_ || serving_ <= target_) return;
    --serving_;
    // Parked here, the thread holds nothing of the io_context: its other threads serve it meanwhile.
    ++idle_;
    park_cv_.wait(lock, [&] { return lent_ > 0 || stopping_; });
    --idle_;
    if (!stopping_) --lent_;
  });
}

void RuntimeCore::block_in_place(std::move_only_function<void()>& f) {
  {
    std::lock_guard lock(m_);
    --serving_;
    // Without a stand-in the runtime still has the threads it had; only a failed spawn lands here.
    while (!stopping_ && serving_ < target_ && add_serving_thread_locked()) {
    }
  }
  struct Restore {
    RuntimeCore* core;
    ~Restore() {
      std::lock_guard lock(core->m_);
      ++core->serving_;
      if (core->serving_ > core->target_) core->retire_one();
    }
  } restore{this};
  f();
}

void RuntimeCore::drive_until(const TaskStateBase& st) {
  if (this_thread_context().core == this) panic("block_on called inside its own current-thread runtime");
  // Several threads may drive it at once (each for its own task); the work guard keeps it from
  // running out of work, so it never needs a restart, which would race with the others.
  ThreadContextScope scope(this, RuntimeKind::CurrentThread);
  InlineRunPause pause;
  while (!st.finished()) {
    if (ctx_.run_one() == 0 && ctx_.stopped()) break;
  }
  // Handlers this thread deferred to itself (Asio's continuations) reach the shared queue on
  // leaving without waking anyone: wake another driver for them.
  asio::post(ctx_, [] {});
}

// The wait is bounded so that a task finished by another thread (a stand-in lent for a plain block_in_place)
// is seen without a handler of its own to wake this one.
constexpr std::chrono::milliseconds kDriveInPlacePoll{5};

void RuntimeCore::drive_in_place(const TaskStateBase& st) {
  // The resumption this thread deferred to itself is posted first: it must not wait for the handler now blocked.
  InlineRunPause pause;
  struct Driving {
    RuntimeCore* core;
    ThreadContext& here = this_thread_context();
    explicit Driving(RuntimeCore* c) : core(c) { ++here.driving; }
    ~Driving() {
      if (--here.driving == 0 && std::exchange(here.retire_owed, false)) core->retire_one();
    }
  } driving(this);
  while (!st.finished()) {
    if (ctx_.run_one_for(kDriveInPlacePoll) == 0 && ctx_.stopped()) break;
  }
}

bool RuntimeCore::shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(m_);
    if (stopped_) return true;
    stopped_ = stopping_ = true;
    park_cv_.notify_all();
  }
  work_.reset();
  ctx_.stop();
  bool pool_done = pool_.stop(deadline);
  std::unique_lock lock(m_);
  bool done = exit_cv_.wait_until(lock, deadline, [&] { return live_ == 0; });
  auto threads = std::move(threads_);
  lock.unlock();
  for (auto& t : threads) {
    if (done && t.get_id() != std::this_thread::get_id()) {
      t.join();
    } else {
      t.detach();
    }
  }
  if (!pool_done) pool_.detach_all();
  if (done && pool_done) {
    // Nothing runs the suspended tasks and the queued handlers any more, and their frames may hold the runtime
    // itself (a task's state often keeps a handle to the runtime it runs on): left to the destructor, they would
    // keep it, its io_context and the resolver's thread for good. So they go now, unrun, as they would then.
    waiters_.drop_all();
    ctx_.shutdown();
  }
  return done && pool_done;
}

BlockingPool::BlockingPool(RuntimeCore& core, std::string name, std::size_t max_threads)
    : core_(core), name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(m_);
  if (stopping_) return;  // the job is dropped unrun: its task reports aborted
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  if (live_ >= max_threads_) return;  // a busy thread takes it when it is done
  auto id = next_id_++;
  try {
    threads_.emplace_back(id, std::thread([this, id] { worker(id); }));
    ++live_;
  } catch (const std::system_error&) {
    if (live_ == 0) panic("cannot start a blocking-pool thread");
  }
}

void BlockingPool::worker(std::size_t id) {
  ThreadContextScope scope(&core_, RuntimeKind::None);
  set_current_thread_name(name_);
  std::unique_lock lock(m_);
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_ || !got) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --live_;
  if (stopping_) {
    finished_.push_back(id);  // stop() joins it
  } else {
    // Retired after idling: nothing may ever join it (a runtime that lives to the end of the process stops no
    // pool), so it detaches itself. It touches no pool state after the lock is released.
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](auto& p) { return p.first == id; });
    it->second.detach();
    threads_.erase(it);
  }
  exit_cv_.notify_all();
}

void BlockingPool::reap_locked() {
  for (auto id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [id](auto& p) { return p.first == id; });
    if (it == threads_.end()) continue;
    it->second.join();  // it has left the lock for good: this waits only for its exit
    threads_.erase(it);
  }
  finished_.clear();
}

bool BlockingPool::stop(std::chrono::steady_clock::time_point deadline) {
  std::deque<std::move_only_function<void()>> dropped;
  std::unique_lock lock(m_);
  stopping_ = true;
  dropped.swap(jobs_);
  cv_.notify_all();
  bool done = exit_cv_.wait_until(lock, deadline, [&] { return live_ == 0; });
  if (done) reap_locked();
  lock.unlock();
  return done;
}

void BlockingPool::detach_all() {
  std::lock_guard lock(m_);
  for (auto& [id, t] : threads_) t.detach();
  threads_.clear();
}

void block_in_place_raw(std::move_only_function<void()> f) {
  InlineRunPause pause;
  auto* core = this_thread_context().core;
  if (core == nullptr || this_thread_context().kind != RuntimeKind::MultiThread) {
    f();
    return;
  }
  core->block_in_place(f);
}

void post_blocking(Runtime& rt, std::move_only_function<void()> job) { rt.core().pool().post(std::move(job)); }

Runtime& runtime_or_abort(const char* what) {
  auto* core = this_thread_context().core;
  if (core == nullptr) {
    std::fprintf(stderr, "zarn runtime: %s called outside a runtime\n", what);
    std::abort();
  }
  auto rt = core->runtime();
  if (!rt) panic("runtime is shutting down");
  return *rt;
}

void drive_until(Runtime& rt, const TaskStateBase& st) { rt.core().drive_until(st); }
bool drives_when_blocking(const Runtime& rt) { return rt.core().drives_when_blocking(); }
void drive_in_place(Runtime& rt, const TaskStateBase& st) { rt.core().drive_in_place(st); }

void start_task(Runtime& rt, const std::shared_ptr<TaskStateBase>& st, asio::awaitable<void> task) {
  auto strand = rt.make_strand();
  st->bind(strand);
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(st->slot(), TaskCompletion(st)));
}

template JoinHandle<void> spawn_on<void>(Runtime&, asio::awaitable<void>);
template void unwrap<void>(JoinResult<void>);

}  // namespace detail

std::string_view to_string(RuntimeError e) {
  switch (e) {
    case RuntimeError::CurrentThreadRuntimeNotSupported:
      return "Sync API not supported in current-thread runtime. Please use async API instead.";
    case RuntimeError::ThreadSpawnFailed:
      return "could not start a runtime thread";
  }
  return "unknown runtime error";
}

Runtime::Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

namespace {
std::atomic<std::size_t> worker_limit{0};
}  // namespace

void limit_workers(std::size_t most) { worker_limit.store(most); }

std::expected<std::shared_ptr<Runtime>, RuntimeError> Runtime::multi_thread(RuntimeOptions options) {
  if (options.workers == 0) options.workers = std::max(1u, std::thread::hardware_concurrency());
  if (const std::size_t most = worker_limit.load(); most > 0) options.workers = std::min(options.workers, most);
  auto core = std::make_shared<detail::RuntimeCore>(RuntimeKind::MultiThread, std::move(options));
  std::shared_ptr<Runtime> rt(new Runtime(core));
  core->set_runtime(rt);
  if (!core->start()) return std::unexpected(RuntimeError::ThreadSpawnFailed);
  return rt;
}

std::shared_ptr<Runtime> Runtime::current_thread(RuntimeOptions options) {
  auto core = std::make_shared<detail::RuntimeCore>(RuntimeKind::CurrentThread, std::move(options));
  std::shared_ptr<Runtime> rt(new Runtime(core));
  core->set_runtime(rt);
  return rt;
}

std::shared_ptr<Runtime> Runtime::current() {
  auto* core = detail::this_thread_context().core;
  return core ? core->runtime() : nullptr;
}

namespace {
// A thread of the runtime cannot wait for itself: a helper thread finishes the shutdown.
void shutdown_from_outside(const std::shared_ptr<detail::RuntimeCore>& core) {
  std::thread([core] { core->shutdown(std::chrono::steady_clock::time_point::max()); }).detach();
}
}  // namespace

Runtime::~Runtime() {
  if (core_->owns_this_thread()) {
    shutdown_from_outside(core_);
    return;
  }
  core_->shutdown(std::chrono::steady_clock::time_point::max());
}

bool Runtime::shutdown(std::chrono::milliseconds timeout) {
  if (core_->owns_this_thread()) {
    shutdown_from_outside(core_);
    return false;
  }
  bool done = core_->shutdown(std::chrono::steady_clock::now() + timeout);
  if (!done) {
    // Threads still run on it: keep the core alive for them; the process is about to exit anyway.
    static std::mutex m;
    static auto* kept = new std::vector<std::shared_ptr<detail::RuntimeCore>>;
    std::lock_guard lock(m);
    kept->push_back(core_);
  }
  return done;
}

RuntimeKind Runtime::kind() const { return core_->kind(); }
Clock& Runtime::clock() const { return core_->clock(); }
asio::io_context& Runtime::context() const { return core_->ctx(); }
asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(core_->ctx()); }

RuntimeKind current_runtime_kind() { return detail::this_thread_context().kind; }

template void Runtime::block_on<void>(asio::awaitable<void>);

}  // namespace zarn::rt
