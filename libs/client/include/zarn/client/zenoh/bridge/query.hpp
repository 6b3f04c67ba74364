#pragma once
// The answers of a device bridge to other processes' queries. The queryables' callbacks only enqueue (three
// bounded queues: resource, capability, rejected); one worker answers them, with at most 4 device GETs in
// flight, each on a blocking thread. Refusals are error replies with fixed texts; a query that has waited
// more than a second is told the device is busy. On shutdown every query still queued, and every GET that
// ends after the flag, is answered "device_error:Disconnected".

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/capability/model.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/zenoh/capability/bridge_pages.hpp"
#include "zarn/client/zenoh/session.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/watch.hpp"

namespace zarn::client::zenoh {

inline constexpr std::string_view kBridgeQueryTarget = "zarn_client::zenoh::bridge::query";

inline constexpr std::string_view kReplyNotExact = "unsupported: bridge queries require an exact resource path";
inline constexpr std::string_view kReplyUnsupportedCapability = "unsupported capability query";
inline constexpr std::string_view kReplyNotFound = "not_found: unknown bridge resource";
inline constexpr std::string_view kReplyDirectOnly =
    "direct_only: device is already controlled by another process. Only one writer allowed \xE2\x80\x94 close that "
    "process and reconnect to take over.";
inline constexpr std::string_view kReplyNotReadable = "unsupported: resource is not readable";
inline constexpr std::string_view kReplyBusy = "busy: device is busy; try again later";
inline constexpr std::string_view kReplyRequestFailed = "device_error: request failed";
inline constexpr std::string_view kReplyDisconnected = "device_error:Disconnected";

inline constexpr std::size_t kBridgeQueueCapacity = 64;
inline constexpr std::size_t kMaxBridgeGets = 4;
inline constexpr auto kMaxQueryAge = std::chrono::seconds(1);

struct QueuedQuery {
  Query query;
  std::chrono::steady_clock::time_point arrival;
};

struct BridgeQueues {
  rt::mpsc::Sender<QueuedQuery> resource_tx;
  rt::mpsc::Receiver<QueuedQuery> resource_rx;
  rt::mpsc::Sender<QueuedQuery> capability_tx;
  rt::mpsc::Receiver<QueuedQuery> capability_rx;
  rt::mpsc::Sender<Query> rejected_tx;
  rt::mpsc::Receiver<Query> rejected_rx;

  static BridgeQueues create(std::size_t capacity = kBridgeQueueCapacity);
};

// Resource path without its leading '/' -> its row; of two rows with one path the later wins.
using BridgeResourceTable = std::map<std::string, ResourceEntry, std::less<>>;
BridgeResourceTable bridge_resource_table(const std::vector<ResourceEntry>& resources);

// The callback of both queryables: never waits. A query its own queue refuses goes to the rejected queue;
// one the rejected queue refuses too is dropped unanswered.
void on_bridge_query(const rt::mpsc::Sender<QueuedQuery>& own, const rt::mpsc::Sender<Query>& rejected, Query query);

// What the worker answers with; shared read-only with its GET tasks.
struct BridgeQueryContext {
  BridgeResourceTable resources;
  std::string key_prefix;  // "zarn/<sn>/"
  std::shared_ptr<const CapabilityPages> pages;
  std::shared_ptr<ClientDevice> device;
  rt::RuntimeHandle runtime;  // where GET tasks run and block
};

// Runs until the shutdown flag is true (or its senders are gone), then drains the queues and waits for
// the GETs in flight. Owns the queryables: they are undeclared when it ends.
asio::awaitable<void> bridge_query_worker(BridgeQueues queues, std::vector<Queryable> queryables,
                                          std::shared_ptr<const BridgeQueryContext> context,
                                          rt::watch::Receiver<bool> shutdown);

}  // namespace zarn::client::zenoh
