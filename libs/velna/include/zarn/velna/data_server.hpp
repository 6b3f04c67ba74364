#pragma once
// The live stream's sink: an HTTP server from which every browser holds one long GET of "/proxy"
// and reads our message format (FORMAT.md), the stream preamble first.
//
//   auto server = DataServer::start({.host = "127.0.0.1", .allowed_origins = {"http://127.0.0.1:*"}}).value();
//   auto stream = RecordingStreamBuilder("Zarn Glove SN1").open(server).value();
//   ... "velna+http://127.0.0.1:" + std::to_string(server->port()) + "/proxy"
//
// A browser that connects late, or reloads, first gets the history: the recording message, the
// latest layout transmission, the static scene (the latest value of each component at each entity)
// and as much recent timed data as fits the memory limit, then live messages. Each browser has a
// queue of its own: one that reads slowly loses its oldest timed messages (counted), never static
// data or layout, and never slows the logger or another browser.
//
// The server is read-only: "/proxy" answers GET and HEAD (and OPTIONS, the CORS preflight); other
// methods get 405, other paths 404, and nothing a client sends goes anywhere.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn/velna/error.hpp"
#include "zarn/velna/sink.hpp"

namespace zarn::velna {

struct DataServerOptions {
  // The address to listen on: dotted IPv4, or IPv6 without brackets.
  std::string host = "127.0.0.1";
  // 0: the operating system chooses; the server keeps the socket it bound.
  std::uint16_t port = 0;
  // The history's bound in encoded bytes. Static data and the layout stay even past it.
  std::uint64_t memory_limit = 8u << 20;
  // Browser origins answered with CORS headers: exact texts, or "http://{host}:*" for any port.
  std::vector<std::string> allowed_origins = {};
  // Each browser's queue, in bytes; the memory limit when not given.
  std::optional<std::uint64_t> client_queue_bytes = {};
  // Connections served at once; more wait for a free one.
  std::size_t max_connections = 64;
};

struct DataServerStats {
  std::uint64_t history_bytes = 0;
  std::size_t history_messages = 0;
  std::uint64_t history_dropped = 0;  // timed messages that left the history for the memory limit
  std::size_t clients = 0;            // streams being served
};

struct ClientStats {
  std::uint64_t queued_bytes = 0;
  std::uint64_t sent_messages = 0;
  std::uint64_t dropped_messages = 0;  // timed messages this browser lost because it read too slowly
};

class DataServer final : public Sink {
 public:
  // Binds (host, port) and starts serving on a thread of its own. A bind failure is the
  // operating system's error.
  static Result<std::shared_ptr<DataServer>> start(DataServerOptions options);
  ~DataServer() override;

  DataServer(const DataServer&) = delete;
  DataServer& operator=(const DataServer&) = delete;

  // The port the server holds.
  std::uint16_t port() const;

  // Keeps the batch in the history and queues it for every browser; never waits for a browser.
  Result<void> accept(std::span<const PacketPtr> batch) override;

  // Ends every client's stream, closes the socket and joins the server's threads. Later batches are
  // refused.
  void stop();

  DataServerStats stats() const;
  // The browsers being served, in the order they connected.
  std::vector<ClientStats> clients() const;

  struct Impl;

 private:
  explicit DataServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when `origin` matches `pattern`: equal texts, or a pattern ending in ":*" and an origin with
// the same text before it followed by ":" and a port number.
bool origin_matches(std::string_view pattern, std::string_view origin);

}  // namespace zarn::velna
