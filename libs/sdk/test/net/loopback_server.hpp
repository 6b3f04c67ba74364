#pragma once
// A loopback HTTP or HTTPS server of the tests' own (cpp-httplib on 127.0.0.1, a free port), with a gate that
// stalling handlers wait on until the test ends. The HTTPS certificate is made with openssl on first use and
// trusted by this process through SSL_CERT_FILE, as the HTTP client reads it. Nothing here leaves the machine.

#include <httplib.h>
// httplib brings <resolv.h>, whose _res macro would rename a parameter of Eigen's headers coming after it in a
// unity unit; nothing here reads the resolver's state.
#undef _res

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zarn::test::net {

// A self-signed certificate for 127.0.0.1 and its key, in a directory of their own; the first call makes them and
// sets SSL_CERT_FILE, so call it before the test starts threads that read the environment.
struct TestCertificate {
  std::string cert_file;
  std::string key_file;
};
const TestCertificate& test_certificate();

class LoopbackServer {
 public:
  enum class Scheme { Http, Https };

  explicit LoopbackServer(Scheme scheme = Scheme::Http);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
  std::string base() const;
  int port() const { return port_; }

  // A stalling handler's wait: returns once the test releases it or ends (at most a minute).
  void stall();
  void release();

 private:
  std::string scheme_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable gate_;
  bool released_ = false;
};

}  // namespace zarn::test::net
