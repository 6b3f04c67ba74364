#include "infra/process_exit.hpp"

#include <atomic>

namespace zarn::cli::infra {
namespace {
// Relaxed is enough: flows set it before the asynchronous main returns, and its completion orders the read.
std::atomic<bool> g_exit_without_waiting{false};
}  // namespace

void set_exit_without_waiting() { g_exit_without_waiting.store(true, std::memory_order_relaxed); }
bool exit_without_waiting() { return g_exit_without_waiting.load(std::memory_order_relaxed); }

}  // namespace zarn::cli::infra
