// Channel throughput: broadcast fan-out and MPSC, each against a plain std::mutex + std::deque
// queue doing the same work in the same run; and the cost of one wake and resumption of a waiting task, in a
// ping-pong against the same between two plain threads.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "zarn/runtime/broadcast.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/runtime.hpp"

namespace {

using namespace zarn;

constexpr std::uint64_t kValues = 1'000'000;
constexpr int kReceivers = 8;
constexpr int kProducers = 4;
constexpr std::size_t kCapacity = 1024;

// The reference: a bounded queue behind one std::mutex.
template <class T>
class MutexQueue {
 public:
  explicit MutexQueue(std::size_t cap) : cap_(cap) {}
  // Wakes the other side only when the queue leaves the empty or the full state.
  void push(T v) {
    std::unique_lock lock(m_);
    not_full_.wait(lock, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    if (q_.size() == 1) not_empty_.notify_all();
  }
  T pop() {
    std::unique_lock lock(m_);
    not_empty_.wait(lock, [&] { return !q_.empty(); });
    T v = std::move(q_.front());
    q_.pop_front();
    if (q_.size() == cap_ - 1) not_full_.notify_all();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  std::size_t cap_;
};

rt::RuntimeHandle bench_runtime(std::size_t workers) {
  rt::RuntimeOptions o;
  o.workers = workers;
  o.thread_name = "bench";
  return rt::Runtime::multi_thread(std::move(o)).value();
}

asio::awaitable<std::uint64_t> count_all(rt::broadcast::Receiver<std::uint64_t> rx) {
  std::uint64_t got = 0;
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      ++got;
    } else if (r.error().is_closed()) {
      co_return got;
    }
  }
}

// Broadcast: one plain-thread sender, 8 receiving tasks on a 4-worker runtime. The capacity holds
// every value, so nothing lags and every receiver gets all of them.
void BM_BroadcastFanOut_Tasks(benchmark::State& state) {
  auto rt = bench_runtime(4);
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    auto [tx, rx] = rt::broadcast::channel<std::uint64_t>(kValues);
    std::vector<rt::JoinHandle<std::uint64_t>> hs;
    for (int i = 0; i < kReceivers; ++i) hs.push_back(rt::spawn(rt, count_all(rx.resubscribe())));
    { auto gone = std::move(rx); }
    for (std::uint64_t v = 0; v < kValues; ++v) (void)tx.send(v);
    { auto gone = std::move(tx); }
    for (auto& h : hs) delivered += h.join_blocking().value();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  state.counters["delivered/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BroadcastFanOut_Tasks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same with 8 plain receiving threads.
void BM_BroadcastFanOut_Threads(benchmark::State& state) {
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    auto [tx, rx] = rt::broadcast::channel<std::uint64_t>(kValues);
    std::vector<std::thread> ts;
    std::vector<std::uint64_t> got(kReceivers, 0);
    for (int i = 0; i < kReceivers; ++i) {
      ts.emplace_back([r = rx.resubscribe(), &n = got[i]]() mutable {
        while (r.blocking_recv()) ++n;
      });
    }
    { auto gone = std::move(rx); }
    for (std::uint64_t v = 0; v < kValues; ++v) (void)tx.send(v);
    { auto gone = std::move(tx); }
    for (auto& t : ts) t.join();
    for (auto n : got) delivered += n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  state.counters["delivered/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BroadcastFanOut_Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A realistic capacity: slow receivers lose the oldest values; reports how many were lost.
void BM_BroadcastFanOut_Capacity1024(benchmark::State& state) {
  std::uint64_t delivered = 0, lost = 0;
  for (auto _ : state) {
    auto [tx, rx] = rt::broadcast::channel<std::uint64_t>(kCapacity);
    std::vector<std::thread> ts;
    std::vector<std::uint64_t> got(kReceivers, 0), lagged(kReceivers, 0);
    for (int i = 0; i < kReceivers; ++i) {
      ts.emplace_back([r = rx.resubscribe(), &n = got[i], &l = lagged[i]]() mutable {
        for (;;) {
          auto v = r.blocking_recv();
          if (v) {
            ++n;
          } else if (v.error().is_lagged()) {
            l += v.error().lagged;
          } else {
            return;
          }
        }
      });
    }
    { auto gone = std::move(rx); }
    for (std::uint64_t v = 0; v < kValues; ++v) (void)tx.send(v);
    { auto gone = std::move(tx); }
    for (auto& t : ts) t.join();
    for (int i = 0; i < kReceivers; ++i) delivered += got[i], lost += lagged[i];
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  state.counters["delivered/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["lost"] = benchmark::Counter(static_cast<double>(lost), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BroadcastFanOut_Capacity1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Reference fan-out: one mutex queue per receiver thread, the sender pushes into all eight.
void BM_FanOut_MutexDeque(benchmark::State& state) {
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<MutexQueue<std::uint64_t>>> qs;
    for (int i = 0; i < kReceivers; ++i) qs.push_back(std::make_unique<MutexQueue<std::uint64_t>>(kValues + 1));
    std::vector<std::thread> ts;
    std::vector<std::uint64_t> got(kReceivers, 0);
    for (int i = 0; i < kReceivers; ++i) {
      ts.emplace_back([&q = *qs[i], &n = got[i]] {
        while (q.pop() != UINT64_MAX) ++n;
      });
    }
    for (std::uint64_t v = 0; v < kValues; ++v) {
      for (auto& q : qs) q->push(v);
    }
    for (auto& q : qs) q->push(UINT64_MAX);
    for (auto& t : ts) t.join();
    for (auto n : got) delivered += n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
  state.counters["delivered/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOut_MutexDeque)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// MPSC: 4 producers x 250,000 values into one consumer through a queue of capacity 1024.
void BM_Mpsc_Threads(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = rt::mpsc::channel<std::uint64_t>(kCapacity);
    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; ++p) {
      ts.emplace_back([tx = tx] {
        for (std::uint64_t v = 0; v < kValues / kProducers; ++v) (void)tx.blocking_send(v);
      });
    }
    { auto gone = std::move(tx); }
    std::uint64_t n = 0;
    while (rx.blocking_recv()) ++n;
    for (auto& t : ts) t.join();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_Mpsc_Threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

asio::awaitable<void> produce(rt::mpsc::Sender<std::uint64_t> tx, std::uint64_t n) {
  for (std::uint64_t v = 0; v < n; ++v) (void)co_await tx.send(v);
}
asio::awaitable<std::uint64_t> consume(rt::mpsc::Receiver<std::uint64_t> rx) {
  std::uint64_t n = 0;
  while (auto v = co_await rx.recv()) ++n;
  co_return n;
}

// The same with producer and consumer tasks on a 4-worker runtime.
void BM_Mpsc_Tasks(benchmark::State& state) {
  auto rt = bench_runtime(4);
  for (auto _ : state) {
    auto [tx, rx] = rt::mpsc::channel<std::uint64_t>(kCapacity);
    auto c = rt::spawn(rt, consume(std::move(rx)));
    for (int p = 0; p < kProducers; ++p) rt::spawn(rt, produce(tx, kValues / kProducers));
    { auto gone = std::move(tx); }
    benchmark::DoNotOptimize(c.join_blocking().value());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_Mpsc_Tasks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Mpsc_MutexDeque(benchmark::State& state) {
  for (auto _ : state) {
    MutexQueue<std::uint64_t> q(kCapacity);
    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; ++p) {
      ts.emplace_back([&q] {
        for (std::uint64_t v = 0; v < kValues / kProducers; ++v) q.push(v);
        q.push(UINT64_MAX);
      });
    }
    std::uint64_t n = 0;
    for (int ended = 0; ended < kProducers;) {
      if (q.pop() == UINT64_MAX) {
        ++ended;
      } else {
        ++n;
      }
    }
    for (auto& t : ts) t.join();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}
BENCHMARK(BM_Mpsc_MutexDeque)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Ping-pong: every value waits in its channel for a task that is suspended on it, so each one is one wake and
// one resumption of a coroutine. Two tasks on a 2-worker runtime against two plain threads passing the same values
// through the mutex queue.
constexpr std::uint64_t kRounds = 100'000;

asio::awaitable<void> ping(rt::mpsc::Sender<std::uint64_t> tx, rt::mpsc::Receiver<std::uint64_t> rx) {
  for (std::uint64_t v = 0; v < kRounds; ++v) {
    (void)co_await tx.send(v);
    (void)co_await rx.recv();
  }
}
asio::awaitable<void> pong(rt::mpsc::Sender<std::uint64_t> tx, rt::mpsc::Receiver<std::uint64_t> rx) {
  while (auto v = co_await rx.recv()) (void)co_await tx.send(*v);
}

void BM_PingPong_Tasks(benchmark::State& state) {
  auto rt = bench_runtime(2);
  for (auto _ : state) {
    auto [to_pong, pong_rx] = rt::mpsc::channel<std::uint64_t>(1);
    auto [to_ping, ping_rx] = rt::mpsc::channel<std::uint64_t>(1);
    auto b = rt::spawn(rt, pong(std::move(to_ping), std::move(pong_rx)));
    auto a = rt::spawn(rt, ping(std::move(to_pong), std::move(ping_rx)));
    (void)a.join_blocking();
    (void)b.join_blocking();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRounds * 2));
}
BENCHMARK(BM_PingPong_Tasks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PingPong_MutexDeque(benchmark::State& state) {
  for (auto _ : state) {
    MutexQueue<std::uint64_t> there(1), back(1);
    std::thread t([&] {
      for (std::uint64_t v; (v = there.pop()) != UINT64_MAX;) back.push(v);
    });
    for (std::uint64_t v = 0; v < kRounds; ++v) {
      there.push(v);
      benchmark::DoNotOptimize(back.pop());
    }
    there.push(UINT64_MAX);
    t.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRounds * 2));
}
BENCHMARK(BM_PingPong_MutexDeque)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
