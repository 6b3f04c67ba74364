#pragma once
// The loopback HTTP server of the tests (see loopback_server.hpp) with a log of the requests it received.

#include <stdlib.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.hpp"

namespace zarn::cli::test {

class LoopbackHttp {
 public:
  struct Request {
    std::string path;
    std::multimap<std::string, std::string> params;
    httplib::Headers headers;
  };

  LoopbackHttp() {
    server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      log_.push_back({req.path, {req.params.begin(), req.params.end()}, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }

  httplib::Server& server() { return loopback_.server(); }
  std::string base() const { return loopback_.base(); }
  int port() const { return loopback_.port(); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

  // A stalling handler's wait: returns once the test releases it or ends (at most a minute).
  void stall() { loopback_.stall(); }
  void release() { loopback_.release(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Request> log_;
  zarn::test::net::LoopbackServer loopback_;  // last: it stops, and its handlers end, before the log goes
};

// Sets an environment variable for one test, and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace zarn::cli::test
